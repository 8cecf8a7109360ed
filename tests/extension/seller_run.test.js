'use strict';
// The seller-centre listing run in a page world under Node with a manual
// clock: workers and start slots, claims, the one retry, reports, the run
// command poll, the shop switch, and the session push.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createSellerPage } = require('./lib/seller_page.js');

const LOGGED_IN = 'SPC_CDS=sess-1; shop_id=5566';

function products(n, status = 'ready') {
  return Array.from({ length: n }, (_, i) => ({ id: 'p' + (i + 1), name: '商品' + (i + 1), status }));
}

// A page with a queue and a listOneProduct stub; list(product, call n) answers the outcome.
function runPage({ queue = products(1), conc = 3, cookie = LOGGED_IN, list, bridge = {} } = {}) {
  const page = createSellerPage({
    cookie,
    bridge: Object.assign({ PULL_QUEUE: () => ({ ok: true, queue, counts: { ready: queue.length }, conc }) }, bridge),
  });
  page.listed = [];
  page.KS.listOneProduct = async (product, video, ctx) => {
    page.listed.push({ id: product.id, at: page.timing.now(), video, ctx });
    const n = page.listed.filter((x) => x.id === product.id).length;
    return list ? list(product, n) : { itemId: '77' + product.id.slice(1) };
  };
  return page;
}

async function run(page, ids = null, video = false, ms = 120000) {
  const done = page.KS.runAutoList(ids, video);
  await page.timing.advance(ms);
  await done;
}

test('workers start 4 s apart, at most 5 at once, 3 without a setting', async () => {
  const cases = [
    { conc: 3, n: 3, workers: 3 },
    { conc: 8, n: 7, workers: 5 },
    { conc: 0, n: 7, workers: 3 },
    { conc: undefined, n: 7, workers: 3 },
    { conc: 5, n: 2, workers: 2 },
  ];
  for (const c of cases) {
    // Listings that never finish: the number in flight is the number of workers.
    const page = runPage({ queue: products(c.n), conc: c.conc, list: () => new Promise(() => {}) });
    page.KS.runAutoList(null, false);
    await page.timing.advance(60000);
    const claims = page.of('CLAIM');
    assert.equal(claims.length, c.workers, JSON.stringify(c));
    assert.deepEqual(claims.map((r) => r.at), Array.from({ length: c.workers }, (_, i) => i * 4000), JSON.stringify(c));
    assert.ok(page.lines().includes(`📋 待上架 ${c.n} 件，并发 ${c.workers} 件刊登、相邻启动间隔 4 秒（网页端队列实时显示 排队中→上传中→已上传）。`));
  }
});

test('a freed worker takes the next product no sooner than 4 s after the last start', async () => {
  // Listings take 1 s: the fourth product starts at 12 s, not at 1 s.
  const page = runPage({ queue: products(4), list: (p) => page.KS.sleep(1000).then(() => ({ itemId: '9' + p.id })) });
  await run(page);
  assert.deepEqual(page.of('CLAIM').map((r) => [r.payload.ids[0], r.at]), [['p1', 0], ['p2', 4000], ['p3', 8000], ['p4', 12000]]);
  assert.deepEqual(page.of('REPORT').map((r) => r.payload.results[0]), [
    { id: 'p1', status: 'uploaded', itemId: '9p1', error: '' },
    { id: 'p2', status: 'uploaded', itemId: '9p2', error: '' },
    { id: 'p3', status: 'uploaded', itemId: '9p3', error: '' },
    { id: 'p4', status: 'uploaded', itemId: '9p4', error: '' },
  ]);
  assert.ok(page.lines().includes('  ✅ 「商品1」上架成功，虾皮商品ID=9p1'));
  assert.ok(page.lines().includes('📤 完成：成功 4 · 失败 0'));
  assert.equal(page.of('PULL_QUEUE').length, 2, 'the queue is read again at the end');
  assert.equal(page.ctx.__keloAutoListing, false);
});

