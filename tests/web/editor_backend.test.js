'use strict';
// The editor against the real kelo-erp through the fake desktop's
// forwarding: open, edit, save, undo and delete, and what the backend stored.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startBackend } = require('../extension/lib/backend.js');
const { openApp } = require('./lib/fake_desktop.js');

const SAVE_KEYS = ['attributes', 'currency', 'description', 'dimension', 'folderId', 'images', 'logistics', 'maxPurchase', 'models',
  'name', 'price', 'publishMode', 'shipping', 'sizeChart', 'source', 'stock', 'variations', 'weight', 'wholesale'];

async function seed(backend, token, body) {
  const r = await backend.must('POST', '/api/v1/collection/submit', { token, body });
  return r.id;
}

test('open, edit, save, undo and delete against kelo-erp', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin', 'secret-123');
  const folder = await backend.createFolder(token, '夏季');
  const withSkus = await seed(backend, token, {
    source: { platform: 'shopee', itemId: '777', link: 'https://x.test/p/777', shopName: '小店' },
    name: '棉質T恤', description: '<p>好穿<script>x()</script></p>', price: 10, currency: 'TWD', stock: 13,
    images: ['http://localhost:9000/a.jpg', 'http://localhost:9000/b.jpg'],
    variations: [{ name: '顏色', options: ['紅', '藍'], images: ['', ''] }],
    models: [{ name: '紅', price: 10, stock: 4, sku: 'R', image: '', tierIndex: [0] }, { name: '藍', price: 12, stock: 9, sku: 'B', image: '', tierIndex: [1] }],
    categoryId: '100005', categoryName: '舊類目', brand: 'ACME', attrs: { 材質: '棉' },
  });
  const plainOne = await seed(backend, token, { source: { platform: 'shopee', itemId: '778' }, name: '杯子', price: 99, stock: 30 });

  const app = await openApp({ backend });
  t.after(() => app.close());
  const { page, desktop } = app;
  const puts = [];
  desktop.on('ApiRequest', async ([method, route, body], d) => {
    if (method === 'PUT' && route.startsWith('/api/v1/products/')) puts.push(body);
    return d.forward(method, route, body);
  });
  desktop.on('ResolveCategoryByID', ([id]) => (String(id).trim() === '100005'
    ? { found: true, leaf: true, categoryId: 100005, name: '上衣', path: ['女生衣著', '上衣'], fullName: '女生衣著/上衣' }
    : { found: false, leaf: false, categoryId: 0, name: '', path: null, fullName: '' }));
  page.on('dialog', (dlg) => dlg.accept());
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'secret-123');
  await page.click('#login-btn');
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  const toastText = (text) => page.waitForFunction((want) => document.querySelector('#toast')?.textContent === want, text);
  // Products open from the list, as the user opens them.
  const open = (id) => page.locator(`#prod-list [data-act="edit"][data-id="${id}"]`).click();

  await open(withSkus);
  await page.locator('#page-editor.active #ed-name').waitFor();
  assert.equal(await page.inputValue('#ed-name'), '棉質T恤');
  assert.equal(await page.locator('#ed-source').textContent(), '來源：虾皮 · 商品ID：777 · 原店鋪：小店');
  await page.waitForFunction(() => document.querySelectorAll('#ed-folder option').length === 2);
  await page.fill('#ed-name', '  棉質T恤 新款 ');
  await page.selectOption('#ed-folder', folder.id);
  await page.click('#ed-save');
  await toastText('保存成功');
  assert.equal(puts.length, 1);
  assert.deepEqual(Object.keys(puts[0]).sort(), SAVE_KEYS);
  assert.equal(puts[0].description.includes('script'), false);
  const saved = await backend.must('GET', '/api/v1/products/' + withSkus, { token });
  assert.equal(saved.name, '棉質T恤 新款');
  assert.equal(saved.folderId, folder.id);
  assert.deepEqual(saved.models.map((m) => [m.price, m.stock, m.sku]), [[10, 4, 'R'], [12, 9, 'B']]);
  assert.equal(saved.stock, 13);
  assert.deepEqual([saved.attributes.categoryId, saved.attributes.categoryName, saved.attributes.categoryPath],
    ['100005', '女生衣著/上衣', ['女生衣著', '上衣']]);
  assert.deepEqual(saved.attributes.attrs, { 材質: '棉' });
  assert.equal(saved.shipping.daysToShip, 1);
  assert.equal(saved.publishMode, 'publish');
  // The redrawn form shows the saved product; its undo is now offered.
  assert.equal(await page.inputValue('#ed-cat-name'), '女生衣著/上衣');
  assert.equal(await page.locator('#ed-undo').isDisabled(), false);

  await page.click('#ed-undo');
  await toastText('已還原');
  assert.equal(await page.inputValue('#ed-name'), '棉質T恤');
  assert.equal((await backend.must('GET', '/api/v1/products/' + withSkus, { token })).name, '棉質T恤');

  // Without SKU rows the stored stock survives a title fix, save after save.
  await page.click('.tab[data-page="products"]');
  await open(plainOne);
  await page.waitForFunction(() => document.querySelector('#ed-name')?.value === '杯子');
  for (const name of ['杯子 大', '杯子 特大']) {
    await page.fill('#ed-name', name);
    await page.click('#ed-save');
    await toastText('保存成功');
    await page.evaluate(() => (document.querySelector('#toast').textContent = ''));
  }
  assert.equal((await backend.must('GET', '/api/v1/products/' + plainOne, { token })).stock, 30);

  await page.click('#page-editor button[data-act="delete"]');
  await toastText('已刪除');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-products');
  assert.equal((await backend.call('GET', '/api/v1/products/' + plainOne, { token })).status, 404);
  assert.deepEqual(app.errors, []);
});
