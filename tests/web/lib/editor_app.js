'use strict';
// The built page signed in with a scripted desktop whose product routes
// answer from an in-test store; a test opens products from the list.
const { openApp } = require('./fake_desktop.js');

// A promise the test resolves when it wants an answer to go out.
function gate() {
  let release;
  const promise = new Promise((r) => (release = r));
  return { promise, release };
}

// products: full records by id; folders: the folder list. Answers
// { page, desktop, store, puts, hold, fail, toastText, close }.
// hold[method + ' ' + route] = a gate holds that answer; fail[method] = text
// makes that method of the product routes fail.
async function openEditorApp(t, { products = [], folders = [], beforeLoad } = {}) {
  const store = new Map(products.map((p) => [p.id, structuredClone(p)]));
  const puts = [];
  const snaps = new Map();
  const hold = {};
  const fail = {};
  const app = await openApp({
    beforeLoad: async (page, desktop) => {
      desktop.config.token = 'tok';
      desktop.config.username = 'ann';
      desktop.on('ApiRequest', async ([method, route, body]) => {
        if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false, maxConc: 4 } };
        const key = method + ' ' + route;
        if (hold[key]) await hold[key].promise;
        if (route === '/api/v1/folders') return { status: 200, data: folders };
        if (method === 'GET' && route.startsWith('/api/v1/products?view=page')) return { status: 200, data: { version: '', products: [...store.values()] } };
        const m = route.match(/^\/api\/v1\/products\/([^/?]+)(\/restore)?$/);
        if (!m) return { status: 200, data: [] };
        if (method === 'PUT') puts.push(body);
        if (fail[method]) return { status: 500, data: { error: fail[method] } };
        const p = store.get(decodeURIComponent(m[1]));
        if (!p) return { status: 404, data: { error: '商品不存在' } };
        if (method === 'GET') return { status: 200, data: p };
        if (method === 'PUT') {
          snaps.set(p.id, structuredClone(p));
          Object.assign(p, structuredClone(body), { hasSnapshot: true });
          return { status: 200, data: p };
        }
        if (method === 'POST' && m[2]) {
          if (!snaps.has(p.id)) return { status: 404, data: { error: '暂无可还原的修改记录' } };
          const back = { ...snaps.get(p.id), hasSnapshot: false };
          snaps.delete(p.id);
          store.set(p.id, back);
          return { status: 200, data: back };
        }
        if (method === 'DELETE') {
          store.delete(p.id);
          return { status: 200, data: { ok: true } };
        }
        return { status: 200, data: null };
      });
      if (beforeLoad) await beforeLoad(page, desktop);
    },
  });
  t.after(() => app.close());
  const { page } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  // An error toast on this page carries a diagnostic number after the text.
  const toastText = (want) => page.waitForFunction((w) => {
    const got = document.querySelector('#toast')?.textContent || '';
    return got === w || got.startsWith(w + ' · 诊断编号');
  }, want);
  const clearToast = () => page.evaluate(() => document.querySelector('#toast') && (document.querySelector('#toast').textContent = ''));
  // Starts an opening the way the user does, from the product list (left
  // through the "商品" tab when the editor shows); a held answer does not
  // hold the test.
  const open = async (id) => {
    if (await page.locator('#page-editor.active').count()) await page.click('.tab[data-page="products"]');
    await page.locator(`#prod-list [data-act="edit"][data-id="${id}"]`).click();
  };
  return { ...app, store, puts, hold, fail, toastText, clearToast, open, gate };
}

// A product record as the backend stores it, with what a test overrides.
function product(over = {}) {
  return {
    id: 'p1', owner: 'ann', source: { platform: 'shopee', itemId: '501', shopName: '好店', link: 'https://x.test/501' },
    name: '棉質T恤', description: '<p>好穿</p>', price: 10, currency: 'TWD', stock: 13, images: [], originalImages: [],
    imagesReplaced: false, variations: [], models: [],
    attributes: { categoryId: '', categoryName: '', categoryPath: null, brand: '', condition: '', attrs: {} },
    weight: { value: '', unit: 0 }, dimension: { length: '', width: '', height: '' }, shipping: { daysToShip: 0, preOrder: false },
    publishMode: '', logistics: [], sizeChart: '', maxPurchase: 0, wholesale: [], folderId: '', hasSnapshot: false,
    ...over,
  };
}

module.exports = { openEditorApp, product, gate };
