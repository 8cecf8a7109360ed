'use strict';
// The PDD driver against chromium with the built extension: the mobile
// site is a local HTTPS fixture, the driver attaches over the DevTools port,
// scrolls the search list, opens goods by real clicks, presses the
// extension's collect button and obeys the control file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHttpsFixture } = require('../extension/lib/https-fixture.js');
const { openExtension } = require('../extension/lib/worker_page.js');
const { startBackend } = require('../extension/lib/backend.js');
const { sleep } = require('../extension/lib/timing.js');
const { tempDir } = require('./lib/fakes.js');
const { PDD_HOST, pddSite } = require('./lib/market_sites.js');
const { startDriver, readState, readEvents, waitState, command } = require('./lib/driver_process.js');

// Two cards at first, two more once the list is scrolled to its end.
// 100000003 leads to another goods.
const LISTS = {
  手机壳: ['100000001', '100000002', '100000003', '100000004'],
  验证: ['100000077'],
};

let site;
let ext;
let backend;

test.before(async () => {
  site = await startHttpsFixture(pddSite({ lists: LISTS, redirect: { 100000003: '100000099' }, verify: ['100000077'] }));
  backend = await startBackend();
  const token = await backend.setupAdmin();
  const folder = await backend.createFolder(token, '拼多多');
  ext = await openExtension({ mapHosts: { hosts: [PDD_HOST], port: site.port }, debuggingPort: 0 });
  await ext.setSync({ backendUrl: backend.url, token, pddCollectFolderId: folder.id, pddCollectFolderName: '拼多多' });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
  if (site) await site.close();
});

const flags = (dir, keywords, more = []) => [
  `--endpoint=${ext.b.endpoint}`,
  '--mode=keyword',
  `--state-dir=${dir}`,
  `--keywords=${keywords}`,
  '--item-min=1',
  '--item-max=1',
  '--collect-min=1',
  '--collect-max=1',
  '--rest-min=30',
  '--rest-max=60',
  ...more,
];

const clicks = () =>
  site.requests
    .filter((r) => r.url.startsWith('/clicked'))
    .map((r) => new URL(r.url, 'https://x').searchParams)
    .map((q) => [q.get('trusted'), (/goods_id=(\d+)/.exec(q.get('href')) || [])[1]]);
const presses = (dir) => readEvents(dir).filter((e) => e.type === 'press');

test('a keyword run: every fresh card opened by a real click, pressed on its own page, paused and continued on command', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'collected.json'), JSON.stringify({ entries: { 100000004: { lastSuccessfulAt: '2026-01-01T00:00:00.000+08:00' } } }));
  site.requests.length = 0;
  const d = startDriver('pdd_driver.js', flags(dir, '手机壳'));
  try {
    await waitState(dir, (s, ev) => ev.some((e) => e.type === 'press'), 'the first press');
    command(dir, 'pause');
    await waitState(dir, (s) => s.status === 'paused', 'paused', 15000);
    const pressedWhilePaused = presses(dir).length;
    const clickedWhilePaused = clicks().length;
    await sleep(2500);
    assert.equal(presses(dir).length, pressedWhilePaused, 'no press while paused');
    assert.equal(clicks().length, clickedWhilePaused, 'no click while paused');
    command(dir, 'continue');
    await waitState(dir, (s) => s.status === 'running', 'running again', 15000);
    assert.equal(await d.exited, 0, d.output());
  } finally {
    d.kill();
  }
  const s = readState(dir);
  assert.equal(s.status, 'completed');
  assert.equal(s.sourceMode, 'keyword');
  // The list was scrolled to its end: the two late cards were seen.
  assert.deepEqual(clicks(), [['true', '100000001'], ['true', '100000002'], ['true', '100000003']], 'real clicks, the remembered card never opened');
  assert.deepEqual(presses(dir).map((e) => e.goodsId), ['100000001', '100000002'], 'the goods that turned out to be another was not pressed');
  for (const e of presses(dir)) assert.ok(e.toast, `the press of ${e.goodsId} got an answer from the extension`);
  assert.equal(s.successCount + s.failedCount, 2);
  assert.equal(s.skippedCount, 1);
  assert.equal(s.memoryCount, 1 + s.successCount);
  const rows = fs.readFileSync(path.join(dir, 'results.csv'), 'utf8').trim().split('\n');
  assert.equal(rows[0], 'goodsId,name,price,outcome,time');
  assert.deepEqual(rows.slice(1).map((r) => r.split(',').slice(0, 1).concat(r.split(',')[3])), [
    ['100000001', presses(dir)[0].outcome],
    ['100000002', presses(dir)[1].outcome],
    ['100000003', 'mismatch'],
    ['100000004', 'skipped-memory'],
  ]);
  assert.deepEqual(rows.slice(1).map((r) => r.split(',')[2]), ['10.9', '11.9', '12.9', '13.9'], 'the card prices were read');
  assert.equal(fs.existsSync(path.join(dir, 'active.lock.json')), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a verification page pauses the run with its reason, and stop then ends it without a press', async () => {
  const dir = tempDir();
  const d = startDriver('pdd_driver.js', flags(dir, '验证'));
  try {
    const s = await waitState(dir, (x) => x.status === 'paused', 'blocked');
    assert.equal(s.blockReason, '检测到「验证码」，请在专用 Chrome 里人工处理后点继续');
    command(dir, 'stop');
    assert.equal(await d.exited, 0, d.output());
  } finally {
    d.kill();
  }
  assert.equal(readState(dir).status, 'stopped');
  assert.deepEqual(presses(dir), []);
  // The browser stays up for the next run: the driver only detached.
  assert.equal((await ext.context.pages()).length > 0, true);
  const page = await ext.context.newPage();
  await page.goto('about:blank');
  await page.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
