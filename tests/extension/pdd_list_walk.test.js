'use strict';
// The Pinduoduo list walk in chromium with the extension and the real
// kelo-erp: two keyword lists (one read from the page state, one from its
// cards only) walked product by product in one tab, remembered, skipped by
// a second walk, and paused by an anti-bot text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startBackend } = require('./lib/backend.js');
const { openExtension } = require('./lib/worker_page.js');
const { waitFor } = require('./lib/timing.js');
const F = require('./lib/pdd_fixture.js');
const { mergeMemory, SHARD_KEYS } = require('../../extension/storefront/pdd/content-pdd-memory.js');

const HOST = 'https://mobile.yangkeduo.com';
const TINY = { itemMin: 0.05, itemMax: 0.1, collectMin: 0.05, collectMax: 0.1, restEvery: 100, restMin: 0.1, restMax: 0.1 };

let ext;
let backend;
let token;
const toasts = []; // every toast text shown in any page, in order
const goodsOpened = [];

const ids = (from) => Array.from({ length: 12 }, (_, i) => String(from + i));
const LISTS = { 手机壳: ids(900001), 数据线: ids(910001) };
const PAUSED = new Set(); // goods ids whose page says 访问过于频繁
const PRICES = new Map(); // goods id -> price text of the store

// The first list through the page state (prices in fen), its tiles saying
// 系统繁忙; the second through cards only.
function listPage(keyword) {
  const list = LISTS[keyword];
  if (!list) return F.goodsPage({ body: '<p>没有结果</p>' });
  if (keyword === '手机壳') {
    const goodsList = list.map((id, i) => ({ data: { goods_id: Number(id), goods_name: `壳${i}`, link_url: `goods.html?goods_id=${id}`, min_on_sale_group_price: 990 + i } }));
    const tiles = list.map((id) => `<div style="height:30px">系统繁忙 ${id}</div>`).join('');
    return F.goodsPage({ raw: { stores: { store: { mainListProps: { goodsList } } } }, body: tiles, docTitle: '搜索' });
  }
  const cards = list.map((id, i) => `<div data-goods-id="${id}" style="height:40px"><a href="/goods.html?goods_id=${id}">线${i}</a></div>`).join('');
  return F.goodsPage({ body: cards, docTitle: '搜索' });
}

function goodsAgain(id) {
  const goods = F.goodsState({ goodsID: Number(id), goodsName: `商品${id}`, minGroupPrice: PRICES.get(id) || '19.9' });
  return F.goodsPage({ raw: F.storeRaw(goods) });
}

