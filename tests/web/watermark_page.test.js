'use strict';
// The watermark page against the real kelo-erp, with the desktop's image
// fetch scripted and its image server on port 9000 answered by routes: the
// stored settings and the logo, the locked grid and the batch guards, a
// batch stamping into the products' slots and writing them back (a pixel of
// the posted image probed), refusals, a failed write-back, and the stop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);
const toastStarts = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent.startsWith(t), text);
const text = (page, sel) => page.locator(sel).textContent();
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('keloWatermark') || 'null'));
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// A folder "店铺图" with the given products (name -> other fields).
async function library(backend, token, products) {
  const folder = await backend.createFolder(token, '店铺图');
  const ids = {};
  for (const [name, fields] of Object.entries(products)) {
    ids[name] = (await backend.must('POST', '/api/v1/products', { token, body: { name, folderId: folder.id, ...fields } })).id;
  }
  return { folder: folder.id, ids };
}

// A solid-colour PNG drawn by the page itself.
const solidPng = (page, colour, w, h) => page.evaluate(([c, cw, ch]) => {
  const cv = document.createElement('canvas');
  cv.width = cw;
  cv.height = ch;
  const ctx = cv.getContext('2d');
  ctx.fillStyle = c;
  ctx.fillRect(0, 0, cw, ch);
  return cv.toDataURL('image/png');
}, [colour, w, h]);

// The image server's watermark route: answers(body) -> { status, json }.
async function imageServer(page, answers) {
  const posts = [];
  await page.route('http://localhost:9000/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    if (url.pathname !== '/watermark') return route.fulfill({ status: 200, contentType: 'image/png', headers: CORS, body: PNG });
    const body = JSON.parse(req.postData());
    posts.push(body);
    const a = await answers(body);
    return route.fulfill({ status: a.status || 200, contentType: 'application/json', headers: CORS, body: JSON.stringify(a.json) });
  });
  return posts;
}

const savedUrl = (b) => ({ json: { url: `/generated/${b.id}_${b.slot}.wm.jpg` } });

async function openWatermark(t, products, { settings, setup } = {}) {
  const app = await adminApp(t, {
    fill: (b, token) => library(b, token, products),
    beforeLoad: settings ? (page) => page.addInitScript((s) => localStorage.setItem('keloWatermark', s), JSON.stringify(settings)) : undefined,
    setup,
  });
  await app.page.click('.tab[data-page="watermark"]');
  return app;
}

async function chooseFolder(page, id) {
  await page.locator(`#wmFolderTree [data-pick="${id}"]`).click();
  await waitFor(async () => (await page.locator('#wmProductGrid [data-vid]').count()) > 0, { what: 'the folder cards' });
}

test('settings: stored at once, a faint text opacity raised, opacities clamped, the logo chosen and cleared', async (t) => {
  const { page } = await openWatermark(t, { 一: {} }, { settings: { enabled: true, text: '旧店', textOpacity: 10, pos: 'tiled' } });
  assert.equal(await page.locator('#optWmEnabled').isChecked(), true);
  assert.equal(await page.locator('#optWmText').inputValue(), '旧店');
  assert.equal(await page.locator('#optWmText').getAttribute('placeholder'), '例如：XX优品 官方店');
  assert.equal(await page.locator('#optWmPos').inputValue(), 'tiled');
  assert.equal(await page.locator('#optWmTextOpacity').inputValue(), '30');
  assert.equal(await page.locator('#optWmImageOpacity').inputValue(), '100');

  await page.fill('#optWmText', '新店 官方');
  await page.selectOption('#optWmPos', 'bottom-left');
  await page.fill('#optWmImageOpacity', '150');
  await page.fill('#optWmTextOpacity', '');
  await page.locator('#optWmEnabled').uncheck();
  assert.deepEqual(await stored(page), { enabled: false, text: '新店 官方', pos: 'bottom-left', imageOpacity: 100, textOpacity: 10, image: '' });

  await page.locator('#optWmFile').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG });
  await waitFor(async () => (await text(page, '#optWmInfo')) === '已选择图片水印', { what: 'logo chosen' });
  assert.equal((await stored(page)).image, 'data:image/png;base64,' + PNG.toString('base64'));
  assert.equal(await page.locator('#optWmPreview').isVisible(), true);
  await page.click('#optWmClear');
  assert.equal((await stored(page)).image, '');
  assert.equal(await page.locator('#optWmPreview').isHidden(), true);

  await page.click('#optWmToggle');
  assert.equal(await page.locator('#optWmBody').isHidden(), true);
  await page.click('#optWmToggle');
  assert.equal(await page.locator('#optWmBody').isVisible(), true);
});

