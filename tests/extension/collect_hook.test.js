'use strict';
// The storefront hook under Node: which addresses it copies, how it stores
// item, extra and list answers, and that the page's own requests are never
// disturbed, whatever goes wrong inside the hook.
const test = require('node:test');
const assert = require('node:assert/strict');
const hook = require('../../extension/storefront/shopee/collect-hook.js');
const { createDocument } = require('./lib/fake_dom.js');

const ITEM = (s, i) => `https://shopee.tw/api/v4/pdp/get_pc?shop_id=${s}&item_id=${i}`;

// A page window whose fetch answers from `answers` (address -> Response
// maker, or a throw) and records what the page asked for.
function pageWindow(answers = {}) {
  const doc = createDocument();
  const asked = [];
  const win = {
    document: doc,
    fetch(input) {
      const url = input instanceof Request ? input.url : String(input);
      asked.push(url);
      const a = answers[url];
      if (!a) return Promise.resolve(new Response('{}', { status: 404 }));
      return a();
    },
  };
  return { win, doc, asked };
}

const json = (body) => () => Promise.resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body)));
const settle = () => new Promise((r) => setTimeout(r, 0));

function stashOf(doc) {
  const el = doc.getElementById(hook.ITEM_STASH_ID);
  return {
    el,
    item: el.textContent ? JSON.parse(el.textContent) : null,
    diag: JSON.parse(el.getAttribute('data-kelo-diag')),
    list: JSON.parse(doc.getElementById(hook.LIST_STASH_ID).textContent),
  };
}

test('addresses are told apart: item, list, extra or none', () => {
  const cases = [
    ['https://shopee.tw/api/v4/pdp/get_pc?shop_id=1&item_id=2', 'item'],
    ['/API/V4/PDP/GET_PC?itemid=2', 'item'],
    ['/api/v4/pdp/get_pc', 'item'],
    ['/api/v4/pdp/get_pc_more?x=1', 'extra'], // another pdp answer, not the item
    ['/api/v4/pdp/get_rw?x=1', 'extra'],
    ['/api/v4/search/search_items?by=pop', 'list'],
    ['/api/v4/shop/search_items?shopid=1', 'list'],
    ['/api/v4/shop/get_shop_item_list', 'list'],
    ['/api/v4/shop/rcmd_items', 'list'],
    ['/api/v4/recommend/recommend?bundle=x', 'list'],
    ['/api/v2/item/get_price?a=1', 'extra'],
    ['/api/v4/item/get_price_info', 'extra'],
    ['/api/v4/item/price/x', 'extra'],
    ['/api/v4/item/get_ratings', ''],
    ['/api/v4/account/basic', ''],
    ['', ''],
  ];
  for (const [url, kind] of cases) assert.equal(hook.addressKind(url), kind, url);
});

test('ids come from the query under either spelling, decoded; absent ones are empty', () => {
  const cases = [
    ['/api/v4/pdp/get_pc?shop_id=11&item_id=22', { shopId: '11', itemId: '22' }],
    ['/api/v4/pdp/get_pc?shopid=11&itemid=22', { shopId: '11', itemId: '22' }],
    ['https://shopee.tw/api/v4/pdp/get_pc?item_id=%32%32&shop_id=1%31', { shopId: '11', itemId: '22' }],
    ['/api/v4/pdp/get_pc?item_id=22', { shopId: '', itemId: '22' }],
    ['/api/v4/pdp/get_pc', { shopId: '', itemId: '' }],
  ];
  for (const [url, want] of cases) assert.deepEqual(hook.idsFromQuery(url), want, url);
});

test('list items are found under every answer shape and keep the first id and price spelling present', () => {
  const basic = { itemid: 7, shopid: 3, name: '  杯子 ', price: 0, price_min: 5000000, price_max: 9000000, normal_stock: 4, sold: 9 };
  const cases = [
    ['data.items[].item_basic', { data: { items: [{ item_basic: basic }] } }],
    ['data.item[].item', { data: { item: [{ item: basic }] } }],
    ['data.list[]', { data: { list: [basic] } }],
    ['data.recommendations[]', { data: { recommendations: [basic] } }],
    ['data as the array', { data: [basic] }],
    ['the answer itself', { items: [basic] }],
  ];
  for (const [what, answer] of cases) {
    const [it] = hook.listItemsOf(answer);
    assert.deepEqual(
      it,
      {
        itemId: '7',
        shopId: '3',
        name: '杯子',
        price: 5000000,
        priceMin: 5000000,
        priceMax: 9000000,
        image: undefined,
        images: undefined,
        stock: 4,
        sold: 9,
        tierVariations: undefined,
        models: undefined,
        shopName: undefined,
        currency: undefined,
      },
      what,
    );
  }
  const mixed = hook.listItemsOf({ data: { items: [{ item_id: '1', shop_id: '2', stock: 3, historical_sold: 8, normal_stock: 1, sold: 2 }, { itemId: 5 }, null, 'x'] } });
  assert.equal(mixed.length, 1, 'an element without both ids is left out');
  assert.equal(mixed[0].stock, 3);
  assert.equal(mixed[0].sold, 8);
  assert.deepEqual(hook.listItemsOf({ error: 4 }), []);
});

