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
  await waitFor(async () => (await texts()).join('|') === '📁 采集到：夏季<b>新品</b> ▾|🛒 采集本商品 → 📁夏季<b>新品</b>', {
    what: 'the folder name on badge and button',
  });
  assert.equal(await page.evaluate(() => document.querySelector('#kelo-bar b')), null, 'a name is text, never markup');

  await backend.must('PUT', `/api/v1/folders/${f.id}`, { token, body: { name: '秋季' } });
  await postFoldersChanged();
  await waitFor(async () => (await texts()).join('|') === '📁 采集到：秋季 ▾|🛒 采集本商品 → 📁秋季', { what: 'the new name' });
  assert.equal((await ext.getArea('sync', ['collectFolderName'])).collectFolderName, '秋季');

  await backend.must('DELETE', `/api/v1/folders/${f.id}`, { token });
  await postFoldersChanged();
  await waitFor(async () => (await texts()).join('|') === '📁 选择目标文件夹 ▾|🛒 采集本商品', { what: 'the badge to reset' });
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

// djb2 over UTF-16 code units, unsigned 32 bits, in base 36.
function djb2Account(text) {
  let h = 5381n;
  for (const unit of Array.from({ length: text.length }, (_, i) => text.charCodeAt(i))) h = (h * 33n + BigInt(unit)) % 2n ** 32n;
  return 'ext-' + h.toString(36);
}

// The worker keeps every "COLLECT_LOG" batch it receives from now on.
async function recordLogs() {
  const worker = await serviceWorker(ext.context, ext.extensionId);
  await worker.evaluate(() => {
    if (self.__collectLogs) return;
    self.__collectLogs = [];
    chrome.runtime.onMessage.addListener((m) => {
      if (m && m.type === 'COLLECT_LOG') self.__collectLogs.push(m);
      return false;
    });
  });
  const lines = () => worker.evaluate(() => self.__collectLogs.flatMap((b) => b.lines.map((l) => l.msg)));
  return { worker, lines };
}

test('each page load logs its version and address, under the account of the stored token', async () => {
  const { worker } = await recordLogs();
  const cases = [
    { token, url: 'https://shopee.tw/Bag-i.5.6?from=log', account: djb2Account(token) },
    { token: '', url: 'https://mobile.yangkeduo.com/goods.html?goods_id=77', account: 'ext-unknown' },
  ];
  assert.notEqual(djb2Account(token), 'ext-unknown');
  for (const c of cases) {
    await ext.setSync({ backendUrl: backend.url, token: c.token });
    const page = await openBarPage(c.url);
    const first = `[插件已加载] 版本=1.8.103 URL=${c.url}`;
    const batch = await waitFor(
      () => worker.evaluate((msg) => self.__collectLogs.find((b) => b.lines[0] && b.lines[0].msg === msg), first),
      { what: `the log batch of ${c.url}` },
    );
    assert.equal(batch.account, c.account, c.url);
    assert.equal(batch.lines[0].level, 'info');
    assert.equal(typeof batch.lines[0].ts, 'number');
    await page.close();
  }
  // The paired page's lines reached the backend's log of that account.
  const file = path.join(backend.dirs.data, 'collect-logs', 'admin.log');
  await waitFor(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(`[插件已加载] 版本=1.8.103 URL=${cases[0].url}`), {
    what: 'the line in the backend log',
  });
});

const pickerLines = (page) =>
  page.$$eval('#kelo-collect-folder-menu .kelo-fp-item', (items) => items.map((i) => (i.classList.contains('kelo-fp-current') ? '*' : '') + i.textContent));

async function choose(page, line) {
  await page.click('#kelo-collect-folder');
  await waitFor(async () => (await pickerLines(page)).some((l) => l.replace(/^\*/, '') === line), { what: `picker line ${line}` });
  await page.locator('#kelo-collect-folder-menu .kelo-fp-item', { hasText: line }).last().click();
  await page.waitForSelector('#kelo-collect-folder-menu', { state: 'detached' });
}

