'use strict';
// The pacing panel, the task list, and the task lists between storage and
// the real kelo-erp, in chromium with the extension loaded: a backend that
// was unreachable while tasks were recorded, old mixed storage, and a
// single collection marking its task done.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('./lib/timing.js');
const { startStorefront, openBarPage } = require('./lib/storefront.js');
const { task } = require('./lib/task_env.js');
const { shopPage, listAnswer, askListScript } = require('./lib/shop_fixture.js');
const { itemData } = require('./lib/shopee_fixture.js');

const SHOP = 1001;
let ext;
let backend;
let token;
let folder;
let close;

async function routeStorefront(context) {
  await context.route(/^https:\/\/shopee\.tw\//, async (route) => {
    const url = new URL(route.request().url());
    const json = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    const html = (body) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
    if (url.pathname === '/api/v4/shop/search_items') return json(listAnswer(SHOP, [6001, 6002, 6003]));
    if (url.pathname === '/api/v4/pdp/get_pc') return json({ data: itemData(), error: null });
    if (url.pathname === '/offlineshop') return html(shopPage({ shopId: SHOP, ids: [6001, 6002, 6003], script: askListScript(SHOP, 1) }));
    const m = url.pathname.match(/-i\.(\d+)\.(\d+)$/);
    const script = m ? `<script>fetch('/api/v4/pdp/get_pc?shop_id=${m[1]}&item_id=${m[2]}')</script>` : '';
    return html(`<!doctype html><html><head><meta charset="utf-8"></head><body>${script}<p>页</p></body></html>`);
  });
}

test.before(async () => {
  ({ ext, backend, token, folder, close } = await startStorefront(routeStorefront, '单件'));
});

test.after(async () => {
  if (close) await close();
});

const openPage = (url) => openBarPage(ext, url);

const toastText = (page) => page.evaluate(() => document.getElementById('kelo-collect-toast')?.textContent || '');
const localArea = (keys) => ext.getLocal(keys);
const backendTasks = async (platform = 'shopee') => (await backend.must('GET', `/api/v1/collect/tasks?platform=${platform}`, { token })).tasks;

async function setLists(shopee, pdd = []) {
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'shopee', tasks: shopee } });
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'pdd', tasks: pdd } });
  await ext.hub.evaluate(([s, p]) => chrome.storage.local.set({ keloShopTasks: s, keloPddTasks: p, keloShopTasksUnsent: false }), [shopee, pdd]);
}

test('the pacing panel shows the stored values or the defaults and stores every field', async () => {
  await ext.setSync({ shopeePacing: { itemMin: 4, itemMax: 0, restEvery: 'x' } });
  const page = await openPage('https://shopee.tw/offlineshop');
  await page.click('#kelo-shopee-settings-btn');
  await page.waitForSelector('#kelo-shopee-settings');
  const panel = () =>
    page.evaluate(() => {
      const box = document.getElementById('kelo-shopee-settings');
      return {
        title: box.querySelector('.kelo-panel-title').textContent,
        rows: [...box.querySelectorAll('.kelo-pacing-row')].map((r) => [r.querySelector('span').textContent, ...[...r.querySelectorAll('input')].map((i) => `${i.name}=${i.value}`)]),
      };
    });
  assert.deepEqual(await panel(), {
    title: '⚙️ 虾皮采集设置（防风控）',
    rows: [
      ['每件间隔（秒，最小-最大）', 'itemMin=4', 'itemMax=6'],
      ['每采几件短休息', 'shortEvery=20'],
      ['短休息（秒，最小-最大）', 'shortMin=30', 'shortMax=60'],
      ['每采几件长休息', 'restEvery=150'],
      ['长休息（秒，最小-最大）', 'restMin=600', 'restMax=900'],
      ['限流冷却（秒，最小-最大）', 'coolMin=300', 'coolMax=600'],
    ],
  });
  await page.fill('#kelo-shopee-settings input[name=itemMax]', '9');
  await page.fill('#kelo-shopee-settings input[name=coolMin]', '');
  await page.click('#kelo-shopee-settings .kelo-pacing-save');
  await page.waitForSelector('#kelo-shopee-settings', { state: 'detached' });
  assert.equal(await toastText(page), '已保存虾皮采集设置');
  const { shopeePacing } = await ext.getArea('sync', ['shopeePacing']);
  assert.deepEqual(shopeePacing, { itemMin: 4, itemMax: 9, shortEvery: 20, shortMin: 30, shortMax: 60, restEvery: 150, restMin: 600, restMax: 900, coolMin: null, coolMax: 600 });
  await page.click('#kelo-shopee-settings-btn');
  await page.waitForSelector('#kelo-shopee-settings');
  assert.deepEqual((await panel()).rows[5], ['限流冷却（秒，最小-最大）', 'coolMin=300', 'coolMax=600'], 'null reads as the default');
  await page.click('#kelo-shopee-settings .kelo-pacing-close');
  await page.waitForSelector('#kelo-shopee-settings', { state: 'detached' });
  await page.close();
});

