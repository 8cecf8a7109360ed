'use strict';
// The cloud library export page against the real kelo-erp (its folders),
// with the desktop's library methods scripted: the refresh with its byte
// progress, the pulled marks and the ticks, the pull with its progress and
// outcome, the delete, the text-file import, the library site, failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const text = (page, sel) => page.locator(sel).textContent();
const barIs = (page, want) => waitFor(async () => (await text(page, '#xp-bar-text')) === want, { what: 'bar ' + want });
const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const lastToastStarts = (page, want) => waitFor(async () => (await toasts(page)).some((t) => t.startsWith(want)), { what: 'toast ' + want });

const CLOUD = [
  { name: '保温杯', source: { itemId: '9001' } },
  { name: '', source: { itemId: '9002' } },
  { name: '收纳盒', source: { itemId: '9003' } },
];

// A promise and its release.
function gate() {
  let open;
  const p = new Promise((r) => (open = r));
  return { p, open };
}

async function openExport(t, { list = CLOUD, pulled = ['9001'], first, beforeLoad } = {}) {
  const app = await adminApp(t, {
    fill: (b, token) => b.createFolder(token, '拼多多货'),
    beforeLoad,
    setup: ({ desktop }) => {
      desktop.on('ListPddCloudProducts', first || list);
      desktop.on('GetPulledPddItemIds', pulled);
      desktop.on('GetRefreshProgress', { status: 'done', current: 0, total: 0, message: '' });
    },
  });
  await app.page.evaluate(() => {
    window.__toasts = [];
    let last = null;
    new MutationObserver(() => {
      const el = document.querySelector('#toast');
      if (el && el.textContent !== last) window.__toasts.push((last = el.textContent));
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await app.page.click('.tab[data-page="exportpdd"]');
  return app;
}

const rowNames = (page) => page.locator('#xp-rows .xp-row').evaluateAll((rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
const ticked = (page) => page.locator('#xp-rows [data-xtick]').evaluateAll((els) => els.filter((e) => e.checked).map((e) => e.closest('[data-xid]').getAttribute('data-xid')));

test('refresh on opening: byte progress, an unknown size at 15 %, the list with its pulled marks, the ticks', async (t) => {
  const hold = gate();
  let progress = { status: 'running', current: 1024, total: -1, message: '' };
  const { page, desktop, made } = await openExport(t, { first: () => hold.p.then(() => CLOUD) });
  desktop.on('GetRefreshProgress', () => progress);
  await waitFor(async () => (await text(page, '#xp-refresh')) === '🔄 刷新中…', { what: 'busy button' });
  await barIs(page, '同步中… 已接收 1.0 KB');
  assert.equal(await page.locator('#xp-bar-fill').evaluate((e) => e.style.width), '15%');
  progress = { status: 'running', current: 1536, total: 2048, message: '' };
  await barIs(page, '75% · 1.5 KB / 2.0 KB');
  assert.deepEqual(await page.locator('#xp-folder option').allTextContents(), ['未分类', '拼多多货']);
  assert.equal(await page.locator('#xp-folder option').nth(1).getAttribute('value'), made.id);
  hold.open();
  await barIs(page, '完成 · 共 3 件');
  assert.equal(await text(page, '#xp-refresh'), '🔄 刷新');
  assert.equal(await text(page, '#xp-summary'), '采集库共 3 件商品');
  assert.deepEqual(await rowNames(page), ['保温杯已拉取', '(未命名商品)', '收纳盒']);
  await page.locator('#xp-bar').waitFor({ state: 'hidden' });

  // The ticks.
  await page.click('#xp-all');
  assert.deepEqual(await ticked(page), ['9001', '9002', '9003']);
  await page.locator('#xp-head').check();
  await page.click('#xp-unpulled');
  assert.deepEqual(await ticked(page), ['9002', '9003']);
  assert.equal(await page.locator('#xp-head').isChecked(), false);
  await page.click('#xp-none');
  assert.deepEqual(await ticked(page), []);
  await page.locator('#xp-head').check();
  assert.deepEqual(await ticked(page), ['9001', '9002', '9003']);
  await page.locator('#xp-head').uncheck();
  await page.locator('#xp-rows [data-xid="9003"] [data-xtick]').check();
  assert.equal(await text(page, '#xp-ticked'), '已勾选 1 件');
});

test('the refresh and pull polls draw the bar only, never the list', async (t) => {
  let progress = { status: 'running', current: 0, total: 8192, message: '' };
  const { page, desktop } = await openExport(t, { beforeLoad: (p) => p.clock.install() });
  desktop.on('GetRefreshProgress', () => progress);
  desktop.on('GetPullProgress', () => progress);
  await waitFor(async () => (await text(page, '#xp-summary')) === '采集库共 3 件商品', { what: 'the list' });
  // Every change under the list and its summary is counted from here.
  await page.evaluate(() => {
    window.__listChanges = 0;
    const count = new MutationObserver((ms) => (window.__listChanges += ms.length));
    for (const sel of ['#xp-rows', '#xp-summary']) count.observe(document.querySelector(sel), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const hold = gate();
  desktop.on('ListPddCloudProducts', () => hold.p.then(() => CLOUD));
  const polls = () => desktop.callsOf('GetRefreshProgress').length;
  const before = polls();
  await page.click('#xp-refresh');
  for (let i = 1; i <= 4; i++) {
    progress = { status: 'running', current: 2048 * i, total: 8192, message: '' };
    await page.clock.runFor(250);
    await barIs(page, `${25 * i}% · ${2 * i}.0 KB / 8.0 KB`);
  }
  assert.ok(polls() - before >= 4, 'polled while the list was held');
  assert.equal(await page.evaluate(() => window.__listChanges), 0, 'the refresh poll drew nothing of the list');
  hold.open();
  await waitFor(async () => (await text(page, '#xp-refresh')) === '🔄 刷新', { what: 'refresh over' });

  const pull = gate();
  desktop.on('PullPddProducts', () => pull.p.then(() => ({ pulled: 1, errors: [] })));
  await page.locator('#xp-rows [data-xid="9003"] [data-xtick]').check();
  await page.evaluate(() => (window.__listChanges = 0));
  await page.click('#xp-pull');
  for (let i = 1; i <= 3; i++) {
    progress = { status: 'running', current: i, total: 3, message: '下载图片' };
    await page.clock.runFor(300);
    await barIs(page, `${Math.floor((100 * i) / 3)}% · ${i}/3 · 下载图片`);
  }
  assert.equal(await page.evaluate(() => window.__listChanges), 0, 'the pull poll drew nothing of the list');
  pull.open();
  await barIs(page, '完成 · 已拉取 1 件');
});

test('refresh failures: the list, an empty library, and a pulled set that cannot be read', async (t) => {
  const { page, desktop } = await openExport(t, { first: () => { throw new Error('当前没有登录Ventu账号'); } });
  await barIs(page, '失败：当前没有登录Ventu账号');
  assert.equal(await text(page, '#xp-summary'), '加载失败：当前没有登录Ventu账号');
  await page.locator('#xp-bar').waitFor({ state: 'hidden' });

  desktop.on('ListPddCloudProducts', []);
  await page.click('#xp-refresh');
  await barIs(page, '完成 · 共 0 件');
  assert.equal(await text(page, '#xp-summary'), '采集库暂无商品，点「刷新」同步');
  assert.equal(await page.locator('#xp-table').isHidden(), true);

  desktop.on('ListPddCloudProducts', CLOUD);
  desktop.on('GetPulledPddItemIds', () => { throw new Error('后端未就绪'); });
  await page.click('#xp-refresh');
  await barIs(page, '完成 · 共 3 件');
  assert.deepEqual(await rowNames(page), ['保温杯', '(未命名商品)', '收纳盒']);
});

test('pull: the repull question, progress with the message, a short outcome, failure', async (t) => {
  const { page, desktop, made, dialogs } = await openExport(t, { pulled: ['9001', '9003'] });
  await barIs(page, '完成 · 共 3 件');
  await page.click('#xp-pull');
  await lastToastStarts(page, '请先勾选要拉取的商品');

  const hold = gate();
  let progress = { status: 'running', current: 0, total: 3, message: '' };
  desktop.on('GetPullProgress', () => progress);
  desktop.on('PullPddProducts', () => hold.p.then(() => ({ pulled: 2, total: 3, errors: '下载图片 HTTP 404' })));
  await page.selectOption('#xp-folder', made.id);
  await page.click('#xp-all');
  await page.click('#xp-pull');
  assert.equal(dialogs.at(-1)[1], '选中的 3 件里有 2 件已拉取过，重复拉取会重新下载图片并可能覆盖已编辑的内容。仍要拉取吗？');
  assert.equal(await text(page, '#xp-pull'), '拉取中…');
  progress = { status: 'running', current: 1, total: 3, message: '保温杯' };
  await barIs(page, '33% · 1/3 · 保温杯');
  desktop.on('GetPulledPddItemIds', ['9001', '9002', '9003']);
  hold.open();
  await barIs(page, '完成 · 已拉取 2 件');
  await lastToastStarts(page, '已拉取 2 件，未拉取 1 件。下载图片 HTTP 404');
  assert.deepEqual(desktop.callsOf('PullPddProducts'), [[['9001', '9002', '9003'], made.id]]);
  await waitFor(async () => (await rowNames(page)).every((n) => n.endsWith('已拉取')), { what: 'all marked' });
  assert.equal(await text(page, '#xp-pull'), '📥 拉取到Ventu');
  await page.locator('#xp-bar').waitFor({ state: 'hidden' });

  desktop.on('PullPddProducts', () => { throw new Error('请先勾选要拉取的商品'); });
  await page.click('#xp-none');
  await page.locator('#xp-rows [data-xid="9002"] [data-xtick]').check();
  const asked = dialogs.length;
  await page.selectOption('#xp-folder', '');
  await page.click('#xp-pull');
  await barIs(page, '失败');
  await lastToastStarts(page, '拉取失败：请先勾选要拉取的商品');
  assert.equal(dialogs.length, asked + 1, 'every ticked row pulled before: asked again');
  assert.deepEqual(desktop.callsOf('PullPddProducts').at(-1), [['9002'], '']);
});

test('a progress answer still on its way when the pull ends draws nothing over the outcome', async (t) => {
  const { page, desktop, made } = await openExport(t, { pulled: [] });
  await barIs(page, '完成 · 共 3 件');
  const pull = gate();
  const late = gate();
  let reads = 0;
  desktop.on('GetPullProgress', () => {
    reads++;
    return late.p.then(() => ({ status: 'running', current: 1, total: 3, message: '保温杯' }));
  });
  desktop.on('PullPddProducts', () => pull.p.then(() => ({ pulled: 3, total: 3, errors: '' })));
  // The pulled marks are read after the pull; the late answer lands meanwhile.
  const marks = gate();
  desktop.on('GetPulledPddItemIds', () => marks.p.then(() => ['9001', '9002', '9003']));
  await page.selectOption('#xp-folder', made.id);
  await page.click('#xp-all');
  await page.click('#xp-pull');
  await waitFor(() => reads > 0, { what: 'a progress read in flight' });
  pull.open();
  await barIs(page, '完成 · 已拉取 3 件');
  late.open();
  await page.waitForTimeout(300);
  assert.equal(await text(page, '#xp-bar-text'), '完成 · 已拉取 3 件');
  marks.open();
  await waitFor(async () => (await rowNames(page)).every((n) => n.endsWith('已拉取')), { what: 'all marked' });
});

test('delete, the text-file import and the library site', async (t) => {
  const { page, desktop, dialogs } = await openExport(t);
  await barIs(page, '完成 · 共 3 件');
  await page.click('#xp-delete');
  await lastToastStarts(page, '请先勾选要删除的商品');
  desktop.on('DeletePddCloudProducts', { deleted: 1 });
  await page.locator('#xp-rows [data-xid="9002"] [data-xtick]').check();
  const lists = desktop.callsOf('ListPddCloudProducts').length;
  await page.click('#xp-delete');
  assert.equal(dialogs.at(-1)[1], '确定从采集库删除选中的 1 个商品？删除后刷新将不再显示。');
  await lastToastStarts(page, '已从采集库删除 1 个商品');
  assert.deepEqual(desktop.callsOf('DeletePddCloudProducts'), [[['9002']]]);
  await waitFor(() => desktop.callsOf('ListPddCloudProducts').length === lists + 1, { what: 'refresh after delete' });
  desktop.on('DeletePddCloudProducts', () => { throw new Error('采集库删除失败（HTTP 500），请检查登录状态'); });
  await page.locator('#xp-rows [data-xid="9003"] [data-xtick]').check();
  await page.click('#xp-delete');
  await lastToastStarts(page, '删除失败：采集库删除失败（HTTP 500），请检查登录状态');

  // Import: cancelled, then with failures, then refused.
  desktop.on('ImportKeloExportFile', null);
  const before = (await toasts(page)).length;
  await page.click('#xp-import');
  await waitFor(() => desktop.callsOf('ImportKeloExportFile').length === 1, { what: 'dialog' });
  await waitFor(async () => (await text(page, '#xp-import')) === '📥 接收 TXT', { what: 'button back' });
  assert.equal((await toasts(page)).length, before, 'a cancel shows nothing');
  desktop.on('ImportKeloExportFile', { imported: 2, updated: 1, failed: 1, total: 4, errors: ['第 3 行必须是有效的商品 JSON 对象'] });
  await page.click('#xp-import');
  await lastToastStarts(page, '失败原因：第 3 行必须是有效的商品 JSON 对象');
  assert.ok((await toasts(page)).includes('新增 2 件，更新 1 件，失败 1 件'));
  desktop.on('ImportKeloExportFile', () => { throw new Error('读取文件失败'); });
  await page.click('#xp-import');
  await lastToastStarts(page, '接收失败：读取文件失败');

  // The site of the cloud the desktop names; none named, none opened.
  desktop.on('GetConfig', { serverUrl: 'http://127.0.0.1:8099', cloudBaseUrl: '' });
  await page.click('#xp-site');
  await lastToastStarts(page, '未配置云端服务器');
  assert.deepEqual(desktop.callsOf('OpenBrowser'), []);
  desktop.on('GetConfig', { serverUrl: 'http://127.0.0.1:8099', cloudBaseUrl: 'https://cloud.example/' });
  desktop.on('OpenBrowser', null);
  await page.click('#xp-site');
  await waitFor(() => desktop.callsOf('OpenBrowser').length === 1, { what: 'the site opened' });
  assert.deepEqual(desktop.callsOf('OpenBrowser'), [['https://cloud.example/dovra-data?account=admin']]);
  desktop.on('OpenBrowser', () => { throw new Error('启动 xdg-open 失败'); });
  await page.click('#xp-site');
  await lastToastStarts(page, '打开网站失败：启动 xdg-open 失败');
});