test('a refused claim is skipped without a listing or a report', async () => {
  const cases = [
    [{ ok: true, claimed: 0 }, '未领到'],
    [{ ok: false, error: '未登录' }, '未登录'],
  ];
  for (const [answer, why] of cases) {
    const page = runPage({ queue: products(2), bridge: { CLAIM: (p) => (p.ids[0] === 'p1' ? answer : { ok: true, claimed: 1 }) } });
    await run(page);
    assert.deepEqual(page.listed.map((x) => x.id), ['p2']);
    assert.deepEqual(page.of('REPORT').map((r) => r.payload.results[0].id), ['p2']);
    assert.equal(page.fake.count('create_product_info'), 0);
    assert.ok(page.lines().includes('  ❌ 「商品1」认领失败（可能其它标签页正在上架同一批），跳过：' + why));
  }
});

test('only ready products of the command are listed; none left ends the run with its line', async () => {
  const queue = [...products(2), { id: 'p9', name: '已上传', status: 'uploaded' }];
  const page = runPage({ queue });
  await run(page, ['p9', 'gone']);
  assert.equal(page.of('CLAIM').length, 0);
  assert.ok(page.lines().includes('⚠️ 队列里没有「待上传」商品。请先在网页端「上传」页把商品加入队列。'));

  const some = runPage({ queue });
  await run(some, ['p2', 'p9']);
  assert.deepEqual(some.of('CLAIM').map((r) => r.payload.ids), [['p2']]);

  const failing = runPage({ bridge: { PULL_QUEUE: () => ({ ok: false, status: 401 }) } });
  await run(failing);
  assert.ok(failing.lines().includes('❌ 拉取队列失败：HTTP 401'));
  assert.equal(failing.of('CLAIM').length, 0);
});

test('without the session cookie the run ends before any claim', async () => {
  const page = runPage({ cookie: 'shop_id=5566' });
  await run(page);
  assert.equal(page.of('CLAIM').length, 0);
  assert.equal(page.listed.length, 0);
  assert.equal(page.ctx.__keloAutoListing, false);
});

test('a shop switch during the run stops claiming the batch', async () => {
  const page = runPage({ queue: products(3), conc: 1 });
  const done = page.KS.runAutoList(null, false);
  await page.timing.advance(1000);
  page.setCookie('SPC_CDS=sess-2; shop_id=5566');
  await page.timing.advance(60000);
  await done;
  assert.deepEqual(page.of('CLAIM').map((r) => r.payload.ids[0]), ['p1']);
  assert.ok(page.lines().includes('店铺已切换，停止认领本批商品'));
});

test('a plain failure is retried once after 10 s; a no-retry failure is reported at once', async () => {
  const cases = [
    {
      what: 'retry succeeds',
      list: (p, n) => (n === 1 ? { error: '读取店铺类目失败（HTTP 502），请重试' } : { itemId: '123' }),
      creates: 2,
      report: { id: 'p1', status: 'uploaded', itemId: '123', error: '' },
      steps: ['listOneProduct.firstAttempt'],
      line: '  ✅ 「商品1」重试成功，上架成功，虾皮商品ID=123',
    },
    {
      what: 'retry fails with its own text',
      list: (p, n) => {
        throw new Error('失败' + n);
      },
      creates: 2,
      report: { id: 'p1', status: 'failed', itemId: '', error: '失败2' },
      steps: ['listOneProduct.firstAttempt', 'listOneProduct'],
      line: '  ❌ 「商品1」失败2',
    },
    {
      what: 'no retry',
      list: () => ({ error: 'HTTP 200 · 商品名称重复', noRetry: true, category: { savedId: 102551, submitted: [1, 2] } }),
      creates: 1,
      report: { id: 'p1', status: 'failed', itemId: '', error: 'HTTP 200 · 商品名称重复' },
      steps: ['listOneProduct'],
      line: '  ❌ 「商品1」HTTP 200 · 商品名称重复',
    },
  ];
  for (const c of cases) {
    const page = runPage({ list: c.list });
    const done = page.KS.runAutoList(null, false);
    await page.timing.advance(9999);
    assert.equal(page.listed.length, 1, c.what);
    await page.timing.advance(60000);
    await done;
    assert.equal(page.listed.length, c.creates, c.what);
    if (c.creates === 2) assert.equal(page.listed[1].at - page.listed[0].at, 10000, c.what);
    assert.deepEqual(page.of('REPORT').map((r) => r.payload.results[0]), [c.report], c.what);
    const dumps = page.of('FAILURE_DUMP').map((r) => r.payload.msg).filter((m) => !m.startsWith('【成功诊断】'));
    assert.deepEqual(dumps.map((m) => JSON.parse(m).step), c.steps, c.what);
    assert.ok(page.lines().includes(c.line), c.what + ': ' + page.lines().join('\n'));
  }
  const page = runPage({ list: () => ({ error: 'x', noRetry: true, category: { savedId: 102551, submitted: [1, 2] } }) });
  await run(page);
  assert.deepEqual(JSON.parse(page.of('FAILURE_DUMP')[0].payload.msg).category, { savedId: 102551, submitted: [1, 2] });
});

