'use strict';
// The Shopee run over a fake site: the cookie and the extension's login
// first, then the pending tasks with the folder on the badge, sales,
// verification pauses, the memory and the cloud copy.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseFlags } = require('../../drivers/lib/flags.js');
const { shopeeOptions, pendingTasks, salesLists, taskIds, runShopee, VERIFY_REASON } = require('../../drivers/lib/shopee_run.js');
const { parseCookieText } = require('../../drivers/lib/cookies.js');
const { createCloudSync } = require('../../drivers/lib/cloud.js');
const { loadMemory } = require('../../drivers/lib/memory.js');
const { runParts, writeCommand, randomOf } = require('./lib/fakes.js');

const SHOP = 'https://shopee.tw/shop/1001';
const OK = '✅ 采集成功（名称/价格）：保溫杯 → 📁夏季';
const TOKEN = 'a'.repeat(64);
const task = (itemId, extra = {}) => ({ id: `shopee_1001_${itemId}`, platform: 'shopee', sourceId: itemId, shopId: '1001', url: `https://shopee.tw/x-i.1001.${itemId}?sp=1`, status: 0, ...extra });

// sold: itemId -> sales in the shop lists; probes: itemId -> probe list
// (one per read, last repeats); toasts: itemId -> toast list.
function fakeSite({ sold = {}, probes = {}, toasts = {} } = {}) {
  const calls = [];
  let badge = null;
  let where = '';
  const nth = {};
  const next = (key, list, fallback) => {
    if (!list || !list.length) return fallback;
    const i = Math.min((nth[key] = (nth[key] || 0) + 1) - 1, list.length - 1);
    return list[i];
  };
  const idOf = (url) => (/-i\.\d+\.(\d+)/.exec(url) || [])[1] || '';
  return {
    calls,
    async configure(url, token) {
      calls.push(['configure', url, token === TOKEN]);
      return true;
    },
    async plantCookies(c) {
      calls.push(['cookies', c.map((x) => `${x.name}@${x.domain}`).join(' ')]);
    },
    async scanSales(url) {
      calls.push(['scan', url]);
      return new Map(Object.entries(sold));
    },
    async openProduct(url) {
      where = idOf(url);
      badge = null;
      calls.push(['open', where]);
      return next(`p${where}`, probes[where], { detail: true, verify: false });
    },
    async reopenIfLeft(url) {
      return this.openProduct(url);
    },
    async openShop(url) {
      calls.push(['shop', url]);
      return next('shop', probes.shop, { page: true, verify: false });
    },
    async setFolder(id, name) {
      badge = [id, name];
    },
    async press() {
      calls.push(['press', where, badge]);
      return next(`t${where}`, toasts[where], OK);
    },
    async recordPage() {
      calls.push(['record']);
      return next('record', toasts.record, '已记录 30 个商品（共 30 个待采集）');
    },
    async nextPage() {
      calls.push(['next']);
      return next('next', toasts.next, false);
    },
  };
}

function setUp(argv, { tasks, cookieText, auth = { backendUrl: 'http://127.0.0.1:8099', token: TOKEN }, fetchImpl } = {}) {
  const r = runParts();
  const options = shopeeOptions(parseFlags([`--shop=${SHOP}`, '--item-min=1', '--item-max=1', '--collect-min=1', '--collect-max=1', ...argv]));
  const memory = loadMemory(path.join(r.dir, 'shopee-collected.json'), r.clock);
  const posts = [];
  const fake = fetchImpl || (async (url, init) => (posts.push({ url, init, body: JSON.parse(init.body) }), { ok: true, status: 200, arrayBuffer: async () => null }));
  const cloud = createCloudSync({ cloudUrl: options.cloudUrl, account: options.account, token: auth.token, clock: r.clock, state: r.state, memory, fetchImpl: fake });
  const run = (site) => runShopee({ options, site, gate: r.gate, state: r.state, memory, cloud, random: randomOf(0), tasks: pendingTasks({ tasks }), auth, cookieText });
  return { ...r, memory, run, posts };
}

const pressed = (site) => site.calls.filter((c) => c[0] === 'press').map((c) => c[1]);

test('cookie texts: a JSON export or name=value pairs for the shop host, anything else unreadable', () => {
  const host = 'shopee.tw';
  const cases = [
    ['SPC_EC=abc; SPC_U=42', [{ name: 'SPC_EC', value: 'abc', domain: host, path: '/' }, { name: 'SPC_U', value: '42', domain: host, path: '/' }]],
    [' a=1 ;; b= 2 ;', [{ name: 'a', value: '1', domain: host, path: '/' }, { name: 'b', value: '2', domain: host, path: '/' }]],
    [
      JSON.stringify([{ name: 'SPC_EC', value: 'x', domain: '.shopee.tw', path: '/', expirationDate: 1900000000.5, httpOnly: true, secure: true, sameSite: 'no_restriction' }]),
      [{ name: 'SPC_EC', value: 'x', domain: '.shopee.tw', path: '/', expires: 1900000000.5, httpOnly: true, secure: true, sameSite: 'None' }],
    ],
    // A cookie of another site is planted for the shop's host, not for that site.
    [JSON.stringify([{ name: 'k', value: 1, domain: '.evil.test' }]), [{ name: 'k', value: '1', domain: host, path: '/' }]],
    ['', null],
    ['just some words', null],
    ['[not json', null],
    ['[]', null],
    ['[{"value":"no name"}]', null],
    ['{"name":"a","value":"b"}', null],
    ['a=1; broken', null],
  ];
  for (const [t, want] of cases) assert.deepEqual(parseCookieText(t, host), want, t);
});

