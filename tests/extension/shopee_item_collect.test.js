'use strict';
// Collecting the open product under Node with a manual clock: the waits on
// the stash, the one fallback request, the submit and what the button and
// the toast show.
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/storefront/shopee/content-shopee-item.js');
const { createDocument } = require('./lib/fake_dom.js');
const { createEvent } = require('./lib/fake_chrome.js');
const { createFakeTiming } = require('./lib/fake_timing.js');
const { itemData } = require('./lib/shopee_fixture.js');

const PAGE = 'https://shopee.tw/保溫杯-i.1001.2002';
const NO_PRICE = (d) => {
  Object.assign(d.item, { price: 0, price_min: 0, price_max: 0 });
  d.item.models.forEach((m) => (m.price = 0));
};

// A product page: stash element, badge, button, the worker's runtime and the bar.
// opts: {href, submitReply (msg) -> reply | undefined for none, headersReply, fetch, requireFolder}.
function productPage(opts = {}) {
  const doc = createDocument();
  const timing = createFakeTiming();
  const stash = doc.createElement('div');
  stash.setAttribute('id', 'kelo-getpc-stash');
  doc.documentElement.appendChild(stash);
  const badge = doc.createElement('div');
  badge.setAttribute('id', 'kelo-collect-folder');
  doc.body.appendChild(badge);
  const btn = doc.createElement('button');
  btn.textContent = '🛒 采集本商品';
  const sent = [];
  const port = { onMessage: createEvent() };
  const runtime = {
    lastError: undefined,
    sendMessage(msg, cb) {
      sent.push(msg);
      if (msg.type === 'GetShopeeReqHeaders') return void (opts.headersReply && setImmediate(() => cb(opts.headersReply)));
      const reply = (opts.submitReply || (() => ({ ok: true, id: 'p1', updated: false, collectionIssues: [], folderName: '' })))(msg);
      if (reply !== undefined) setImmediate(() => cb(reply));
    },
    connect: ({ name }) => Object.assign(port, { name }),
  };
  const bar = {
    toasts: [],
    diagOpened: 0,
    counts: 0,
    showToast: (t, ok) => bar.toasts.push([t, ok]),
    requireFolder: async (platform) => (opts.requireFolder ? opts.requireFolder(platform) : true),
    openDiagBox: () => bar.diagOpened++,
    refreshCounts: () => bar.counts++,
  };
  const tasksDone = [];
  const fetches = [];
  const url = new URL(opts.href || PAGE);
  const shopee = S.createShopeeItem({
    doc,
    timing,
    chrome: { runtime },
    location: () => ({ href: url.href, host: url.host, origin: url.origin }),
    fetch: (u, init) => {
      fetches.push({ url: u, init });
      return (opts.fetch || (() => Promise.reject(new TypeError('no network'))))(u, init);
    },
    bar: () => bar,
    tasks: () => ({ markDone: (t) => tasksDone.push(t) }),
  });
  const setStash = (shopId, itemId, data, extras = []) => {
    stash.textContent = JSON.stringify({ shopId, itemId, data, extras });
  };
  const submits = () => sent.filter((m) => m.type === 'SUBMIT').map((m) => m.payload);
  return { doc, timing, stash, badge, btn, bar, sent, port, shopee, fetches, tasksDone, setStash, submits };
}

// Starts a collection and moves the clock by ms; resolves with its result.
async function collectAfter(p, ms) {
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(ms);
  return run;
}

test('a stashed product of this page is submitted at once and the button tells so', async () => {
  let whileSending = null;
  const p = productPage({
    submitReply: () => {
      whileSending = [p.btn.textContent, p.btn.disabled];
      return { ok: true, id: 'p1', updated: false, folderName: '夏季' };
    },
  });
  p.setStash('1001', '2002', itemData());
  const r = await collectAfter(p, 0);
  assert.deepEqual(whileSending, ['⏳ 采集中…', true]);
  assert.equal(r.ok, true);
  const [payload] = p.submits();
  assert.equal(payload.source.itemId, '2002');
  assert.equal(payload.price, 299);
  assert.equal('folderId' in payload, false, 'the worker adds the stored folder');
  assert.deepEqual(p.bar.toasts, [['✅ 采集成功（名称/价格/图片×3/规格）：保溫杯 500ml → 📁夏季', true]]);
  assert.equal(p.btn.textContent, '✅ 已采集');
  assert.equal(p.btn.disabled, false);
  assert.deepEqual(p.tasksDone, [{ platform: 'shopee', sourceId: '2002' }]);
  assert.equal(p.bar.counts, 1);
  assert.equal(p.fetches.length, 0, 'no second item request');
});

