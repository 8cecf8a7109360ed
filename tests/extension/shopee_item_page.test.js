'use strict';
// A storefront product page in chromium with the extension loaded and the
// real kelo-erp paired: the page's own item and price requests fill the
// stash, and the collect button stores the product in the library.
const test = require('node:test');
const assert = require('node:assert/strict');
const { htmlPage } = require('./lib/fixtures.js');
const { startBackend } = require('./lib/backend.js');
const { openExtension } = require('./lib/worker_page.js');
const { itemData } = require('./lib/shopee_fixture.js');

let ext;
let backend;
let token;
const itemRequests = []; // item ids of every item request the storefront saw

// Item answers by item id; the price answer fills the second model, whose
// own price the item answer leaves at 0, under a model id without its zeros.
const ITEMS = {
  2002: itemData((d) => {
    d.item.models[1].price = 0;
    d.item.models[1].modelid = '0030002';
  }),
  3003: itemData((d) => {
    d.item.title = '<b>粗體</b>店';
    Object.assign(d.item, { price: 0, price_min: 0, price_max: 0 });
    d.item.models.forEach((m) => (m.price = 0));
    d.item.tier_variations = [];
    delete d.item.models[0].extinfo;
    d.item.categories.forEach((c) => (c.no_sub = false));
  }),
};
const PRICES = {
  2002: { item: { models: [{ modelid: 30002, price: 41900000 }] } },
  3003: { item: { price_min: 12300000 } },
};

// The page asks for its item with fetch and its price with XMLHttpRequest,
// as the storefront's scripts do.
const pageScript = (shopId, itemId) => `
  fetch('/api/v4/pdp/get_pc?shop_id=${shopId}&item_id=${itemId}').then(() => {
    const x = new XMLHttpRequest();
    x.open('GET', '/api/v4/pdp/get_price?shop_id=${shopId}&item_id=${itemId}');
    x.send();
  });`;

async function routeStorefront(context) {
  await context.route(/^https:\/\/shopee\.(tw|co\.th)\//, async (route) => {
    const url = new URL(route.request().url());
    const itemId = url.searchParams.get('item_id');
    const jsonAnswer = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/api/v4/pdp/get_pc') {
      itemRequests.push(itemId);
      if (!ITEMS[itemId]) return jsonAnswer({ data: null, error: 90309999, error_msg: 'robot check' });
      return jsonAnswer({ data: ITEMS[itemId], error: null });
    }
    if (url.pathname === '/api/v4/pdp/get_price') return jsonAnswer({ data: PRICES[itemId] || null });
    const m = url.pathname.match(/-i\.(\d+)\.(\d+)$/);
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: htmlPage('商品', m ? pageScript(m[1], m[2]) : '') });
  });
}

test.before(async () => {
  backend = await startBackend();
  token = await backend.setupAdmin();
  ext = await openExtension();
  await routeStorefront(ext.context);
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
});

async function openProduct(url, itemId) {
  const page = await ext.context.newPage();
  await page.goto(url);
  await page.waitForFunction((id) => {
    const t = document.getElementById('kelo-getpc-stash')?.textContent;
    return t && JSON.parse(t).itemId === id && JSON.parse(t).extras.length > 0;
  }, itemId);
  await page.waitForSelector('#kelo-collect-btn');
  return page;
}

// Clicks collect and resolves with {label, toast, background} once the button is free again.
async function collect(page) {
  await page.click('#kelo-collect-btn');
  await page.waitForFunction(() => {
    const b = document.getElementById('kelo-collect-btn');
    const t = document.getElementById('kelo-collect-toast');
    return b && !b.disabled && t && t.textContent;
  });
  return page.evaluate(() => {
    const t = document.getElementById('kelo-collect-toast');
    return {
      label: document.getElementById('kelo-collect-btn').textContent,
      toast: t.textContent,
      background: getComputedStyle(t).backgroundColor,
      markup: Boolean(t.querySelector('b')),
    };
  });
}

async function storedItem(itemId) {
  const list = await backend.must('GET', '/api/v1/products', { token });
  const rows = (Array.isArray(list) ? list : list.products || list.items || []).filter((p) => p.source && p.source.itemId === itemId);
  if (rows.length !== 1) return { count: rows.length };
  return { count: 1, product: await backend.must('GET', `/api/v1/products/${rows[0].id}`, { token }) };
}

