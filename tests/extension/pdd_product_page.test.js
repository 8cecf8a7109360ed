'use strict';
// A Pinduoduo goods page in chromium with the extension paired to the real
// kelo-erp: the re-fetched page's store is collected into the Pinduoduo
// folder, refusals are told, unpriced SKUs are completed through the
// backend's relay (to a loopback stand-in for the site) or by the panel,
// and the diagnostic box lists cookie names, never values.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startBackend } = require('./lib/backend.js');
const { openExtension } = require('./lib/worker_page.js');
const F = require('./lib/pdd_fixture.js');

const HOST = 'https://mobile.yangkeduo.com';
const SUCCESS = 'rgb(16, 185, 129)';
const FAILURE = 'rgb(220, 38, 38)';

let ext;
let backend;
let token;
let folder;
let site; // the relay's stand-in for the site
const renders = []; // {body, accessToken, url} of every render request the relay sent
const refetches = []; // addresses the content script fetched again

// Goods pages by goods_id (else by the query member "case"): the page as
// loaded and the copy a fetch of the same address answers.
const PAGES = new Map();
const page = (key, doc, again) => PAGES.set(String(key), { doc, again });

// The relay's SKU answers by goods id.
const RELAYED = new Map();

function startSite() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const parsed = JSON.parse(body || '{}');
        renders.push({ body: parsed, accessToken: req.headers.accesstoken, url: req.url });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(RELAYED.get(String(parsed.goods_id)) || { error_code: 1 }));
      });
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

async function routePdd(context) {
  await context.route(/^https:\/\/mobile\.yangkeduo\.com\//, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    // A fetch of a page without goods id is told by the page it comes from.
    const from = new URL(req.headers().referer || url.href);
    const key = url.searchParams.get('goods_id') || url.searchParams.get('case') || from.searchParams.get('case') || '';
    const p = PAGES.get(key);
    const isDoc = req.resourceType() === 'document';
    if (!isDoc) refetches.push(req.url());
    const body = p ? (isDoc ? p.doc : p.again) : '<!doctype html><title>x</title>';
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: body || '<!doctype html><title>x</title>' });
  });
}

test.before(async () => {
  site = await startSite();
  backend = await startBackend({ env: { KELO_TEST_PDD_BASE_URL: `http://127.0.0.1:${site.address().port}` } });
  token = await backend.setupAdmin();
  folder = await backend.createFolder(token, '拼多多夹');
  ext = await openExtension();
  await routePdd(ext.context);
  await ext.setSync({ backendUrl: backend.url, token, pddCollectFolderId: folder.id, pddCollectFolderName: '拼多多夹', collectFolderId: '' });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
  if (site) site.close();
});

async function openGoods(path) {
  const p = await ext.context.newPage();
  await p.goto(HOST + path);
  await p.waitForSelector('#kelo-collect-btn');
  return p;
}

// Clicks collect; resolves with what the page shows once the button is free again.
async function collect(p, timeout = 30000) {
  await p.evaluate(() => {
    window.__labels = [];
    const b = document.getElementById('kelo-collect-btn');
    new MutationObserver(() => window.__labels.push(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true });
  });
  await p.click('#kelo-collect-btn');
  await p.waitForFunction(
    () => {
      const b = document.getElementById('kelo-collect-btn');
      const t = document.getElementById('kelo-collect-toast');
      return b && !b.disabled && window.__labels.length > 1 && t && t.textContent;
    },
    null,
    { timeout },
  );
  return p.evaluate(() => {
    const t = document.getElementById('kelo-collect-toast');
    return {
      labels: window.__labels,
      toast: t.textContent,
      background: getComputedStyle(t).backgroundColor,
    };
  });
}

async function stored(itemId) {
  const list = await backend.must('GET', '/api/v1/products', { token });
  const rows = (Array.isArray(list) ? list : list.products || list.items || []).filter((x) => x.source && x.source.itemId === itemId);
  if (rows.length !== 1) return { count: rows.length };
  return { count: 1, product: await backend.must('GET', `/api/v1/products/${rows[0].id}`, { token }) };
}