test('a driver-set badge id files the product there', async () => {
  const p = productPage();
  p.setStash('1001', '2002', itemData());
  p.badge.setAttribute('data-id', 'f-9');
  p.badge.setAttribute('data-name', '司机夹');
  await collectAfter(p, 0);
  assert.deepEqual([p.submits()[0].folderId, p.submits()[0].folderName], ['f-9', '司机夹']);
});

test('a short link takes the ids of the stashed answer', async () => {
  const p = productPage({ href: 'https://shopee.tw/opaque-short-link' });
  p.setStash('1001', '2002', itemData());
  assert.equal((await collectAfter(p, 0)).ok, true);
  assert.equal(p.submits()[0].source.itemId, '2002');
  assert.equal(p.submits()[0].source.link, 'https://shopee.tw/opaque-short-link');
});

test('after an in-page move the record is the new product’s and A’s price answers are not used', async () => {
  const p = productPage({ href: 'https://shopee.tw/b-i.1001.3003' });
  const aPrice = { url: '/api/v4/pdp/get_price?shop_id=1001&item_id=2002', data: { item: { price: 88800000 } } };
  p.setStash('1001', '2002', itemData(), [aPrice]);
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(3000);
  assert.equal(p.submits().length, 0, 'A’s answer is not B’s');
  p.setStash('1001', '3003', itemData((d) => (NO_PRICE(d), (d.item.title = 'B'))), [aPrice]);
  await p.timing.advance(2000);
  const bPrice = { url: '/api/v4/pdp/get_price?shop_id=1001&item_id=3003', data: { item: { price: 12300000 } } };
  p.setStash('1001', '3003', itemData((d) => (NO_PRICE(d), (d.item.title = 'B'))), [aPrice, bPrice]);
  await p.timing.advance(500);
  assert.equal((await run).ok, true);
  const [payload] = p.submits();
  assert.deepEqual([payload.name, payload.source.itemId, payload.price], ['B', '3003', 123]);
  assert.equal(p.fetches.length, 0);
});

test('without ids anywhere, or without a name and id, nothing is read or sent', async () => {
  const p = productPage({ href: 'https://shopee.tw/opaque' });
  const r = await collectAfter(p, 0);
  assert.deepEqual([r.ok, r.error], [false, '无法从 URL 识别商品 ID']);
  assert.deepEqual(p.bar.toasts, [['采集失败：无法从 URL 识别商品 ID', false]]);
  assert.equal(p.btn.textContent, '🛒 采集本商品');
  assert.equal(p.btn.disabled, false);
  assert.equal(p.bar.diagOpened, 1);
  assert.equal(p.submits().length, 0);
});

test('a price that stays 0 through both waits is refused and not submitted', async () => {
  const p = productPage();
  p.setStash('1001', '2002', itemData(NO_PRICE));
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(5900);
  assert.equal(p.btn.textContent, '⏳ 采集中…', 'still waiting for the lazy price');
  await p.timing.advance(200);
  const r = await run;
  assert.equal(r.error, '价格未加载（虾皮限流，页面没出价格）');
  assert.equal(p.submits().length, 0);
  assert.equal(p.fetches.length, 0);
});

test('a price answer arriving during the wait is used as soon as it comes', async () => {
  const p = productPage();
  p.setStash('1001', '2002', itemData(NO_PRICE));
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(1000);
  p.setStash('1001', '2002', itemData(NO_PRICE), [{ url: '/api/v4/pdp/get_price?item_id=2002', data: { item: { models: [{ modelid: 30002, price: 9900000 }] } } }]);
  await p.timing.advance(120);
  assert.equal((await run).ok, true);
  assert.deepEqual(p.submits()[0].models.map((m) => m.price), [0, 99]);
  assert.equal(p.submits()[0].price, 99);
});

const okAnswer = () => Promise.resolve(new Response(JSON.stringify({ data: itemData() }), { status: 200 }));

test('the fallback request comes only after 10 s, with the captured headers and the page’s cookies', async () => {
  const p = productPage({ fetch: okAnswer });
  p.shopee.startHeaderCapture();
  p.port.onMessage.fire({ type: 'GetShopeeItemReqHeaders', data: { url: 'https://shopee.tw/api/v4/pdp/get_pc?x', requestHeaders: [{ name: 'x-sap-sec', value: 'sig' }, { name: 'bad name', value: 'v' }] } });
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(9900);
  assert.equal(p.fetches.length, 0, 'no second request while the page may still answer');
  await p.timing.advance(300);
  assert.equal(p.fetches.length, 1);
  const { url, init } = p.fetches[0];
  assert.equal(url, 'https://shopee.tw/api/v4/pdp/get_pc?shop_id=1001&item_id=2002');
  assert.equal(init.credentials, 'include');
  assert.equal(init.headers.get('x-sap-sec'), 'sig');
  assert.equal((await run).ok, true);
  assert.equal(p.submits()[0].price, 299);
});

