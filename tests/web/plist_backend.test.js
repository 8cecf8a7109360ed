'use strict';
// The product page against the real kelo-erp through the fake desktop's
// forwarding: products collected through the submit route, folders made and
// moved from the tree, a delete to the trash and back, the trash emptied.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startBackend } = require('../extension/lib/backend.js');
const { openApp } = require('./lib/fake_desktop.js');
const { waitFor } = require('../extension/lib/timing.js');

async function submit(backend, token, itemId, name, extra = {}) {
  const body = {
    source: { platform: 'shopee', itemId, link: 'https://shopee.tw/item/' + itemId, shopName: extra.shop || '甲店' },
    name,
    description: 'desc ' + name,
    price: extra.price || 10,
    stock: 3,
    images: ['http://localhost:9000/generated/' + itemId + '.jpg'],
  };
  return backend.must('POST', '/api/v1/collection/submit', { token, body });
}

const rowNames = (page) => page.locator('#prod-list .prow:not(.phead) .ptitle').allTextContents();
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);

test('list, folders, delete to the trash and back, empty: against kelo-erp', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  for (const [id, name, price] of [['1001', '蓝色杯子', 30], ['1002', '红色杯子', 12], ['1003', '绿色盘子', 99.5]]) {
    await submit(backend, token, id, name, { price });
  }
  const app = await openApp({ backend, session: { token, username: 'admin', isAdmin: true } });
  t.after(() => app.close());
  const { page, desktop } = app;
  const dialogs = [];
  let answer = null;
  page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message(), d.defaultValue()]);
    if (d.type() === 'prompt') d.accept(answer);
    else d.accept();
  });
  const posted = [];
  await page.exposeFunction('__foldersChanged', () => posted.push(1));
  await page.evaluate(() => window.addEventListener('message', (e) => e.data?.source === 'kelo-erp-folders-changed' && window.__foldersChanged()));

  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await waitFor(async () => (await rowNames(page)).length === 3, { what: 'three rows' });
  assert.equal(await page.locator('#prod-count').textContent(), '共 3 个商品');
  assert.equal(await page.locator('#sel-line').textContent(), '请先进入指定文件夹，才能全选 / 批量修改');
  assert.equal(await page.locator('#prod-list input[data-sel]').first().isDisabled(), true);

  // Sort by price through the header: ascending, descending, none.
  const price = page.locator('[data-sort="price"]');
  await price.click();
  assert.deepEqual(await rowNames(page), ['红色杯子', '蓝色杯子', '绿色盘子']);
  assert.equal(await price.locator('.h-arrow').textContent(), '▲');
  await price.click();
  assert.deepEqual(await rowNames(page), ['绿色盘子', '蓝色杯子', '红色杯子']);
  await price.click();
  assert.equal(await price.locator('.h-arrow').textContent(), '↕');

  // A root folder from the tree's head.
  answer = '  杯子  ';
  await page.click('#folder-add-root');
  await toastIs(page, '已创建文件夹「杯子」');
  const cups = page.locator('.ftree-node', { hasText: '杯子' });
  await cups.waitFor();
  const folders = await backend.must('GET', '/api/v1/folders', { token });
  assert.deepEqual(folders.map((f) => f.name), ['杯子']);
  // A subfolder, then moved to the root with ⤴.
  answer = '小杯';
  await cups.locator('[data-fact="add"]').click();
  await toastIs(page, '已创建文件夹「小杯」');
  const small = page.locator('.ftree-node', { hasText: '小杯' });
  assert.equal(await small.getAttribute('style'), 'padding-left:28px');
  // A move into its own subtree is the backend's refusal.
  await cups.dragTo(small);
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('移动失败：'));
  assert.match(await page.locator('#toast').textContent(), /^移动失败：移动失败：目标文件夹不存在，或不能移动到自身\/其子文件夹内/);
  await small.locator('[data-fact="root"]').click();
  await waitFor(async () => (await small.getAttribute('style')) === 'padding-left:8px', { what: 'moved to root' });
  assert.equal(posted.length >= 3, true, 'create, create and move announce the change');

  // File two products into 杯子 on the backend, refresh, choose the folder.
  const list = await backend.must('GET', '/api/v1/products', { token });
  const cupFolder = (await backend.must('GET', '/api/v1/folders', { token })).find((f) => f.name === '杯子');
  for (const p of list.filter((x) => x.name.endsWith('杯子'))) {
    await backend.must('PUT', '/api/v1/products/' + p.id, { token, body: { ...p, folderId: cupFolder.id } });
  }
  await page.click('#prod-refresh');
  await waitFor(async () => (await cups.locator('.ftree-count').textContent()) === '2', { what: 'count 2' });
  assert.equal(await page.locator('.ftree-chip', { hasText: '未分类' }).locator('.ftree-count').textContent(), '1');
  await cups.click();
  await waitFor(async () => (await rowNames(page)).length === 2, { what: 'folder scope' });
  await page.click('#select-all');
  assert.equal(await page.locator('#sel-line').textContent(), '已選 2 件');
  assert.equal(await page.locator('#select-all').textContent(), '取消全选');
  assert.equal(await page.locator('#batch-del').isDisabled(), false);

  // Delete the selection: sequential deletes, the summary, both in the trash.
  await page.click('#batch-del');
  await toastIs(page, '批量删除完成：成功 2');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确定删除选中的 2 个商品？将移入回收站，可在回收站找回。', '']);
  await waitFor(async () => (await rowNames(page)).length === 0, { what: 'emptied folder' });
  assert.equal(await page.locator('#sel-line').textContent(), '已選 0 件');
  const deletes = desktop.callsOf('ApiRequest').filter(([m]) => m === 'DELETE');
  assert.equal(deletes.length, 2);

  // Trash: two entries, restore one, then empty the other.
  await page.click('#trash-open');
  await waitFor(async () => (await page.locator('#trash-count').textContent()) === '共 2 件', { what: 'trash' });
  assert.match(await page.locator('#trash-list .trash-item').first().textContent(), /删除于 \d{4}-\d\d-\d\d \d\d:\d\d/);
  await waitFor(async () => /^清空回收站将释放约 [\d.]+ (B|KB|MB|GB) 磁盘空间$/.test(await page.locator('#trash-disk').textContent()), { what: 'disk line' });
  await page.locator('#trash-list [data-restore]').first().click();
  await toastIs(page, '已恢复');
  await waitFor(async () => (await page.locator('#trash-count').textContent()) === '共 1 件', { what: 'one left' });
  await waitFor(async () => (await rowNames(page)).length === 1, { what: 'restored in its folder' });
  await page.click('#trash-empty');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确定彻底清空回收站？将永久删除 1 件商品及生成图，不可恢复。', '']);
  await toastIs(page, '已清空回收站（删除 1 件）');
  await waitFor(async () => (await page.locator('#trash-list').textContent()) === '回收站是空的', { what: 'empty' });
  await waitFor(async () => (await page.locator('#trash-disk').textContent()) === '', { what: 'no disk line' });
  // Another page closes the trash window (the window covers the tabs, so
  // the change comes as an event).
  await page.locator('.tab[data-page="settings"]').dispatchEvent('click');
  assert.equal(await page.locator('#trash-modal').isHidden(), true);

  // Deleting the folder moves its product back to uncategorised.
  await page.click('.tab[data-page="products"]');
  await cups.locator('[data-fact="del"]').click();
  assert.deepEqual(dialogs.at(-1), ['confirm', '删除文件夹「杯子」？其中商品会移回「全部」，子文件夹会提升到上一级。', '']);
  await toastIs(page, '已删除');
  await waitFor(async () => (await page.locator('.ftree-chip', { hasText: '未分类' }).locator('.ftree-count').textContent()) === '2', { what: 'back to uncategorised' });
  // The count line comes at the end of the refresh, a step after the tree.
  await waitFor(async () => (await page.locator('#prod-count').textContent()) === '共 2 个商品', { what: 'the count line' });
  assert.deepEqual(app.errors, []);
});