test('locked without a folder; the folder grid, its search, drag selection and the batch guards', async (t) => {
  const { page, made } = await openWatermark(t, { 红杯子: {}, 蓝杯子: { source: { platform: 'shopee', itemId: '778899', shopName: '杯杯屋' } }, 绿盘子: {} });
  assert.equal(await text(page, '#wmGridEmpty'), '请先选择文件夹，才能勾选商品加水印');
  assert.equal(await text(page, '#wmSelCount'), '请先选择文件夹，才能勾选商品');
  assert.equal(await page.locator('#wmSelCount').getAttribute('class'), 'sel-warn');
  await page.click('#wmSelectAll');
  await toastStarts(page, '请先在左侧选择文件夹');
  assert.ok(await page.locator('#wmBatchBtn').isDisabled());

  await chooseFolder(page, made.folder);
  assert.equal(await page.locator('#wmGridEmpty').isHidden(), true);
  assert.equal(await page.locator('#wmProductGrid [data-vid]').count(), 3);
  for (const [q, n] of [['杯子', 2], ['778899', 1], ['杯杯屋', 1], ['碗', 0], ['', 3]]) {
    await page.fill('#wmSearch', q);
    assert.equal(await page.locator('#wmProductGrid [data-vid]').count(), n, q);
  }

  // A drag over the three cards ticks them all; the grid's own tick set.
  const box = async (id) => {
    const b = await page.locator(`#wmProductGrid [data-vid="${id}"]`).boundingBox();
    return [b.x + b.width / 2, b.y + b.height / 2];
  };
  const [x0, y0] = await box(made.ids['红杯子']);
  const [x2, y2] = await box(made.ids['绿盘子']);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x2, y2, { steps: 6 });
  await page.mouse.up();
  assert.equal(await text(page, '#wmSelCount'), '已勾选 3 件');
  assert.equal(await page.locator('#wmProductGrid .opt-card.checked').count(), 3);
  assert.equal(await text(page, '#wmSelectAll'), '取消全选');
  assert.equal(await page.locator('#wmBatchBtn').isDisabled(), false);

  // Not active: the guard's warning.
  await page.click('#wmBatchBtn');
  await toastIs(page, '水印未启用（请先填文字或选图片水印）');
  await page.click('#wmSelectAll');
  assert.equal(await text(page, '#wmSelCount'), '已勾选 0 件');
  assert.ok(await page.locator('#wmBatchBtn').isDisabled());

  // Back to "全部": the ticks are cleared.
  await page.locator(`#wmProductGrid [data-vid="${made.ids['蓝杯子']}"] [data-act="tick"]`).click();
  assert.equal(await text(page, '#wmSelCount'), '已勾选 1 件');
  await page.locator('#wmFolderTree [data-pick=""]').click();
  await page.locator(`#wmFolderTree [data-pick="${made.folder}"]`).click();
  assert.equal(await text(page, '#wmSelCount'), '已勾选 0 件');
});