test('a report is tried 3 times, 1.5 s apart; only a final failure logs the error line', async () => {
  const FINAL = '  ❌ 该件回报最终失败：可能卡在「上传中」，请到网页端「上传」页对它点「重置」后重新上架。';
  for (const failures of [0, 2, 3]) {
    let n = 0;
    const page = runPage({ bridge: { REPORT: () => (++n <= failures ? { ok: false, error: '忙' } : { ok: true }) } });
    await run(page);
    const reports = page.of('REPORT');
    assert.equal(reports.length, Math.min(failures + 1, 3));
    for (let i = 1; i < reports.length; i++) assert.equal(reports[i].at - reports[i - 1].at, 1500);
    const lines = page.lines();
    assert.equal(lines.filter((l) => l.startsWith('  ⚠️ 回报结果失败')).length, Math.min(failures, 3));
    if (failures > 0) assert.ok(lines.includes('  ⚠️ 回报结果失败（第 1 次）：忙，重试…'));
    assert.equal(lines.includes(FINAL), failures === 3);
    assert.equal(lines.filter((l) => l.includes('❌')).length, failures === 3 ? 1 : 0);
  }
});

test('a second run in the same page is refused while one is active', async () => {
  const page = runPage({ list: () => page.KS.sleep(5000).then(() => ({ itemId: '1' })) });
  const first = page.KS.runAutoList(null, false);
  await page.timing.advance(100);
  await page.KS.runAutoList(null, false);
  assert.ok(page.lines().includes('⚠️ 已有一键上架正在进行，请勿重复点击。'));
  await page.timing.advance(10000);
  await first;
  assert.equal(page.of('PULL_QUEUE').length, 2);
});

test('the run command is polled every 3 s and once at 5 s, never during a run', async () => {
  let cmd = { ok: true, start: false };
  const page = createSellerPage({
    cookie: LOGGED_IN,
    start: true,
    bridge: {
      // One offer per command, as if the backend's run ended with the batch.
      GET_RUN_CMD: () => {
        const c = cmd;
        cmd = { ok: true, start: false };
        return c;
      },
      PULL_QUEUE: () => ({ ok: true, queue: products(2), conc: 3 }),
    },
  });
  page.KS.listOneProduct = () => page.KS.sleep(20000).then(() => ({ itemId: '5' }));
  await page.timing.advance(9000);
  assert.deepEqual(page.of('GET_RUN_CMD').map((r) => r.at), [3000, 5000, 6000, 9000]);
  cmd = { ok: true, start: true, ids: ['p1', 'p2'], uploadVideo: true };
  await page.timing.advance(3000);
  assert.ok(page.lines().includes('🎯 收到网页端「开始上传」命令，共 2 件（带视频），开始执行…'));
  const polls = page.of('GET_RUN_CMD').length;
  await page.timing.advance(15000);
  assert.equal(page.of('GET_RUN_CMD').length, polls, 'no command is asked for while the run is active');
  await page.timing.advance(20000);
  assert.equal(page.of('REPORT').length, 2);
  cmd = { ok: true, start: true, ids: [] };
  await page.timing.advance(3000);
  assert.ok(page.lines().includes('🎯 收到网页端「开始上传」命令，共 全部 件，开始执行…'));
});

