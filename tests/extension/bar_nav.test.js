'use strict';
// The collection bar across in-page moves, its fallback button, task counts,
// placeholder actions and the Shopee diagnostic box, in chromium with the
// extension loaded and storefront fixtures under their real hosts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { waitFor } = require('./lib/timing.js');
const { freePort } = require('./lib/backend.js');
const { openExtension } = require('./lib/worker_page.js');

let ext;

test.before(async () => {
  ext = await openExtension();
  // No backend: nothing here needs one, and the bar must not wait for it.
  await ext.setSync({ backendUrl: `http://127.0.0.1:${await freePort()}`, token: 'tok' });
  await routeFixture(ext.context, /^https:\/\/(shopee\.tw|mobile\.yangkeduo\.com)\//, { body: htmlPage('商品', '') });
});

test.after(async () => {
  if (ext) await ext.close();
});

async function openBarPage(url) {
  const page = await ext.context.newPage();
  await page.goto(url);
  await page.waitForSelector('#kelo-bar #kelo-action-menu > *', { state: 'attached' });
  return page;
}

const firstAction = (page) => page.evaluate(() => document.getElementById('kelo-action-menu').firstElementChild.id || 'hint');
const counts = (page) =>
  page.evaluate(() =>
    ['kelo-bar', 'kelo-collect-folder', 'kelo-task-stats', 'kelo-action-menu', 'kelo-render-probe', 'kelo-fallback-btn', 'kelo-collect-btn'].map(
      (id) => document.querySelectorAll('#' + id).length,
    ),
  );
const toast = (page) =>
  page.evaluate(() => {
    const t = document.getElementById('kelo-collect-toast');
    return t ? { text: t.textContent, background: getComputedStyle(t).backgroundColor } : null;
  });

test('moves inside the page redraw the menu of the new address without duplicating anything', async () => {
  const page = await openBarPage('https://shopee.tw/Bag-i.12.34');
  await page.evaluate(() => (window.__sameDocument = true));
  const moves = [
    // The page's own router (its history calls are not ours to see).
    [() => history.pushState({}, '', '/bestshop'), 'kelo-bulk-btn', '/bestshop'],
    [() => history.replaceState({}, '', '/search?keyword=a'), 'hint', '/search'],
    [() => history.back(), 'kelo-collect-btn', '/Bag-i.12.34'],
    [() => (location.hash = '#x'), 'kelo-collect-btn', '/Bag-i.12.34'],
    [() => history.pushState({}, '', '/product/1/2'), 'kelo-collect-btn', '/product/1/2'],
  ];
  for (const [move, first, pathname] of moves) {
    const before = JSON.parse(await page.textContent('#kelo-render-probe'));
    await page.evaluate(move);
    await waitFor(async () => JSON.parse(await page.textContent('#kelo-render-probe')).href !== before.href, { what: `the redraw after ${move}` });
    const probe = JSON.parse(await page.textContent('#kelo-render-probe'));
    assert.equal(probe.pathname, pathname);
    assert.equal(probe.href, await page.evaluate(() => location.href));
    assert.equal(await firstAction(page), first, String(move));
    const n = await counts(page);
    assert.deepEqual(n.slice(0, 6), [1, 1, 1, 1, 1, 1]);
    assert.ok(n[6] <= 1);
  }
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await page.close();
});

test('the fallback button draws a bar the page took away, and says so', async () => {
  const page = await openBarPage('https://shopee.tw/Bag-i.12.34');
  // A driver's badge attributes survive every redraw.
  await page.evaluate(() => {
    const b = document.getElementById('kelo-collect-folder');
    b.setAttribute('data-id', 'f-driver');
    b.setAttribute('data-name', '驱动');
    document.getElementById('kelo-bar').remove();
  });
  await page.click('#kelo-fallback-btn');
  await page.waitForSelector('#kelo-bar #kelo-collect-btn');
  assert.deepEqual(await toast(page), { text: '已重画按钮栏', background: 'rgb(16, 185, 129)' });
  assert.deepEqual((await counts(page)).slice(0, 6), [1, 1, 1, 1, 1, 1]);
  const badge = await page.evaluate(() => ['data-id', 'data-name'].map((a) => document.getElementById('kelo-collect-folder').getAttribute(a)));
  assert.deepEqual(badge, ['f-driver', '驱动']);
  await page.close();
});

test('the Pinduoduo list actions ask for the Pinduoduo target first; a Shopee target does not count', async () => {
  await ext.setSync({ collectFolderId: 'shopee-folder', collectFolderName: '虾皮夹' });
  const page = await openBarPage('https://mobile.yangkeduo.com/search_result.html?search_key=a');
  for (const id of ['kelo-pdd-auto-btn', 'kelo-pdd-scroll-btn']) {
    await page.evaluate(() => document.getElementById('kelo-collect-toast')?.remove());
    await page.evaluate(() => document.getElementById('kelo-collect-folder-menu')?.remove());
    await page.click('#' + id);
    // The stored target is read before the refusal shows.
    await page.waitForSelector('#kelo-collect-toast');
    assert.deepEqual(await toast(page), { text: '请先选择采集目标文件夹（点上方徽章）', background: 'rgb(220, 38, 38)' }, id);
    await page.waitForSelector('#kelo-collect-folder-menu', { state: 'attached' });
  }
  assert.equal(new URL(page.url()).pathname, '/search_result.html', 'nothing started');
  await ext.setSync({ collectFolderId: '', collectFolderName: '' });
  await page.close();
});

test("the counts are those of the page's platform and follow changes of its task list", async () => {
  const task = (status) => ({ id: `t${Math.random()}`, status });
  await ext.hub.evaluate((t) => chrome.storage.local.set(t), {
    keloShopTasks: [task(0), task(1), task(0), task(-1)],
    keloPddTasks: [task(1)],
  });
  const shopee = await openBarPage('https://shopee.tw/Bag-i.12.34');
  const pdd = await openBarPage('https://mobile.yangkeduo.com/goods.html?goods_id=3');
  const stats = (p) => p.textContent('#kelo-task-stats');
  await waitFor(async () => (await stats(shopee)) === '待采集 2 ｜ 已采集 1', { what: 'the Shopee counts' });
  await waitFor(async () => (await stats(pdd)) === '待采集 0 ｜ 已采集 1', { what: 'the Pinduoduo counts' });
  await ext.hub.evaluate((t) => chrome.storage.local.set(t), { keloShopTasks: [task(1), task(1)] });
  await waitFor(async () => (await stats(shopee)) === '待采集 0 ｜ 已采集 2', { what: 'the changed counts' });
  assert.equal(await stats(pdd), '待采集 0 ｜ 已采集 1');
  await ext.hub.evaluate(() => chrome.storage.local.remove(['keloShopTasks', 'keloPddTasks']));
  await shopee.close();
  await pdd.close();
});

test('the diagnostic box shows what the hook and the stash hold, and copies it', async () => {
  const url = 'https://shopee.tw/Bag-i.12.34';
  const data = { item: { title: '<i>包</i>', price: 0, price_min: 39900000, models: [{ modelid: 7, price: 0 }] } };
  const answers = {
    '/api/v4/pdp/get_pc': { data },
    '/api/v4/pdp/get_price': { data: { item: { price: 100000 } } },
  };
  // The page asks for its item and its price, as the storefront does; the hook keeps the answers.
  const script = `fetch('/api/v4/pdp/get_pc?shop_id=12&item_id=34').then(() => fetch('/api/v4/pdp/get_price?shop_id=12&item_id=34'));`;
  await ext.context.route(url, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: htmlPage('商品', script) }));
  await ext.context.route('https://shopee.tw/api/v4/pdp/**', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(answers[new URL(route.request().url()).pathname]) }),
  );
  await ext.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://shopee.tw' });
  const page = await openBarPage(url);
  await page.waitForFunction(() => {
    const s = document.getElementById('kelo-getpc-stash');
    return s && s.textContent && JSON.parse(s.textContent).extras.length === 1;
  });
  await page.click('#kelo-diag-btn');
  const text = await page.textContent('#kelo-diag-box .kelo-diag-text');
  const lines = text.split('\n');
  assert.equal(lines[0], '【KELO采集诊断】');
  for (const want of [
    '插件版本: 1.8.103',
    `页面地址: ${url}`,
    '页面 shopId/itemId: 12/34',
    'hook 已运行(data-kelo-hook): 是',
    'stash 元素存在: 是',
    `stash data JSON 长度: ${JSON.stringify(data).length}`,
    'stash shopId/itemId: 12/34',
    'stash 解析错误: 无',
    'stash 与页面匹配: 是',
    '--- hook内部 ---',
    'fetchHooked: true',
    'getPcSeen: 1',
    '--- 数据字段(定位价格) ---',
    'item 字段: title,price,price_min,models',
    'item 价格: price=0 price_min=39900000 price_max=- price_before_discount=- price_max_before_discount=-',
    'models 数量: 1',
    'models[0]: {"modelid":7,"price":0}',
    'extras 数量: 1',
    '  价格: price=100000 price_min=- price_max=- price_before_discount=- price_max_before_discount=-',
  ]) {
    assert.ok(lines.includes(want), `${want}\n--- in ---\n${text}`);
  }
  assert.ok(lines.some((l) => l.startsWith('extras[0] ') && l.includes('/api/v4/pdp/get_price?shop_id=12&item_id=34')), text);
  assert.equal(await page.evaluate(() => document.querySelector('#kelo-diag-box i')), null, 'stash text is never markup');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('#kelo-diag-box .kelo-diag-copy');
  await waitFor(async () => (await page.textContent('#kelo-diag-box .kelo-diag-copy')) === '✅ 已复制', { what: 'the copied label' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
  await page.click('#kelo-diag-box .kelo-diag-close');
  await page.waitForSelector('#kelo-diag-box', { state: 'detached' });
  await page.close();
  await ext.context.unroute(url);
  await ext.context.unroute('https://shopee.tw/api/v4/pdp/**');
});