test('the fallback waits up to 2 s for headers, then asks without them', async () => {
  const p = productPage({ fetch: okAnswer });
  const run = p.shopee.collectSingleProduct(p.btn);
  await p.timing.advance(11000);
  assert.equal(p.fetches.length, 0, 'still waiting for headers');
  await p.timing.advance(1200);
  assert.equal(p.fetches.length, 1);
  assert.deepEqual([...p.fetches[0].init.headers.keys()], []);
  assert.equal((await run).ok, true);
});

test('a failed fallback names why', async () => {
  const never = (u, init) => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
  const answer = (status, body) => () => Promise.resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }));
  const cases = [
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), '二次请求 get_pc 超时或失败（可能被反爬拦截）'],
    ['no answer in 8 s', never, '二次请求 get_pc 超时或失败（可能被反爬拦截）'],
    ['not JSON', answer(200, '<html>'), '二次请求 get_pc 超时或失败（可能被反爬拦截）'],
    ['a refused status', answer(403, {}), '接口请求失败 HTTP 403'],
    ['an error with its message', answer(200, { error: 90309999, error_msg: 'robot' }), 'robot'],
    ['an error without message', answer(200, { error: 4 }), '接口返回错误（可能被反爬拦截）'],
    ['no data', answer(200, {}), '接口返回错误（可能被反爬拦截）'],
  ];
  for (const [what, fetch, error] of cases) {
    const p = productPage({ fetch });
    const r = await collectAfter(p, 10200 + 2200 + 8100);
    assert.equal(r.error, error, what);
    assert.equal(p.submits().length, 0, what);
    assert.deepEqual(p.bar.toasts, [['采集失败：' + error, false]], what);
  }
});

test('header capture keeps the newest: a push beats the start-up answer that arrives after it', async () => {
  const p = productPage({ headersReply: { ok: true, url: 'https://shopee.tw/api/v4/pdp/get_pc?old', headers: [{ name: 'x-v', value: 'old' }] } });
  p.shopee.startHeaderCapture();
  p.shopee.startHeaderCapture();
  assert.deepEqual(p.sent.map((m) => m.type), ['GetShopeeReqHeaders'], 'asked once');
  assert.equal(p.port.name, 'shopee-collect');
  p.port.onMessage.fire({ type: 'GetShopeeItemReqHeaders', data: { url: 'https://shopee.tw/api/v4/pdp/get_pc?new', requestHeaders: [{ name: 'x-v', value: 'new' }] } });
  await p.timing.settle();
  assert.deepEqual(p.shopee.captured(), { headers: { 'x-v': 'new' }, url: 'https://shopee.tw/api/v4/pdp/get_pc?new' });

  const q = productPage({ headersReply: { ok: true, url: '', headers: [{ name: 'x', value: 'y' }] } });
  q.shopee.startHeaderCapture();
  await q.timing.settle();
  assert.equal(q.shopee.captured(), null, 'an answer without an address is no capture');
});

test('the submit’s failures become the toast text', async () => {
  const cases = [
    ['no reply in 25 s', () => undefined, 25000, '插件后台无响应（超时25000ms）'],
    ['a refusal with its error', () => ({ ok: false, error: '商品名称与商品ID至少填一个' }), 0, '商品名称与商品ID至少填一个'],
    ['a refusal without error', () => ({ ok: false }), 0, '提交失败'],
    ['no reply object', () => null, 0, '提交失败'],
    [
      'an extension reloaded under the page',
      () => {
        throw new Error('Extension context invalidated.');
      },
      0,
      'Extension context invalidated.',
    ],
  ];
  for (const [what, submitReply, ms, error] of cases) {
    const p = productPage({ submitReply });
    p.setStash('1001', '2002', itemData());
    const run = p.shopee.collectSingleProduct(p.btn);
    await p.timing.advance(ms ? ms - 100 : 0);
    if (ms) assert.equal(p.btn.disabled, true, what);
    await p.timing.advance(ms ? 200 : 0);
    const r = await run;
    assert.equal(r.error, error, what);
    assert.deepEqual(p.bar.toasts, [['采集失败：' + error, false]], what);
    assert.deepEqual([p.btn.textContent, p.btn.disabled], ['🛒 采集本商品', false], what);
  }
});

test('without a folder target nothing is read, sent or relabelled', async () => {
  const p = productPage({ requireFolder: () => false });
  p.setStash('1001', '2002', itemData());
  await collectAfter(p, 0);
  assert.equal(p.submits().length, 0);
  assert.deepEqual([p.btn.textContent, p.btn.disabled], ['🛒 采集本商品', false]);
});

test('a stash that does not parse counts as empty', () => {
  const p = productPage();
  p.stash.textContent = '{broken';
  const s = p.shopee.readStash();
  assert.equal(s.parsed, null);
  assert.ok(s.error);
  assert.equal(s.text, '{broken');
  assert.equal(s.el, p.stash);
});
