'use strict';
// What the seller-centre page world learns from the page and sends as
// diagnostics: the request recorder, the tracked headers, the signature
// report, the failure dump (no header value, signature or session leaves the
// page), the request time-out and the shop identity readers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createSellerPage } = require('./lib/seller_page.js');

const SESSION = 'sess-secret-42';
const LOGGED_IN = `SPC_CDS=${SESSION}; shop_id=5566`;

test('the recorder keeps the newest 40 listing requests across a reload, each sent once', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, start: true });
  for (let i = 0; i < 45; i++) {
    await page.ctx.fetch(`https://seller.shopee.tw/api/v3/product/create_product_info?n=${i}`, { method: 'POST', body: JSON.stringify({ n: i }) });
  }
  await page.ctx.fetch('https://seller.shopee.tw/api/v3/general/get_shop?x=1');
  await page.timing.settle();
  assert.equal(page.fake.count('create_product_info'), 45, 'each recorded request went out once');
  const caps = page.plain(page.KS.captures());
  assert.equal(caps.length, 40);
  assert.deepEqual([caps[0].method, caps[0].body, caps[0].status], ['POST', '{"n":44}', 200]);
  assert.ok(caps[0].url.endsWith('n=44') && caps[39].url.endsWith('n=5'));
  assert.ok(caps[0].answer.startsWith('{"code":0'));
  // One form whatever the locale: 2026-12-18 04:40:23.
  assert.match(caps[0].at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

  // The next page load of the tab starts from the stored list.
  const stored = page.ctx.sessionStorage.getItem('kelo-captures');
  const reloaded = createSellerPage({ cookie: LOGGED_IN, session: { 'kelo-captures': stored } });
  assert.equal(reloaded.KS.captures().length, 40);
  assert.equal(reloaded.plain(reloaded.KS.captures()[0]).body, '{"n":44}');
});

test('tracked headers keep the first value the page sent; the base and upload sets use them', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, start: true, local: { sapri: 'ri-1', 'sc-fe-ver': 'local-ver' } });
  await page.ctx.fetch('https://seller.shopee.tw/api/v3/a', { headers: { 'SC-FE-SESSION': 'fe-first', 'af-ac-enc-dat': 'dat-1' } });
  await page.ctx.fetch('https://seller.shopee.tw/api/v3/b', { headers: { 'sc-fe-session': 'fe-second', 'sc-fe-ver': '' } });
  const base = page.plain(page.KS.baseHeaders());
  assert.deepEqual(base, {
    Accept: 'application/json, text/plain, */*',
    Referer: 'https://seller.shopee.tw/portal/product/list',
    'sc-fe-session': 'fe-first',
    'sc-fe-ver': 'local-ver',
    locale: 'zh-Hant',
  });
  const up = page.plain(page.KS.uploadHeaders());
  assert.equal(up.Origin, 'https://seller.shopee.tw');
  assert.equal(up['af-ac-enc-dat'], 'dat-1');
  assert.equal(up['x-sap-ri'], 'ri-1');
  assert.ok(!('x-sap-sec' in up) && !('sc-listing-sign' in up));
  assert.ok(up['upload-session-ID']);
  const bare = createSellerPage({ cookie: LOGGED_IN });
  assert.equal(bare.KS.baseHeaders()['sc-fe-ver'], '21.141426');
});

test('a seller-centre request that never answers fails with the time-out text, without the query', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN });
  page.fake.createOutcomes('hang');
  let err = null;
  page.KS.sellerFetch(page.ctx.location.origin + '/api/v3/product/create_product_info?SPC_CDS=' + SESSION + '&SPC_CDS_VER=2', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'sc-fe-session': 'fe' },
    body: '{}',
  }, 30000).catch((e) => (err = e.message));
  await page.timing.advance(29999);
  assert.equal(err, null);
  await page.timing.advance(1);
  assert.equal(err, '请求超时(30s)：https://seller.shopee.tw/api/v3/product/create_product_info | headers:Content-Type,sc-fe-session');
  const last = page.plain(page.KS.lastRequest());
  assert.equal(last.url, 'https://seller.shopee.tw/api/v3/product/create_product_info');
  assert.equal(last.bodySize, 2);
});

