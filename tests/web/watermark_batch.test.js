'use strict';
// The watermark page's batch against the real kelo-erp, with the desktop's
// image fetch scripted and its image server on port 9000 answered by
// routes: images stamped into the products' slots and written back (a pixel
// of the posted image probed), refusals, a failed write-back, and the stop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('../extension/lib/timing.js');
const { logText } = require('./lib/fake_desktop.js');
const { text, solidPng, imageServer, savedUrl, openWatermark, chooseFolder } = require('./lib/wm_app.js');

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

  const log = await logText(page, '#wmLog');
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
  const log = await logText(page, '#wmLog');
  assert.match(log, / {2}封面 水印失败：HTTP 500：写回本地失败：磁盘已满/);
  assert.match(log, /✗ 被拒：失败/);
  assert.match(log, /✗ 写不回：服务器水印写回失败：保存商品失败/);
  assert.match(log, /该商品没有需要加水的图（无主图\/规格图\/尺码表）/);
  assert.match(log, /✓ 无图 无需处理/);
  const back = await backend.must('GET', '/api/v1/products/' + unwritten, { token });
  assert.deepEqual([back.images, !!back.watermarked], [['https://img.example/b.jpg'], false]);
});

// Each stamp draws and encodes a whole image on the page's thread; they take
// turns after painted frames, so a batch never holds the window frameless.
test('stamps of a batch run one per painted frame', async (t) => {
  const products = {};
  for (let i = 0; i < 4; i++) products['商品' + i] = { images: [0, 1, 2].map((k) => `https://img.example/${i}-${k}.jpg`) };
  const { page, made, desktop } = await openWatermark(t, products, {
    settings: { enabled: true, text: '好店', pos: 'bottom-right' },
    // The frame in which each image was encoded, counted by a frame loop of its own.
    beforeLoad: (p) => p.addInitScript(() => {
      window.__frame = 0;
      window.__encodedIn = [];
      const tick = () => { window.__frame++; requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      const encode = HTMLCanvasElement.prototype.toDataURL;
      HTMLCanvasElement.prototype.toDataURL = function (...args) {
        window.__encodedIn.push(window.__frame);
        return encode.apply(this, args);
      };
    }),
  });
  const red = await solidPng(page, '#ff0000', 60, 40);
  desktop.on('FetchImageData', () => red);
  await imageServer(page, savedUrl);
  await chooseFolder(page, made.folder);
  await page.click('#wmSelectAll');
  await page.evaluate(() => (window.__encodedIn = []));
  await page.click('#wmBatchBtn');
  await waitFor(async () => (await text(page, '#wmStatus')).startsWith('完成'), { what: 'batch end' });
  assert.equal(await text(page, '#wmStatus'), '完成：商品 4 件成功，0 件失败（图片 12 张成功 / 0 张失败）');
  const frames = await page.evaluate(() => window.__encodedIn);
  assert.equal(frames.length, 12);
  for (let i = 1; i < frames.length; i++) assert.ok(frames[i] > frames[i - 1], `two images encoded in one frame: ${frames}`);
});
