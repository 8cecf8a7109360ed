'use strict';
// The collection bar on storefront and Pinduoduo pages in chromium with the
// extension loaded: fixtures under the real hosts, the real kelo-erp.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { waitFor } = require('./lib/timing.js');
const { startBackend, freePort } = require('./lib/backend.js');
const { serviceWorker } = require('./lib/worker.js');
const { openExtension } = require('./lib/worker_page.js');

let ext;
let backend;
let token;

test.before(async () => {
  backend = await startBackend();
  token = await backend.setupAdmin();
  ext = await openExtension();
  await routeFixture(ext.context, /^https:\/\/(shopee\.tw|shopee\.co\.id|mobile\.yangkeduo\.com)\//, { body: htmlPage('商品', '') });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
});

const paired = () => ext.setSync({ backendUrl: backend.url, token });

async function openBarPage(url) {
  const page = await ext.context.newPage();
  await page.goto(url);
  await page.waitForSelector('#kelo-bar #kelo-action-menu > *', { state: 'attached' });
  return page;
}

// The bar's children, and the menu as "id:label" for controls and "hint:text" for hints.
const barOf = (page) =>
  page.evaluate(() => {
    const bar = document.getElementById('kelo-bar');
    const menu = [...document.getElementById('kelo-action-menu').children].map((el) =>
      el.id ? `${el.id}:${el.tagName === 'INPUT' ? el.placeholder : el.textContent}` : `hint:${el.textContent}`,
    );
    return { children: [...bar.children].map((c) => c.id), badge: document.getElementById('kelo-collect-folder').textContent, menu };
  });

const probeOf = (page) => page.evaluate(() => JSON.parse(document.getElementById('kelo-render-probe').textContent));

const VIEW = 'kelo-view-tasks-btn:📋 查看任务';
const PDD_INPUT = 'kelo-pdd-auto-input:输入关键词或店铺链接，回车自动采集';
const PDD_TAIL = ['kelo-diag-btn:🔍 诊断', 'kelo-pdd-settings-btn:⚙️ 采集设置'];
const MENU_CASES = [
  [
    'https://shopee.tw/Bag-i.12.34',
    ['kelo-collect-btn:🛒 采集本商品', 'kelo-diag-btn:🔍 诊断', 'kelo-start-task-btn:▶ 开始采集任务', VIEW, 'kelo-shopee-settings-btn:⚙️ 采集设置'],
  ],
  [
    'https://shopee.tw/bestshop',
    [
      'kelo-bulk-btn:📥 采集本页',
      'kelo-record-btn:📋 记录本页',
      'kelo-auto-page-btn:🔄 自动翻页采集',
      'kelo-start-task-btn:▶ 开始采集任务',
      VIEW,
      'kelo-shopee-settings-btn:⚙️ 采集设置',
    ],
  ],
  ['https://shopee.co.id/verify/traffic', ['hint:🛑 虾皮风控验证，请手动通过验证码，过完自动继续采集', 'kelo-stop-verify-btn:⏹ 停止采集任务', VIEW]],
  ['https://shopee.tw/search?keyword=bag', ['hint:当前虾皮页面不支持采集', VIEW]],
  ['https://mobile.yangkeduo.com/goods.html?goods_id=1', ['kelo-collect-btn:🛒 采集本商品', 'kelo-diag-btn:🔍 诊断']],
  ['https://mobile.yangkeduo.com/search_result.html', [PDD_INPUT, 'kelo-pdd-auto-btn:🚀 自动采集（关键词/店铺链接）', 'kelo-pdd-scroll-btn:🚀 逐件采集', ...PDD_TAIL]],
  ['https://mobile.yangkeduo.com/index.html', [PDD_INPUT, 'kelo-pdd-auto-btn:🚀 自动采集（关键词/店铺链接）', ...PDD_TAIL]],
];

test('every page kind gets its menu, badge and counts while the backend is unreachable', async () => {
  await ext.setSync({ backendUrl: `http://127.0.0.1:${await freePort()}`, token: 'tok' });
  for (const [url, menu] of MENU_CASES) {
    const page = await openBarPage(url);
    const bar = await barOf(page);
    assert.deepEqual(bar, { children: ['kelo-collect-folder', 'kelo-task-stats', 'kelo-action-menu'], badge: '📁 选择目标文件夹 ▾', menu }, url);
    assert.equal(await page.textContent('#kelo-task-stats'), '待采集 0 ｜ 已采集 0');
    const probe = await probeOf(page);
    assert.deepEqual(Object.keys(probe), ['href', 'pathname', 'detail', 'page', 'verify', 'platform', 'at'], url);
    assert.equal(probe.href, url);
    assert.equal(probe.platform, url.includes('yangkeduo') ? 'pdd' : 'shopee');
    await page.close();
  }
});

// The web app's signal, sent from a page of the configuration bridge.
async function postFoldersChanged() {
  const page = await ext.context.newPage();
  await page.goto('http://127.0.0.1:8099/library');
  const before = (await ext.getArea('local', ['foldersVersion'])).foldersVersion || 0;
  // The bridge may still be starting: repeat until the stamp moves.
  await waitFor(async () => {
    await page.evaluate(() => window.postMessage({ source: 'kelo-erp-folders-changed' }, '*'));
    return ((await ext.getArea('local', ['foldersVersion'])).foldersVersion || 0) > before;
  });
  await page.close();
}

test('the stored target follows the web app: a rename shows the new name, a deletion resets the badge, without a reload', async () => {
  await routeFixture(ext.context, 'http://127.0.0.1:8099/**', { body: htmlPage('后台') });
  await paired();
  const f = await backend.createFolder(token, '夏季<b>新品</b>');
  const other = await backend.createFolder(token, '别的');
  await ext.setSync({ collectFolderId: f.id, collectFolderName: f.name, pddCollectFolderId: other.id, pddCollectFolderName: '别的' });
  const page = await openBarPage('https://shopee.tw/Bag-i.12.34');
  await page.evaluate(() => (window.__sameDocument = true));
  const texts = () => page.evaluate(() => [document.getElementById('kelo-collect-folder').textContent, document.getElementById('kelo-collect-btn').textContent]);
  await waitFor(async () => (await texts())[1] !== '🛒 采集本商品', { what: 'the folder name on the collect button' });
  assert.deepEqual(await texts(), ['📁 采集到：夏季<b>新品</b> ▾', '🛒 采集本商品 → 📁夏季<b>新品</b>']);
  assert.equal(await page.evaluate(() => document.querySelector('#kelo-bar b')), null, 'a name is text, never markup');

  await backend.must('PUT', `/api/v1/folders/${f.id}`, { token, body: { name: '秋季' } });
  await postFoldersChanged();
  await waitFor(async () => (await texts())[0] === '📁 采集到：秋季 ▾', { what: 'the new name' });
  assert.equal((await texts())[1], '🛒 采集本商品 → 📁秋季');
  assert.equal((await ext.getArea('sync', ['collectFolderName'])).collectFolderName, '秋季');

  await backend.must('DELETE', `/api/v1/folders/${f.id}`, { token });
  await postFoldersChanged();
  await waitFor(async () => (await texts())[0] === '📁 选择目标文件夹 ▾', { what: 'the badge to reset' });
  assert.deepEqual(await texts(), ['📁 选择目标文件夹 ▾', '🛒 采集本商品']);
  assert.deepEqual(await ext.getArea('sync', ['collectFolderId', 'collectFolderName', 'pddCollectFolderId']), {
    collectFolderId: '',
    collectFolderName: '',
    pddCollectFolderId: other.id,
  });
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');

  // A folder list that fails keeps the target as it is.
  await ext.setSync({ collectFolderId: other.id, collectFolderName: '别的', backendUrl: `http://127.0.0.1:${await freePort()}` });
  await postFoldersChanged();
  await waitFor(async () => (await texts())[0] === '📁 采集到：别的 ▾', { what: 'the kept target' });
  assert.equal((await ext.getArea('sync', ['collectFolderId'])).collectFolderId, other.id);
  await page.close();
});