async function routePdd(context) {
  await context.route(/^https:\/\/mobile\.yangkeduo\.com\//, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const html = (body) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
    if (url.pathname === '/search_result.html') return html(listPage(url.searchParams.get('search_key')));
    if (url.pathname === '/goods.html') {
      const id = url.searchParams.get('goods_id');
      if (req.resourceType() !== 'document') return html(goodsAgain(id));
      goodsOpened.push(id);
      return html(F.goodsPage({ body: PAUSED.has(id) ? '<p>访问过于频繁，请稍后再试</p>' : '<p>商品</p>' }));
    }
    return html(F.goodsPage({ docTitle: '首页' }));
  });
  // Every toast the extension shows, reported from the page's own world.
  await context.exposeBinding('keloToastSeen', (_src, t) => toasts.push(t));
  await context.addInitScript(() => {
    let last = '';
    new MutationObserver(() => {
      const t = document.getElementById('kelo-collect-toast');
      if (t && t.textContent !== last && t.style.display !== 'none') {
        last = t.textContent;
        window.keloToastSeen(last);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

test.before(async () => {
  backend = await startBackend();
  token = await backend.setupAdmin();
  const folder = await backend.createFolder(token, '拼多多批量');
  ext = await openExtension();
  await routePdd(ext.context);
  await ext.setSync({ backendUrl: backend.url, token, pddCollectFolderId: folder.id, pddCollectFolderName: '拼多多批量', pddCollectPacing: TINY });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
});

async function startFromInput(page, input) {
  await page.goto(HOST + '/index.html');
  await page.waitForSelector('#kelo-pdd-auto-input');
  await page.fill('#kelo-pdd-auto-input', input);
  await page.press('#kelo-pdd-auto-input', 'Enter');
}

const untilToast = (want, timeoutMs = 120000) =>
  waitFor(() => toasts.some((t) => (want instanceof RegExp ? want.test(t) : t === want)), { timeoutMs, what: String(want) }).catch((e) => {
    throw new Error(`${e.message}; toasts:\n${toasts.join('\n')}\nopened: ${goodsOpened.join(',')}`);
  });
const libraryIds = async () => {
  const list = await backend.must('GET', '/api/v1/products?pageSize=500', { token });
  return (Array.isArray(list) ? list : list.products || list.items || []).map((p) => p.source && p.source.itemId).sort();
};

test('two keyword lists are walked product by product, remembered, and skipped by a second walk', async () => {
  const page = await ext.context.newPage();
  await startFromInput(page, '手机壳, 数据线');
  await untilToast('✅ 全部采集完成，共 12 件', 400000);
  const seen = toasts.slice();
  const at = (t) => seen.indexOf(t);
  assert.ok(at('开始采集 2 个关键词') >= 0, seen.join('\n'));
  assert.ok(at('⏳ 正在下滑加载全部商品…') > at('开始采集 2 个关键词'));
  assert.ok(at('【手机壳】开始逐件采集 12 件') > 0);
  assert.ok(at('✅ 本列表采集完成，切换到下一个：数据线') > at('【手机壳】开始逐件采集 12 件'));
  assert.ok(at('【数据线】开始逐件采集 12 件') > at('✅ 本列表采集完成，切换到下一个：数据线'));
  assert.equal(seen.filter((t) => t === '✅ 已采集，返回列表继续下一件…').length, 24);
  assert.ok(!seen.some((t) => t.startsWith('检测到')), '系统繁忙 in a list tile does not pause');
  assert.deepEqual(goodsOpened, [...LISTS.手机壳, ...LISTS.数据线], 'each product opened once, in list order');
  const memory = mergeMemory(await ext.getArea('local', null));
  assert.deepEqual(Object.keys(memory).sort(), [...LISTS.手机壳, ...LISTS.数据线].sort());
  assert.deepEqual(await libraryIds(), [...LISTS.手机壳, ...LISTS.数据线].sort());
  assert.deepEqual((await ext.getArea('local', ['pddGridCollect'])).pddGridCollect, { active: false, phase: 'idle' });

  toasts.length = 0;
  goodsOpened.length = 0;
  await startFromInput(page, '手机壳, 数据线');
  await untilToast('这些商品之前已全部采集过，无新商品');
  assert.ok(toasts.includes('本关键词无新商品，切换到下一个：数据线'), toasts.join('\n'));
  assert.deepEqual(goodsOpened, [], 'nothing opened again');
  await page.close();
});

test('an anti-bot text on a product page pauses the walk; a price below the minimum is skipped and offered again', async () => {
  LISTS.充电器 = ids(920001);
  PAUSED.add('920003');
  PRICES.set('920002', '3.5');
  await ext.setSync({ pddCollectPacing: { ...TINY, priceMin: 5 } });
  toasts.length = 0;
  goodsOpened.length = 0;
  const page = await ext.context.newPage();
  // The cards-only form of a list, under a third keyword.
  await startFromInput(page, '充电器');
  await untilToast('检测到「访问频繁」，已暂停（请人工通过后回到列表继续）');
  assert.ok(toasts.includes('开始自动采集…'), toasts.join('\n'));
  assert.ok(toasts.includes('⏭️ 价格 3.5 低于最低价 5，跳过，继续下一件…'), toasts.join('\n'));
  assert.deepEqual(goodsOpened, ['920001', '920002', '920003']);
  const memory = mergeMemory(await ext.getArea('local', null));
  assert.ok('920001' in memory && !('920002' in memory) && !('920003' in memory));
  assert.deepEqual((await ext.getArea('local', ['pddGridCollect'])).pddGridCollect, { active: false, phase: 'idle' });
  assert.equal(await page.evaluate(() => location.pathname), '/goods.html', 'the page is left as it is for a person');

  // A later walk offers the skipped product again, and the paused one.
  PAUSED.clear();
  PRICES.delete('920002');
  toasts.length = 0;
  goodsOpened.length = 0;
  await startFromInput(page, '充电器');
  await untilToast('✅ 全部采集完成，共 11 件');
  assert.ok(toasts.includes('【充电器】开始逐件采集 11 件（已跳过 1 件历史采集）'), toasts.join('\n'));
  assert.deepEqual(goodsOpened.slice(0, 2), ['920002', '920003']);
  await page.close();
});

test('the settings panel stores the target and prices and keeps the timing keys', async (t) => {
  await ext.setSync({ pddCollectPacing: { ...TINY, keywordTarget: 2 } });
  const page = await ext.context.newPage();
  await page.goto(HOST + '/search_result.html?search_key=%E6%97%A0');
  await page.click('#kelo-pdd-settings-btn');
  await page.waitForSelector('#kelo-pdd-settings input[name="keywordTarget"]');
  assert.equal(await page.inputValue('#kelo-pdd-settings input[name="keywordTarget"]'), '2');
  await page.fill('#kelo-pdd-settings input[name="keywordTarget"]', '7.8');
  await page.fill('#kelo-pdd-settings input[name="priceMin"]', '');
  await page.fill('#kelo-pdd-settings input[name="priceMax"]', '49.5');
  toasts.length = 0;
  await page.click('#kelo-pdd-settings .kelo-pdd-settings-save');
  await untilToast('已保存采集设置');
  const stored = (await ext.getArea('sync', ['pddCollectPacing'])).pddCollectPacing;
  assert.deepEqual(stored, { ...TINY, keywordTarget: 7, priceMin: null, priceMax: 49.5 });
  await page.click('#kelo-pdd-settings .kelo-pdd-settings-close');
  assert.equal(await page.$('#kelo-pdd-settings'), null);
  await page.close();

  // The memory of collected goods is never pruned: what it costs against the quota.
  const use = await ext.hub.evaluate(async (keys) => ({
    quota: chrome.storage.local.QUOTA_BYTES,
    bytes: await chrome.storage.local.getBytesInUse(keys),
  }), [...SHARD_KEYS]);
  use.entries = Object.keys(mergeMemory(await ext.getArea('local', null))).length;
  assert.ok(Number.isInteger(use.quota) && use.quota > 0, JSON.stringify(use));
  const perEntry = use.bytes / use.entries;
  t.diagnostic(`pddCollectedGoods: ${use.entries} entries, ${use.bytes} bytes (${perEntry.toFixed(1)} per entry); quota ${use.quota} bytes admits about ${Math.floor(use.quota / perEntry)} entries`);
  assert.ok(use.quota / perEntry > 100000, 'the quota holds the memory of 100,000 products');
});
