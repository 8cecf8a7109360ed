'use strict';
// The built page signed in over an in-test product store with the AI image
// page in view: the product routes and the balance answer from the test,
// Generate and GenerateSuite from scripts that write into the store as the
// desktop's worker and the backend's settlement would, and the desktop's
// image server on localhost:9000 answered by a fixture PNG.
const { logText, openApp } = require('./fake_desktop.js');
const { waitFor } = require('../../extension/lib/timing.js');

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// A whole product as the backend answers it, with what a test overrides.
function product(id, over = {}) {
  return {
    id, owner: 'ann', source: { platform: 'shopee', itemId: id, shopName: '甲店' }, name: '商品' + id,
    images: [`https://img.test/${id}-0.jpg`], originalImages: [], variations: [], models: [], sizeChart: '',
    optimized: { cover: '', suite: null }, folderId: 'f1', skuImageCount: 0, ...over,
  };
}

// An option image: every slot showing the same address takes the result.
function settleOption(p, slot, url) {
  const places = [];
  (p.variations || []).forEach((v, i) => (v.images || []).forEach((u, j) => places.push(['var-' + i + '-' + j, u, (x) => (v.images[j] = x)])));
  (p.models || []).forEach((m, i) => m.image && places.push(['sku-' + i, m.image, (x) => (m.image = x)]));
  const hit = places.find((x) => x[0] === slot);
  if (!hit) return;
  const done = new Set(p.skuDemarkedSlots || []);
  for (const [key, u, set] of places) {
    if (u !== hit[1]) continue;
    set(url);
    done.add(key);
  }
  p.skuDemarkedSlots = [...done];
}

// Settles one generated slot into the stored product, as the backend does.
function settle(p, slot, url) {
  p.optimized = p.optimized || { cover: '', suite: null };
  if (slot === 'cover') p.optimized.cover = url;
  else if (slot === 'sizechart') p.optimized.sizeChart = url;
  else if (/^(var|sku)-/.test(slot)) settleOption(p, slot, url);
  else {
    const k = Number(slot);
    const suite = [...(p.optimized.suite || [])];
    while (suite.length <= k) suite.push('');
    suite[k] = url;
    p.optimized.suite = suite;
  }
}

// The library's page form of a stored product.
function pageForm(p) {
  const out = {
    id: p.id, owner: p.owner, source: p.source, name: p.name, folderId: p.folderId, imageCount: p.images.length,
    skuImageCount: p.skuImageCount || 0,
  };
  if (p.images[0]) out.cover = p.images[0];
  if (p.optimized && p.optimized.cover) out.optimizedCover = p.optimized.cover;
  if (p.watermarked) out.watermarked = true;
  return out;
}

// opts: products, folders, balance (an answer, or null for a failing
// call), me (what sign-in answers: isAdmin, maxConc), pageForm (the list
// in the library's page form), extraArgs (chromium flags), beforeLoad. Answers the app with store,
// ctl, dialogs, confirmAnswer(v), toastText(w), pick(folderId), cards(), log().
async function openOptApp(t, { products = [], folders = [{ id: 'f1', name: '夏季', parentId: '' }], balance = { isLedger: false, points: 0, pointsPerImage: 0 }, me = {}, pageForm: thin = false, extraArgs = [], beforeLoad } = {}) {
  const store = new Map(products.map((p) => [p.id, structuredClone(p)]));
  const ctl = { balance, productFail: {}, gets: [] };
  const app = await openApp({
    extraArgs,
    beforeLoad: async (page, desktop) => {
      desktop.config.token = 'tok';
      desktop.config.username = 'ann';
      await page.route('http://localhost:9000/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
      await page.route('https://img.test/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
      desktop.on('ApiRequest', async ([method, route]) => {
        if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false, maxConc: 0, ...me } };
        if (route === '/api/v1/folders') return { status: 200, data: folders };
        if (route === '/api/v1/ai/balance') return ctl.balance ? { status: 200, data: ctl.balance } : { status: 500, data: { error: '余额读取失败' } };
        if (route.startsWith('/api/v1/products?view=page')) return { status: 200, data: { version: '', products: [...store.values()].map((p) => (thin ? pageForm(p) : p)) } };
        const m = route.match(/^\/api\/v1\/products\/([^/?]+)$/);
        if (m && method === 'GET') {
          const id = decodeURIComponent(m[1]);
          ctl.gets.push(id);
          if (ctl.productFail[id]) return { status: 500, data: { error: ctl.productFail[id] } };
          const p = store.get(id);
          return p ? { status: 200, data: structuredClone(p) } : { status: 404, data: { error: '商品不存在' } };
        }
        return { status: 200, data: [] };
      });
      // The desktop's worker: every slot succeeds unless a test scripts it.
      desktop.on('Generate', async ([id, , , slot]) => {
        const url = `/generated/${id}_${slot}.png`;
        settle(store.get(id), slot, url);
        return { status: 'done', results: { [slot]: url }, errors: {}, error: '' };
      });
      desktop.on('GenerateSuite', async ([id, slots]) => {
        const results = {};
        for (const s of slots) {
          results[String(s.slot)] = `/generated/${id}_${s.slot}.png`;
          settle(store.get(id), String(s.slot), results[String(s.slot)]);
        }
        return { status: 'done', results, errors: {}, error: '' };
      });
      if (beforeLoad) await beforeLoad(page, desktop);
    },
  });
  t.after(() => app.close());
  const { page } = app;
  const dialogs = [];
  let confirmReply = true;
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    if (confirmReply) d.accept();
    else d.dismiss();
  });
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.click('.tab[data-page="optimize"]');
  await page.locator('#optProductGrid').waitFor({ state: 'attached' });
  const toastText = (want) => page.waitForFunction((w) => {
    const got = document.querySelector('#toast')?.textContent || '';
    return got === w || got.startsWith(w + ' · 诊断编号');
  }, want);
  const pick = async (folderId) => {
    await page.selectOption('#optFolder', folderId);
  };
  const cards = () => page.locator('#optProductGrid [data-vid]').evaluateAll((els) => els.map((e) => e.getAttribute('data-vid')));
  const log = () => logText(page, '#optLog');
  return { ...app, store, ctl, dialogs, confirmAnswer: (v) => (confirmReply = v), toastText, pick, cards, log };
}

// Helpers of the run tests: image addresses, the status line, ticking a
// whole folder, a Generate answer.
const imgs = (id, n) => Array.from({ length: n }, (_, i) => `https://img.test/${id}-${i}.jpg`);
const statusIs = (page, want) => page.waitForFunction((w) => {
  const s = document.querySelector('#optStatus').textContent;
  return s === w || s.startsWith(w + ' · 诊断编号');
}, want);
const statusMatches = (page, re) => waitFor(async () => re.test(await page.locator('#optStatus').textContent()), { what: String(re) });
async function tickAll(app, folder = 'f1') {
  await app.pick(folder);
  await app.page.click('#optSelectAll');
}
const done = (results) => ({ status: 'done', results, errors: {}, error: '' });

module.exports = { openOptApp, product, settle, PNG, imgs, statusIs, statusMatches, tickAll, done };
