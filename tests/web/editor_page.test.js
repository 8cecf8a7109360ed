'use strict';
// The editor in the built page with a scripted desktop: the form, images,
// variations and SKU rows, what a save sends, undo, delete, leaving, and
// answers that arrive after another product was opened.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openEditorApp, product, gate } = require('./lib/editor_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const SAVE_KEYS = ['attributes', 'currency', 'description', 'dimension', 'folderId', 'images', 'logistics', 'maxPurchase', 'models',
  'name', 'price', 'publishMode', 'shipping', 'sizeChart', 'source', 'stock', 'variations', 'weight', 'wholesale'];
const texts = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent));
const optionTexts = (page, sel) => page.locator(sel + ' option').evaluateAll((els) => els.map((e) => [e.value, e.textContent]));
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

test('the form: source line, sections, choices, description and the foot', async (t) => {
  const p = product({
    source: { platform: 'shopee', itemId: '', shopName: '' },
    description: '<p onclick="x()">好<img src="javascript:alert(1)"><a href="https://a.test/">連結</a><script>bad()</script></p>',
    currency: 'XYZ', folderId: 'f2', publishMode: 'unlisted', attributes: { categoryId: '', categoryName: '', brand: 'ACME', condition: 'used', attrs: {} },
  });
  const app = await openEditorApp(t, { products: [p], folders: [
    { id: 'f1', name: '夏季', parentId: '' }, { id: 'f2', name: '<T恤>', parentId: 'f1' }, { id: 'f3', name: '冬季', parentId: '' },
  ] });
  const { page } = app;
  await app.open('p1');
  await page.locator('#page-editor.active #ed-name').waitFor();
  assert.equal(await page.locator('#ed-source').textContent(), '來源：虾皮 · 商品ID：— · 原店鋪：—');
  assert.deepEqual(await texts(page, '#page-editor h3'),
    ['① 基本信息', '② 圖片', '③ 規格與 SKU', '④ 類目屬性', '⑤ 物流與發貨', '⑥ 批發價（可選）']);
  await page.waitForFunction(() => document.querySelectorAll('#ed-folder option').length === 4);
  assert.deepEqual(await optionTexts(page, '#ed-folder'), [['', '未分类'], ['f1', '夏季'], ['f2', '\u3000└ <T恤>'], ['f3', '冬季']]);
  assert.equal(await page.inputValue('#ed-folder'), 'f2');
  assert.deepEqual((await optionTexts(page, '#ed-currency')).map((o) => o[0]),
    ['TWD', 'CNY', 'USD', 'MYR', 'SGD', 'THB', 'PHP', 'VND', 'IDR', 'XYZ']);
  assert.equal(await page.inputValue('#ed-currency'), 'XYZ', 'an unknown stored currency is kept, not replaced');
  assert.deepEqual(await optionTexts(page, '#ed-condition'), [['new', '全新'], ['used', '二手']]);
  assert.equal(await page.inputValue('#ed-condition'), 'used');
  assert.deepEqual(await optionTexts(page, '#ed-publish'), [['publish', '直接上架商品'], ['unlisted', '儲存商品並下架']]);
  assert.equal(await page.inputValue('#ed-publish'), 'unlisted');
  assert.deepEqual([await page.inputValue('#ed-stock-lo'), await page.inputValue('#ed-stock-hi')], ['1', '13']);
  const desc = await page.locator('#ed-desc').innerHTML();
  assert.equal(/onclick|javascript|script/.test(desc), false, desc);
  assert.match(desc, /<a href="https:\/\/a.test\/">連結<\/a>/);
  assert.equal(await page.locator('#ed-desc').getAttribute('data-desc'), '');
  assert.deepEqual(await texts(page, '.ed-foot button'), ['刪除', '還原上一版', '取消', '保存']);
  assert.equal(await page.locator('#ed-undo').isDisabled(), true);
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);

  // The description's markup passes the cleaner again on save.
  await page.evaluate(() => document.querySelector('#ed-desc').insertAdjacentHTML('beforeend', '<span onclick="bad()">點</span><b>粗</b>'));
  await page.click('#ed-save');
  await app.toastText('保存成功');
  const body = app.puts[0];
  assert.deepEqual(Object.keys(body).sort(), SAVE_KEYS);
  assert.equal(/onclick|script/.test(body.description), false);
  assert.match(body.description, /<b>粗<\/b>/);
  assert.deepEqual([body.currency, body.folderId, body.publishMode, body.attributes.condition, body.attributes.brand],
    ['XYZ', 'f2', 'unlisted', 'used', 'ACME']);
  assert.deepEqual(Object.keys(body.attributes).sort(), ['attrs', 'brand', 'categoryId', 'categoryName', 'categoryPath', 'condition']);
  assert.deepEqual(body.source, p.source);
  assert.deepEqual(body.weight, { value: '', unit: 1 });
  assert.deepEqual(body.shipping, { daysToShip: 1, preOrder: false });
  assert.deepEqual(app.errors, []);
});