const SUCCESS = 'rgb(16, 185, 129)';
const FAILURE = 'rgb(220, 38, 38)';

test('collecting a product page stores the item, with the page’s price answer, in the stored target folder', async () => {
  const folder = await backend.createFolder(token, '夏季');
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: folder.id, collectFolderName: '夏季' });
  const page = await openProduct('https://shopee.tw/Thermos-500ml-i.1001.2002?sp_atk=1', '2002');
  const shown = await collect(page);
  assert.deepEqual(shown, {
    label: '✅ 已采集',
    toast: '✅ 采集成功（名称/价格/图片×3/规格）：保溫杯 500ml → 📁夏季',
    background: SUCCESS,
    markup: false,
  });
  const diag = await page.evaluate(() => JSON.parse(document.getElementById('kelo-getpc-stash').getAttribute('data-kelo-diag')));
  assert.deepEqual(
    [diag.fetchHooked, diag.getPcSeen, diag.dataCaptured, diag.priceSeen, diag.lastError],
    [true, 1, 1, 1, ''],
    'the hook ran in the page and saw its requests',
  );
  assert.deepEqual(diag.getPcUrls, ['/api/v4/pdp/get_pc?shop_id=1001&item_id=2002']);
  const { count, product: p } = await storedItem('2002');
  assert.equal(count, 1);
  assert.deepEqual(p.source, { platform: 'shopee', itemId: '2002', link: 'https://shopee.tw/Thermos-500ml-i.1001.2002', shopName: '小店' });
  assert.equal(p.folderId, folder.id);
  assert.deepEqual([p.name, p.price, p.currency, p.stock, p.status], ['保溫杯 500ml', 299, 'TWD', 7, 'collected']);
  assert.equal(p.description, '第一行\n\n第二行');
  assert.deepEqual(p.images, ['https://cf.shopee.tw/file/p1', 'https://cf.shopee.tw/file/p2', 'https://img.test/p3.jpg']);
  assert.equal(p.video, 'https://video.test/a.mp4');
  assert.deepEqual(p.variations, [{ name: '顏色', options: ['紅', '藍'], images: ['https://cf.shopee.tw/file/var-red', ''] }]);
  assert.deepEqual(
    p.models.map((m) => [m.name, m.price, m.stock, m.sku, m.tierIndex]),
    [['紅', 299, 3, '30001', [0]], ['藍', 419, 4, '0030002', [1]]],
  );
  assert.equal(p.attributes.categoryId, '100100', 'the first no_sub element is the leaf');
  assert.equal(p.attributes.categoryName, '水壺');
  assert.deepEqual(p.attributes.categoryPath, ['居家生活', '水壺', '更深']);
  assert.equal(p.attributes.brand, '象印');
  assert.deepEqual(p.attributes.attrs, { 材質: '不鏽鋼', 容量: '500' });
  await page.close();
});

test('after an in-page move the new product is collected from its own answers, filed where a driver says', async () => {
  const driverFolder = await backend.createFolder(token, '司机夹');
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: '', collectFolderName: '' });
  const page = await openProduct('https://shopee.co.th/Thermos-i.1001.2002', '2002');
  // The storefront's router moves to B and asks for B's answers.
  await page.evaluate(() => {
    history.pushState({}, '', '/Bold-i.1001.3003');
    return fetch('/api/v4/pdp/get_pc?shop_id=1001&item_id=3003').then(() => fetch('/api/v4/pdp/get_price?shop_id=1001&item_id=3003'));
  });
  await page.waitForFunction(() => JSON.parse(document.getElementById('kelo-getpc-stash').textContent).extras.length === 2);
  // The page's own router is seen by the bar's watchdog only; its redraw
  // would reset a label that came before it.
  await page.waitForFunction(() => JSON.parse(document.getElementById('kelo-render-probe')?.textContent || '{}').pathname === '/Bold-i.1001.3003');
  await page.evaluate((id) => {
    const badge = document.getElementById('kelo-collect-folder');
    badge.setAttribute('data-id', id);
    badge.setAttribute('data-name', '司机夹');
  }, driverFolder.id);
  const shown = await collect(page);
  assert.deepEqual(shown, { label: '✅ 已采集', toast: '✅ 采集成功（名称/价格/图片×3）：<b>粗體</b>店 → 📁司机夹', background: SUCCESS, markup: false });
  const { count, product: p } = await storedItem('3003');
  assert.equal(count, 1);
  assert.equal(p.folderId, driverFolder.id);
  assert.deepEqual([p.name, p.price, p.currency], ['<b>粗體</b>店', 123, 'THB'], 'B’s name and B’s price, never A’s');
  assert.equal(p.source.link, 'https://shopee.co.th/Bold-i.1001.3003');
  assert.equal(p.images[0], 'https://cf.shopee.co.th/file/p1');
  // The record sends [] for the model without tier_index; the library stores an empty index as absent.
  assert.deepEqual(p.models.map((m) => m.tierIndex), [undefined, [1]]);
  assert.equal(p.attributes.categoryId, '100200', 'without no_sub the last element is the leaf');
  await page.close();
});

