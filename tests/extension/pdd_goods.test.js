'use strict';
// Reading a Pinduoduo page's server state: numbers, the rawData text, the
// goods object search, the record and the merge with the page record.
const test = require('node:test');
const assert = require('node:assert/strict');
const G = require('../../extension/storefront/pdd/content-pdd-goods.js');
const { priceSkip, pageCookie, addressOf } = require('../../extension/storefront/pdd/content-pdd-item.js');
const F = require('./lib/pdd_fixture.js');

test('number readers: ranges, texts and junk; list prices in fen or yuan', () => {
  const cases = [
    // [reader, value, want]
    ['pddPriceNum', '¥12.9-39.9', 12.9],
    ['pddPriceNum', '12.9~39.9', 12.9],
    ['pddPriceNum', '9.9/件', 9.9],
    ['pddPriceNum', '￥ 1,299', 1299],
    ['pddPriceNum', 15, 15],
    ['pddPriceNum', -3, 0],
    ['pddPriceNum', NaN, 0],
    ['pddPriceNum', Infinity, 0],
    ['pddPriceNum', '', 0],
    ['pddPriceNum', '-5', 0],
    ['pddPriceNum', null, 0],
    ['pddPriceNum', '1.2.3', 0],
    ['pddNum', '7', 7],
    ['pddNum', 0, 0],
    ['pddNum', -1, 0],
    ['pddNum', 'x', 0],
    ['pddNum', '', 0],
    ['pddListPrice', 1290, 12.9],
    ['pddListPrice', '12.9', 12.9],
    ['pddListPrice', 0, 0],
    ['pddListPrice', -100, 0],
  ];
  for (const [reader, v, want] of cases) assert.equal(G[reader](v), want, `${reader}(${JSON.stringify(v)})`);
});

test('rawData is cut out by matching braces outside strings', () => {
  const state = { a: 'x } y { "z"', b: { c: [1, { d: '\\"}' }] } };
  const cases = [
    ['braces and escaped quotes inside strings', `<script>window.rawData = ${JSON.stringify(state)};var after = {x:1};</script>`, state],
    ['no spaces', `window.rawData={"k":1}`, { k: 1 }],
    ['a test of the name before the assignment', `<script>if (window.rawData) {go()}</script><script>window.rawData = {"k":2};</script>`, { k: 2 }],
    ['never closed', `window.rawData = {"k": "}`, null],
    ['none', '<html></html>', null],
  ];
  for (const [what, html, want] of cases) assert.deepEqual(G.rawDataOfHtml(html), want, what);
});

test('the goods object search scores candidates and keeps to its limits', () => {
  const withId = (id, extra = {}) => ({ goods_id: id, ...extra });
  const cases = [
    ['the page’s id beats a richer stranger', { a: withId('9', { goodsName: 'n', topGallery: [], skus: [] }), b: withId('7') }, '7', 'b'],
    ['name, gallery and skus add up', { a: withId('9'), b: withId('8', { goodsName: 'n', thumbUrl: 'u' }) }, '7', 'b'],
    ['a tie goes to the first found', { a: withId('9'), b: withId('8') }, '7', 'a'],
    ['a name without a gallery is no candidate', { a: { goodsName: 'n' } }, '7', null],
    ['a name with a gallery is', { a: { goodsName: 'n', hdThumbUrl: 'u' } }, '7', 'a'],
    ['JSON texts are searched', { a: JSON.stringify({ x: withId('7') }) }, '7', 'x-in-text'],
    ['galleries are not entered', { topGallery: [withId('7')], b: withId('1') }, '7', 'b'],
  ];
  for (const [what, root, id, want] of cases) {
    const found = G.findPddGoodsObject(root, id);
    if (want === null) assert.equal(found, null, what);
    else if (want === 'x-in-text') assert.equal(found.goods_id, '7', what);
    else assert.equal(found, root[want], what);
  }
  // Depth: the root is 0; a goods object at depth 10 is found, at 11 not.
  const nest = (levels) => {
    let v = withId('7');
    for (let i = 0; i < levels; i++) v = { n: v };
    return v;
  };
  assert.ok(G.findPddGoodsObject(nest(10), '7'));
  assert.equal(G.findPddGoodsObject(nest(11), '7'), null);
  // Objects: 40000 are looked at, the next one no more.
  const wide = (fillers) => [...Array.from({ length: fillers }, () => ({})), withId('7')];
  assert.ok(G.findPddGoodsObject(wide(39998), '7'), 'the list and 39998 fillers leave room for it');
  assert.equal(G.findPddGoodsObject(wide(39999), '7'), null);
});