test('the re-fetched page’s store is collected into the Pinduoduo folder', async () => {
  const goods = F.goodsState();
  page('700001', F.goodsPage({ raw: F.ownRaw(goods), name: '页面上的标题', prices: ['¥99'] }), F.goodsPage({ raw: F.storeRaw(goods) }));
  const p = await openGoods('/goods.html?goods_id=700001&_oak_rcto=YW"x&page_from=23');
  const shown = await collect(p);
  assert.deepEqual(shown.labels, ['⏳ 采集中…', '✅ 已采集']);
  assert.equal(shown.toast, '✅ 采集成功（名称/价格/图片×2/规格）：加厚手机壳 防摔 → 📁拼多多夹');
  assert.equal(shown.background, SUCCESS);
  assert.ok(refetches.some((u) => u === `${HOST}/goods.html?goods_id=700001&_oak_rcto=YW%22x`), refetches.join('\n'));
  const { count, product: x } = await stored('700001');
  assert.equal(count, 1);
  assert.deepEqual(x.source, { platform: 'pdd', itemId: '700001', link: `${HOST}/goods.html?goods_id=700001&_oak_rcto=YW%22x`, shopName: '小米店铺' });
  assert.equal(x.folderId, folder.id, 'the worker adds the stored Pinduoduo target');
  assert.deepEqual([x.name, x.price, x.currency, x.stock], ['加厚手机壳 防摔', 12.9, 'CNY', 9]);
  assert.equal(x.description, '<img src="https://img.pdd.test/d1.jpg?a=1&amp;b=&quot;x&quot;"><br><img src="https://img.pdd.test/d2.jpg">');
  assert.deepEqual(x.images, ['https://img.pdd.test/top1.jpg', 'https://img.pdd.test/top2.jpg']);
  assert.equal(x.video, 'https://v.pdd.test/v.mp4');
  assert.deepEqual(x.variations, [
    { name: '颜色', options: ['黑', '白'], images: ['', ''] },
    { name: '型号', options: ['A', 'B'], images: ['', ''] },
  ]);
  assert.deepEqual(
    x.models.map((m) => [m.name, m.price, m.stock, m.sku, m.image || '', m.tierIndex]),
    [
      ['黑 / A', 12.9, 3, '501', 'https://img.pdd.test/s1.jpg', [0, 0]],
      ['白 / A', 15.5, 4, '502', '', [1, 0]],
      ['黑 / B', 13, 2, '503', '', [0, 1]],
    ],
  );
  assert.deepEqual([x.attributes.categoryId || '', x.attributes.categoryName || '', x.attributes.categoryPath || []], ['', '', []], 'the listing category stays empty');
  assert.equal(x.attributes.brand || '', '', '无品牌 is no brand');
  assert.deepEqual(x.attributes.attrs, { 材质: '硅胶,TPU', 适用型号: 'X20' });
  await p.close();
});

test('refusals are told on the button and in the toast, and open the Pinduoduo box', async () => {
  const delisted = F.goodsState({ goodsID: 710001, status: 5 });
  page('710001', F.goodsPage({ name: '还能读到的标题', prices: ['¥5'], carousel: [[1, '//img.pdd.test/c.jpg']] }), F.goodsPage({ raw: F.storeRaw(delisted) }));
  page('none', F.goodsPage({ name: '没有 id 的页' }), F.goodsPage({}));
  const noId = F.goodsState({ goodsID: undefined });
  page('noid', F.goodsPage({}), F.goodsPage({ raw: F.storeRaw(noId) }));
  const unpriced = F.goodsState({ goodsID: 710004, minGroupPrice: 0, skus: [] });
  page('710004', F.goodsPage({}), F.goodsPage({ raw: F.storeRaw(unpriced) }));
  const cases = [
    ['/goods.html?goods_id=710001', '商品已下架（拼多多 status=5）', '710001'],
    ['/goods.html?case=none', '拼多多商品数据里没有 goods（可能已下架）'],
    ['/goods.html?case=noid', '无法从商品数据识别商品 ID'],
    ['/goods.html?goods_id=710004', '价格未加载（拼多多页面未返回价格），已停止采集。', '710004'],
  ];
  for (const [path, error, itemId] of cases) {
    const p = await openGoods(path);
    const shown = await collect(p);
    assert.deepEqual(shown, { labels: ['⏳ 采集中…', '🛒 采集本商品'], toast: '采集失败：' + error, background: FAILURE }, path);
    await p.waitForSelector('#kelo-diag-box pre');
    const title = await p.evaluate(() => document.querySelector('#kelo-diag-box pre').textContent.split('\n')[0]);
    assert.equal(title, '【KELO拼多多采集诊断】', path);
    if (itemId) assert.equal((await stored(itemId)).count, 0, path);
    await p.close();
  }
});

