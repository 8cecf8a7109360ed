'use strict';
// A storefront shop page in chromium with the extension loaded and the real
// kelo-erp paired: recording the page as collect tasks, collecting it in one
// go as shallow records, and paging through it automatically.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { waitFor } = require('./lib/timing.js');
const { startStorefront, openBarPage } = require('./lib/storefront.js');
const { shopPage, listAnswer, askListScript } = require('./lib/shop_fixture.js');

const SHOP = 1001;
const OTHER_SHOP = 2002;
const range = (from, n) => Array.from({ length: n }, (_, i) => from + i);
const PAGES = { 1: range(11000, 30), 2: range(12000, 30), 3: range(13000, 30) };
const FEATURED = range(19000, 24);
const BULK = [5001, 5002, 5003];
const EARLIER_SCREEN = 5009;

let ext;
let backend;
let token;
let folder;
let close;

// The list answers by page; the bulk page's items have their own shapes.
function listFor(url) {
  if (url.searchParams.get('shopid') === String(OTHER_SHOP)) {
    const ids = url.searchParams.get('page') === '0' ? [EARLIER_SCREEN] : BULK;
    return listAnswer(OTHER_SHOP, ids, (b) => {
      if (b.itemid === 5002) {
        b.tier_variations = [{ name: '顏色', options: ['紅', '藍'], images: ['v1'] }];
        b.models = [
          { modelid: 71, name: '紅', price: 19900000, stock: 2, extinfo: { tier_index: [0] } },
          { model_id: 72, name: '藍', price: 20900000, stock: 3 },
        ];
        delete b.stock;
      }
      if (b.itemid === 5003) {
        b.price = 0;
        b.price_min = 15000000;
        b.images = [];
      }
    });
  }
  return listAnswer(SHOP, PAGES[url.searchParams.get('page')] || []);
}

async function routeStorefront(context) {
  await context.route(/^https:\/\/shopee\.tw\//, async (route) => {
    const url = new URL(route.request().url());
    const html = (body) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
    if (url.pathname === '/api/v4/shop/search_items') {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(listFor(url)) });
    }
    if (url.pathname === '/bestshop') {
      const n = Number(url.searchParams.get('page') || 1);
      const base = { shopId: SHOP, ids: PAGES[n], featured: FEATURED, script: askListScript(SHOP, n) };
      if (n === 1) return html(shopPage({ ...base, next: 'script', nextPage: 2, nextIds: PAGES[2] }));
      if (n === 2) return html(shopPage({ ...base, next: 'load', nextPage: 3 }));
      return html(shopPage({ ...base, next: 'disabled' }));
    }
    if (url.pathname === '/bulkshop') {
      // An earlier screen of an in-page search, then the screen shown.
      const script = `fetch('/api/v4/shop/search_items?shopid=${OTHER_SHOP}&page=0').then(() => { ${askListScript(OTHER_SHOP, 1)} });`;
      return html(shopPage({ shopId: OTHER_SHOP, ids: BULK, script: url.searchParams.has('nostash') ? '' : script }));
    }
    return html('<!doctype html><html><body><p>沒有商品</p></body></html>');
  });
}

test.before(async () => {
  ({ ext, backend, token, folder, close } = await startStorefront(routeStorefront, '店铺'));
});

test.after(async () => {
  if (close) await close();
});

const openPage = (url) => openBarPage(ext, url);

const toastOf = (page) =>
  page.evaluate(() => {
    const t = document.getElementById('kelo-collect-toast');
    return t && t.style.display !== 'none' ? { text: t.textContent, background: getComputedStyle(t).backgroundColor } : null;
  });

async function toastAfter(page, action, want) {
  await page.evaluate(() => document.getElementById('kelo-collect-toast')?.remove());
  await action();
  return waitFor(
    async () => {
      const t = await toastOf(page);
      return t && (!want || t.text.startsWith(want)) && t;
    },
    { what: `the toast ${want || ''}`, timeoutMs: 60000 },
  );
}

const stashCount = (page, n) =>
  page.waitForFunction((want) => {
    const t = document.getElementById('kelo-list-stash')?.textContent;
    return t && JSON.parse(t).count === want;
  }, n);

const localTasks = async () => (await ext.getLocal({ keloShopTasks: [] })).keloShopTasks;
// Empty lists here and on the backend, so a page's merge brings back nothing.
async function clearTasks() {
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'shopee', tasks: [] } });
  await ext.hub.evaluate(() => chrome.storage.local.remove(['keloShopTasks', 'keloShopTasksUnsent', 'keloShopAutoPaging']));
}
const backendTasks = async () => (await backend.must('GET', '/api/v1/collect/tasks?platform=shopee', { token })).tasks;

