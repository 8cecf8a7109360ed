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
