'use strict';
// Shop-page collection under Node: the shallow records, the shop filter,
// the bulk outcome, and the paging loop with a manual clock over a page
// whose links and next button a test moves.
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../extension/storefront/shopee/content-shop.js');
const P = require('../../extension/storefront/shopee/content-shop-paging.js');
const { createFakeChrome } = require('./lib/fake_chrome.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

const S = 1000;
const ORIGIN = 'https://shopee.tw';

test('a stash item becomes a shallow record, each member falling back as the item allows', () => {
  const base = { itemId: '2002', shopId: '1001', name: '杯', price: 19900000, image: 'cover', stock: 4, shopName: '店' };
  const cases = [
    ['price', {}, (r) => r.price, 199],
    ['priceMin alone', { price: 0, priceMin: 15000000 }, (r) => r.price, 150],
    ['no price', { price: 0 }, (r) => r.price, 0],
    ['own currency', { currency: 'USD' }, (r) => r.currency, 'USD'],
    ['site currency', {}, (r) => r.currency, 'TWD'],
    ['own stock 0', { stock: 0, models: [{ stock: 3 }] }, (r) => r.stock, 0],
    ['model stocks', { stock: undefined, models: [{ stock: 3 }, { stock: 2 }] }, (r) => r.stock, 5],
    ['images over image', { images: ['a', '//cf.x/b'] }, (r) => r.images, ['https://cf.shopee.tw/file/a', 'https://cf.x/b']],
    ['empty images', { images: [] }, (r) => r.images, ['https://cf.shopee.tw/file/cover']],
    ['no picture', { image: '' }, (r) => r.images, []],
    ['model_id without modelid', { models: [{ model_id: 72, price: 2090000, stock: 1 }] }, (r) => r.models[0].sku, '72'],
    ['modelid first', { models: [{ modelid: 71, model_id: 72 }] }, (r) => r.models[0].sku, '71'],
    ['tierIndex without extinfo', { models: [{ modelid: 1 }] }, (r) => r.models[0].tierIndex, []],
    ['tierIndex', { models: [{ modelid: 1, extinfo: { tier_index: ['1', 0] } }] }, (r) => r.models[0].tierIndex, [1, 0]],
    ['model price', { models: [{ modelid: 1, price: 2090000 }] }, (r) => r.models[0].price, 20.9],
    ['variations', { tierVariations: [{ name: '色', options: ['紅'], images: ['v'] }] }, (r) => r.variations, [{ name: '色', options: ['紅'], images: ['https://cf.shopee.tw/file/v'] }]],
  ];
  for (const [what, over, pick, want] of cases) {
    assert.deepEqual(pick(C.shallowRecord({ ...base, ...over }, '', ORIGIN, 'shopee.tw')), want, what);
  }
  const r = C.shallowRecord(base, '', ORIGIN, 'shopee.tw');
  assert.deepEqual(r.source, { platform: 'shopee', itemId: '2002', link: 'https://shopee.tw/-i.1001.2002', shopName: '店' });
  assert.deepEqual(
    { ...r, source: null, images: null },
    { source: null, name: '杯', description: '', price: 199, currency: 'TWD', stock: 4, images: null, video: '', variations: [], models: [], shallow: true, categoryId: '', categoryName: '', categoryPath: [], brand: '', attrs: {} },
  );
  assert.equal(C.shallowRecord(base, 'https://shopee.tw/a-i.1001.2002?x=1', ORIGIN, 'shopee.tw').source.link, 'https://shopee.tw/a-i.1001.2002?x=1');
  assert.equal(C.shallowRecord(base, '', 'https://shopee.co.th', 'shopee.co.th').currency, 'THB');
});

test('the stash count is read from the head the hook writes first, else from the items', () => {
  const items = JSON.stringify([{ itemId: '1' }, { itemId: '2' }]).slice(1, -1);
  const stashDoc = (nodes) => ({
    getElementById: (id) => (id === C.LIST_STASH_ID && nodes ? { firstChild: nodes[0] || null, textContent: nodes.map((n) => n.data).join('') } : null),
  });
  const cases = [
    // [what, text nodes of the stash (null: no stash), count]
    ['head, items and tail as the hook writes them', [{ data: '{"count":2,"items":[' }, { data: items }, { data: ']}' }], 2],
    ['one text', [{ data: `{"count":2,"items":[${items}]}` }], 2],
    ['no count in front', [{ data: `{"items":[${items}]}` }], 2],
    ['a head before any list answer', [{ data: '' }, { data: ']}' }], 0],
    ['empty', [], 0],
    ['no stash', null, 0],
  ];
  for (const [what, nodes, want] of cases) assert.equal(C.stashCount(stashDoc(nodes)), want, what);
});

test('the page records are the stash items shown now, each with its page link; with no links, every item', () => {
  const stash = ['1', '2', '3'].map((id) => ({ itemId: id, shopId: '9', name: 'n' + id }));
  const links = [{ shopId: '9', itemId: '3', url: 'https://shopee.tw/c-i.9.3?q=1' }, { shopId: '9', itemId: '1', url: 'https://shopee.tw/a-i.9.1' }];
  const shown = C.pageRecords(stash, links, ORIGIN, 'shopee.tw');
  assert.deepEqual(shown.map((r) => [r.source.itemId, r.source.link]), [['1', 'https://shopee.tw/a-i.9.1'], ['3', 'https://shopee.tw/c-i.9.3?q=1']]);
  assert.deepEqual(C.pageRecords(stash, [], ORIGIN, 'shopee.tw').map((r) => r.source.link), ['1', '2', '3'].map((id) => `${ORIGIN}/-i.9.${id}`));
});

test('a card whose address changes in place is read anew, as is one whose address depends on the page', () => {
  // Anchors the page keeps between looks; no MutationObserver, so every look scrapes.
  const cases = [
    // [what, first anchor, the change, the first link's url after it]
    ['new address', { attr: '/x-i.1.2' }, (x) => (x.attr = '/x-i.1.3'), 'https://shopee.tw/x-i.1.3'],
    ['new fragment only', { attr: '/x-i.1.2#a' }, (x) => (x.attr = '/x-i.1.2?v=2#b'), 'https://shopee.tw/x-i.1.2?v=2'],
    ['relative address under a new path', { attr: 'x-i.1.2', href: 'https://shopee.tw/a/x-i.1.2' }, (x) => (x.href = 'https://shopee.tw/b/x-i.1.2'), 'https://shopee.tw/b/x-i.1.2'],
    ['another origin', { attr: '/x-i.1.2' }, (x, win) => (win.location.href = 'https://shopee.sg/bestshop'), 'https://shopee.sg/x-i.1.2'],
  ];
  for (const [what, first, change, want] of cases) {
    const anchors = [{ ...first }, { attr: '/y-i.1.9' }];
    for (const x of anchors) x.getAttribute = (k) => (k === 'href' ? x.attr : null);
    const root = { querySelectorAll: () => anchors };
    const doc = { querySelector: (sel) => (sel === C.ROLES.allProducts ? root : null), querySelectorAll: () => [] };
    const win = { location: { href: 'https://shopee.tw/bestshop' } };
    const shop = C.createShopPage({ doc, win, chrome: {}, timing: {}, store: {}, bar: () => ({}) });
    const before = shop.scrape();
    assert.equal(before.length, 2, what);
    change(anchors[0], win);
    assert.deepEqual(shop.scrape().map((l) => l.url), [want, new URL('/y-i.1.9', win.location.href).href], what);
  }
});

test('the shop that occurs most keeps its links; a tie goes to the numerically smaller id', () => {
  const l = (shopId, itemId) => ({ shopId, itemId, url: '' });
  const cases = [
    ['majority', [l('5', '1'), l('7', '2'), l('5', '3')], ['1', '3']],
    ['tie, smaller id', [l('10', '1'), l('9', '2')], ['2']],
    ['tie, same length', [l('22', '1'), l('21', '2')], ['2']],
    ['one shop', [l('5', '1')], ['1']],
    ['nothing', [], []],
  ];
  for (const [what, links, want] of cases) assert.deepEqual(C.keepMainShop(links).map((x) => x.itemId), want, what);
});

test('the bulk outcome counts stored, failed and multi-spec records', () => {
  const rec = (multi) => ({ variations: multi ? [{}] : [], models: [] });
  const cases = [
    [{ ok: true, imported: 2, updated: 1, failed: 0 }, [rec(false)], ['✅ 本页已采集 3 件', true]],
    [{ ok: true, imported: 2, updated: 0, failed: 1 }, [rec(true), rec(true)], ['✅ 本页已采集 2 件（1 件失败）；其中 2 件多规格，建议到详情页补全 SKU', false]],
    [{ ok: false, error: '后端不可达' }, [], ['采集本页失败：后端不可达', false]],
    [{ ok: false }, [], ['采集本页失败：批量提交失败', false]],
    [undefined, [], ['采集本页失败：批量提交失败', false]],
  ];
  for (const [reply, records, [text, ok]] of cases) assert.deepEqual(C.bulkOutcome(reply, records), { text, ok }, JSON.stringify(reply));
});

test('the next button is unusable when disabled in any of the four ways', () => {
  const b = (over = {}) => ({ disabled: false, className: 'shopee-icon-button', getAttribute: (k) => (over.attrs || {})[k] ?? null, ...over });
  const cases = [
    ['usable', b(), {}, true],
    ['disabled', b({ disabled: true }), {}, false],
    ['aria-disabled', b({ attrs: { 'aria-disabled': 'true' } }), {}, false],
    ['aria-disabled false', b({ attrs: { 'aria-disabled': 'false' } }), {}, true],
    ['class', b({ className: 'shopee-icon-button shopee-icon-button--disabled' }), {}, false],
    ['pointer events', b(), { pointerEvents: 'none' }, false],
    ['none', null, {}, false],
  ];
  for (const [what, btn, style, want] of cases) assert.equal(P.usable(btn, style), want, what);
});

// A list page whose links, address and next button the test moves.
function pagingEnv() {
  const timing = createFakeTiming();
  const fake = createFakeChrome();
  const page = { href: 'https://shopee.tw/bestshop', links: [], button: null, clicks: 0, scrolls: 0, records: 0, onClick: () => {} };
  const linksOf = (from, n) => Array.from({ length: n }, (_, i) => ({ shopId: '1', itemId: String(from + i), url: `https://shopee.tw/x-i.1.${from + i}` }));
  const button = (over = {}) => ({
    disabled: false,
    className: '',
    getAttribute: () => null,
    getClientRects: () => [{}],
    click: () => {
      page.clicks++;
      page.onClick();
    },
    ...over,
  });
  const doc = { querySelector: () => null, querySelectorAll: () => (page.button ? [page.button] : []), getElementById: () => null };
  const win = {
    location: {
      get href() {
        return page.href;
      },
    },
    getComputedStyle: () => ({ pointerEvents: 'auto' }),
    scrollTo: () => page.scrolls++,
  };
  const toasts = [];
  const logs = [];
  const bar = { showToast: (t, ok) => toasts.push([t, ok]), addLog: (level, line) => logs.push([level, line]) };
  const shop = {
    scrape: () => page.links,
    readListStash: () => [],
    recordCurrentPage: async () => page.records++,
  };
  const paging = P.createPaging({ doc, win, chrome: fake.chrome, timing, shop, bar: () => bar, version: '1.8.103', random: () => 0.5 });
  const state = () => fake.chrome.storage.local.data[P.STATE_KEY];
  return { timing, page, linksOf, button, paging, toasts, logs, state };
}

test('a page change is only taken when the first link changed; otherwise the run stops after the limits', async () => {
  const cases = [
    // [what, what the click does, toasts after the start, clicks]
    ['address only', (env) => (env.page.href += '?page=2'), ['翻页失败（可能被限流），已停止。稍后刷新页面再点「自动翻页采集」继续'], 1],
    [
      'new links, then the last page',
      (env) => {
        env.page.links = env.linksOf(200, 30);
        env.page.button = env.button({ getAttribute: (k) => (k === 'aria-disabled' ? 'true' : null) });
      },
      ['已翻到最后一页'],
      1,
    ],
  ];
  for (const [what, onClick, toasts, clicks] of cases) {
    const env = pagingEnv();
    env.page.links = env.linksOf(100, 30);
    env.page.button = env.button();
    env.page.onClick = () => onClick(env);
    const run = env.paging.toggle();
    await env.timing.advance(120 * S);
    await run;
    assert.deepEqual(env.toasts.slice(1).map((t) => t[0]), toasts, what);
    assert.equal(env.page.clicks, clicks, what);
    assert.equal(env.state(), undefined, `${what}: the state is removed`);
    assert.equal(env.paging.looping(), false, what);
  }
  const env = pagingEnv();
  env.page.links = env.linksOf(100, 30);
  env.page.button = env.button();
  env.page.onClick = () => (env.page.href += '?page=2');
  env.paging.toggle();
  await env.timing.advance(120 * S);
  assert.ok(env.logs.some(([level, line]) => level === 'warn' && line.startsWith('[翻页加载超时] 30s仍不稳定(未确认翻到新页) DOM卡=30')), JSON.stringify(env.logs));
  assert.ok(env.logs.some(([, line]) => line === '[自动翻页停] 第1页翻页失败(loaded.ok=false)'));
});

test('a blank list scrolls to the top and the fourth blank stops; no next button stops as empty', async () => {
  let env = pagingEnv();
  env.paging.toggle();
  await env.timing.advance(60 * S);
  assert.deepEqual(env.toasts.map((t) => t[0]), ['开始自动翻页采集…', '页面白屏未加载，已停止。稍后刷新页面再继续']);
  assert.equal(env.page.scrolls, 3);
  assert.equal(env.page.records, 0);
  assert.ok(env.logs.some(([level, line]) => level === 'warn' && line.startsWith('[等稳定白屏] DOM卡=0 滚顶3次仍空')));

  env = pagingEnv();
  env.page.links = env.linksOf(100, 30);
  env.paging.toggle();
  await env.timing.advance(60 * S);
  assert.deepEqual(env.toasts.map((t) => t[0]), ['开始自动翻页采集…', '未找到下一页按钮']);
  assert.equal(env.page.records, 1);
  assert.ok(env.logs.some(([, line]) => line === '[自动翻页停] 第1页后 找不到下一页按钮 URL=https://shopee.tw/bestshop'));
  assert.equal(env.state(), undefined);
});

test('a stop followed at once by a start leaves one loop, and the new run survives the old loop’s end', async () => {
  const moments = [
    ['while the list settles', 1 * S],
    ['late in the click delay', 5 * S],
    // The old loop sleeps past the start's 2 s wait; the start then waits its turn.
    ['early in the click delay', 4.2 * S],
  ];
  for (const [what, at] of moments) {
    const env = pagingEnv();
    env.page.links = env.linksOf(100, 30);
    env.page.button = env.button();
    env.paging.toggle();
    await env.timing.advance(at);
    const oldRun = env.state().runId;
    await env.paging.toggle();
    env.paging.toggle();
    env.page.button = env.button({ disabled: true });
    await env.timing.advance(3 * S);
    assert.notEqual(env.state() && env.state().runId, oldRun, `${what}: a new run`);
    assert.equal(env.state().enabled, true, `${what}: the old loop’s end left the new state`);
    await env.timing.advance(60 * S);
    assert.equal(env.page.clicks, 0, `${what}: the old loop never clicked`);
    assert.deepEqual(env.toasts.map((t) => t[0]), ['开始自动翻页采集…', '已停止自动翻页采集', '开始自动翻页采集…', '已翻到最后一页'], what);
    assert.equal(env.state(), undefined, what);
    assert.equal(env.paging.looping(), false, what);
    assert.equal(env.timing.pending(), 0, `${what}: nothing left running`);
  }
});
