'use strict';
// The paced walk over recorded tasks in chromium with the extension loaded
// and the real kelo-erp paired: product pages collect themselves and hand
// over to the next task's page; rate limits cool down, other failures stop.
// Pacing is stored tiny, so no wait here is long.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('./lib/timing.js');
const { startStorefront, openBarPage } = require('./lib/storefront.js');
const { task } = require('./lib/task_env.js');
const { itemData } = require('./lib/shopee_fixture.js');

const SHOP = 1001;
const TINY = { itemMin: 0.05, itemMax: 0.1, shortEvery: 50, shortMin: 0.1, shortMax: 0.2, restEvery: 100, restMin: 0.1, restMax: 0.2, coolMin: 0.2, coolMax: 0.3 };
const NO_PRICE = 5005; // the price stays 0, as a rate-limited page shows it
const REFUSED = 7007; // the item answer is refused

let ext;
let backend;
let token;
let folder;
let close;

function itemFor(itemId) {
  return itemData((d) => {
    d.item.itemid = itemId;
    d.item.title = '商品' + itemId;
    if (itemId === NO_PRICE) {
      Object.assign(d.item, { price: 0, price_min: 0, price_max: 0 });
      d.item.models.forEach((m) => (m.price = 0));
    }
  });
}

const pageScript = (shopId, itemId) => `fetch('/api/v4/pdp/get_pc?shop_id=${shopId}&item_id=${itemId}');`;

async function routeStorefront(context) {
  await context.route(/^https:\/\/shopee\.tw\//, async (route) => {
    const url = new URL(route.request().url());
    const json = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/api/v4/pdp/get_pc') {
      const id = Number(url.searchParams.get('item_id'));
      if (id === REFUSED) return json({ data: null, error: 90309999, error_msg: 'robot check' });
      return json({ data: itemFor(id), error: null });
    }
    const m = url.pathname.match(/-i\.(\d+)\.(\d+)$/) || url.pathname.match(/^\/product\/(\d+)\/(\d+)$/);
    const body = m ? `<script>${pageScript(m[1], m[2])}</script><p>商品页</p>` : url.pathname.startsWith('/verify/') ? '<p>请完成验证码</p>' : '<p>别的页</p>';
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: `<!doctype html><html><head><meta charset="utf-8"></head><body>${body}</body></html>` });
  });
  // Every toast and progress label a tab shows, kept across its page loads.
  await context.addInitScript(() => {
    const seen = JSON.parse(sessionStorage.getItem('__kelo_seen') || '[]');
    const last = {};
    new MutationObserver(() => {
      for (const id of ['kelo-collect-toast', 'kelo-progress-btn']) {
        const el = document.getElementById(id);
        const t = el && el.textContent;
        if (t && t !== last[id]) {
          last[id] = t;
          seen.push(id === 'kelo-progress-btn' ? 'progress:' + t : t);
          sessionStorage.setItem('__kelo_seen', JSON.stringify(seen));
        }
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

test.before(async () => {
  ({ ext, backend, token, folder, close } = await startStorefront(routeStorefront, '任务'));
});

test.after(async () => {
  if (close) await close();
});


// The same list here and on the backend, the target folder and tiny pacing.
async function prepare(tasks, { withFolder = true } = {}) {
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'shopee', tasks } });
  await ext.hub.evaluate((t) => chrome.storage.local.set({ keloShopTasks: t, keloShopTasksUnsent: false, shopeeBatch: { count: 7 } }), tasks);
  await ext.setSync({
    backendUrl: backend.url,
    token,
    collectFolderId: withFolder ? folder.id : '',
    collectFolderName: withFolder ? '任务' : '',
    shopeePacing: TINY,
  });
}

const openPage = (url) => openBarPage(ext, url);

const seen = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('__kelo_seen') || '[]')).catch(() => []);
const untilSeen = (page, text, timeoutMs = 60000) =>
  waitFor(async () => (await seen(page)).some((t) => t.startsWith(text)), { what: text, timeoutMs });
const localTasks = async () => (await ext.getLocal({ keloShopTasks: [] })).keloShopTasks;
const backendTasks = async () => (await backend.must('GET', '/api/v1/collect/tasks?platform=shopee', { token })).tasks;
const blockRule = async () => (await ext.worker.evaluate(() => chrome.declarativeNetRequest.getDynamicRules())).some((r) => r.id === 9001);