test('the session push sends the page session once per change, unless forced', async () => {
  const page = createSellerPage({
    cookie: 'SPC_CDS=a%2Bb; shop_id=5566',
    metas: { 'sc-fe-session': ' fe-1 ' },
    local: { 'sc-fe-ver': '22.1' },
  });
  const pushes = () => page.of('PUT_SESSION').map((r) => r.payload.session);
  assert.equal(await page.KS.pushSession(false), true);
  assert.deepEqual(pushes(), [{ base: 'https://seller.shopee.tw', spc: 'a+b', scFeSession: 'fe-1', scFeVer: '22.1', shopId: '5566' }]);
  assert.equal(await page.KS.pushSession(false), false);
  assert.equal(pushes().length, 1, 'an unchanged push is skipped');
  await page.KS.pushSession(true);
  assert.equal(pushes().length, 2, 'a forced push goes anyway');
  page.setCookie('SPC_CDS=c; shop_id=5566');
  await page.KS.pushSession(false);
  assert.equal(pushes()[2].spc, 'c');
  page.setCookie('shop_id=5566');
  assert.equal(await page.KS.pushSession(true), false);
  assert.equal(pushes().length, 3, 'nothing without the session cookie');

  // A push the backend refused is tried again at the next timer.
  const refused = createSellerPage({ cookie: LOGGED_IN, bridge: { PUT_SESSION: () => ({ ok: false }) } });
  await refused.KS.pushSession(false);
  await refused.KS.pushSession(false);
  assert.equal(refused.of('PUT_SESSION').length, 2);
});

test('timers: session and pairing 8 s after start, forced pushes every 60 s and on focus', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, start: true, local: { shop_name: '好店' } });
  await page.timing.advance(7999);
  assert.equal(page.of('PUT_SESSION').length, 0);
  assert.equal(page.of('PAIRING_INFO').length, 0);
  await page.timing.advance(1);
  assert.equal(page.of('PUT_SESSION').length, 1);
  // The shop-information reads at start went out with the session query; their answer is the debug text.
  const reads = page.fake.requests.filter((r) => r.path.startsWith('/api/v2/'));
  assert.deepEqual(reads.map((r) => [r.path, r.query.get('SPC_CDS'), r.query.get('SPC_CDS_VER')]), [
    ['/api/v2/shop/get_shop_info/', 'sess-1', '2'],
    ['/api/v2/shop/get_shop_base_info/', 'sess-1', '2'],
    ['/api/v2/seller/get_account_info/', 'sess-1', '2'],
    ['/api/v2/seller/get_profile/', 'sess-1', '2'],
  ]);
  assert.deepEqual(page.of('PAIRING_INFO')[0].payload, { shopName: '好店', account: '', shopId: '5566', loggedIn: true, debug: '{"code":0,"data":{}}' });
  await page.timing.advance(52000);
  assert.equal(page.of('PUT_SESSION').length, 2, 'the forced push at 60 s');
  page.fire('focus');
  await page.timing.settle();
  assert.equal(page.of('PUT_SESSION').length, 3);
  assert.equal(page.of('PAIRING_INFO').length, 2);
  // The worker's ping: an unforced push (skipped, unchanged) and the pairing info.
  page.ctx.postMessage({ source: 'kelo-upload-session-ping' });
  await page.timing.settle();
  assert.equal(page.of('PUT_SESSION').length, 3);
  assert.equal(page.of('PAIRING_INFO').length, 3);
});

test('a bridge request without a reply resolves as a bridge time-out after 30 s', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, bridge: { CLAIM: () => undefined } });
  let result = null;
  page.KS.bridge('CLAIM', { ids: ['x'] }).then((r) => (result = page.plain(r)));
  await page.timing.advance(29999);
  assert.equal(result, null);
  await page.timing.advance(1);
  assert.deepEqual(result, { ok: false, error: '桥接超时' });
  const [req] = page.of('CLAIM');
  assert.deepEqual(req.payload, { ids: ['x'] });
});