test('a batch stamps each image into its slot through the image server and writes the products back', async (t) => {
  const products = {
    双图: { images: ['https://img.example/a.jpg', 'https://img.example/b.jpg'], sizeChart: 'https://img.example/size.jpg' },
    带规格: { images: ['https://img.example/c.jpg'], variations: [{ name: '颜色', options: ['红'], images: ['https://img.example/bad.jpg'] }] },
  };
  const { page, made, desktop, backend, token } = await openWatermark(t, products);
  const red = await solidPng(page, '#ff0000', 120, 80);
  const blue = await solidPng(page, '#0000ff', 10, 10);
  // A logo only, over the whole image, chosen in the panel.
  await page.locator('#optWmFile').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from(blue.split(',')[1], 'base64') });
  await waitFor(async () => (await text(page, '#optWmInfo')) === '已选择图片水印', { what: 'logo chosen' });
  await page.locator('#optWmEnabled').check();
  desktop.on('FetchImageData', ([u]) => {
    if (u.endsWith('/bad.jpg')) throw new Error('下载失败：HTTP 404');
    return red;
  });
  // The proxy address the page falls back to answers nothing usable.
  await page.route('**/api/v1/images/proxy**', (r) => r.fulfill({ status: 404, body: '' }));
  const posts = await imageServer(page, savedUrl);

  await chooseFolder(page, made.folder);
  await page.click('#wmSelectAll');
  await page.click('#wmBatchBtn');
  await waitFor(async () => (await text(page, '#wmStatus')).startsWith('完成'), { what: 'batch end' });
  assert.equal(await text(page, '#wmStatus'), '完成：商品 2 件成功，0 件失败（图片 4 张成功 / 1 张失败）');
  assert.equal(await page.locator('#wmStopBtn').isHidden(), true);

  const a = made.ids['双图'];
  const c = made.ids['带规格'];
  assert.deepEqual(posts.map((p) => p.id + ' ' + p.slot).sort(), [`${a} 1`, `${a} cover`, `${a} sizechart`, `${c} cover`].sort());
  // The posted JPEG is the logo all over (position "fill", opacity 100).
  const pixel = await page.evaluate((src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const cv = document.createElement('canvas');
      cv.width = img.width;
      cv.height = img.height;
      const ctx = cv.getContext('2d');
      ctx.drawImage(img, 0, 0);
      resolve([img.width, img.height, ...ctx.getImageData(60, 40, 1, 1).data.slice(0, 3)]);
    };
    img.src = src;
  }), posts[0].dataUrl);
  assert.ok(posts[0].dataUrl.startsWith('data:image/jpeg;base64,'));
  assert.equal(pixel[0], 120);
  assert.equal(pixel[1], 80);
  assert.ok(pixel[2] < 40 && pixel[3] < 40 && pixel[4] > 200, 'blue: ' + pixel.slice(2));

  const one = await backend.must('GET', '/api/v1/products/' + a, { token });
  assert.deepEqual(one.images, [`/generated/${a}_cover.wm.jpg`, `/generated/${a}_1.wm.jpg`]);
  assert.equal(one.sizeChart, `/generated/${a}_sizechart.wm.jpg`);
  assert.equal(one.watermarked, true);
  const two = await backend.must('GET', '/api/v1/products/' + c, { token });
  assert.deepEqual([two.images, two.variations[0].images, two.watermarked], [[`/generated/${c}_cover.wm.jpg`], ['https://img.example/bad.jpg'], true]);

  const log = await text(page, '#wmLog');
  assert.match(log, /✓ 双图 已加水印 3 张/);
  assert.match(log, /✓ 带规格 已加水印 1 张/);
  assert.match(log, /桌面端取图失败，改走图片代理：下载失败：HTTP 404/);
  assert.match(log, / {2}规格图 水印失败：图片加载失败/);
  assert.match(log, /======== 批量加水印结束：成功 2 \/ 失败 0 ========$/);
  // Every line to the desktop's log; failures and debug lines reported.
  const logged = desktop.callsOf('Log').map(([l]) => l);
  assert.ok(logged.includes('[WM] ✓ 双图 已加水印 3 张'));
  const reported = desktop.callsOf('ReportError').map(([l]) => l);
  assert.ok(reported.some((l) => l.startsWith('[调试] APP_VER=')));
  assert.ok(reported.some((l) => l.startsWith('  [调试] id=' + a)));
  assert.ok(reported.includes('  规格图 水印失败：图片加载失败'));
  assert.ok(!reported.some((l) => l.startsWith('✓')));
});

test('refusals of the image server, a failed write-back, and the stop', async (t) => {
  const products = { 被拒: { images: ['https://img.example/a.jpg'] }, 写不回: { images: ['https://img.example/b.jpg'] }, 无图: {} };
  const { page, made, desktop, backend, token } = await openWatermark(t, products, { settings: { enabled: true, text: '好店', pos: 'bottom-right' } });
  const red = await solidPng(page, '#ff0000', 200, 200);
  desktop.on('FetchImageData', red);
  const refused = made.ids['被拒'];
  const unwritten = made.ids['写不回'];
  desktop.on('ApiRequest', ([method, route, body], fake) => (route.endsWith(`/${unwritten}/watermark-url`)
    ? { status: 500, data: { error: '保存商品失败' } } : fake.forward(method, route, body)));
  let open;
  const gate = new Promise((r) => (open = r));
  await imageServer(page, async (b) => {
    await gate;
    return b.id === refused ? { status: 500, json: { error: '写回本地失败：磁盘已满' } } : savedUrl(b);
  });

  await chooseFolder(page, made.folder);
  await page.click('#wmSelectAll');
  await page.click('#wmBatchBtn');
  await page.locator('#wmStopBtn').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#wmBatchBtn').isDisabled(), 'no second run while one runs');
  await page.click('#wmStopBtn');
  assert.equal(await text(page, '#wmStatus'), '正在停止…');
  open();
  await waitFor(async () => (await text(page, '#wmStatus')).startsWith('完成'), { what: 'batch end' });
  // All three had started: they finish; the stop is noted.
  assert.equal(await text(page, '#wmStatus'), '完成：商品 1 件成功，2 件失败（图片 1 张成功 / 2 张失败）（已停止）');
  const log = await text(page, '#wmLog');
  assert.match(log, / {2}封面 水印失败：HTTP 500：写回本地失败：磁盘已满/);
  assert.match(log, /✗ 被拒：失败/);
  assert.match(log, /✗ 写不回：服务器水印写回失败：保存商品失败/);
  assert.match(log, /该商品没有需要加水的图（无主图\/规格图\/尺码表）/);
  assert.match(log, /✓ 无图 无需处理/);
  const back = await backend.must('GET', '/api/v1/products/' + unwritten, { token });
  assert.deepEqual([back.images, !!back.watermarked], [['https://img.example/b.jpg'], false]);
});
