'use strict';
// The AI image page in the built page with a scripted desktop: the side
// panel and its styles, the splitter, the grid's lock, cards, badges and
// thumbnails, ticks, the shop filter and sorts, a folder change, and the
// preview with its zoom.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openOptApp, product } = require('./lib/opt_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const texts = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const sideWidth = (page) => page.evaluate(() => document.querySelector('#optLayout').style.getPropertyValue('--opt-side-w'));

async function dragSplitter(page, dx) {
  const box = await page.locator('#optSplitter').boundingBox();
  const x = box.x + box.width / 2;
  // Below the lock button at the splitter's top.
  const y = box.y + 200;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y, { steps: 4 });
  await page.mouse.up();
}

test('the side panel, its styles and the splitter', async (t) => {
  const app = await openOptApp(t, {
    products: [product('p1')],
    beforeLoad: (page) => page.addInitScript(() => localStorage.setItem('optSideW', '300')),
  });
  const { page } = app;
  assert.equal(await page.locator('#optSide h3').textContent(), 'AI 优化图片');
  assert.deepEqual(await page.locator('#optSide label.opt-field').evaluateAll((els) => els.map((e) => e.firstChild.textContent.trim())), ['文件夹筛选', '风格', '并发']);
  const options = await page.locator('#modeSelect option').evaluateAll((els) => els.map((e) => [e.value, e.textContent]));
  assert.deepEqual(options.map((o) => o[0]), ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9']);
  assert.deepEqual(options.map((o) => o[1]), [
    '[首图]大标题+三卖点+白底图', '[首图]大标题+三卖点+场景图', '[首图]高档大牌感', '【首图】突出主体+买点+温和背景', '[首图]写实实拍风',
    '[首图]宠物想法气泡', '[套图]通用差异化优化', '[套图]功能卖点套图', '[套图]服饰穿搭套图', '[套图]去水印差异化',
  ]);
  assert.equal(await page.locator('#optPromptToggle').textContent(), '自定义提示词（留空用风格默认）');
  assert.equal(await page.locator('#optPromptBody').isHidden(), true, 'collapsed at load');
  await page.click('#optPromptToggle');
  assert.equal(await page.locator('#optPrompt').getAttribute('placeholder'), '例如：主标题写「現貨免運」、强调金属质感……');
  assert.deepEqual(await texts(page, '.opt-actions button:not([hidden])'), ['生成主图', '生成套图', '去水印自动补跑', '补全缺图', '自动补跑', '覆盖补跑']);
  assert.equal(await page.locator('.opt-log-head').textContent(), '生成进展 清空');
  assert.equal(await page.locator('.opt-hint').textContent(),
    '点卡片预览商品；按住卡片拖动连续范围勾选/取消，拖到顶/底自动滚动覆盖更多产品；点右上角 ✓ 单个勾选；左上角 👁 查看详情。');

  // A stored width below the range is clamped; drags move it, clamped and stored.
  assert.equal(await sideWidth(page), '420px');
  await dragSplitter(page, 150);
  assert.equal(await sideWidth(page), '570px');
  assert.equal(await page.evaluate(() => localStorage.getItem('optSideW')), '570');
  await dragSplitter(page, 1500);
  assert.equal(await sideWidth(page), '1600px');
  await page.click('#optLockBtn');
  assert.equal(await page.locator('#optLockBtn').textContent(), '解除固定');
  assert.equal(await page.evaluate(() => localStorage.getItem('optSideLocked')), '1');
  await page.evaluate(() => window.scrollTo(0, 0));
  await dragSplitter(page, -300);
  assert.equal(await sideWidth(page), '1600px', 'a locked panel keeps its width');
  await page.click('#optLockBtn');
  assert.equal(await page.locator('#optLockBtn').textContent(), '固定宽度');
  assert.equal(await page.evaluate(() => localStorage.getItem('optSideLocked')), '0');
  assert.deepEqual(app.errors, []);
});

test('the grid: locked under "全部", cards and badges, ticks, shops, sorts and a folder change', async (t) => {
  const app = await openOptApp(t, {
    folders: [{ id: 'f1', name: '夏季', parentId: '' }, { id: 'f2', name: '冬季', parentId: '' }],
    products: [
      product('p1', { name: '<b>粗</b>', source: { shopName: '乙店' }, images: ['https://img.test/a.jpg', 'https://img.test/b.jpg'], optimized: { cover: '/generated/p1_cover.png', suite: null } }),
      product('p2', { name: '', source: { shopName: '甲店' }, images: ['https://img.test/bad.jpg'], watermarked: true }),
      product('p3', { source: { shopName: '' }, images: [], skuImageCount: 2, skuDemarkedSlots: ['sku-0'] }),
      product('p4', { source: { shopName: '甲店' }, images: ['https://img.test/c.jpg', 'https://img.test/d.jpg'], optimized: { cover: '', suite: ['/generated/p4_0.png', '/generated/p4_1.png'] } }),
      product('p5', { folderId: 'f2' }),
    ],
    beforeLoad: (page) => page.route('https://img.test/bad.jpg', (route) => route.fulfill({ status: 404, body: '' })),
  });
  const { page } = app;
  // Under "全部" every product shows, but nothing can be ticked.
  await waitFor(async () => (await app.cards()).length === 5, { what: 'all products' });
  const sel = page.locator('#optSelCount');
  assert.equal(await sel.textContent(), '请先选择文件夹，才能勾选商品');
  assert.equal(await sel.evaluate((e) => e.classList.contains('opt-locked') && getComputedStyle(e).color), 'rgb(220, 38, 38)');
  assert.equal(await page.locator('#optSelectAll').isDisabled(), true);
  await page.click('[data-vid="p1"] .opt-tick');
  await app.toastText('请先在左侧选择文件夹');
  assert.equal(await page.locator('#optProductGrid .checked').count(), 0);

  await app.pick('f1');
  assert.deepEqual(await app.cards(), ['p1', 'p2', 'p3', 'p4']);
  const badges = await page.locator('#optProductGrid [data-vid]').evaluateAll((els) =>
    els.map((e) => [...e.querySelectorAll('.opt-badge')].map((b) => b.textContent + (b.title ? '|' + b.title : ''))));
  assert.deepEqual(badges, [
    ['部分缺图|已优化，但缺 1 张优化图', '✓', '0/2'],
    ['加水印', '0/1'],
    ['部分去水印'],
    ['已优化', '2/2'],
  ]);
  const card = (id) => page.locator(`[data-vid="${id}"]`);
  assert.equal(await card('p1').getAttribute('title'), '<b>粗</b>');
  assert.equal(await card('p1').locator('.opt-name').innerHTML(), '&lt;b&gt;粗&lt;/b&gt;');
  assert.equal(await card('p2').locator('.opt-name').textContent(), '未命名');
  assert.equal(await card('p1').locator('img').getAttribute('src'), 'http://localhost:9000/generated/p1_cover.png?w=320');
  assert.equal(await card('p4').locator('img').getAttribute('src'), 'https://img.test/c.jpg');
  await waitFor(async () => (await card('p2').locator('img').evaluate((i) => i.style.display)) === 'none', { what: 'a broken thumbnail hidden' });
  assert.equal(await card('p3').locator('.opt-noimg').count(), 1);
  assert.equal(await sel.textContent(), '');

  // Ticks and "全选".
  await card('p1').locator('.opt-tick').click();
  assert.equal(await sel.textContent(), '已勾选 1 件');
  assert.equal(await card('p1').evaluate((e) => e.classList.contains('checked')), true);
  await page.click('#optSelectAll');
  assert.equal(await sel.textContent(), '已勾选 4 件');
  assert.equal(await page.locator('#optSelectAll').textContent(), '取消全选');
  await page.click('#optSelectAll');
  assert.equal(await sel.textContent(), '');
  assert.equal(await page.locator('#optSelectAll').textContent(), '全选');

  // Shops: one row each in Chinese order; ticking one clears the ticks.
  assert.equal(await page.locator('#optShopBtn').textContent(), '全部店铺（4 件）');
  await page.click('#optShopBtn');
  const rows = await texts(page, '#optShopPanel .opt-shop-row');
  assert.deepEqual(rows, ['甲店 2', '未命名店铺 1', '乙店 1'].sort((a, b) => new Intl.Collator('zh').compare(a, b)));
  await card('p1').locator('.opt-tick').click();
  assert.equal(await page.locator('#optShopPanel').isHidden(), true, 'a click elsewhere closes the panel');
  await page.click('#optShopBtn');
  await page.locator('#optShopPanel [data-shop="甲店"]').check();
  assert.deepEqual(await app.cards(), ['p2', 'p4']);
  assert.equal(await page.locator('#optShopBtn').textContent(), '已选 1 个店铺');
  assert.equal(await sel.textContent(), '', 'ticking a shop clears the ticks');
  await page.click('#optSide h3');
  await page.click('#optShopBtn');
  await page.locator('#optShopPanel [data-shop="甲店"]').uncheck();
  await page.click('#optSide h3');

  // Sorts: missing images first (tiers p2 0, p1 1, p3 2, p4 2), then option images to clean first.
  await page.click('#optSortBtn');
  assert.equal(await page.locator('#optSortBtn').textContent(), '✓ 排序：缺图优先');
  assert.deepEqual(await app.cards(), ['p2', 'p1', 'p3', 'p4']);
  await page.click('#optSkuSortBtn');
  assert.equal(await page.locator('#optSkuSortBtn').textContent(), '✓ SKU 缺图优先');
  assert.deepEqual(await app.cards(), ['p3', 'p2', 'p1', 'p4']);
  await page.click('#optSortBtn');
  await page.click('#optSkuSortBtn');
  assert.deepEqual([await page.locator('#optSortBtn').textContent(), await page.locator('#optSkuSortBtn').textContent()], ['排序：缺图优先', 'SKU 缺图优先']);

  // A folder change clears the preview, ticks, shop filter and failures.
  await card('p1').locator('.opt-tick').click();
  await card('p4').locator('.opt-name').click();
  await page.locator('#optResult .opt-cur').waitFor();
  await page.click('#optShopBtn');
  await page.locator('#optShopPanel [data-shop="乙店"]').check();
  await page.evaluate(() => (document.querySelector('#optFailPanel').innerHTML = '<div class="opt-fail-row">x</div>'));
  await page.click('#optFolderTree [data-pick="f2"]');
  assert.deepEqual(await app.cards(), ['p5']);
  assert.equal(await page.locator('#optResult').innerHTML(), '');
  assert.equal(await page.locator('#optFailPanel').innerHTML(), '');
  assert.equal(await page.locator('#optShopBtn').textContent(), '全部店铺（1 件）');
  await app.pick('f1');
  assert.equal(await page.locator('#optProductGrid .checked').count(), 0);
  await app.pick('');
  assert.equal(await sel.textContent(), '请先选择文件夹，才能勾选商品');
  assert.deepEqual(app.errors, []);
});

test('an empty folder, and the preview with its zoom and a product the list holds only in its page form', async (t) => {
  const app = await openOptApp(t, {
    pageForm: true,
    folders: [{ id: 'f1', name: '夏季', parentId: '' }, { id: 'f9', name: '空', parentId: '' }],
    products: [
      product('p1', {
        name: '杯子', images: ['https://img.test/n0.jpg', 'https://img.test/n1.jpg', ''], originalImages: ['https://img.test/o0.jpg'],
        optimized: { cover: '', suite: ['/generated/p1_0.png', '', ''] }, sizeChart: '/generated/p1_size.png',
      }),
      product('p2', { name: '', images: [] }),
      product('p3'),
    ],
  });
  const { page, ctl } = app;
  await app.pick('f9');
  assert.equal(await page.locator('#optGridEmpty').textContent(), '该文件夹暂无商品');
  await app.pick('f1');
  assert.equal(await page.locator('#optGridEmpty').isHidden(), true);
  // The page form has no images: the preview loads the product.
  await page.locator('[data-vid="p1"] .opt-name').click();
  await page.locator('#optResult .opt-cur').waitFor();
  assert.ok(ctl.gets.includes('p1'));
  assert.equal(await page.locator('#optResult .opt-cur').textContent(), '当前商品：杯子');
  assert.deepEqual(await texts(page, '#optResult .opt-sec'), ['参考图 · 原图（留存对比，1 张）', '首图（封面）', '套图（逐张）', '规格图片（尺碼表）']);
  assert.deepEqual(await page.locator('#optResult .opt-figs').first().locator('figcaption').allTextContents(), ['原图1']);
  const slots = await texts(page, '#optResult .opt-slot');
  assert.deepEqual(slots, ['封面↻', '图2 未生成', '图3 未生成']);
  assert.equal(await page.locator('#optResult [data-regen="0"]').getAttribute('title'), '重新生成');
  assert.equal(await page.locator('#optResult figure img').last().getAttribute('src'), 'http://localhost:9000/generated/p1_size.png?w=320');
  // First the covers' caption: suite image 0 stands in for a missing cover.
  assert.deepEqual(await texts(page, '#optResult figcaption'), ['原图1', '封面', '封面', '规格图片']);

  // The zoom loads the full image, falls back to the thumbnail, closes.
  await page.route('http://localhost:9000/generated/p1_0.png', (route) => route.fulfill({ status: 404, body: '' }));
  await page.locator('#optResult .opt-slot img').click();
  await waitFor(async () => (await page.locator('#ed-zoom img').getAttribute('src')) === 'http://localhost:9000/generated/p1_0.png?w=320', { what: 'the fallback' });
  await page.click('#ed-zoom .zoom-close');
  assert.equal(await page.locator('#ed-zoom').count(), 0);
  await page.locator('#optResult figure img').first().click();
  assert.equal(await page.locator('#ed-zoom img').getAttribute('src'), 'https://img.test/o0.jpg');
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#ed-zoom').count(), 0);
  // A page change closes it too (the window covers the tabs: a click by script).
  await page.locator('#optResult figure img').first().click();
  await page.locator('.tab[data-page="products"]').dispatchEvent('click');
  assert.equal(await page.locator('#ed-zoom').count(), 0);
  await page.click('.tab[data-page="optimize"]');

  // A product without images or name; a load that fails.
  await page.locator('[data-vid="p2"] .opt-name').click();
  await page.waitForFunction(() => document.querySelector('#optResult .opt-cur')?.textContent === '当前商品：未命名');
  assert.deepEqual(await texts(page, '#optResult .muted'), ['该商品没有图片', '尚未生成', '该商品没有规格图片']);
  ctl.productFail.p3 = '数据库忙';
  await page.locator('[data-vid="p3"] .opt-name').click();
  await app.toastText('加载商品失败：数据库忙');
  assert.equal(await page.locator('#optResult .opt-cur').textContent(), '当前商品：未命名', 'the last preview stays');
  assert.deepEqual(app.errors, []);
});