test('without any folder target the click asks for one and stores nothing', async () => {
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: '', collectFolderName: '' });
  const library = () => backend.must('GET', '/api/v1/products', { token });
  const before = await library();
  const page = await openProduct('https://shopee.tw/Thermos-500ml-i.1001.2002', '2002');
  await page.click('#kelo-collect-btn');
  await page.waitForFunction(() => document.getElementById('kelo-collect-toast')?.textContent);
  const shown = await page.evaluate(() => ({
    toast: document.getElementById('kelo-collect-toast').textContent,
    background: getComputedStyle(document.getElementById('kelo-collect-toast')).backgroundColor,
    label: document.getElementById('kelo-collect-btn').textContent,
  }));
  assert.deepEqual(shown, { toast: '请先选择采集目标文件夹（点上方徽章）', background: FAILURE, label: '🛒 采集本商品' });
  assert.deepEqual(await library(), before, 'nothing added or refreshed');
  await page.close();
});

test('a page whose own item answer never comes is asked once more; its refusal is shown and nothing is stored', async () => {
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: 'any', collectFolderName: '任意' });
  const page = await ext.context.newPage();
  await page.goto('https://shopee.tw/Gone-i.1001.4004');
  await page.waitForFunction(() => {
    const el = document.getElementById('kelo-getpc-stash');
    return el && JSON.parse(el.getAttribute('data-kelo-diag')).lastError;
  });
  const note = await page.evaluate(() => JSON.parse(document.getElementById('kelo-getpc-stash').getAttribute('data-kelo-diag')).lastError);
  assert.equal(note, 'json.data 为空 (error=90309999)');
  await page.waitForSelector('#kelo-collect-btn');
  await page.click('#kelo-collect-btn');
  // The stash wait (10 s) and the header wait (2 s) pass before the one request of our own.
  await page.waitForFunction(() => document.getElementById('kelo-collect-toast')?.textContent, null, { timeout: 60000 });
  const shown = await page.evaluate(() => ({
    toast: document.getElementById('kelo-collect-toast').textContent,
    label: document.getElementById('kelo-collect-btn').textContent,
    disabled: document.getElementById('kelo-collect-btn').disabled,
    diagBox: Boolean(document.getElementById('kelo-diag-box')),
  }));
  assert.deepEqual(shown, { toast: '采集失败：robot check', label: '🛒 采集本商品', disabled: false, diagBox: true });
  assert.deepEqual(itemRequests.filter((id) => id === '4004'), ['4004', '4004'], 'the page’s request and one of ours');
  assert.equal((await storedItem('4004')).count, 0);
  await page.close();
});

test('a click from the page’s own script collects nothing; a real click does', async () => {
  const folder = await backend.createFolder(token, '只认真点');
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: folder.id, collectFolderName: '只认真点' });
  const page = await openProduct('https://shopee.tw/Thermos-500ml-i.1001.2002', '2002');
  await page.evaluate(() => {
    const b = document.getElementById('kelo-collect-btn');
    window.__working = 0;
    new MutationObserver(() => b.textContent === '⏳ 采集中…' && window.__working++).observe(b, { childList: true, characterData: true, subtree: true });
    b.click();
    b.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
  // Storage answers in order: a collection the page's clicks had started would
  // show before the real click's is done.
  const shown = await collect(page);
  assert.equal(shown.label, '✅ 已采集');
  assert.equal(await page.evaluate(() => window.__working), 1, 'one collection, of the real click');
  await page.close();
});
