'use strict';
// The watermark page against the real kelo-erp: the stored settings and
// the logo, the locked grid, its search and drag selection, and the batch
// guards (watermark_batch.test.js runs the batches).
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('../extension/lib/timing.js');
const { toastIs, toastStarts, text, stored, PNG, openWatermark, chooseFolder } = require('./lib/wm_app.js');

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