// Every log line the backend received, as text.
function backendLog() {
  const dir = path.join(backend.dirs.data, 'collect-logs');
  if (!fs.existsSync(dir)) return '';
  return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
}

const SUCCESS = 'rgb(16, 185, 129)';
const FAILURE = 'rgb(220, 38, 38)';

test('recording a shop page keeps the 30 cards of its products section, one task each, mirrored to the backend', async () => {
  await clearTasks();
  const before = Date.now();
  const page = await openPage('https://shopee.tw/bestshop');
  await stashCount(page, 30);
  assert.deepEqual(await toastAfter(page, () => page.click('#kelo-record-btn')), { text: '已记录 30 个商品（共 30 个待采集）', background: SUCCESS });
  const tasks = await localTasks();
  assert.equal(tasks.length, 30);
  assert.deepEqual(tasks.map((t) => Number(t.sourceId)), PAGES[1], 'the section only, in page order; the featured block is left out');
  const t0 = tasks[0];
  assert.deepEqual(Object.keys(t0).sort(), ['auto', 'createTime', 'id', 'platform', 'shopId', 'sourceId', 'status', 'updateTime', 'url']);
  assert.deepEqual(
    { ...t0, createTime: 0, updateTime: 0 },
    {
      id: 'shopee_1001_11000',
      platform: 'shopee',
      sourceId: '11000',
      shopId: '1001',
      url: 'https://shopee.tw/%E5%95%86%E5%93%8111000-i.1001.11000?sp_atk=tok11000&xptdk=x',
      auto: false,
      status: 0,
      createTime: 0,
      updateTime: 0,
    },
  );
  assert.ok(t0.createTime >= before && t0.createTime === t0.updateTime, 'both times are now');

  const second = await openPage('https://shopee.tw/bestshop?page=2');
  await stashCount(second, 30);
  assert.equal((await toastAfter(second, () => second.click('#kelo-record-btn'))).text, '已记录 30 个商品（共 60 个待采集）');
  await waitFor(async () => (await second.textContent('#kelo-task-stats')) === '待采集 60 ｜ 已采集 0', { what: 'the counts' });
  await waitFor(async () => (await backendTasks()).length === 60, { what: 'the backend copy' });
  assert.deepEqual(await backendTasks(), await localTasks());
  await waitFor(() => backendLog().includes('总待采=60'), { what: 'the log lines', timeoutMs: 30000 });
  const log = backendLog();
  const first5 = PAGES[1].slice(0, 5).join(',');
  assert.ok(log.includes(`[记录本页] URL=https://shopee.tw/bestshop DOM卡=30 stash=30 shopDist={1001:30} 首5item=${first5}`), log);
  assert.ok(log.includes('[分容器] all-products=30 collection-view=24 去重并集=30 跨页重复=-1'), log);
  assert.ok(log.includes('[记录本页] 新增=30 总待采=30'), log);
  // Recording the same page again adds nothing.
  assert.equal((await toastAfter(second, () => second.click('#kelo-record-btn'))).text, '已记录 0 个商品（共 60 个待采集）');
  await page.close();
  await second.close();
});

test('a page without product links records nothing and says where to go', async () => {
  await clearTasks();
  const page = await openPage('https://shopee.tw/emptyshop');
  assert.deepEqual(await toastAfter(page, () => page.click('#kelo-record-btn')), {
    text: '未找到商品连结（请在店铺「商品」页，下滑加载后再记录）',
    background: FAILURE,
  });
  assert.deepEqual(await localTasks(), []);
  await page.close();
});