test('diagnostics never carry a header value, a signature or the session', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, local: { sapsec: 'sec-value' } });
  page.KS.installWatchers(); // without the start's own shop-information reads
  const url = (p) => `https://seller.shopee.tw${p}?SPC_CDS=${SESSION}&SPC_CDS_VER=2`;
  await page.ctx.fetch(url('/api/v3/one'), { headers: { 'af-ac-enc-dat': 'SIGNATURE-1', 'sc-fe-session': 'FE-VALUE' } });
  await page.ctx.fetch(url('/api/v3/two'));
  await page.ctx.fetch(url('/api/v3/three'), { headers: { 'af-ac-enc-dat': 'SIGNATURE-2' } });
  await page.KS.scPostJson('/api/v3/listing-upload/component/get_category_tree', { parent_cat_id: 0 });
  await page.timing.settle();

  assert.equal(page.KS.sigReport(), true);
  assert.equal(page.KS.sigReport(), false, 'an unchanged report is not sent again');
  await page.timing.settle();
  const sig = JSON.parse(page.of('SIG_DUMP')[0].payload.msg);
  assert.deepEqual(
    { reqCount: sig.reqCount, datCount: sig.datCount, distinctDat: sig.distinctDat, datSamples: sig.datSamples },
    { reqCount: 3, datCount: 2, distinctDat: 2, datSamples: ['[已隐藏]', '[已隐藏]'] },
  );
  assert.deepEqual(sig.datReqUrls, ['https://seller.shopee.tw/api/v3/one', 'https://seller.shopee.tw/api/v3/three']);
  assert.deepEqual(sig.datUrls, ['https://seller.shopee.tw/api/v3/two', 'https://seller.shopee.tw/api/v3/three']);

  await page.KS.dumpUploadFailure({ id: 'p1', name: 'x'.repeat(130) }, 'listOneProduct', {
    error: 'HTTP 200 · 商品名称重复',
    category: { savedId: 102551, submitted: [100100, 101201, 101475, 102551] },
    createErr: { answer: '{"code":1}', request: 'r'.repeat(9000) },
    imgFetchErrs: [{ src: 'a', where: 'browser', err: 'e' }],
  });
  await page.timing.settle();
  const text = page.of('FAILURE_DUMP')[0].payload.msg;
  for (const secret of [SESSION, 'SIGNATURE-1', 'SIGNATURE-2', 'FE-VALUE', 'sec-value']) assert.ok(!text.includes(secret), secret);
  const d = JSON.parse(text);
  assert.equal(d.product.name.length, 120);
  assert.equal(d.step, 'listOneProduct');
  assert.deepEqual(d.category.submitted, [100100, 101201, 101475, 102551]);
  assert.equal(d.lastReq.url, 'https://seller.shopee.tw/api/v3/listing-upload/component/get_category_tree');
  assert.equal(d.lastReq.method, 'POST');
  assert.ok(Object.values(d.lastReq.headers).every((v) => v === '[已隐藏]') && 'sc-fe-session' in d.lastReq.headers);
  assert.deepEqual(d.seenHeaders, { 'af-ac-enc-dat': '[已隐藏]', 'sc-fe-session': '[已隐藏]' });
  assert.equal(d.createErr.request.length, 8000);
  assert.deepEqual([d.hasSpc, d.sapri, d.sapsec], [true, false, true]);
  assert.deepEqual(d.probe.datSamples, ['[已隐藏]', '[已隐藏]']);
  assert.deepEqual(d.imgFetchErrs, [{ src: 'a', where: 'browser', err: 'e' }]);
});

test('shop id, name and account come from the page in their order', () => {
  const cases = [
    [{ cookie: 'SPC_CDS=1' }, { id: 0, name: '', account: '' }],
    [{ cookie: 'SPC_CDS=1; shopid=77', local: { shopId: 'x', sellerShopId: '88' } }, { id: 88, name: '', account: '' }],
    [{ cookie: 'shop_id=77' }, { id: 77, name: '', account: '' }],
    [{ scripts: ['x', 'cfg = {"shopId": "123456"}'], cookie: '' }, { id: 123456, name: '', account: '' }],
    [{ globals: { shopId: '0', __shop_id__: 'id-4242' } }, { id: 4242, name: '', account: '' }],
    [{ globals: { shop_name: 'null', SHOP_INFO: { shop: { display_name: ' 嵌套店 ' } } } }, { id: 0, name: '嵌套店', account: '' }],
    [{ local: { seller_name: '本地店', username: '12345', user_name: 'seller_a' } }, { id: 0, name: '本地店', account: 'seller_a' }],
    [{ scripts: ['{"shop_name": "脚本店"}'], globals: { account: 'acc' } }, { id: 0, name: '脚本店', account: 'acc' }],
  ];
  for (const [opts, want] of cases) {
    const page = createSellerPage(opts);
    Object.assign(page.ctx, opts.globals || {});
    const got = { id: page.KS.getShopId(), name: page.KS.getShopName(), account: page.KS.getShopAccount() };
    assert.deepEqual(got, want, JSON.stringify(opts));
  }
  // A captured shop-information answer wins over the page's globals.
  const page = createSellerPage({ cookie: 'SPC_CDS=1' });
  page.ctx.shop_name = '全局店';
  page.KS.readShopAnswer(JSON.stringify({ data: { shop: { name: '答案店' }, user: { username: '8888', account: 'acct-b' } } }));
  assert.deepEqual([page.KS.getShopName(), page.KS.getShopAccount()], ['答案店', 'acct-b']);
});

test('the status line tells which session values the page has', () => {
  const cases = [
    [{ cookie: LOGGED_IN, metas: { 'sc-fe-session': 's' }, local: { 'sc-fe-ver': '9.9' } }, '✅ 会话就绪：SPC_CDS 已获取 · sc-fe-session 已获取 · sc-fe-ver=9.9'],
    [{ cookie: LOGGED_IN, metas: { 'sc-fe-session': 's' } }, '✅ 会话就绪：SPC_CDS 已获取 · sc-fe-session 已获取 · sc-fe-ver=兜底'],
    [{ cookie: '' }, '⚠️ 会话不完整：SPC_CDS ✗ 未获取(请登录卖家中心) · sc-fe-session ✗ 未获取(打开任一商品编辑页生成)'],
    [{ cookie: LOGGED_IN }, '⚠️ 会话不完整：SPC_CDS ✓ · sc-fe-session ✗ 未获取(打开任一商品编辑页生成)'],
  ];
  for (const [opts, want] of cases) assert.equal(createSellerPage(opts).KS.statusText(), want);
});
