'use strict';
// The Pinduoduo list walk under Node with a manual clock: input, anti-bot
// texts, settings, the pending start, the rests and the stops.
const test = require('node:test');
const assert = require('node:assert/strict');
const W = require('../../extension/storefront/pdd/content-pdd-walk.js');
const M = require('../../extension/storefront/pdd/content-pdd-memory.js');
const pages = require('../../extension/storefront/content-pages.js');
const { createFakeChrome } = require('./lib/fake_chrome.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

const MOBILE = 'https://mobile.yangkeduo.com';
const LIST = `${MOBILE}/search_result.html?search_key=a`;
const goodsUrl = (id) => `${MOBILE}/goods.html?goods_id=${id}`;

test('the input gives keyword jobs, one shop job or a refusal', () => {
  const kw = (w) => ({ type: 'keyword', label: w, url: `${MOBILE}/search_result.html?search_key=${encodeURIComponent(w)}` });
  const cases = [
    ['手机壳, 数据线；充电器', { jobs: [kw('手机壳'), kw('数据线'), kw('充电器')] }],
    ['a, 手机壳', { jobs: [kw('手机壳')] }],
    ['手机  壳+套、\n数据线\r充电 器＋', { jobs: [kw('手机 壳套'), kw('数据线'), kw('充电 器')] }],
    ['https://mobile.yangkeduo.com/mall_page.html?mall_id=9,x', { jobs: [{ type: 'store', label: 'https://mobile.yangkeduo.com/mall_page.html?mall_id=9,x', url: 'https://mobile.yangkeduo.com/mall_page.html?mall_id=9,x' }] }],
    ['   ', { error: '请输入拼多多关键词或店铺链接' }],
    ['', { error: '请输入拼多多关键词或店铺链接' }],
    ['a', { error: '关键词太短（至少 2 个字）' }],
    ['a, b；+', { error: '关键词太短（至少 2 个字）' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(W.parsePddInput(input), want, input);
});

test('anti-bot texts name their reason; two rows hold on product pages only', () => {
  const cases = [
    // [text, on a list page, on a product page]
    ['请输入验证码', '验证码', '验证码'],
    ['Please solve the CAPTCHA', '验证码', '验证码'],
    ['请拖动下方滑块完成拼图', '滑块', '滑块'],
    ['拖動拼圖驗證', '滑块', '滑块'],
    ['拖動 以完成驗證', '验证码', '验证码'],
    ['拖动一下，然后再走很远很远的路去验证', '', ''],
    ['访问过于频繁，请稍后', '访问频繁', '访问频繁'],
    ['前往 APP 查看 商品 价格', '账号风控(前往APP查看价格)', '账号风控(前往APP查看价格)'],
    ['请在App打开', '请在App打开商品', '请在App打开商品'],
    ['打开拼多多 App 看看', '请在App打开商品', '请在App打开商品'],
    ['请先登录', '未登录', '未登录'],
    ['系统繁忙', '', '系统繁忙'],
    ['請稍後再試', '', '系统繁忙'],
    ['商品已售罄，推荐以下相似商品', '', '商品已售罄(风控)'],
    ['普通的商品列表 9.9 元', '', ''],
  ];
  for (const [t, onList, onProduct] of cases) {
    assert.equal(W.classifyPddRiskText(t, true), onList, `list: ${t}`);
    assert.equal(W.classifyPddRiskText(t, false), onProduct, `product: ${t}`);
  }
  assert.equal(W.classifyPddRiskText('x'.repeat(120000) + '验证码', false), '', 'only the first 120000 characters');
});

test('settings: the target a whole number of at least 0, blank prices null, timing kept', () => {
  const stored = { itemMin: 1, restEvery: 2, keywordTarget: 5 };
  const cases = [
    [{ keywordTarget: '12.7', priceMin: '', priceMax: '30' }, { keywordTarget: 12, priceMin: null, priceMax: 30 }],
    [{ keywordTarget: '-3', priceMin: '1.5', priceMax: ' ' }, { keywordTarget: 0, priceMin: 1.5, priceMax: null }],
    [{ keywordTarget: 'abc', priceMin: '', priceMax: '' }, { keywordTarget: 0, priceMin: null, priceMax: null }],
  ];
  for (const [fields, want] of cases) assert.deepEqual(W.settingsToStore(stored, fields), { itemMin: 1, restEvery: 2, ...want }, JSON.stringify(fields));
  assert.deepEqual(W.readPddPacing({ itemMin: -1, itemMax: 'x', restEvery: 3, keywordTarget: 2.9, priceMin: -1, priceMax: 0 }), {
    ...W.PACING_DEFAULTS,
    restEvery: 3,
    keywordTarget: 2,
    priceMin: null,
    priceMax: 0,
  });
});

// A walk on a fake page: location moves are recorded, the product outcome is programmable.
function walkEnv({ href = LIST, local = {}, sync = {}, items = [], outcome, pageText = '' } = {}) {
  const timing = createFakeTiming();
  const fake = createFakeChrome({ local, sync });
  const toasts = [];
  const moves = [];
  const win = {
    location: { href, origin: MOBILE, assign: (u) => moves.push(['assign', u]) },
    history: { back: () => moves.push(['back']) },
    scrollY: 0,
    scrollTo: () => {},
  };
  const submits = [];
  const item = {
    addressOf: (h) => ({ goodsId: new URL(h).searchParams.get('goods_id') || '' }),
    submitCurrentPddDetail: async (allowNoPrice, filter) => {
      submits.push({ at: timing.now(), allowNoPrice, filter });
      return outcome ? outcome(submits.length) : { ok: true };
    },
  };
  const walk = W.createPddWalk({
    doc: null,
    win,
    chrome: fake.chrome,
    timing,
    random: () => 0,
    item,
    pages,
    bar: () => ({ showToast: (t, ok) => toasts.push([t, ok]), requireFolder: async () => true }),
    listItems: async () => ({ items }),
    pageText: () => pageText,
  });
  return { timing, fake, toasts, moves, win, walk, submits, local: () => fake.chrome.storage.local.data };
}

const cards = (n, from = 800001) => Array.from({ length: n }, (_, i) => ({ goodsId: String(from + i), href: goodsUrl(from + i) }));
const activeWalk = (over = {}) => ({ active: true, phase: 'on-list', jobs: [], jobIndex: 0, target: 0, listUrl: LIST, cards: cards(20), collected: {}, attemptedCount: 0, scrollY: 0, ...over });
const FAST = { itemMin: 2, itemMax: 2, collectMin: 1, collectMax: 1, restEvery: 15, restMin: 60, restMax: 60 };

test('the long rest comes before every 16th product, never before the first', async () => {
  const cases = [
    [0, 2000, null],
    [1, 2000, null],
    [14, 2000, null],
    [15, 60000, '已处理 15 件，本次休息 60 秒后继续…'],
    [30, 60000, '已处理 30 件，本次休息 60 秒后继续…'],
  ];
  for (const [attempted, waitMs, restToast] of cases) {
    const collected = Object.fromEntries(cards(attempted).map((c) => [c.goodsId, 1]));
    const e = walkEnv({ local: { pddGridCollect: activeWalk({ attemptedCount: attempted, collected, cards: cards(40) }) }, sync: { pddCollectPacing: FAST } });
    const step = e.walk.checkPddGridOnList();
    await e.timing.advance(waitMs - 1);
    assert.deepEqual(e.moves, [], `${attempted}: still waiting`);
    await e.timing.advance(1);
    await step;
    assert.deepEqual(e.moves, [['assign', goodsUrl(800001 + attempted)]], `${attempted}`);
    assert.equal(e.local().pddGridCollect.phase, 'on-detail');
    assert.equal(e.toasts.some(([t]) => t.startsWith('已处理')), Boolean(restToast), `${attempted}`);
    if (restToast) assert.ok(e.toasts.some(([t]) => t === restToast));
  }
});

test('a stop during the wait is honoured before navigating', async () => {
  for (const phase of ['list', 'detail']) {
    const onDetail = phase === 'detail';
    const e = walkEnv({ href: onDetail ? goodsUrl(800001) : LIST, local: { pddGridCollect: activeWalk({ phase: onDetail ? 'on-detail' : 'on-list' }) }, sync: { pddCollectPacing: FAST } });
    const step = onDetail ? e.walk.checkPddGridOnDetail() : e.walk.checkPddGridOnList();
    await e.timing.advance(500);
    await e.walk.stop();
    await e.timing.advance(5000);
    await step;
    assert.deepEqual(e.moves, [], phase);
    assert.equal(e.submits.length, 0, phase);
    assert.deepEqual(e.local().pddGridCollect, { active: false, phase: 'idle' }, phase);
  }
});

test('the product step: off the list goes back; collected, skipped, failed and anti-bot outcomes', async () => {
  const cases = [
    { what: 'a page off the list', href: goodsUrl(999999), moves: [['back']], phase: 'on-list', memory: [], submits: 0 },
    { what: 'collected', outcome: { ok: true }, moves: [['back']], phase: 'on-list', memory: ['800001'], attempted: 1, toast: '✅ 已采集，返回列表继续下一件…' },
    {
      what: 'a price skip is attempted but not remembered',
      outcome: { ok: false, skip: true, error: '价格 3 低于最低价 5，跳过' },
      moves: [['back']],
      phase: 'on-list',
      memory: [],
      attempted: 1,
      toast: '⏭️ 价格 3 低于最低价 5，跳过，继续下一件…',
    },
    { what: 'a failure pauses', outcome: { ok: false, error: '提交失败' }, moves: [], phase: 'idle', memory: [], toast: '采集失败：提交失败（已暂停，可回列表手动处理后续）' },
    { what: 'anti-bot text pauses', pageText: '系统繁忙，请稍后再试', moves: [], phase: 'idle', memory: [], submits: 0, toast: '检测到「系统繁忙」，已暂停（请人工通过后回到列表继续）' },
  ];
  for (const c of cases) {
    const e = walkEnv({
      href: c.href || goodsUrl(800001),
      local: { pddGridCollect: activeWalk({ phase: 'on-detail' }) },
      sync: { pddCollectPacing: { ...FAST, priceMin: 5 } },
      outcome: c.outcome && (() => c.outcome),
      pageText: c.pageText,
    });
    const step = e.walk.checkPddGridOnDetail();
    await e.timing.advance(1000);
    await step;
    assert.deepEqual(e.moves, c.moves, c.what);
    const w = e.local().pddGridCollect;
    assert.equal(w.phase, c.phase, c.what);
    assert.deepEqual(Object.keys(M.mergeMemory(e.local())), c.memory, c.what);
    if (c.attempted) assert.equal(w.attemptedCount, c.attempted, c.what);
    assert.equal(e.submits.length, c.submits ?? 1, c.what);
    if (e.submits.length) assert.deepEqual([e.submits[0].allowNoPrice, e.submits[0].filter], [true, { priceMin: 5, priceMax: null }], c.what);
    if (c.toast) assert.deepEqual(e.toasts.at(-1), [c.toast, c.phase !== 'idle'], c.what);
  }
});

test('a pending start survives a login page until a list page loads, within 5 minutes', async () => {
  const jobs = W.parsePddInput('手机壳, 数据线').jobs;
  const pending = (ts) => ({ pddGridPending: { jobs, jobIndex: 1, target: 3, ts } });
  // On a login page it stays.
  let e = walkEnv({ href: `${MOBILE}/login.html`, local: pending(0) });
  await e.timing.advance(60000);
  assert.equal(await e.walk.checkPending(), false);
  assert.ok(e.local().pddGridPending, 'kept on a login page');
  // On a list page within 5 minutes it starts the walk with its jobs, index and target.
  e = walkEnv({ href: LIST, local: pending(0), items: Array.from({ length: 5 }, (_, i) => ({ itemId: String(810001 + i), link: `goods.html?goods_id=${810001 + i}` })) });
  await e.timing.advance(W.PENDING_MS);
  const started = e.walk.checkPending();
  await e.timing.advance(100000);
  assert.equal(await started, true);
  assert.equal(e.local().pddGridPending, undefined);
  const w = e.local().pddGridCollect;
  assert.deepEqual([w.jobIndex, w.target, w.cards.length, w.cards[0].href], [1, 3, 3, `${MOBILE}/goods.html?goods_id=810001`]);
  assert.ok(e.toasts.some(([t]) => t === '【数据线】开始逐件采集 3 件'));
  // Older than 5 minutes it is dropped.
  e = walkEnv({ href: LIST, local: pending(0) });
  await e.timing.advance(W.PENDING_MS + 1);
  assert.equal(await e.walk.checkPending(), false);
  assert.equal(e.local().pddGridPending, undefined);
});

test('a list of known goods moves to the next keyword or ends; a partly known list says how many it skipped', async () => {
  const jobs = W.parsePddInput('手机壳, 数据线').jobs;
  const items = [{ itemId: '820001' }, { itemId: '820002' }, { itemId: '820003' }];
  const cases = [
    { what: 'all known, a job follows', index: 0, memory: ['820001', '820002', '820003'], toast: ['本关键词无新商品，切换到下一个：数据线', true], moves: [['assign', jobs[1].url]] },
    { what: 'all known, the last job', index: 1, memory: ['820001', '820002', '820003'], toast: ['这些商品之前已全部采集过，无新商品', false], moves: [] },
    { what: 'partly known', index: 0, memory: ['820002'], toast: ['【手机壳】开始逐件采集 2 件（已跳过 1 件历史采集）', true], moves: [['assign', `${MOBILE}/goods.html?goods_id=820001`]] },
  ];
  for (const c of cases) {
    const memory = Object.fromEntries(c.memory.map((id) => [id, 1]));
    const e = walkEnv({ href: LIST, items, local: { pddCollectedGoods: memory }, sync: { pddCollectPacing: FAST } });
    const started = e.walk.startPddGridCollect(jobs, c.index, 0);
    await e.timing.advance(3000);
    await started;
    assert.ok(e.toasts.some(([t, ok]) => t === c.toast[0] && ok === c.toast[1]), `${c.what}: ${JSON.stringify(e.toasts)}`);
    assert.deepEqual(e.moves, c.moves, c.what);
  }
});

test('a page load runs the step of its own page kind', async () => {
  const cases = [
    { what: 'product page, on-detail', href: goodsUrl(800001), phase: 'on-detail', submits: 1, moves: [['back']] },
    { what: 'list page, on-list', href: LIST, phase: 'on-list', submits: 0, moves: [['assign', goodsUrl(800001)]] },
    { what: 'list page, on-detail', href: LIST, phase: 'on-detail', submits: 0, moves: [] },
    { what: 'product page, on-list', href: goodsUrl(800001), phase: 'on-list', submits: 0, moves: [] },
  ];
  for (const c of cases) {
    const e = walkEnv({ href: c.href, local: { pddGridCollect: activeWalk({ phase: c.phase }) }, sync: { pddCollectPacing: FAST } });
    e.walk.onPageLoad();
    await e.timing.advance(5000);
    assert.equal(e.submits.length, c.submits, c.what);
    assert.deepEqual(e.moves, c.moves, c.what);
  }
});

test('the list step pauses on an anti-bot text of the list, but not on the product-only words', async () => {
  const cases = [
    ['访问过于频繁', [], '检测到「访问频繁」，已暂停（请人工处理后再继续）'],
    ['系统繁忙 旧的商品卡片', [['assign', goodsUrl(800001)]], '进入商品详情页采集中…'],
  ];
  for (const [pageText, moves, last] of cases) {
    const e = walkEnv({ href: LIST, local: { pddGridCollect: activeWalk() }, sync: { pddCollectPacing: FAST }, pageText });
    const step = e.walk.checkPddGridOnList();
    await e.timing.advance(5000);
    await step;
    assert.deepEqual(e.moves, moves, pageText);
    assert.deepEqual(e.toasts.at(-1), [last, moves.length > 0], pageText);
  }
});

test('the memory of collected goods: shards, an old whole memory moved into them, and a failed read that loses nothing', async () => {
  const fake = createFakeChrome({ local: { pddCollectedGoods: { 1: 10, 2: 20 } } });
  const local = fake.chrome.storage.local;
  const mem = M.createPddMemory(local);
  assert.deepEqual(await mem.all(), { 1: 10, 2: 20 }, 'an old whole memory is read');

  await mem.add('3', 30);
  const stored = await local.get(null);
  assert.equal(stored.pddCollectedGoods, undefined, 'the whole memory is moved out');
  assert.deepEqual(M.mergeMemory(stored), { 1: 10, 2: 20, 3: 30 });
  for (const id of ['1', '2', '3']) assert.ok(id in stored[M.shardKey(id)], `${id} sits in its own shard`);

  await mem.add('2', 25);
  assert.deepEqual(await mem.all(), { 1: 10, 2: 25, 3: 30 });
  const ids = Array.from({ length: 2000 }, (_, i) => String(900000000 + i));
  for (const id of ids) await mem.add(id, 1);
  assert.equal(Object.keys(await mem.all()).length, 2003);
  const after = await local.get(null);
  const sizes = M.SHARD_KEYS.map((k) => Object.keys(after[k] || {}).length);
  assert.ok(Math.max(...sizes) < 40, `ids spread over the shards: ${Math.max(...sizes)} in the fullest`);

  // A read that fails adds nothing and wipes nothing.
  const failing = { get: async () => { throw new Error('storage gone'); }, set: local.set.bind(local), remove: local.remove.bind(local) };
  await assert.rejects(M.createPddMemory(failing).add('4', 40));
  assert.equal(Object.keys(await mem.all()).length, 2003);
  assert.deepEqual(await M.createPddMemory(failing).all(), {});
});
