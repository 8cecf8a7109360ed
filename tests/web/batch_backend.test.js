'use strict';
// The batch window against the real kelo-erp through the fake desktop's
// forwarding: edits applied and stored, the size chart uploaded first, the
// undo, the channel union, the low-price delete to the trash, and an AI
// run's suggestions saved through the reviewed-categories route with the
// backend's own review keys (a changed product's save comes back stale).
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const LEAF = { id: 100005, path: ['保健', '保健食品、營養品', '乳清蛋白、運動能量補給品'] };

async function fill(backend, token) {
  const folder = await backend.createFolder(token, '夏季');
  const ids = [];
  const rows = [['501', '棉質T恤', 100], ['502', '帆布鞋', 8], ['503', '水壺', 55]];
  for (const [itemId, name, price] of rows) {
    const made = await backend.must('POST', '/api/v1/collection/submit', {
      token,
      body: {
        source: { platform: 'shopee', itemId, link: 'https://x.test/p/' + itemId, shopName: '小店' }, name, price, stock: 3,
        images: ['http://localhost:9000/generated/' + itemId + '-a.jpg', 'http://localhost:9000/generated/' + itemId + '-b.jpg'],
      },
    });
    const p = await backend.must('GET', '/api/v1/products/' + made.id, { token });
    const logistics = itemId === '503' ? [{ channelId: 0, name: '面交', enabled: true, price: 0 }] : [{ channelId: 30001, name: '黑貓宅急便', enabled: true, price: 60 }];
    await backend.must('PUT', '/api/v1/products/' + made.id, { token, body: { ...p, folderId: folder.id, logistics } });
    ids.push(made.id);
  }
  return { folder, ids };
}

async function openWindow(app) {
  const { page } = app;
  await page.locator('.ftree-node', { hasText: '夏季' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#prod-list input[data-sel]:not(:disabled)').length === 3);
  await page.click('#select-all');
  await page.click('#batch-edit');
  await page.locator('#be-win').waitFor();
}

const toastIs = (page, t) => page.waitForFunction((x) => document.querySelector('#toast')?.textContent.startsWith(x), t);
// Clicks, then waits for this click's toast (the last one's text is wiped).
async function clickFor(page, sel, t) {
  await page.evaluate(() => document.querySelector('#toast') && (document.querySelector('#toast').textContent = ''));
  await page.click(sel);
  await toastIs(page, t);
}
const stored = (app, id) => app.backend.must('GET', '/api/v1/products/' + id, { token: app.token });
// A result without failures closes itself after a second, which a loaded
// machine may already have spent: close it if it is still there, then wait
// until it is gone.
async function closeResult(page) {
  await page.evaluate(() => document.querySelector('#batch-result:not(.closing) [data-bres="close"]')?.click());
  await page.locator('#batch-result').waitFor({ state: 'detached' });
}
// The titles of the result windows shown so far, read as each is added, for
// the same reason.
async function recordResultTitles(page) {
  await page.evaluate(() => {
    window.__resultTitles = [];
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of c.addedNodes) if (n.id === 'batch-result') window.__resultTitles.push(n.querySelector('.bres-title').textContent);
    }).observe(document.body, { childList: true });
  });
}
const lastResultTitle = (page) => page.evaluate(() => window.__resultTitles.at(-1));