const COOKIES = [
  { name: 'pdd_user_id', value: 'u8812', domain: 'mobile.yangkeduo.com', path: '/', secure: true },
  { name: 'PDDAccessToken', value: 'TOKEN-SECRET-77', domain: 'mobile.yangkeduo.com', path: '/', secure: true, httpOnly: true },
];
const zeroSkus = (id) =>
  F.goodsState({
    goodsID: id,
    minGroupPrice: 0,
    skus: [
      { id: 1, specs: [{ spec_key: '颜色', spec_value: '红' }], groupPrice: '0' },
      { id: 2, specs: [{ spec_key: '颜色', spec_value: '蓝' }], groupPrice: '0' },
    ],
  });
const modelRows = (x) => x.models.map((m) => [m.name, m.price, m.stock, m.sku || '', m.image || '', m.tierIndex]);

test('SKUs all at 0 are completed through the backend’s relay with the page’s cookies', async () => {
  await ext.context.addCookies(COOKIES);
  page('720001', F.goodsPage({}), F.goodsPage({ raw: F.storeRaw(zeroSkus(720001)) }));
  RELAYED.set('720001', {
    sku: [
      { skuId: 9001, specs: [{ spec_key: '颜色', spec_value: '红' }], groupPrice: 8.8, quantity: 5, thumb_url: '//img.pdd.test/r1.jpg' },
      { skuId: 9002, specs: [{ spec_key: '颜色', spec_value: '绿' }], normal_price: '9.5', stock: 1 },
    ],
  });
  const p = await openGoods('/goods.html?goods_id=720001&page_from=23&refer_page_sn=10014');
  const shown = await collect(p);
  assert.equal(shown.background, SUCCESS, shown.toast);
  const sent = renders.filter((r) => r.body.goods_id === '720001');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].accessToken, 'TOKEN-SECRET-77', 'the HttpOnly token, read through the worker');
  assert.match(sent[0].url, /[?&]pdduid=u8812(&|$)/);
  assert.deepEqual([sent[0].body.page_from, sent[0].body.refer_page_sn], [23, '10014']);
  const { product: x } = await stored('720001');
  assert.equal(x.price, 8.8, 'the record price of 0 takes the first priced model');
  assert.deepEqual(x.variations, [{ name: '颜色', options: ['红', '绿'], images: ['', ''] }]);
  assert.deepEqual(modelRows(x), [
    ['红', 8.8, 5, '9001', 'https://img.pdd.test/r1.jpg', [0]],
    ['绿', 9.5, 1, '9002', '', [1]],
  ]);
  // The box lists the page's cookie names and never a value.
  await p.click('#kelo-diag-btn');
  await p.waitForSelector('#kelo-diag-box pre');
  const box = await p.evaluate(() => document.querySelector('#kelo-diag-box pre').textContent);
  assert.match(box, /^【KELO拼多多采集诊断】/);
  assert.match(box, /反代: step=ok uid=是 token=是 goodsId=是/);
  assert.match(box, /页面 cookie 名: .*pdd_user_id/);
  assert.ok(!box.includes('u8812') && !box.includes('TOKEN-SECRET-77'), box);
  assert.doesNotMatch(box, /疑似验证码/);
  await p.close();
  await ext.context.clearCookies();
});