test('the cookie is planted and the extension configured before the first page; a bad cookie opens nothing', async () => {
  const site = fakeSite();
  const r = setUp([], { tasks: [task('2002')], cookieText: 'SPC_EC=abc' });
  await r.run(site);
  assert.deepEqual(site.calls.slice(0, 3), [['cookies', 'SPC_EC@shopee.tw'], ['configure', 'http://127.0.0.1:8099', true], ['scan', `${SHOP}?sortBy=pop`]]);
  r.cleanup();

  const bad = fakeSite();
  const b = setUp([], { tasks: [task('2002')], cookieText: 'not a cookie at all' });
  await assert.rejects(b.run(bad), /Cookie 格式无法识别/);
  assert.deepEqual(bad.calls, [], 'no page opened');
  assert.equal(b.readState().blockReason, 'Cookie 格式无法识别');
  b.cleanup();
});

test('no pending task completes at once without touching the browser', async () => {
  for (const tasks of [[], [task('2002', { status: 1 })], undefined]) {
    const site = fakeSite();
    const r = setUp([], { tasks, cookieText: 'a=1' });
    await r.run(site);
    assert.deepEqual(site.calls, []);
    const s = r.readState();
    assert.deepEqual([s.status, s.taskCount, s.shopUrl], ['completed', 0, SHOP]);
    r.cleanup();
  }
});

test('pending tasks: status 0 or absent, with an address', () => {
  const tasks = [task('1'), task('2', { status: 1 }), task('3', { status: -1 }), task('4', { status: undefined }), task('5', { status: '0' }), task('6', { url: '' }), null];
  assert.deepEqual(pendingTasks({ tasks }).map((t) => t.sourceId), ['1', '4', '5']);
  assert.deepEqual(taskIds({ url: 'https://shopee.tw/product/7/8' }), { shopId: '7', itemId: '8' });
  assert.deepEqual(taskIds({ url: 'https://shopee.tw/short', shopId: 7, sourceId: 9 }), { shopId: '7', itemId: '9' });
  assert.deepEqual(salesLists('https://shopee.tw/shop/1?x=1', 'both'), ['https://shopee.tw/shop/1?x=1&sortBy=pop', 'https://shopee.tw/shop/1?x=1&sortBy=sales']);
  assert.deepEqual(salesLists('https://shopee.tw/shop/1', 'sales-only'), ['https://shopee.tw/shop/1?sortBy=sales']);
});

test('each task is pressed with the folder on the badge; products without sales and remembered ones are skipped', async () => {
  const site = fakeSite({ sold: { 2002: 5, 3003: 0, 4004: 12 } });
  const r = setUp(['--folder-id=f1', '--folder-name=夏季', '--scope=sales-only'], { tasks: [task('2002'), task('3003'), task('4004'), task('5005'), task('6006')] });
  r.memory.remember('shopee:1001_6006');
  await r.run(site);
  assert.deepEqual(site.calls.filter((c) => c[0] === 'scan').map((c) => c[1]), [`${SHOP}?sortBy=sales`]);
  // 5005 is in no list: its sales are unknown, so it is collected.
  assert.deepEqual(site.calls.filter((c) => c[0] === 'press'), [
    ['press', '2002', ['f1', '夏季']],
    ['press', '4004', ['f1', '夏季']],
    ['press', '5005', ['f1', '夏季']],
  ]);
  const s = r.readState();
  assert.deepEqual([s.status, s.successCount, s.skippedCount, s.taskCount], ['completed', 3, 2, 5]);
  r.memory.flush();
  const mem = JSON.parse(fs.readFileSync(path.join(r.dir, 'shopee-collected.json'), 'utf8'));
  assert.deepEqual(Object.keys(mem.entries).sort(), ['shopee:1001_2002', 'shopee:1001_4004', 'shopee:1001_5005', 'shopee:1001_6006']);
  assert.equal(mem.entries['shopee:1001_2002'].itemId, '2002');
  r.cleanup();
});