test('edits, size chart, undo, channels and the low-price delete against kelo-erp', async (t) => {
  const app = await adminApp(t, { fill });
  const { page, made, backend, token } = app;
  const [shirt, shoes, bottle] = made.ids;
  await openWindow(app);
  await recordResultTitles(page);
  assert.equal(await page.locator('#be-count').textContent(), '已選 3 件');
  await page.click('#be-tabs [data-tab="物流"]');
  await waitFor(async () => (await page.locator('.be-chan-name').allTextContents()).join() === '黑貓宅急便,面交', { what: 'channels' });

  await page.click('#be-tabs [data-tab="標題"]');
  await page.check('[data-tog="prefix"]');
  await page.fill('#be-prefix', '  【新】 ');
  await page.uncheck('[data-tog="replace"]');
  await clickFor(page, '#be-apply', '批量编辑完成：已更新 3 件');
  await closeResult(page);
  await page.click('#be-tabs [data-tab="價格"]');
  await page.fill('#be-discount', '0.9');
  await clickFor(page, '#be-apply', '批量编辑完成：已更新 3 件');
  for (const [id, name, price] of [[shirt, '【新】棉質T恤', 90], [shoes, '【新】帆布鞋', 7.2], [bottle, '【新】水壺', 49.5]]) {
    const p = await stored(app, id);
    assert.deepEqual([p.name, p.price], [name, price], id);
  }

  // The size chart: picked, uploaded first, then stored on every product.
  await page.click('#be-tabs [data-tab="尺碼表"]');
  await page.setInputFiles('#be-chart-file', { name: 'chart.png', mimeType: 'image/png', buffer: PNG });
  await page.waitForFunction(() => document.querySelector('#be-chart-name').textContent === 'chart.png');
  assert.equal(await page.locator('#be-chart-preview').isVisible(), true);
  await clickFor(page, '#be-apply', '批量编辑完成：已更新 3 件');
  const chart = (await stored(app, shirt)).sizeChart;
  assert.match(chart, /_sizechart\.png$/);
  assert.equal((await stored(app, bottle)).sizeChart, chart);

  // Undo returns the last save: the size chart goes, the price stays.
  await closeResult(page);
  await page.click('#be-tabs [data-tab="還原"]');
  await clickFor(page, '#bt-restore', '批量还原完成：成功 3');
  assert.equal(await lastResultTitle(page), '批量还原结果');
  const back = await stored(app, shirt);
  assert.deepEqual([back.sizeChart || '', back.price], ['', 90]);

  // Ticked without an image: the size chart is cleared.
  await page.click('#be-tabs [data-tab="尺碼表"]');
  await page.click('#be-apply');
  await page.locator('#batch-result').waitFor();
  assert.match((await stored(app, bottle)).sizeChart, /_sizechart\.png$/, 'the pending image, uploaded again');
  await closeResult(page);
  await page.click('#be-chart-clear');
  assert.equal(await page.locator('#be-chart-name').textContent(), '尚未選擇');
  await clickFor(page, '#be-apply', '批量编辑完成：已更新 3 件');
  assert.equal((await stored(app, bottle)).sizeChart || '', '');

  // The second image removed; then the cheap one to the trash.
  await page.click('#be-tabs [data-tab="刪圖"]');
  await page.fill('#bt-img-n', '2');
  await clickFor(page, '#bt-img-del', '删除完成：已更新 3 件');
  assert.deepEqual((await stored(app, shoes)).images, ['http://localhost:9000/generated/502-a.jpg']);
  await page.fill('#bt-img-n', '2');
  await clickFor(page, '#bt-img-del', '删除完成：已更新 0 件，失败 3 件');
  assert.equal(await page.locator('#batch-result .bres-err').count(), 3);
  await page.click('#batch-result [data-bres="close"]');

  await page.click('#be-tabs [data-tab="刪低價"]');
  await page.fill('#bt-low', '10');
  assert.equal(await page.locator('#bt-low-hint').textContent(), '將刪除 1 件');
  await clickFor(page, '#bt-low-del', '已刪除 1 件低價商品（移入回收站）');
  const trash = await backend.must('GET', '/api/v1/trash', { token });
  assert.deepEqual(trash.map((p) => p.id), [shoes]);
  await waitFor(async () => (await page.locator('#be-count').textContent()) === '已選 2 件', { what: 'selection' });
  assert.deepEqual(app.errors, []);
});

test('AI run suggestions saved through reviewed-categories with the backend keys; a changed one is stale', async (t) => {
  const app = await adminApp(t, { fill });
  const { page, made, backend, token, desktop } = app;
  const keys = {};
  for (const id of made.ids) keys[id] = (await backend.must('GET', '/api/v1/products/' + id + '?categoryReview=2', { token })).categoryReviewKey;
  desktop.on('ClassifyProductsBatch', ([ids]) =>
    ids.map((id) => ({ id, needsReview: true, reviewKey: keys[id], suggestion: LEAF, error: '待人工确认：相近叶子' })));
  await openWindow(app);
  // The third product changes after its key was taken.
  const changed = await stored(app, made.ids[2]);
  await backend.must('PUT', '/api/v1/products/' + made.ids[2], { token, body: { ...changed, name: '保溫水壺' } });

  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-ai');
  const win = page.locator('#batch-result');
  await win.locator('[data-rv="save"]').waitFor();
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（3）');
  assert.deepEqual(await win.locator('.rv-row').first().locator('.rv-msg').allTextContents(),
    ['分类时已保存：未填写', '本次建议（待保存）：保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品（ID 100005）']);
  await win.locator('[data-rv="save"]').click();
  await toastIs(page, '本次已处理 2 件，另有 1 件请看明细中的原因');
  for (const id of made.ids.slice(0, 2)) {
    const p = await stored(app, id);
    assert.deepEqual([p.attributes.categoryId, p.attributes.categoryPath], ['100005', LEAF.path], id);
  }
  assert.equal((await stored(app, made.ids[2])).attributes.categoryId || '', '');
  // Saved rows sink; the stale one is unticked and no longer offered.
  const rows = await win.locator('.rv-row').evaluateAll((rs) => rs.map((r) => [r.classList.contains('saved'), !!r.querySelector('input[data-rv-tick]'), r.textContent]));
  assert.deepEqual(rows.map((r) => r.slice(0, 2)), [[false, false], [true, false], [true, false]]);
  assert.match(rows[0][2], /商品资料或类目已变更，请重新核对/);
  assert.match(rows[1][2], /已保存类目　保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品（ID 100005）/);
  assert.match(await win.locator('.bres-counts').textContent(), /^成功 2 \/ 跳过 0 \/ 待确认 1 \/ 失败 0 ｜ 已核实官方名称和 ID 2 \/ 3/);
  assert.equal(await win.locator('[data-rv="save"]').count(), 0, 'nothing left to process');
  const saves = desktop.callsOf('ApiRequest').filter(([, r]) => r === '/api/v1/products/reviewed-categories');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0][2].items.map((i) => [i.categoryId, i.reviewKey, i.reclassify]), made.ids.map((id) => [100005, keys[id], false]));
  assert.deepEqual(app.errors, []);
});