test('an item answer is stored with the ids of its address; a later item replaces it and keeps the extras', async () => {
  const { win, doc } = pageWindow({
    [ITEM(1, 10)]: json({ data: { item: { title: 'A' } } }),
    '/api/v4/pdp/get_price?shop_id=1&item_id=10': json({ data: { item: { price: 100000 } } }),
    [ITEM(1, 20)]: json({ data: { item: { title: 'B' } } }),
  });
  hook.install(win);
  const empty = stashOf(doc);
  assert.equal(empty.el.textContent, '', 'nothing stored before the first answer');
  assert.equal(empty.el.getAttribute('data-kelo-hook'), '1');
  assert.equal(empty.diag.fetchHooked, true);

  await win.fetch(ITEM(1, 10));
  await win.fetch('/api/v4/pdp/get_price?shop_id=1&item_id=10');
  await settle();
  let s = stashOf(doc);
  assert.deepEqual([s.item.shopId, s.item.itemId, s.item.data.item.title], ['1', '10', 'A']);
  assert.equal(s.item.extras.length, 1);

  await win.fetch(ITEM(1, 20));
  await settle();
  s = stashOf(doc);
  assert.deepEqual([s.item.shopId, s.item.itemId, s.item.data.item.title], ['1', '20', 'B']);
  assert.deepEqual(s.item.extras, [{ url: '/api/v4/pdp/get_price?shop_id=1&item_id=10', data: { item: { price: 100000 } } }]);
  assert.equal(s.diag.getPcSeen, 2);
  assert.equal(s.diag.dataCaptured, 2);
  assert.equal(s.diag.priceSeen, 1);
  assert.equal(s.diag.lastError, '');
});

test('an item answer that cannot be stored leaves the item as it was and only the first note', async () => {
  const cases = [
    ['no data', ITEM(1, 2), json({ error: 90309999 }), 'json.data 为空 (error=90309999)'],
    ['null data', ITEM(1, 2), json({ data: null, error: 4 }), 'json.data 为空 (error=4)'],
    ['no item id', '/api/v4/pdp/get_pc?shop_id=1', json({ data: { item: {} } }), 'URL 解析不到 shopid/itemid'],
    ['no shop id', '/api/v4/pdp/get_pc?itemid=2', json({ data: { item: {} } }), 'URL 解析不到 shopid/itemid'],
    ['JSON null', ITEM(1, 2), json('null'), '响应为空'],
    ['not JSON', ITEM(1, 2), json('<html>'), /^json解析失败:/],
    ['refused', ITEM(1, 2), () => Promise.reject(new TypeError('Failed to fetch')), 'fetch请求失败:Failed to fetch'],
  ];
  for (const [what, url, answer, note] of cases) {
    const { win, doc } = pageWindow({ [url]: answer, [ITEM(9, 9)]: json({}) });
    hook.install(win);
    await win.fetch(url).catch(() => {});
    await settle();
    await win.fetch(ITEM(9, 9)); // a second failure must not replace the first note
    await settle();
    const s = stashOf(doc);
    assert.equal(s.item, null, what);
    assert.equal(s.diag.dataCaptured, 0, what);
    if (note instanceof RegExp) assert.match(s.diag.lastError, note, what);
    else assert.equal(s.diag.lastError, note, what);
  }
});

