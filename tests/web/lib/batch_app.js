'use strict';
// The batch window's page tests' scripted backend: products in one folder
// "杯子", posts to the batch routes recorded and answered by the test, and
// the page opened with the folder's products selected and the window open.
const { openApp } = require('./fake_desktop.js');

const P = (id, o = {}) => ({
  id, name: o.name === undefined ? '商品' + id : o.name, owner: 'ann', folderId: o.f === undefined ? 'F' : o.f, price: o.price === undefined ? 10 : o.price,
  minPrice: o.minPrice === undefined ? (o.price === undefined ? 10 : o.price) : o.minPrice, currency: 'TWD', status: 'collected', cover: '',
  source: { platform: 'shopee', shopName: '', itemId: 'i' + id }, shipping: { daysToShip: 2 }, updatedAt: o.at || '2024-01-01',
});

// A backend of products and one folder; posts to the batch routes are
// recorded and answered by answers[route] (a function of the body); deletes
// of the ids in db.refuseDelete are refused.
function scripted(desktop, { products, answers = {} }) {
  const db = { products, posts: [], answers };
  Object.assign(desktop.config, { token: 'tok', username: 'ann' });
  desktop.on('ApiRequest', async ([method, route, body]) => {
    if (db.expired) return { status: 401, data: { error: '登录已失效' } };
    if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false, maxConc: 2 } };
    if (route.startsWith('/api/v1/products?view=page')) return { status: 200, data: { version: '', products: db.products } };
    if (route === '/api/v1/folders') return { status: 200, data: [{ id: 'F', owner: 'ann', name: '杯子', parentId: '' }] };
    if (method === 'POST' && db.answers[route]) {
      db.posts.push([route, body]);
      const a = await db.answers[route](body, db);
      return a.status ? a : { status: 200, data: a };
    }
    const m = route.match(/^\/api\/v1\/products\/(.+)$/);
    if (m && method === 'DELETE') {
      db.posts.push(['DELETE', m[1]]);
      if ((db.refuseDelete || []).includes(m[1])) return { status: 500, data: { error: '刪除失敗' } };
      db.products = db.products.filter((p) => p.id !== m[1]);
      return { status: 200, data: { ok: true } };
    }
    return { status: 200, data: [] };
  });
  return db;
}

async function open(t, data, setup) {
  let db;
  const app = await openApp({ beforeLoad: async (page, d) => { db = scripted(d, data); if (setup) setup(d); } });
  app.db = db;
  await openWindow(t, app);
  return app;
}

// With the page open: dialogs accepted and recorded, the folder "杯子"
// chosen, its products selected, the batch window opened.
async function openWindow(t, app) {
  t.after(() => app.close());
  app.dialogs = [];
  app.page.on('dialog', (d) => {
    app.dialogs.push(d.message());
    d.accept();
  });
  const { page } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.locator('.ftree-node', { hasText: '杯子' }).click();
  await page.waitForFunction(() => !document.querySelector('#select-all').disabled);
  await page.click('#select-all');
  await page.click('#batch-edit');
  await page.locator('#be-win').waitFor();
}

const text = (page, sel) => page.locator(sel).textContent();
const toastIs = (page, t) => page.waitForFunction((x) => document.querySelector('#toast')?.textContent.startsWith(x), t);
const ticked = (page) => page.locator('#be-win [data-tog]').evaluateAll((els) => els.filter((e) => e.checked).map((e) => e.getAttribute('data-tog')));

module.exports = { P, scripted, open, openWindow, text, toastIs, ticked };
