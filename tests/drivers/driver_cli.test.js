'use strict';
// The two driver programs as the desktop starts them: exit codes, the lock,
// and runs that end before any browser is needed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { tempDir } = require('./lib/fakes.js');

const DRIVERS = path.join(__dirname, '..', '..', 'drivers');
const PDD = path.join(DRIVERS, 'pdd_driver.js');
const SHOPEE = path.join(DRIVERS, 'shopee_driver.js');

// An endpoint on 127.0.0.1 where nothing listens.
async function deadEndpoint() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return `http://127.0.0.1:${port}`;
}

function run(script, args) {
  const r = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', timeout: 60000 });
  return { code: r.status, stderr: r.stderr };
}

const readState = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));

test('the Shopee driver declares the version the desktop looks for', () => {
  const m = /SHOPEE_DRIVER_VERSION\s*=\s*(\d+)/.exec(fs.readFileSync(SHOPEE, 'utf8'));
  assert.equal(m && Number(m[1]), 47);
  assert.equal(require(SHOPEE).SHOPEE_DRIVER_VERSION, 47);
});

test('a second driver in a folder held by a living driver exits at once and writes nothing', async () => {
  const holder = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)']);
  await new Promise((r) => holder.once('spawn', r));
  for (const script of [PDD, SHOPEE]) {
    const dir = tempDir();
    const lock = JSON.stringify({ pid: holder.pid, startedAt: '2026-01-05T16:00:00.000+08:00' });
    fs.writeFileSync(path.join(dir, 'active.lock.json'), lock);
    fs.writeFileSync(path.join(dir, 'state.json'), '{"status":"running","successCount":4}');
    const r = run(script, [`--endpoint=${await deadEndpoint()}`, `--state-dir=${dir}`, '--keywords=手机壳', '--shop=https://shopee.tw/shop/1']);
    assert.equal(r.code, 1, path.basename(script));
    assert.match(r.stderr, new RegExp(`pid=${holder.pid}`));
    assert.equal(fs.readFileSync(path.join(dir, 'active.lock.json'), 'utf8'), lock);
    assert.deepEqual(readState(dir), { status: 'running', successCount: 4 }, 'the running driver\'s state is untouched');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  holder.kill('SIGKILL');
});

test('runs that end before the browser: exit code, status and the lock released', async () => {
  const endpoint = await deadEndpoint();
  const cases = [
    // [what, script, files, extra flags, code, status, blockReason, lastMessage pattern]
    ['no pending task', SHOPEE, { 'tasks.json': '{"tasks":[{"url":"https://shopee.tw/a-i.1.2","status":1}]}', 'cookie.txt': 'a=1' }, [], 0, 'completed', '', /没有待采集/],
    ['tasks.json missing', SHOPEE, {}, [], 0, 'completed', '', /没有待采集/],
    ['unreadable cookie', SHOPEE, { 'tasks.json': '{"tasks":[{"url":"https://shopee.tw/a-i.1.2","status":0}]}', 'cookie.txt': '%%%' }, [], 1, 'error', 'Cookie 格式无法识别', /Cookie 格式无法识别/],
    ['browser not reachable', PDD, {}, ['--mode=keyword', '--keywords=手机壳'], 1, 'error', '', /^出错：/],
    ['no keyword', PDD, {}, ['--mode=keyword', '--keywords=  \n '], 1, 'error', '', /缺少搜索词/],
  ];
  for (const [what, script, files, extra, code, status, reason, message] of cases) {
    const dir = tempDir();
    for (const [f, t] of Object.entries(files)) fs.writeFileSync(path.join(dir, f), t);
    const r = run(script, [`--endpoint=${endpoint}`, `--state-dir=${dir}`, '--shop=https://shopee.tw/shop/1', ...extra]);
    assert.equal(r.code, code, `${what}: ${r.stderr}`);
    const s = readState(dir);
    assert.equal(s.status, status, what);
    assert.equal(s.blockReason, reason, what);
    assert.match(s.lastMessage, message, what);
    assert.equal(fs.existsSync(path.join(dir, 'active.lock.json')), false, `${what}: lock released`);
    const events = fs.readFileSync(path.join(dir, 'events.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l).type);
    assert.equal(events[0], 'start', what);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a resumed Shopee run for the same shop keeps its counters; another shop starts from zero', () => {
  const { initialState } = require(SHOPEE);
  const { parseFlags } = require('../../drivers/lib/flags.js');
  const cases = [
    [{ shopUrl: 'https://shopee.tw/shop/1', status: 'paused', successCount: 5, blockReason: 'x' }, 'https://shopee.tw/shop/1', 5],
    [{ shopUrl: 'https://shopee.tw/shop/1', status: 'completed', successCount: 5 }, 'https://shopee.tw/shop/1', 0],
    [{ shopUrl: 'https://shopee.tw/shop/1', status: 'stopped', successCount: 5 }, 'https://shopee.tw/shop/1', 0],
    [{ shopUrl: 'https://shopee.tw/shop/2', status: 'running', successCount: 5 }, 'https://shopee.tw/shop/1', 0],
  ];
  for (const [old, shop, count] of cases) {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(old));
    const s = initialState(dir, parseFlags([`--shop=${shop}`]));
    assert.equal(s.successCount, count, JSON.stringify(old));
    assert.equal(s.shopUrl, shop);
    assert.equal(s.blockReason || '', '', 'an old block is not carried on');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