test('the page gets its own answer and its own failure untouched', async () => {
  const res = new Response(JSON.stringify({ data: { item: { title: 'A' } } }));
  const failure = new TypeError('Failed to fetch');
  const item = (i) => json({ data: { item: { title: i } } });
  const { win, doc, asked } = pageWindow({
    [ITEM(1, 2)]: () => Promise.resolve(res),
    [ITEM(3, 4)]: () => Promise.reject(failure),
    [ITEM(5, 6)]: item('C'),
    [ITEM(7, 8)]: item('D'),
  });
  hook.install(win);
  const got = await win.fetch(ITEM(1, 2));
  assert.equal(got, res, 'the very same answer');
  assert.deepEqual(await got.json(), { data: { item: { title: 'A' } } }, 'its body is still unread');
  await assert.rejects(win.fetch(ITEM(3, 4)), (e) => e === failure);
  await win.fetch(new Request('https://shopee.tw/api/v4/account/basic'));
  assert.deepEqual(asked, [ITEM(1, 2), ITEM(3, 4), 'https://shopee.tw/api/v4/account/basic']);
  await settle();
  assert.equal(stashOf(doc).item.itemId, '2');
  await win.fetch(new URL(ITEM(5, 6)));
  await win.fetch(new Request(ITEM(7, 8)));
  await settle();
  assert.deepEqual(stashOf(doc).diag.getPcUrls, [ITEM(1, 2), ITEM(5, 6), ITEM(7, 8)], 'an address object counts like its text; a refused request is no answer');
  assert.equal(stashOf(doc).item.itemId, '8', 'a Request counts by its address');
});

test('an answer that cannot be cloned leaves a note and still reaches the page', async () => {
  const odd = { clone: () => { throw new Error('body used'); } };
  const { win, doc } = pageWindow({ [ITEM(1, 2)]: () => Promise.resolve(odd) });
  hook.install(win);
  assert.equal(await win.fetch(ITEM(1, 2)), odd);
  await settle();
  assert.equal(stashOf(doc).diag.lastError, 'clone失败:body used');
});

test('extras keep the newest 30, each address cut to 200 characters; answers without data are not kept', async () => {
  const answers = {};
  const urls = [];
  for (let i = 0; i < 35; i++) {
    const url = `/api/v4/pdp/get_price?n=${i}&pad=${'x'.repeat(250)}`;
    urls.push(url);
    answers[url] = json({ data: { n: i } });
  }
  answers['/api/v4/pdp/get_price?none'] = json({ error: 1 });
  const { win, doc } = pageWindow(answers);
  hook.install(win);
  for (const u of urls) await win.fetch(u);
  await win.fetch('/api/v4/pdp/get_price?none');
  await settle();
  const s = stashOf(doc);
  assert.equal(s.item.extras.length, 30);
  assert.deepEqual(s.item.extras.map((e) => e.data.n), Array.from({ length: 30 }, (_, i) => i + 5));
  assert.ok(s.item.extras.every((e) => e.url.length === 200));
  assert.equal(s.item.data, null);
  assert.equal(s.diag.priceSeen, 35);
  assert.equal(s.diag.priceUrls.length, 6);
  assert.ok(s.diag.priceUrls.every((u) => u.length === 160));
});

test('list answers fill the list stash by item id; one without items is described instead', async () => {
  const page = (ids, name) => json({ data: { items: ids.map((id) => ({ item_basic: { itemid: id, shopid: 1, name } })) } });
  const { win, doc } = pageWindow({
    '/api/v4/shop/search_items?p=1': page([1, 2], 'old'),
    '/api/v4/shop/search_items?p=2': page([2, 3], 'new'),
    'https://shopee.tw/api/v4/search/search_items?by=x': json({ data: { sections: [1], total: 0 }, error: null }),
  });
  hook.install(win);
  await win.fetch('/api/v4/shop/search_items?p=1');
  await win.fetch('/api/v4/shop/search_items?p=2');
  await win.fetch('https://shopee.tw/api/v4/search/search_items?by=x');
  await settle();
  const s = stashOf(doc);
  assert.equal(s.list.count, 3);
  assert.deepEqual(s.list.items.map((i) => [i.itemId, i.name]), [['1', 'old'], ['2', 'new'], ['3', 'new']]);
  assert.equal(doc.getElementById(hook.LIST_STASH_ID).getAttribute('data-kelo-list-hook'), '1');
  assert.equal(s.diag.listSeen, 3);
  assert.equal(s.diag.listCount, 3);
  assert.deepEqual(s.diag.listUrls, ['https://shopee.tw/api/v4/search/search_items?by=x']);
  assert.deepEqual(s.diag.listShapes, ['/api/v4/search/search_items → top:data,error | data:sections,total | item[0]: | inner:']);
});