test('collecting a page in one go sends the products shown now as shallow records; an earlier full copy keeps its detail', async () => {
  const full = {
    source: { platform: 'shopee', itemId: '5001', link: 'https://shopee.tw/x-i.2002.5001', shopName: '好店' },
    name: '完整商品',
    description: '完整描述',
    price: 100,
    currency: 'TWD',
    stock: 9,
    images: ['https://img.test/full.jpg'],
    variations: [{ name: '尺寸', options: ['S'], images: [''] }],
    models: [{ name: 'S', price: 100, stock: 9, sku: 's1', tierIndex: [0] }],
    folderId: folder.id,
  };
  await backend.must('POST', '/api/v1/collection/submit', { token, body: full });

  const empty = await openPage('https://shopee.tw/bulkshop?nostash=1');
  assert.deepEqual(await toastAfter(empty, () => empty.click('#kelo-bulk-btn')), {
    text: '未抓到本页商品数据。请刷新页面、把商品列表下滑加载出来后，再点「采集本页」。',
    background: FAILURE,
  });
  await empty.close();

  const page = await openPage('https://shopee.tw/bulkshop');
  await stashCount(page, 4);
  await page.evaluate(() => {
    const b = document.getElementById('kelo-bulk-btn');
    window.__labels = [];
    new MutationObserver(() => window.__labels.push(b.textContent + (b.disabled ? ':disabled' : ''))).observe(b, { childList: true, subtree: true, attributes: true });
  });
  const shown = await toastAfter(page, () => page.click('#kelo-bulk-btn'), '✅');
  assert.deepEqual(shown, { text: '✅ 本页已采集 3 件；其中 1 件多规格，建议到详情页补全 SKU', background: SUCCESS });
  assert.equal(await page.textContent('#kelo-bulk-btn'), '📥 采集本页');
  assert.ok((await page.evaluate(() => window.__labels)).includes('⏳ 采集中…:disabled'));

  const products = await backend.must('GET', '/api/v1/products', { token });
  const rows = Array.isArray(products) ? products : products.products || products.items || [];
  const byItem = new Map(rows.map((p) => [p.source.itemId, p]));
  assert.equal(byItem.has(String(EARLIER_SCREEN)), false, 'the earlier screen is not on the page');
  const get = async (itemId) => backend.must('GET', `/api/v1/products/${byItem.get(itemId).id}`, { token });
  const kept = await get('5001');
  assert.deepEqual(
    [kept.name, kept.description, kept.images, kept.variations.length, kept.models.length],
    ['商品5001', '完整描述', ['https://img.test/full.jpg'], 1, 1],
    'the shallow refresh keeps the full copy’s detail',
  );
  const multi = await get('5002');
  assert.equal(multi.stock, 5, 'no item stock: the sum of the model stocks');
  assert.deepEqual(multi.models.map((m) => [m.sku, m.price, m.tierIndex]), [['71', 199, [0]], ['72', 209, undefined]]);
  assert.equal(multi.source.link, 'https://shopee.tw/%E5%95%86%E5%93%815002-i.2002.5002?sp_atk=tok5002&xptdk=x');
  assert.equal(multi.folderId, folder.id);
  const plain = await get('5003');
  assert.deepEqual([plain.price, plain.images], [150, ['https://cf.shopee.tw/file/img5003']]);
  await page.close();
});

test('automatic paging records each page once across an in-page move and a full page load, and stops at the last page', async () => {
  await clearTasks();
  const page = await openPage('https://shopee.tw/bestshop');
  await stashCount(page, 30);
  const runIds = new Set();
  let watching = true;
  const watch = (async () => {
    while (watching) {
      const s = (await ext.getArea('local', { keloShopAutoPaging: null })).keloShopAutoPaging;
      if (s && s.enabled) runIds.add(s.runId);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  assert.deepEqual(await toastAfter(page, () => page.click('#kelo-auto-page-btn')), { text: '开始自动翻页采集…', background: SUCCESS });
  const button = () =>
    page.evaluate(() => {
      const b = document.getElementById('kelo-auto-page-btn');
      return b && [b.textContent, getComputedStyle(b).backgroundColor];
    });
  assert.deepEqual(await button(), ['⏹ 停止翻页采集', 'rgb(220, 38, 38)']);
  await waitFor(
    async () => {
      const t = await toastOf(page).catch(() => null);
      return t && t.text === '已翻到最后一页';
    },
    { what: 'the last page', timeoutMs: 120000 },
  );
  watching = false;
  await watch;
  assert.equal(new URL(page.url()).searchParams.get('page'), '3');
  assert.deepEqual(await button(), ['🔄 自动翻页采集', 'rgb(75, 85, 99)']);
  assert.equal((await ext.getArea('local', { keloShopAutoPaging: null })).keloShopAutoPaging, null);
  assert.equal(runIds.size, 1, 'the full page load resumed the stored run');
  const tasks = await localTasks();
  assert.deepEqual(tasks.map((t) => Number(t.sourceId)), [...PAGES[1], ...PAGES[2], ...PAGES[3]]);
  await waitFor(() => backendLog().includes('[自动翻页停] 第1页后 下一页按钮不可用'), { what: 'the stop line', timeoutMs: 30000 });
  const log = backendLog();
  assert.ok(log.includes('[自动翻页开始] 扩展版本=1.8.103 URL=https://shopee.tw/bestshop stash=30'), log);
  assert.equal((log.match(/\[等稳定完成\] DOM卡=30 /g) || []).length, 3, log);
  assert.deepEqual(log.match(/\[记录本页\] 新增=\d+/g).slice(-3), ['[记录本页] 新增=30', '[记录本页] 新增=30', '[记录本页] 新增=30']);
  assert.ok(log.includes('[分容器] all-products=30 collection-view=24 去重并集=30 跨页重复=0'), 'the in-page move is a new page');
  await page.close();
});