test('images: numbered grid, move, delete, add, loading counter, replaced originals, zoom', async (t) => {
  const held = [];
  const p = product({
    images: ['http://localhost:9000/a.png', 'http://localhost:9000/b.png', 'http://localhost:9000/c.png'],
    originalImages: ['http://localhost:9000/o1.png', 'http://localhost:9000/o2.png'], imagesReplaced: true,
  });
  const app = await openEditorApp(t, {
    products: [p, product({ id: 'p2', images: [] })],
    beforeLoad: (page) => page.route('http://localhost:9000/**', (route) => {
      if (/\/[abc]\.png/.test(route.request().url())) held.push(route);
      else route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    }),
  });
  const { page } = app;
  page.on('dialog', (d) => d.accept(d.message() === '請輸入圖片 URL：' ? '  http://localhost:9000/d.png  ' : undefined));
  await app.open('p1');
  await page.locator('#ed-images').waitFor();
  assert.deepEqual(await texts(page, '#ed-images .ed-img-no'), ['1', '2', '3']);
  assert.equal(await page.locator('#ed-img-count').textContent(), '（3 張，可排序刪除）');
  assert.equal(await page.locator('#ed-img-load').textContent(), '图片加载 0/3');
  while (held.length < 3) await new Promise((r) => setTimeout(r, 20));
  await held[0].fulfill({ status: 200, contentType: 'image/png', body: PNG });
  await page.waitForFunction(() => document.querySelector('#ed-img-load').textContent === '图片加载 1/3');
  await held[1].fulfill({ status: 404 });
  await held[2].fulfill({ status: 200, contentType: 'image/png', body: PNG });
  await page.waitForFunction(() => document.querySelector('#ed-img-load').textContent === '');
  assert.equal(await page.locator('#ed-replaced').textContent(), '已替換圖片');
  assert.match(await page.locator('#page-editor').textContent(), /原圖（對比參考）（2 張）/);
  assert.equal(await page.locator('#ed-originals button').count(), 0, 'originals are for zooming only');

  const order = () => page.locator('#ed-images img').evaluateAll((els) => els.map((e) => e.getAttribute('src').split('/').pop()));
  await page.click('#ed-images .ed-img:nth-child(1) button[data-act="img-right"]');
  assert.deepEqual(await order(), ['b.png', 'a.png', 'c.png']);
  await page.click('#ed-images .ed-img:nth-child(1) button[data-act="img-left"]');
  assert.deepEqual(await order(), ['b.png', 'a.png', 'c.png'], 'the first cannot move further left');
  await page.click('#ed-images .ed-img:nth-child(3) button[data-act="img-del"]');
  await page.click('button[data-act="img-add"]');
  assert.deepEqual(await order(), ['b.png', 'a.png', 'd.png']);
  assert.deepEqual(await texts(page, '#ed-images .ed-img-no'), ['1', '2', '3']);

  await page.click('#ed-originals img >> nth=1');
  assert.equal(await page.locator('#ed-zoom img').getAttribute('src'), 'http://localhost:9000/o2.png');
  await page.click('#ed-zoom');
  assert.equal(await page.locator('#ed-zoom').count(), 0);

  await page.click('#ed-save');
  await app.toastText('保存成功');
  assert.deepEqual(app.puts[0].images, ['http://localhost:9000/b.png', 'http://localhost:9000/a.png', 'http://localhost:9000/d.png']);

  await app.open('p2');
  await page.waitForFunction(() => document.querySelector('#ed-img-count').textContent.includes('第一張'));
  assert.equal(await page.locator('#ed-replaced').count(), 0);
  assert.equal(await page.locator('#ed-originals').count(), 0);
  assert.deepEqual(app.errors, []);
});