test('the list stash stays one JSON value whichever item an answer replaces, first one included', async () => {
  const page = (ids, name) => json({ data: { items: ids.map((id) => ({ itemid: id, shopid: 1, name })) } });
  const answers = [[[1], 'a'], [[1], 'b'], [[2, 3], 'c'], [[1, 3, 4], 'd'], [[2], 'e']];
  const w = pageWindow(Object.fromEntries(answers.map(([ids, n], i) => [`/api/v4/shop/rcmd_items?n=${i}`, page(ids, n)])));
  hook.install(w.win);
  const seen = [];
  for (let i = 0; i < answers.length; i++) {
    await w.win.fetch(`/api/v4/shop/rcmd_items?n=${i}`);
    await settle();
    const list = stashOf(w.doc).list;
    seen.push([list.count, list.items.map((it) => it.itemId + it.name).join(' ')]);
  }
  assert.deepEqual(seen, [
    [1, '1a'],
    [1, '1b'],
    [3, '1b 2c 3c'],
    [4, '1d 2c 3d 4d'],
    [4, '1d 2e 3d 4d'],
  ]);
});

test('the list shape names the keys of the first element and of its inner record', () => {
  const answer = { data: { items: [{ item_basic: { a: 1, b: 2 }, adsid: 3 }] }, nomore: false };
  assert.equal(hook.listShape('https://shopee.tw/api/v4/shop/rcmd_items?x=1', answer), '/api/v4/shop/rcmd_items → top:data,nomore | data:items | item[0]:item_basic,adsid | inner:a,b');
});

test('watched addresses are listed once each without their host', async () => {
  const { win, doc } = pageWindow();
  hook.install(win);
  for (const u of ['https://shopee.tw/api/v4/x?a=1', '/api/v4/x?a=1', 'https://shopee.tw/static/app.js', 'https://cdn.example/flash_sale.js']) {
    await win.fetch(u);
  }
  assert.deepEqual(stashOf(doc).diag.allUrls, ['/api/v4/x?a=1', '/flash_sale.js']);
});

test('XMLHttpRequest answers are copied too; a body that does not parse leaves a note', () => {
  class PageXhr {
    constructor() {
      this.listeners = [];
      this.responseType = '';
    }
    open(method, url) {
      this.opened = [method, url];
    }
    send() {
      this.sent = true;
    }
    addEventListener(type, fn) {
      if (type === 'load') this.listeners.push(fn);
    }
    answer(text) {
      this.responseText = text;
      for (const fn of this.listeners) fn();
    }
  }
  const { win, doc } = pageWindow();
  win.XMLHttpRequest = PageXhr;
  hook.install(win);
  const a = new win.XMLHttpRequest();
  a.open('GET', '/api/v4/pdp/get_pc?shopid=5&itemid=6');
  a.send();
  assert.deepEqual(a.opened, ['GET', '/api/v4/pdp/get_pc?shopid=5&itemid=6'], 'the page’s open ran');
  assert.equal(a.sent, true, 'the page’s send ran');
  a.answer(JSON.stringify({ data: { item: { title: 'X' } } }));
  assert.equal(stashOf(doc).item.itemId, '6');
  const b = new win.XMLHttpRequest();
  b.open('GET', '/api/v4/pdp/get_pc?shopid=5&itemid=7');
  b.send();
  b.answer('not json');
  const s = stashOf(doc);
  assert.match(s.diag.lastError, /^xhr解析失败:/);
  assert.equal(s.item.itemId, '6');
});

test('a page without fetch is noted; the hook runs once per page', () => {
  const doc = createDocument();
  const win = { document: doc };
  assert.ok(hook.install(win));
  assert.equal(hook.install(win), null);
  assert.equal(doc.appended.length, 2, 'one pair of stashes');
  const diag = JSON.parse(doc.getElementById(hook.ITEM_STASH_ID).getAttribute('data-kelo-diag'));
  assert.equal(diag.fetchHooked, false);
  assert.equal(diag.lastError, 'window.fetch 不存在');
});

test('window keys name the embedded state globals and matching page globals', () => {
  const win = { __NEXT_DATA__: { a: 1, b: 2 }, productCache: { x: 1 }, shopeeFlag: true, other: 1, pdpNull: null };
  Object.defineProperty(win, 'storeBroken', { enumerable: true, get: () => { throw new Error('no'); } });
  assert.deepEqual(hook.windowKeys(win), ['__NEXT_DATA__:2', 'productCache(object:1)', 'shopeeFlag(boolean)', 'pdpNull(null)', 'storeBroken(?)']);
});