test('the picker lists the tree; Shopee and Pinduoduo targets are chosen independently', async () => {
  await paired();
  await ext.setSync({ collectFolderId: '', collectFolderName: '', pddCollectFolderId: '', pddCollectFolderName: '' });
  const top = await backend.createFolder(token, '女装');
  const child = await backend.createFolder(token, '连衣裙', top.id);
  const shopee = await openBarPage('https://shopee.tw/Bag-i.12.34');
  await choose(shopee, '📁 \u3000└ 连衣裙');
  await waitFor(async () => (await shopee.textContent('#kelo-collect-folder')) === '📁 采集到：连衣裙 ▾', { what: 'the Shopee badge' });
  await waitFor(async () => (await shopee.textContent('#kelo-collect-btn')) === '🛒 采集本商品 → 📁连衣裙', { what: 'the collect label' });

  const pdd = await openBarPage('https://mobile.yangkeduo.com/goods.html?goods_id=1');
  assert.equal(await pdd.textContent('#kelo-collect-folder'), '📁 选择目标文件夹 ▾');
  await choose(pdd, '📁 女装');
  await waitFor(async () => (await pdd.textContent('#kelo-collect-folder')) === '📁 采集到：女装 ▾', { what: 'the Pinduoduo badge' });
  const keys = ['collectFolderId', 'collectFolderName', 'pddCollectFolderId', 'pddCollectFolderName'];
  assert.deepEqual(await ext.getArea('sync', keys), {
    collectFolderId: child.id,
    collectFolderName: '连衣裙',
    pddCollectFolderId: top.id,
    pddCollectFolderName: '女装',
  });

  // The stored choice is marked; "未分类" leaves no target; Escape and a click elsewhere close.
  await shopee.click('#kelo-collect-folder');
  await waitFor(async () => (await pickerLines(shopee)).length > 1, { what: 'the full picker' });
  // Folders of the other tests may be listed too.
  const ours = ['📁 未分类', '📁 女装', '*📁 \u3000└ 连衣裙'];
  const lines = await pickerLines(shopee);
  assert.deepEqual(
    lines.filter((l) => ours.includes(l)),
    ours,
    lines.join('\n'),
  );
  assert.equal(lines.filter((l) => l.startsWith('*')).length, 1);
  const rects = await shopee.evaluate(() =>
    ['kelo-collect-folder', 'kelo-collect-folder-menu'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, right: r.right };
    }),
  );
  assert.ok(rects[1].bottom <= rects[0].top, 'the picker opens above the badge');
  assert.ok(Math.abs(rects[1].right - rects[0].right) < 1, 'right edges line up');
  await shopee.keyboard.press('Escape');
  await shopee.waitForSelector('#kelo-collect-folder-menu', { state: 'detached' });
  await shopee.click('#kelo-collect-folder');
  await shopee.waitForSelector('#kelo-collect-folder-menu');
  await shopee.mouse.click(5, 5);
  await shopee.waitForSelector('#kelo-collect-folder-menu', { state: 'detached' });
  await shopee.click('#kelo-collect-folder');
  await shopee.hover('#kelo-collect-folder-menu');
  await shopee.mouse.move(5, 5); // leaving the picker closes it shortly after
  await shopee.waitForSelector('#kelo-collect-folder-menu', { state: 'detached' });
  await choose(shopee, '📁 未分类');
  await waitFor(async () => (await shopee.textContent('#kelo-collect-folder')) === '📁 选择目标文件夹 ▾', { what: 'the reset badge' });
  assert.deepEqual(await ext.getArea('sync', keys), {
    collectFolderId: '',
    collectFolderName: '',
    pddCollectFolderId: top.id,
    pddCollectFolderName: '女装',
  });
  await shopee.close();
  await pdd.close();
});

test('a page whose bar never shows is reloaded once, and the reloaded page is not reloaded again', async () => {
  const { lines } = await recordLogs();
  await paired();
  // The page takes the bar away as soon as it is drawn.
  const script = `new MutationObserver(() => document.getElementById('kelo-bar')?.remove())
    .observe(document.documentElement, { childList: true, subtree: true });`;
  let loads = 0;
  const url = 'https://shopee.tw/NoBar-i.8.9';
  await ext.context.route(url, (route) => {
    loads++;
    return route.fulfill({ contentType: 'text/html; charset=utf-8', body: htmlPage('无按钮栏', script) });
  });
  const page = await ext.context.newPage();
  await page.goto(url);
  await waitFor(() => loads === 2, { timeoutMs: 40000, what: 'the one reload' });
  await waitFor(async () => (await lines()).includes('[按钮栏未显示] 本页已重新载入过一次，不再重载'), {
    timeoutMs: 40000,
    what: 'the reloaded page to give up',
  });
  assert.equal(loads, 2);
  assert.equal((await lines()).filter((l) => l === '[按钮栏未显示] 10 秒后仍没有按钮栏，重新载入页面一次').length, 1);
  // The fallback button is still there to draw the bar by hand.
  assert.equal(await page.getAttribute('#kelo-fallback-btn', 'title'), 'KELO采集：点此重画按钮栏');
  await page.close();
  await ext.context.unroute(url);
});