test('the walk collects every pending task in order, the open page first, and ends with image blocking off', async () => {
  // The second task is written in the other address form.
  const tasks = [task(2002), task(3003, { url: `https://shopee.tw/product/${SHOP}/3003` }), task(4004)];
  await prepare(tasks);
  const page = await openPage(tasks[0].url);
  await page.click('#kelo-start-task-btn');
  let blocked = false;
  let allAuto = false;
  await waitFor(
    async () => {
      blocked = blocked || (await blockRule());
      allAuto = allAuto || (await localTasks()).every((t) => t.auto === true);
      return (await seen(page)).includes('所有任务已完成');
    },
    { what: 'the end of the walk', timeoutMs: 120000 },
  ).catch(async (e) => {
    throw new Error(e.message + '\n' + (await seen(page)).join('\n') + '\n' + page.url());
  });
  assert.ok(blocked, 'image blocking was on during the walk');
  assert.ok(allAuto, 'the pending tasks were automatic');
  const shown = await seen(page);
  assert.equal(shown[0], '开始采集任务，共 3 个');
  const toasts = shown.filter((t) => !t.startsWith('progress:'));
  // The walk's own form, without the collect button's brief.
  assert.deepEqual(
    toasts.filter((t) => t.startsWith('✅')),
    ['✅ 采集成功：商品2002 → 📁任务', '✅ 采集成功：商品3003 → 📁任务', '✅ 采集成功：商品4004 → 📁任务'],
  );
  assert.equal(toasts.filter((t) => t === '继续采集下一个…').length, 2);
  assert.ok(shown.includes('progress:⏳ 采集任务进行中（点击停止）'));
  assert.equal(toasts[toasts.length - 1], '所有任务已完成');
  assert.equal(new URL(page.url()).pathname, '/%E5%95%86%E5%93%81-i.1001.4004');
  // The worker stores changes in coalesced writes, so the last may still be on its way.
  const want = [['2002', 1, false], ['3003', 1, false], ['4004', 1, false]];
  const stored = async () => (await localTasks()).map((t) => [t.sourceId, t.status, t.auto]);
  await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify(want), { what: 'the stored statuses' }).catch(() => {});
  assert.deepEqual(await stored(), want);
  await waitFor(async () => (await backendTasks()).every((t) => t.status === 1 && t.auto === false), { what: 'the backend copy' });
  assert.deepEqual((await ext.getArea('local', { shopeeBatch: null })).shopeeBatch, { count: 0 });
  await waitFor(async () => !(await blockRule()), { what: 'image blocking off' });
  assert.equal(await page.textContent('#kelo-start-task-btn'), '▶ 开始采集任务');
  const products = await backend.must('GET', '/api/v1/products', { token });
  const rows = Array.isArray(products) ? products : products.products || products.items || [];
  assert.deepEqual(rows.map((p) => p.source.itemId).filter((id) => ['2002', '3003', '4004'].includes(id)).sort(), ['2002', '3003', '4004']);
  await page.close();
});

test('a price that stays 0 cools down and retries once; a second failure stops the walk', async () => {
  await prepare([task(NO_PRICE), task(2002)]);
  const page = await openPage('https://shopee.tw/bestshop');
  await page.click('#kelo-start-task-btn');
  await untilSeen(page, '冷却后仍失败');
  const toasts = (await seen(page)).filter((t) => !t.startsWith('progress:'));
  assert.ok(/^🚨 价格未加载（虾皮限流），自动冷却 \d+ 秒后继续…$/.test(toasts.find((t) => t.startsWith('🚨'))), toasts.join('\n'));
  assert.ok((await seen(page)).some((t) => /^progress:🚨 风控冷却中 \d+秒（点击停止）$/.test(t)));
  assert.equal(toasts[toasts.length - 1], '冷却后仍失败，停止任务：价格未加载（虾皮限流，页面没出价格）（请稍后手动「开始采集任务」继续）');
  assert.deepEqual((await localTasks()).map((t) => [t.status, t.auto]), [[0, false], [0, false]], 'nothing done, the run stopped');
  assert.equal(await page.$('#kelo-progress-btn'), null);
  await waitFor(async () => !(await blockRule()), { what: 'image blocking off' });
  await page.close();
});

test('any other failure stops the walk and opens the diagnostic box', async () => {
  await prepare([task(REFUSED), task(2002)]);
  const page = await openPage(task(REFUSED).url);
  await page.click('#kelo-start-task-btn');
  await untilSeen(page, '采集失败，停止任务：');
  const toasts = (await seen(page)).filter((t) => !t.startsWith('progress:'));
  assert.equal(toasts[toasts.length - 1], '采集失败，停止任务：robot check');
  await page.waitForSelector('#kelo-diag-box');
  assert.deepEqual((await localTasks()).map((t) => [t.status, t.auto]), [[0, false], [0, false]]);
  await page.close();
});

test('nothing pending, or no folder target, starts nothing', async () => {
  await prepare([{ ...task(2002), status: 1 }]);
  let page = await openPage('https://shopee.tw/bestshop');
  await page.click('#kelo-start-task-btn');
  await untilSeen(page, '没有待采集任务');
  await page.close();

  await prepare([task(2002)], { withFolder: false });
  page = await openPage('https://shopee.tw/bestshop');
  await page.click('#kelo-start-task-btn');
  await untilSeen(page, '请先选择采集目标文件夹');
  assert.deepEqual((await localTasks()).map((t) => [t.status, t.auto]), [[0, false]]);
  assert.equal(new URL(page.url()).pathname, '/bestshop');
  await page.close();
});

test('a verification page during a walk says it waits, and its stop button ends the walk; other pages say it was cut off', async () => {
  await prepare([{ ...task(2002), auto: true }]);
  const verify = await openPage('https://shopee.tw/verify/captcha');
  await untilSeen(verify, '🛑 虾皮弹出验证码，已暂停等你。请手动通过验证码，过完会自动继续采集当前商品（无需重开）。');
  const other = await openPage('https://shopee.tw/search?keyword=x');
  await untilSeen(other, '⚠️ 自动采集被中断：当前页不是商品页。请先手动通过验证，再回到列表点「开始采集任务」继续。');
  assert.equal(await other.$('#kelo-start-task-btn'), null, 'that menu has no start button');
  await verify.click('#kelo-stop-verify-btn');
  await untilSeen(verify, '已停止采集任务');
  assert.deepEqual((await localTasks()).map((t) => t.auto), [false]);
  await verify.close();
  await other.close();
});