test('the record of a goods object', () => {
  const r = G.recordFromGoods(F.goodsState({ catID: undefined, catId: 12, catName: undefined, categoryPath: undefined, catNameList: ['甲', { name: ' 乙 ' }] }), {
    origin: 'https://mobile.yangkeduo.com',
    goodsId: '700001',
    rcto: 'a&b',
  });
  assert.deepEqual(r.sourceAttributes, { categoryId: '12', categoryName: '甲 / 乙', categoryPath: ['甲', '乙'] });
  assert.equal(r.source.itemId, '700001', 'a JSON number id becomes text');
  assert.equal(r.source.link, 'https://mobile.yangkeduo.com/goods.html?goods_id=700001&_oak_rcto=a%26b');
  assert.equal(r.description, '<img src="https://img.pdd.test/d1.jpg?a=1&amp;b=&quot;x&quot;"><br><img src="https://img.pdd.test/d2.jpg">');
  const brands = [
    [[{ key: '品牌', values: ['华为'] }], '华为', {}],
    [[{ key: '品牌', value: '无注册商标' }], '', {}],
    [[{ key: '品牌', value: '' }], '', {}],
    [[{ name: ' 产地 ', values: ['广东', '深圳'] }], '', { 产地: '广东,深圳' }],
  ];
  for (const [props, brand, attrs] of brands) {
    const x = G.recordFromGoods({ goodsID: 1, goodsProperty: props }, { origin: 'o', goodsId: '1' });
    assert.deepEqual([x.brand, x.attrs], [brand, attrs], JSON.stringify(props));
  }
  const stockless = G.recordFromGoods({ goodsID: 1, quantity: 40, skus: [{ specs: [], quantity: 0 }], thumbUrl: '//t.jpg' }, { origin: 'o' });
  assert.deepEqual([stockless.stock, stockless.images, stockless.models[0].tierIndex], [40, ['https://t.jpg'], []]);
});

test('the state record fills its gaps from the page record', () => {
  const page = { price: 9, images: ['p.jpg'], description: 'pd', name: 'pn', variations: [{ name: 'v' }], models: [{ name: 'm' }] };
  const full = { price: 5, images: ['s.jpg'], description: 'sd', name: 'sn', variations: [{ name: 'sv' }], models: [{ name: 'sm' }] };
  const cases = [
    ['nothing missing', full, full],
    ['price 0', { ...full, price: 0 }, { ...full, price: 9 }],
    ['no images', { ...full, images: [] }, { ...full, images: ['p.jpg'] }],
    ['empty name and description', { ...full, name: '', description: '' }, { ...full, name: 'pn', description: 'pd' }],
    ['no models', { ...full, models: [] }, { ...full, variations: [{ name: 'v' }], models: [{ name: 'm' }] }],
  ];
  for (const [what, state, want] of cases) assert.deepEqual(G.mergePddPayload(state, page), want, what);
  assert.equal(G.mergePddPayload(null, page), page);
  assert.equal(G.mergePddPayload(full, null), full);
  assert.equal(G.mergePddPayload(null, null), null);
});

test('SKU completion is needed for no models, unnamed ones, or several unpriced', () => {
  const cases = [
    [[], true],
    [[{ name: ' ', price: 3 }], true],
    [[{ name: 'a', price: 0 }], false],
    [[{ name: 'a', price: 0 }, { name: 'b', price: 0 }], true],
    [[{ name: 'a', price: 0 }, { name: 'b', price: 2 }], false],
  ];
  for (const [models, want] of cases) assert.equal(G.needsSkus({ models }), want, JSON.stringify(models));
});

test('the price range skips, the cookie reader and the address members', () => {
  const cases = [
    [0, null, ''],
    [0, { priceMin: null, priceMax: null }, ''],
    [0, { priceMin: 5 }, '已设价格范围，但此商品未读到价格，跳过'],
    [4.5, { priceMin: 5 }, '价格 4.5 低于最低价 5，跳过'],
    [50, { priceMin: 5, priceMax: 30 }, '价格 50 高于最高价 30，跳过'],
    [30, { priceMin: 5, priceMax: 30 }, ''],
    [3, { priceMin: -1, priceMax: null }, ''],
  ];
  for (const [price, range, want] of cases) assert.equal(priceSkip(price, range), want, `${price} ${JSON.stringify(range)}`);
  assert.equal(pageCookie('a=1; pdd_user_id=u 9 ; x_pdd_user_id=no', 'pdd_user_id'), 'u 9');
  assert.equal(pageCookie('x_pdd_user_id=no', 'pdd_user_id'), '');
  assert.deepEqual(addressOf('https://m.yangkeduo.com/goods.html?goodsId=5&page_from=x&refer_page_sn=s'), {
    origin: 'https://m.yangkeduo.com',
    goodsId: '5',
    rcto: '',
    pageFrom: 0,
    referPageSn: 's',
  });
});