test('a verification page pauses with the reason; continue after it is passed goes on', async () => {
  const site = fakeSite({ probes: { 2002: [{ verify: true, detail: false }, { verify: true }, { detail: true, verify: false }] } });
  const r = setUp([], { tasks: [task('2002'), task('3003')] });
  const seen = [];
  r.clock.at(5000, () => seen.push(r.readState()));
  r.clock.at(6000, () => writeCommand(r.dir, 'continue'));
  r.clock.at(9000, () => seen.push(r.readState()));
  r.clock.at(10000, () => writeCommand(r.dir, 'continue'));
  await r.run(site);
  assert.deepEqual([seen[0].status, seen[0].blockReason], ['paused', VERIFY_REASON]);
  assert.equal(seen[1].status, 'paused', 'the page still asked after the first continue');
  assert.deepEqual(pressed(site), ['2002', '3003']);
  assert.deepEqual([r.readState().status, r.readState().successCount], ['completed', 2]);
  r.cleanup();
});

test('a failed collection counts as failed and is not remembered; stop between tasks exits with no more presses', async () => {
  const site = fakeSite({ toasts: { 2002: ['采集失败：价格未加载（虾皮限流，页面没出价格）'] } });
  const r = setUp(['--item-min=50', '--item-max=50'], { tasks: [task('2002'), task('3003'), task('4004')] });
  r.clock.at(60000, () => writeCommand(r.dir, 'stop'));
  await assert.rejects(r.run(site), { name: 'StopRun' });
  assert.deepEqual(pressed(site), ['2002', '3003']);
  assert.equal(r.memory.has('shopee:1001_2002'), false);
  const s = r.readState();
  assert.deepEqual([s.status, s.failedCount, s.successCount], ['stopped', 1, 1]);
  r.cleanup();
});

test('the cloud gets {account, state, memory} at most every 30 s and at the end; nothing written holds the token', async () => {
  const tasks = Array.from({ length: 8 }, (_, i) => task(String(7000 + i)));
  const site = fakeSite();
  const r = setUp(['--cloud-url=http://127.0.0.1:1/', '--account=alice', '--item-min=9', '--item-max=9'], { tasks, cookieText: 'SPC_EC=secretcookievalue' });
  await r.run(site);
  // Ten seconds a task: posts after the 1st, 4th and 7th, and the last at the end.
  assert.equal(r.posts.length, 4);
  for (const p of r.posts) {
    assert.equal(p.url, 'http://127.0.0.1:1/api/v1/collect/state');
    assert.equal(p.init.headers.Authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(Object.keys(p.body).sort(), ['account', 'memory', 'state']);
    assert.equal(p.body.account, 'alice');
  }
  const last = r.posts[3].body;
  assert.equal(last.state.status, 'completed');
  assert.equal(Object.keys(last.memory.entries).length, 8);
  for (const f of fs.readdirSync(r.dir)) {
    const t = fs.readFileSync(path.join(r.dir, f), 'utf8');
    assert.ok(!t.includes(TOKEN) && !t.includes('secretcookievalue'), `${f} holds a secret`);
  }
  r.cleanup();
});

test('a cloud that fails is logged once and the run goes on', async () => {
  let calls = 0;
  const failing = async () => {
    calls++;
    throw new Error('connect ECONNREFUSED');
  };
  const r = setUp(['--cloud-url=http://127.0.0.1:1', '--account=alice', '--item-min=40', '--item-max=40'], { tasks: [task('1'), task('2'), task('3')], fetchImpl: failing });
  await r.run(fakeSite());
  assert.equal(calls, 4);
  const s = r.readState();
  assert.equal(s.status, 'completed');
  assert.equal(s.logs.filter((l) => l.message.startsWith('云端进度保存失败')).length, 1);
  r.cleanup();
});

test('prepare reports ready or blocked from the shop page', async () => {
  const cases = [
    [{ page: true, verify: false }, 'ready', ''],
    [{ page: false, verify: true }, 'blocked', VERIFY_REASON],
  ];
  for (const [probe, status, reason] of cases) {
    const site = fakeSite({ probes: { shop: [probe] } });
    const r = setUp(['--prepare'], { tasks: [] });
    await r.run(site);
    const s = r.readState();
    assert.deepEqual([s.status, s.blockReason], [status, reason]);
    assert.deepEqual(site.calls.map((c) => c[0]), ['configure', 'shop']);
    r.cleanup();
  }
});

test('record presses the record button page by page until the shop has no next page', async () => {
  const site = fakeSite({ toasts: { record: ['已记录 30 个商品（共 30 个待采集）', '已记录 12 个商品（共 42 个待采集）'], next: [true, false] } });
  const r = setUp(['--record'], { tasks: [] });
  await r.run(site);
  assert.deepEqual(site.calls.map((c) => c[0]), ['configure', 'shop', 'record', 'next', 'record', 'next']);
  const s = r.readState();
  assert.equal(s.status, 'completed');
  assert.deepEqual(s.logs.filter((l) => l.message.startsWith('第 ')).map((l) => [l.level, l.message]), [
    ['success', '第 1 页：已记录 30 个商品（共 30 个待采集）'],
    ['success', '第 2 页：已记录 12 个商品（共 42 个待采集）'],
  ]);
  r.cleanup();
});
