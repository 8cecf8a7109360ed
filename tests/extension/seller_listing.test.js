'use strict';
// The listing road end to end: products prepared through the real kelo-erp's
// own routes, a run started for the pairing, the paired extension on a
// seller-centre page (a fixture under its real host, its "/api/…" answered by
// the seller fake), and a second kelo-erp standing in for the cloud that
// receives the diagnostics. The page's clock runs five times faster.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBackend } = require('./lib/backend.js');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { createSellerFake, findNode } = require('./lib/seller_fake.js');
const { waitFor } = require('./lib/timing.js');
const { openExtension } = require('./lib/worker_page.js');

const SESSION = 'spc-e2e-session-7788';
const SHOP_ID = '5566';
const SHOP_NAME = '測試小店';
const SCALE = 5;
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const LEAF_PATH = ['汽機車百貨／交通用品', '機車配件', '機車百貨', '其他周邊'];
const LEAF_IDS = [100100, 101201, 101475, 102551];

let cloud;
let b;
let ext;
let token;
let pairingId;
let page;
const fake = createSellerFake();

// A generated image of the backend, named as generation names them.
function generatedImage(productId, slot) {
  const dir = path.join(b.dirs.data, 'generated');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${productId}_${slot}.png`), Buffer.from(PNG.split(',')[1], 'base64'));
  return `/api/v1/images/generated/${productId}_${slot}.png`;
}

// images: data addresses; withGenerated adds one generated image of the backend.
async function addProduct(name, { images = [PNG], withGenerated = false } = {}) {
  const body = {
    name,
    description: '耐用好掛，適用多數車型',
    price: 199,
    stock: 10,
    images,
    attributes: { categoryId: '102551', categoryName: '其他周邊', categoryPath: LEAF_PATH },
  };
  const p = await b.must('POST', '/api/v1/products', { token, body });
  if (withGenerated) await b.must('PUT', '/api/v1/products/' + p.id, { token, body: { images: [...images, generatedImage(p.id, 1)] } });
  const v = await b.must('POST', '/api/v1/upload/validate', { token, body: { ids: [p.id] } });
  assert.equal(v.results[0].ok, true, JSON.stringify(v.results[0].issues));
  return p.id;
}

async function startRun(ids) {
  await b.must('POST', '/api/v1/upload/enqueue', { token, body: { ids } });
  await b.must('POST', '/api/v1/upload/run-session', { token, body: { ids, pairingId } });
}

const lines = () => page.evaluate(() => window.KeloSeller.logLines().map((l) => l.replace(/^\[[^\]]*\] /, '')));
const waitLine = (pred, what) => waitFor(async () => (await lines()).find(pred), { timeoutMs: 60000, what });
// The end of the n-th run of the page.
const waitRunEnd = (n) =>
  waitFor(async () => (await lines()).filter((l) => l.startsWith('📤 完成：')).length >= n, { timeoutMs: 90000, what: 'the end of run ' + n });
const product = (id) => b.must('GET', '/api/v1/products/' + id, { token });

test.before(async () => {
  cloud = await startBackend();
  b = await startBackend({ extraArgs: ['-remote', cloud.url] });
  token = await b.setupAdmin();
  ext = await openExtension();
  const pair = await b.pairingCode(token, { backendUrl: b.url });
  pairingId = pair.pairingId;
  const claimed = await ext.send({ type: 'PAIR_CONFIG', backendUrl: b.url, code: pair.code });
  assert.equal(claimed.ok, true, JSON.stringify(claimed));
  // One listing at a time, so the queued create outcomes meet their products in order.
  await b.must('PUT', '/api/v1/pairings/' + pairingId, { token, body: { uploadConc: 1 } });

  await fake.route(ext.context);
  const shopPage = htmlPage('卖家中心', `localStorage.setItem('shop_name', ${JSON.stringify(SHOP_NAME)}); localStorage.setItem('username', 'seller_e2e');`).replace(
    '<head>',
    '<head><meta name="sc-fe-session" content="fe-e2e"><meta name="sc-fe-ver" content="22.5">',
  );
  await routeFixture(ext.context, 'https://seller.shopee.tw/portal/**', { body: shopPage });
  await ext.context.addCookies([
    { name: 'SPC_CDS', value: SESSION, domain: 'seller.shopee.tw', path: '/', secure: true },
    { name: 'shop_id', value: SHOP_ID, domain: 'seller.shopee.tw', path: '/', secure: true },
  ]);
  page = await ext.context.newPage();
  await page.goto('https://seller.shopee.tw/portal/product/list');
  await page.waitForFunction(() => window.KeloSeller && window.KeloSeller.started && window.KeloSeller.started(), null, { timeout: 30000 });
  await page.evaluate((scale) => {
    const t0 = Date.now();
    window.KeloSeller.timing.use({ now: () => t0 + (Date.now() - t0) * scale, setTimeout: (fn, ms) => setTimeout(fn, ms / scale) });
  }, SCALE);
});

test.after(async () => {
  if (ext) await ext.close();
  if (b) await b.stop();
  if (cloud) await cloud.stop();
});

test('a queued product is listed on the seller centre and reported uploaded', async () => {
  const id = await addProduct('機車置物掛鉤 通用款', { withGenerated: true });
  await startRun([id]);
  await waitLine((l) => l === '🎯 收到网页端「开始上传」命令，共 1 件，开始执行…', 'the run command');
  await waitRunEnd(1);
  const all = await lines();
  assert.ok(all.includes('  ✅ 「機車置物掛鉤 通用款」上架成功，虾皮商品ID=9000001'), all.join('\n'));
  assert.ok(all.includes('📤 完成：成功 1 · 失败 0'));

  const stored = await product(id);
  assert.equal(stored.status, 'uploaded');
  assert.equal(stored.uploadedItemId, '9000001');
  const progress = await b.must('GET', '/api/v1/upload/progress', { token });
  assert.equal(progress.run.done, 1);
  assert.equal(progress.run.failed, 0);
  assert.deepEqual(progress.run.items.map((i) => [i.id, i.status, i.itemId]), [[id, 'uploaded', '9000001']]);

  // The create request: the verified path, the uploaded image, the session query and headers.
  const [create] = fake.of('create_product_info');
  assert.equal(create.json.is_draft, false);
  assert.deepEqual(Object.keys(create.json), ['product_info', 'is_draft']);
  const info = create.json.product_info;
  assert.deepEqual(Object.keys(info).slice(0, 4), ['name', 'enable_model_level_dts', 'category_path', 'weight']);
  assert.deepEqual(info.category_path, LEAF_IDS);
  assert.equal(info.images.length, 2, 'the data image and the backend’s generated one');
  assert.equal(create.query.get('SPC_CDS'), SESSION);
  assert.equal(create.headers['sc-fe-session'], 'fe-e2e');
  assert.equal(create.headers['sc-fe-ver'], '22.5');
  assert.equal(fake.count('upload_image'), 2);
  assert.ok(fake.count('get_category_tree') >= 1);

  // The session and the shop behind the pairing reached the backend.
  const session = await waitFor(async () => {
    const s = await b.must('GET', '/api/v1/shopee/session', { token });
    return s.ready !== undefined && s.shopId === SHOP_ID && s;
  }, { what: 'the session push', timeoutMs: 30000 });
  assert.deepEqual([session.base, session.ver, session.shopId], ['https://seller.shopee.tw', '22.5', SHOP_ID]);
  const pairing = await waitFor(async () => {
    const { pairings } = await b.must('GET', '/api/v1/pairings', { token });
    const p = pairings.find((x) => x.id === pairingId);
    // The account comes only with the listing script's pairing info, not the bridge's heartbeat.
    return p && p.shopName === SHOP_NAME && p.account === 'seller_e2e' && p.loggedIn === true && p;
  }, { what: 'the pairing info', timeoutMs: 30000 });
  assert.equal(pairing.shopId, SHOP_ID);
});

test('refusals: an invalid category is listed again once, others and an unanswered create fail without a retry', async () => {
  const creates = fake.count('create_product_info');
  const uploads = fake.count('upload_image');
  // The marketplace refuses the leaf and its tree now has the same path under a new id.
  const moveLeaf = (state) => {
    const level = findNode(state.tree, 101475).node;
    level.children = level.children.map((n) => (n.id === 102551 ? { id: 102999, name: n.name } : n));
  };
  fake.createOutcomes({ code: 1, user_message: '類別無效。', effect: moveLeaf }, 'ok', { code: 2, user_message: '商品名稱含有禁用字詞' }, 'hang');
  const ids = [await addProduct('機車掛鉤 類別重試款'), await addProduct('機車掛鉤 禁用字款'), await addProduct('機車掛鉤 逾時款')];
  await startRun(ids);
  await waitLine((l) => l === '🎯 收到网页端「开始上传」命令，共 3 件，开始执行…', 'the second run');
  await waitRunEnd(2);
  const all = await lines();
  assert.ok(all.includes('📤 完成：成功 1 · 失败 2'), all.join('\n'));

  // Exactly one second create for the invalid category, reusing its image.
  assert.equal(fake.count('create_product_info') - creates, 4);
  assert.equal(fake.count('upload_image') - uploads, 3);
  const [p2, p3, p4] = await Promise.all(ids.map(product));
  assert.deepEqual([p2.status, p2.uploadedItemId], ['uploaded', '9000002']);
  const [, refused, again] = fake.of('create_product_info').slice(creates - 1);
  assert.deepEqual(refused.json.product_info.category_path, LEAF_IDS);
  assert.deepEqual(again.json.product_info.category_path, [...LEAF_IDS.slice(0, 3), 102999]);
  assert.deepEqual(again.json.product_info.images, refused.json.product_info.images);
  const rejected = await page.evaluate((shop) => sessionStorage.getItem('kelo-listing-rejected:' + shop), SHOP_ID);
  assert.ok(rejected && rejected.includes('102551'), String(rejected));
  const progress = await b.must('GET', '/api/v1/upload/progress', { token });
  const byId = Object.fromEntries(progress.run.items.map((i) => [i.id, i]));
  assert.equal(p3.status, 'failed');
  assert.equal(byId[ids[1]].error, 'HTTP 200 · 商品名稱含有禁用字詞');
  assert.equal(p4.status, 'failed');
  assert.ok(
    byId[ids[2]].error.startsWith(
      '刊登结果未确认，请先在卖家中心核对该商品。请求超时(30s)：https://seller.shopee.tw/api/v3/product/create_product_info | headers:',
    ),
    byId[ids[2]].error,
  );

  // The failure diagnostics reached the cloud, with no header value or session in them.
  const reports = path.join(cloud.dirs.data, 'debug-reports.log');
  const text = await waitFor(() => {
    const t = fs.existsSync(reports) ? fs.readFileSync(reports, 'utf8') : '';
    return t.includes('【上传诊断】') && t.includes('create_product_info') && t;
  }, { what: 'the failure dump at the cloud', timeoutMs: 30000 });
  assert.ok(text.includes('[已隐藏]'));
  assert.ok(!text.includes(SESSION));
  assert.ok(!text.includes('fe-e2e'));
});

test('the page’s own XHR and fetch requests are recorded and counted once each, across a reload', async () => {
  const before = fake.count('save_draft');
  await page.evaluate(async (session) => {
    await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('POST', '/api/v3/product/save_draft?SPC_CDS=' + session);
      x.setRequestHeader('Content-Type', 'application/json');
      x.setRequestHeader('af-ac-enc-dat', 'page-signature');
      x.onloadend = resolve;
      x.send('{"draft":1}');
    });
    await fetch('/api/v3/general/get_shop?SPC_CDS=' + session, { headers: { 'sc-listing-sign': 'page-sign' } });
  }, SESSION);
  assert.equal(fake.count('save_draft') - before, 1, 'the recorded request went out once');
  const captured = await waitFor(async () => {
    const list = JSON.parse((await page.evaluate(() => sessionStorage.getItem('kelo-captures'))) || '[]');
    return list.length > 0 && list;
  }, { what: 'the recorded draft' });
  assert.deepEqual([captured[0].method, captured[0].body, captured[0].status], ['POST', '{"draft":1}', 200]);
  assert.ok(captured[0].url.includes('/api/v3/product/save_draft'));

  const probe = await page.evaluate(() => window.KeloSeller.probeReport());
  assert.equal(probe.datCount, 1);
  assert.deepEqual(probe.datReqUrls, ['/api/v3/product/save_draft'], 'as the page wrote it, without the query');
  const headers = await page.evaluate(() => window.KeloSeller.uploadHeaders());
  assert.equal(headers['af-ac-enc-dat'], 'page-signature');
  assert.equal(headers['sc-listing-sign'], 'page-sign');

  await page.reload();
  await page.waitForFunction(() => window.KeloSeller && window.KeloSeller.started && window.KeloSeller.started(), null, { timeout: 30000 });
  const restored = await page.evaluate(() => window.KeloSeller.captures());
  assert.equal(restored[0].body, '{"draft":1}');
});