test('variations and SKU rows: option splitting, thumbnails, price and stock rules', async (t) => {
  const variations = [{ name: '顏色', options: ['紅', '藍'], images: ['http://localhost:9000/r.png', 'http://localhost:9000/b.png'] }];
  const models = [
    { name: '紅', price: 10, stock: 4, sku: 'R', image: '', tierIndex: [0] },
    { name: '藍', price: 12, stock: 9, sku: 'B', image: 'http://localhost:9000/own.png', tierIndex: [1] },
  ];
  const app = await openEditorApp(t, { products: [product({ variations, models })] });
  const { page } = app;
  await page.route('http://localhost:9000/**', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
  await app.open('p1');
  await page.locator('#ed-skus').waitFor();
  const thumbs = () => page.locator('.ed-sku-thumb').evaluateAll((els) => els.map((e) => (e.querySelector('img') ? e.querySelector('img').getAttribute('src').split('/').pop() : '')));
  assert.deepEqual(await thumbs(), ['r.png', 'own.png']);
  assert.deepEqual([await page.inputValue('#ed-stock-lo'), await page.inputValue('#ed-stock-hi')], ['4', '9']);
  // The thumbnail follows the image field as it is typed.
  await page.fill('input[data-f="sku-image"][data-i="0"]', 'http://localhost:9000/new.png');
  await page.fill('input[data-f="sku-image"][data-i="1"]', '');
  assert.deepEqual(await thumbs(), ['new.png', 'b.png']);
  await page.fill('input[data-f="var-opts"][data-i="0"]', ' 紅 ，藍,, 綠，');

  // Untouched price and stock: each SKU keeps its own.
  await page.click('#ed-save');
  await app.toastText('保存成功');
  let body = app.puts.at(-1);
  assert.deepEqual(body.variations, [{ name: '顏色', options: ['紅', '藍', '綠'], images: variations[0].images }]);
  assert.deepEqual(body.models.map((m) => [m.name, m.price, m.stock, m.sku, m.image, m.tierIndex]),
    [['紅', 10, 4, 'R', 'http://localhost:9000/new.png', [0]], ['藍', 12, 9, 'B', '', [1]]]);
  assert.equal(body.stock, 13);

  // Only the lower bound changed: every SKU gets a stock in the new range.
  await app.clearToast();
  await page.fill('#ed-stock-lo', '20');
  await page.fill('#ed-stock-hi', '25');
  await page.click('#ed-save');
  await app.toastText('保存成功');
  body = app.puts.at(-1);
  assert.ok(body.models.every((m) => m.stock >= 20 && m.stock <= 25), JSON.stringify(body.models));
  assert.equal(body.stock, body.models[0].stock + body.models[1].stock);
  assert.deepEqual(body.models.map((m) => m.price), [10, 12]);

  // The redrawn form starts from the saved stocks; a changed price reaches every SKU.
  await app.clearToast();
  const lo = await page.inputValue('#ed-stock-lo');
  await page.fill('#ed-stock-lo', String(Number(lo) - 5));
  await page.fill('#ed-price', '15.5');
  await page.click('#ed-save');
  await app.toastText('保存成功');
  body = app.puts.at(-1);
  assert.deepEqual(body.models.map((m) => m.price), [15.5, 15.5]);
  assert.equal(body.price, 15.5);
  assert.deepEqual(app.errors, []);
});

test('save: title check, busy button, failure, rows of attributes, logistics and wholesale', async (t) => {
  const app = await openEditorApp(t, { products: [product({
    attributes: { categoryId: '', categoryName: '', brand: '', condition: '', attrs: { 材質: '棉' } },
    logistics: [{ channelId: 30001, name: '7-11', price: 0 }, { channelId: 30002, name: '宅配', enabled: false, price: 60, coverShippingFee: true }],
    wholesale: [{ min: 10, max: 0, price: 8 }],
    shipping: { daysToShip: 3, preOrder: true }, weight: { value: '0.5', unit: 2 }, dimension: { length: '10', width: '20', height: '5' },
    maxPurchase: 4,
  })] });
  const { page } = app;
  await app.open('p1');
  await page.locator('#ed-name').waitFor();
  await page.fill('#ed-name', '   ');
  await page.click('#ed-save');
  await app.toastText('商品名稱不能為空');
  assert.equal(app.puts.length, 0);

  await page.fill('#ed-name', '新標題');
  await page.click('button[data-act="attr-add"]');
  await page.fill('input[data-f="attr-key"][data-i="1"]', ' 材質 ');
  await page.fill('input[data-f="attr-value"][data-i="1"]', '麻');
  await page.click('button[data-act="attr-add"]');
  await page.fill('input[data-f="attr-value"][data-i="2"]', '無名');
  await page.check('input[data-f="logi-enabled"][data-i="1"]');
  await page.fill('input[data-f="logi-price"][data-i="0"]', '45');
  await page.click('button[data-act="ws-add"]');
  await page.fill('input[data-f="ws-min"][data-i="1"]', '50');
  await page.fill('input[data-f="ws-price"][data-i="1"]', '6.5');
  await page.fill('#ed-days', '0');
  await page.fill('#ed-max', '-3');

  const put = gate();
  app.hold['PUT /api/v1/products/p1'] = put;
  await page.click('#ed-save');
  await page.waitForFunction(() => document.querySelector('#ed-save').textContent === '保存中…');
  assert.equal(await page.locator('#ed-save').isDisabled(), true);
  put.release();
  await app.toastText('保存成功');
  assert.equal(await page.locator('#ed-save').textContent(), '保存');
  const body = app.puts[0];
  assert.equal(body.name, '新標題');
  assert.deepEqual(body.attributes.attrs, { 材質: '麻' });
  assert.deepEqual(body.logistics, [
    { channelId: 30001, name: '7-11', price: 45, enabled: true },
    { channelId: 30002, name: '宅配', enabled: true, price: 60, coverShippingFee: true },
  ]);
  assert.deepEqual(body.wholesale, [{ min: 10, max: 0, price: 8 }, { min: 50, max: 0, price: 6.5 }]);
  assert.deepEqual([body.shipping, body.weight, body.dimension, body.maxPurchase],
    [{ daysToShip: 1, preOrder: true }, { value: '0.5', unit: 2 }, { length: '10', width: '20', height: '5' }, 0]);
  assert.equal(await page.locator('#ed-undo').isDisabled(), false);

  delete app.hold['PUT /api/v1/products/p1'];
  app.fail.PUT = '磁碟已滿';
  await page.click('#ed-save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('保存失败：磁碟已滿'));
  assert.equal(await page.locator('#ed-save').textContent(), '保存');
  assert.deepEqual(app.errors, []);
});

test('category at save: a new unknown id is refused, an untouched one saves, a cleared id clears path and name', async (t) => {
  const app = await openEditorApp(t, {
    products: [product({ attributes: { categoryId: '999', categoryName: '自訂', categoryPath: ['自訂'], brand: '', condition: '', attrs: {} } })],
    beforeLoad: (page, d) => d.on('ResolveCategoryByID', ([id]) => (id === '100005'
      ? { found: true, leaf: true, categoryId: 100005, name: '上衣', path: ['女生衣著', '上衣'], fullName: '女生衣著/上衣' }
      : { found: false, leaf: false, categoryId: 0, name: '', path: null, fullName: '' })),
  });
  const { page } = app;
  await app.open('p1');
  await page.locator('#ed-cat-id').waitFor();
  const save = async (want) => {
    await app.clearToast();
    await page.click('#ed-save');
    await app.toastText(want);
  };
  await save('保存成功');
  assert.deepEqual(app.puts.at(-1).attributes.categoryPath, ['自訂']);
  assert.equal(app.puts.at(-1).attributes.categoryId, '999');

  for (const [id, name] of [['12345', '自訂'], ['999', '改名']]) {
    await page.fill('#ed-cat-id', id);
    await page.fill('#ed-cat-name', name);
    await save('這個 ID 未收錄在台灣官方類目表，請重新選類目');
  }
  assert.equal(app.puts.length, 1);
  assert.equal(await page.locator('#ed-save').textContent(), '保存');

  await page.fill('#ed-cat-id', '100005');
  await save('保存成功');
  assert.deepEqual(app.puts.at(-1).attributes, { categoryId: '100005', categoryName: '女生衣著/上衣', categoryPath: ['女生衣著', '上衣'],
    brand: '', condition: 'new', attrs: {} });

  await page.fill('#ed-cat-id', '');
  await save('保存成功');
  const at = app.puts.at(-1).attributes;
  assert.deepEqual([at.categoryId, at.categoryName, at.categoryPath], ['', '', []]);
  assert.deepEqual(app.desktop.callsOf('ResolveCategoryByID').map((a) => a[0]), ['999', '12345', '999', '100005']);
  assert.deepEqual(app.errors, []);
});

// Lets the page take in whatever answer it was just given.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

test('two quick openings show the second; a save answer after another opening is dropped', async (t) => {
  const app = await openEditorApp(t, { products: [product(), product({ id: 'p2', name: '杯子' })] });
  const { page } = app;
  const first = gate();
  app.hold['GET /api/v1/products/p1'] = first;
  await app.open('p1');
  await app.open('p2');
  await page.waitForFunction(() => document.querySelector('#ed-name')?.value === '杯子');
  first.release();
  await settle(page);
  assert.equal(await page.inputValue('#ed-name'), '杯子');

  delete app.hold['GET /api/v1/products/p1'];
  const put = gate();
  app.hold['PUT /api/v1/products/p2'] = put;
  await page.fill('#ed-name', '杯子 改');
  await page.click('#ed-save');
  await page.waitForFunction(() => document.querySelector('#ed-save').textContent === '保存中…');
  await app.open('p1');
  await page.waitForFunction(() => document.querySelector('#ed-name')?.value === '棉質T恤');
  assert.equal(await page.locator('#ed-save').textContent(), '保存');
  put.release();
  await waitFor(() => app.store.get('p2').name === '杯子 改', { what: 'the held save' });
  await settle(page);
  assert.equal(await page.inputValue('#ed-name'), '棉質T恤');
  assert.notEqual(await page.evaluate(() => document.querySelector('#toast')?.textContent), '保存成功');
  assert.equal(app.store.get('p2').name, '杯子 改', 'the save itself went through');

  // A failed opening keeps the list showing.
  app.fail.GET = '商品不存在';
  await app.open('p2');
  await app.toastText('加载商品失败：商品不存在');
  assert.equal(await page.locator('.page.active').getAttribute('id'), 'page-products');
  delete app.fail.GET;
  assert.deepEqual(app.errors, []);
});

test('undo, delete and leaving return to the list', async (t) => {
  const app = await openEditorApp(t, { products: [product(), product({ id: 'p2', hasSnapshot: false })] });
  const { page } = app;
  const answers = [];
  page.on('dialog', (d) => {
    const a = answers.shift();
    a.seen = d.message();
    return a.accept ? d.accept() : d.dismiss();
  });
  const active = () => page.locator('.page.active').getAttribute('id');
  await app.open('p1');
  await page.locator('#ed-name').waitFor();
  // Without a stored snapshot the button is off, and the action refuses too.
  assert.equal(await page.locator('#ed-undo').isDisabled(), true);
  await page.evaluate(() => (document.querySelector('#ed-undo').disabled = false));
  await page.click('#ed-undo');
  await app.toastText('暫無可還原的修改記錄');

  await page.fill('#ed-name', '改過');
  await page.click('#ed-save');
  await app.toastText('保存成功');
  const no = { accept: false };
  answers.push(no);
  await page.click('#ed-undo');
  assert.equal(no.seen, '還原到上一次保存前的狀態？將覆蓋當前內容。');
  const yes = { accept: true };
  answers.push(yes);
  await page.click('#ed-undo');
  await app.toastText('已還原');
  assert.equal(await page.inputValue('#ed-name'), '棉質T恤');
  assert.equal(await page.locator('#ed-undo').isDisabled(), true);
  // A product that says it has a snapshot the backend no longer keeps.
  app.store.get('p1').hasSnapshot = true;
  await app.open('p1');
  await page.waitForFunction(() => document.querySelector('#ed-undo') && !document.querySelector('#ed-undo').disabled);
  app.fail.POST = '暂无可还原的修改记录';
  answers.push({ accept: true });
  await page.click('#ed-undo');
  await app.toastText('還原失敗：暂无可还原的修改记录');
  delete app.fail.POST;

  // 取消 goes back to the list.
  await page.click('.ed-foot button[data-act="back"]');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-products');

  // The "商品" tab discards the editor and shows the list.
  await app.open('p2');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-editor');
  await page.click('.tab[data-page="products"]');
  assert.equal(await active(), 'page-products');

  await app.open('p2');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-editor');
  const del = { accept: true };
  answers.push(del);
  await page.click('.ed-foot button[data-act="delete"]');
  await app.toastText('已刪除');
  assert.equal(del.seen, '確定刪除該商品？將移入回收站，可在回收站找回。');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-products');
  assert.equal(app.store.has('p2'), false);
  assert.deepEqual(app.errors, []);
});