test('the task list shows newest first with marks and ids, removes and clears, and shows names as text', async () => {
  await setLists([task(1, { status: 1 }), task(2, { status: -1 }), task(3), { ...task(4), url: 'https://shopee.tw/bad', sourceId: '<b>4</b>' }]);
  const page = await openPage('https://shopee.tw/offlineshop');
  const list = () =>
    page.evaluate(() => {
      const box = document.getElementById('kelo-task-modal');
      if (!box) return null;
      return {
        title: box.querySelector('.kelo-panel-title').textContent,
        counts: box.querySelector('.kelo-task-counts').textContent,
        rows: [...box.querySelectorAll('.kelo-task-row')].map((r) => r.textContent),
        empty: box.querySelector('.kelo-task-empty')?.textContent || '',
        markup: Boolean(box.querySelector('.kelo-task-rows b')),
      };
    });
  await page.click('#kelo-view-tasks-btn');
  await page.waitForSelector('#kelo-task-modal');
  assert.deepEqual(await list(), {
    title: '采集任务',
    counts: '待采集 2 ｜ 已采集 1',
    rows: ['⏳ #<b>4</b>移除', '⏳ #3移除', '❌ #2', '✅ #1'],
    empty: '',
    markup: false,
  });
  await page.click('#kelo-task-modal .kelo-task-row:nth-child(2) .kelo-task-remove');
  await waitFor(async () => (await list())?.rows.length === 3, { what: 'the re-opened list' });
  assert.deepEqual((await list()).rows, ['⏳ #<b>4</b>移除', '❌ #2', '✅ #1']);
  await page.click('#kelo-task-modal .kelo-task-clear-done');
  await waitFor(async () => (await list())?.rows.length === 2, { what: 'done rows cleared' });
  assert.deepEqual((await list()).counts, '待采集 1 ｜ 已采集 0');
  await waitFor(async () => (await backendTasks()).length === 2, { what: 'the backend copy' });
  await page.click('#kelo-task-modal .kelo-task-clear-all');
  await waitFor(async () => (await list())?.empty === '暂无任务', { what: 'the empty list' });
  assert.deepEqual((await localArea(['keloShopTasks'])).keloShopTasks, []);
  await page.click('#kelo-task-modal .kelo-task-close');
  await page.waitForSelector('#kelo-task-modal', { state: 'detached' });
  await page.click('#kelo-view-tasks-btn');
  await page.waitForSelector('#kelo-task-modal');
  await page.click('#kelo-view-tasks-btn');
  await page.waitForSelector('#kelo-task-modal', { state: 'detached' });
  await page.close();
});

test('tasks recorded while the backend is unreachable survive the next page load and reach the backend then', async () => {
  await setLists([task(5000)]);
  await backend.halt();
  try {
    const page = await openPage('https://shopee.tw/offlineshop');
    await page.waitForFunction(() => document.getElementById('kelo-list-stash')?.textContent.includes('6003'));
    await page.click('#kelo-record-btn');
    await waitFor(async () => (await toastText(page)).startsWith('已记录 3 个商品'), { what: 'the recording' });
    await waitFor(async () => (await localArea(['keloShopTasks'])).keloShopTasks.length === 4, { what: 'the local list' });
    assert.equal((await localArea(['keloShopTasksUnsent'])).keloShopTasksUnsent, true);
    await page.close();
  } finally {
    await backend.resume();
  }
  assert.deepEqual((await backendTasks()).map((t) => t.sourceId), ['5000'], 'the backend still has its older list');
  const page = await openPage('https://shopee.tw/offlineshop');
  await waitFor(async () => (await backendTasks()).length === 4, { what: 'the upload' });
  assert.deepEqual((await localArea(['keloShopTasks'])).keloShopTasks.map((t) => t.sourceId), ['5000', '6001', '6002', '6003']);
  await waitFor(async () => (await localArea(['keloShopTasksUnsent'])).keloShopTasksUnsent === false, { what: 'the mark cleared' });
  await page.close();
});

test('old storage with Pinduoduo tasks in the Shopee list is split before the counts', async () => {
  const pdd = { id: 'pdd_77', platform: 'pdd', sourceId: '77', shopId: '', url: 'https://mobile.yangkeduo.com/goods.html?goods_id=77', auto: false, status: 0, createTime: 1, updateTime: 1 };
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'shopee', tasks: [] } });
  await ext.hub.evaluate((t) => chrome.storage.local.set({ keloShopTasks: t, keloPddTasks: [], keloShopTasksUnsent: true }), [task(1), pdd]);
  const page = await openPage('https://shopee.tw/offlineshop');
  await waitFor(async () => (await localArea(['keloPddTasks'])).keloPddTasks.length === 1, { what: 'the split' });
  assert.deepEqual((await localArea(['keloShopTasks'])).keloShopTasks.map((t) => t.platform), ['shopee']);
  await waitFor(async () => (await page.textContent('#kelo-task-stats')) === '待采集 1 ｜ 已采集 0', { what: 'the Shopee counts' });
  await waitFor(async () => (await backendTasks('pdd')).length === 1 && (await backendTasks()).length === 1, { what: 'both lists uploaded' });
  await page.close();
});

test('a single collection marks its task done here and on the backend', async () => {
  await setLists([task(2002), task(3003)]);
  const page = await openPage(`https://shopee.tw/a-i.${SHOP}.2002`);
  await page.waitForFunction(() => document.getElementById('kelo-getpc-stash')?.textContent);
  await page.click('#kelo-collect-btn');
  await waitFor(async () => (await toastText(page)).startsWith('✅ 采集成功'), { what: 'the collection' });
  await waitFor(async () => (await localArea(['keloShopTasks'])).keloShopTasks[0].status === 1, { what: 'the task done' });
  assert.deepEqual((await localArea(['keloShopTasks'])).keloShopTasks.map((t) => t.status), [1, 0]);
  await waitFor(async () => (await backendTasks()).map((t) => t.status).join() === '1,0', { what: 'the backend copy' });
  await page.close();
});