test('without the cookies the SKU panel is clicked through; too many combinations give variations only', async () => {
  const dims = [
    { name: '颜色', options: ['红', '蓝'] },
    { name: '尺码', options: ['S', 'M'] },
  ];
  const prices = { '红 / S': 10, '红 / M': 11, '蓝 / S': 12.5, '蓝 / M': 9 };
  page('720002', F.goodsPage({ sku: { dims, prices } }), F.goodsPage({ raw: F.storeRaw(zeroSkus(720002)) }));
  const many = (n) => Array.from({ length: 15 }, (_, i) => `${n}${i + 1}`);
  const big = [
    { name: '款式', options: many('款') },
    { name: '尺寸', options: many('寸') },
  ];
  page('720003', F.goodsPage({ sku: { dims: big } }), F.goodsPage({ raw: F.storeRaw(F.goodsState({ goodsID: 720003, minGroupPrice: '20', skus: [] })) }));

  let p = await openGoods('/goods.html?goods_id=720002');
  let shown = await collect(p);
  assert.equal(shown.background, SUCCESS, shown.toast);
  let x = (await stored('720002')).product;
  assert.deepEqual(x.variations, [
    { name: '颜色', options: ['红', '蓝'], images: ['', ''] },
    { name: '尺码', options: ['S', 'M'], images: ['', ''] },
  ]);
  assert.deepEqual(modelRows(x), [
    ['红 / S', 10, 7, '', '', [0, 0]],
    ['红 / M', 11, 7, '', '', [0, 1]],
    ['蓝 / S', 12.5, 7, '', '', [1, 0]],
    ['蓝 / M', 9, 7, '', '', [1, 1]],
  ]);
  assert.equal(x.price, 10);
  await p.close();

  p = await openGoods('/goods.html?goods_id=720003');
  shown = await collect(p);
  assert.equal(shown.background, SUCCESS, shown.toast);
  x = (await stored('720003')).product;
  assert.deepEqual(
    x.variations.map((v) => [v.name, v.options.length]),
    [
      ['款式', 15],
      ['尺寸', 15],
    ],
  );
  assert.deepEqual(x.models || [], []);
  assert.equal(x.price, 20);
  await p.close();
});

test('when relay and panel both fail, the page price read later fills the record and every model at 0', async () => {
  // The price shows a second after the click, after the first reading.
  const late = `document.addEventListener('click', (e) => {
    if (e.target.id !== 'kelo-collect-btn') return;
    setTimeout(() => { const d = document.createElement('div'); d.className = 'goods-price-box'; d.textContent = '¥25 ¥19.9'; document.body.appendChild(d); }, 1000);
  }, true);`;
  page('720004', F.goodsPage({ script: late }), F.goodsPage({ raw: F.storeRaw(zeroSkus(720004)) }));
  const p = await openGoods('/goods.html?goods_id=720004');
  const shown = await collect(p);
  assert.equal(shown.background, SUCCESS, shown.toast);
  const x = (await stored('720004')).product;
  assert.equal(x.price, 19.9);
  assert.deepEqual(x.models.map((m) => [m.name, m.price]), [
    ['红', 19.9],
    ['蓝', 19.9],
  ]);
  await p.close();
});

test('an error finding of the intake is told as collected-with-warning; a verification page is named in the box', async () => {
  page('720005', F.goodsPage({}), F.goodsPage({ raw: F.storeRaw(F.goodsState({ goodsID: 720005, goodsName: '电子烟 套装' })) }));
  let p = await openGoods('/goods.html?goods_id=720005');
  const shown = await collect(p);
  assert.deepEqual(shown.labels, ['⏳ 采集中…', '✅ 已采集']);
  assert.match(shown.toast, /^已采集，请核对：采集原文/);
  assert.equal(shown.background, FAILURE);
  assert.equal((await stored('720005')).count, 1);
  await p.close();

  page('slide', F.goodsPage({ body: '<p>请完成验证，拖动滑块</p>' }), '');
  p = await openGoods('/goods.html?case=slide');
  await ext.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: HOST });
  await p.click('#kelo-diag-btn');
  await p.waitForSelector('#kelo-diag-box pre');
  const box = await p.evaluate(() => document.querySelector('#kelo-diag-box pre').textContent);
  assert.match(box, /⚠ 疑似验证码\/风控页：页面含「滑块」/);
  assert.match(box, /页面类型: 详情页/);
  const copied = await p.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, box, 'the box is copied at once');
  await p.close();
});
