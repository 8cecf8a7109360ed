'use strict';
// The product record built from a storefront item answer, and the prices
// read from the page's other price answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/storefront/shopee/content-shopee-item.js');
const { itemData } = require('./lib/shopee_fixture.js');

const CTX = { link: 'https://shopee.tw/保溫杯-i.1001.2002?sp_atk=x#reviews', host: 'shopee.tw', shopId: '1001', itemId: '2002', extras: [] };
const map = (over, ctx) => S.mapShopeeItem(itemData(over), { ...CTX, ...ctx });

test('an item answer becomes the whole record, ids as text, prices in the currency unit', () => {
  assert.deepEqual(map(), {
    source: { platform: 'shopee', itemId: '2002', link: 'https://shopee.tw/保溫杯-i.1001.2002', shopName: '小店' },
    name: '保溫杯 500ml',
    description: '第一行\n\n第二行',
    price: 299,
    currency: 'TWD',
    stock: 7,
    images: ['https://cf.shopee.tw/file/p1', 'https://cf.shopee.tw/file/p2', 'https://img.test/p3.jpg'],
    video: 'https://video.test/a.mp4',
    variations: [{ name: '顏色', options: ['紅', '藍'], images: ['https://cf.shopee.tw/file/var-red', ''] }],
    models: [
      { name: '紅', price: 299, stock: 3, sku: '30001', image: '', tierIndex: [0] },
      { name: '藍', price: 399, stock: 4, sku: '30002', image: '', tierIndex: [1] },
    ],
    categoryId: '100100',
    categoryName: '水壺',
    categoryPath: ['居家生活', '水壺', '更深'],
    brand: '象印',
    attrs: { 材質: '不鏽鋼', 容量: '500' },
  });
});

test('each member falls back as the answer allows', () => {
  const cases = [
    // what, change of the answer, context, member, expected
    ['currency of the answer', (d) => (d.item.currency = 'SGD'), {}, 'currency', 'SGD'],
    ['currency of Malaysia', null, { host: 'shopee.com.my' }, 'currency', 'MYR'],
    ['currency of Vietnam', null, { host: 'shopee.vn' }, 'currency', 'VND'],
    ['currency of an unknown host', null, { host: 'shopee.example' }, 'currency', 'TWD'],
    ['no no_sub: the last is the leaf', (d) => d.item.categories.forEach((c) => (c.no_sub = false)), {}, 'categoryId', '100200'],
    ['no categories', (d) => delete d.item.categories, {}, 'categoryPath', []],
    ['brand when brand_name is also there', (d) => (d.item.brand = ' 膳魔師 '), {}, 'brand', '膳魔師'],
    ['no shop', (d) => delete d.shop_detailed, {}, 'source', { platform: 'shopee', itemId: '2002', link: 'https://shopee.tw/保溫杯-i.1001.2002', shopName: '' }],
    ['long images first', (d) => (d.product_images.long_images = ['L1']), {}, 'images', ['https://cf.shopee.tw/file/L1']],
    ['item images third', (d) => (d.product_images = {}), {}, 'images', ['https://cf.shopee.tw/file/item-img']],
    ['the cover last', (d) => ((d.product_images = {}), (d.item.images = [])), {}, 'images', ['https://cf.shopee.tw/file/item-cover']],
    ['no image at all', (d) => ((d.product_images = {}), (d.item.images = []), delete d.item.image), {}, 'images', []],
    ['an image id of Thailand', null, { host: 'shopee.co.th' }, 'images', ['https://cf.shopee.co.th/file/p1', 'https://cf.shopee.tw/file/p2', 'https://img.test/p3.jpg']],
    ['video from its default format', (d) => (d.product_images.video.formats = []), {}, 'video', 'https://video.test/d.mp4'],
    ['no video', (d) => delete d.product_images.video, {}, 'video', ''],
    ['model stock 0: the item stock', (d) => d.item.models.forEach((m) => (m.stock = 0)), {}, 'stock', 99],
    ['no description', (d) => delete d.product_description, {}, 'description', ''],
    ['no tier_index', (d) => delete d.item.models[0].extinfo, {}, 'models', [
      { name: '紅', price: 299, stock: 3, sku: '30001', image: '', tierIndex: [] },
      { name: '藍', price: 399, stock: 4, sku: '30002', image: '', tierIndex: [1] },
    ]],
    ['own price from price_min', (d) => (d.item.price = 0), {}, 'price', 299],
    ['own price from price_before_discount', (d) => Object.assign(d.item, { price: 0, price_min: 0, price_max: 0, price_before_discount: 50000000 }), {}, 'price', 500],
    ['no own price: the first model', (d) => Object.assign(d.item, { price: 0, price_min: 0, price_max: 0 }), {}, 'price', 299],
    ['a short link keeps no query', null, { link: 'https://shopee.tw/abc?x=1' }, 'source', { platform: 'shopee', itemId: '2002', link: 'https://shopee.tw/abc', shopName: '小店' }],
  ];
  for (const [what, over, ctx, key, want] of cases) assert.deepEqual(map(over, ctx)[key], want, what);
});

test('names and texts of the answer stay text, whatever they hold', () => {
  const r = map((d) => {
    d.item.title = '<img src=x onerror=alert(1)>';
    d.item.attributes = [{ name: '<b>', value: null }];
  });
  assert.equal(r.name, '<img src=x onerror=alert(1)>');
  assert.deepEqual(r.attrs, { '<b>': '' });
});

const unpriced = (d) => {
  Object.assign(d.item, { price: 0, price_min: 0, price_max: 0 });
  d.item.models.forEach((m) => (m.price = 0));
  d.item.models[0].modelid = '0030001';
};

test('prices left at 0 are filled from the page’s price answers, model ids with or without leading zeros', () => {
  const extras = [
    { url: '/api/v4/pdp/get_price?shop_id=1001&item_id=2002', data: { item: { models: [{ modelid: 30001, price: 19900000 }, { model_id: 30002, price: 0 }] } } },
  ];
  const r = map(unpriced, { extras });
  assert.deepEqual(r.models.map((m) => [m.sku, m.price]), [['0030001', 199], ['30002', 0]]);
  assert.equal(r.price, 199, 'the extras’ first model price');

  const withOwn = [{ url: '/api/v2/item/get_price', data: { item: { price_before: 25000000 }, models: [{ modelid: '30002', price: 35000000 }] } }];
  const r2 = map(unpriced, { extras: withOwn });
  assert.equal(r2.price, 250);
  assert.deepEqual(r2.models.map((m) => m.price), [0, 350]);
  assert.equal(map(unpriced).price, 0, 'nothing to fill from');
});

test('the first extra that prices this product answers; extras about another product are skipped', () => {
  const ids = { shopId: '1001', itemId: '2002' };
  const cases = [
    ['none', [], null],
    ['no price anywhere', [{ url: '/get_price', data: { item: { price: 0 } } }], null],
    ['oldest first', [{ url: '/get_price', data: { item: { price_min: 100000 } } }, { url: '/get_price', data: { item: { price: 200000 } } }], { price: 1, models: {} }],
    ['another item by address', [{ url: '/get_price?item_id=9&shop_id=1001', data: { item: { price: 100000 } } }, { url: '/get_price?itemid=2002', data: { item: { price: 300000 } } }], { price: 3, models: {} }],
    ['another shop by address', [{ url: '/get_price?shopid=7', data: { item: { price: 100000 } } }], null],
    ['another item by its data', [{ url: '/api/v4/pdp/x', data: { item: { itemid: 9, price: 100000 } } }], null],
    ['this item by its data', [{ url: '/api/v4/pdp/x', data: { item: { item_id: '2002', shop_id: 1001, price: 100000 } } }], { price: 1, models: {} }],
    ['models of the item first', [{ url: '/get_price', data: { item: { models: [{ modelid: 5, price: 700000 }] }, models: [{ modelid: 6, price: 800000 }] } }], { price: 7, models: { 5: 7 } }],
    ['models beside the item', [{ url: '/get_price', data: { item: { models: [] }, models: [{ model_id: 6, price: 800000 }, { modelid: 7, price: 900000 }] } }], { price: 8, models: { 6: 8, 7: 9 } }],
    ['odd entries', [null, { url: 1 }, { data: 'x' }, { url: '/get_price', data: { item: { price: 'abc' } } }], null],
  ];
  for (const [what, extras, want] of cases) assert.deepEqual(S.priceFromExtras(extras, ids), want, what);
});

test('product addresses name shop and item; others name none', () => {
  const cases = [
    ['https://shopee.tw/保溫杯-i.1001.2002', { shopId: '1001', itemId: '2002' }],
    ['https://shopee.tw/a-b-i.1.22?sp=1', { shopId: '1', itemId: '22' }],
    ['https://shopee.sg/product/33/44/', { shopId: '33', itemId: '44' }],
    ['https://shopee.tw/shop/33', null],
    ['https://shopee.tw/abc', null],
    ['https://shopee.tw/x-i.a.1', null],
  ];
  for (const [href, want] of cases) assert.deepEqual(S.pageIds(href), want, href);
});

test('the success text counts images, notes variations, cuts long names and names the folder', () => {
  const r = map();
  assert.equal(S.successText(r, { folderName: '' }), '✅ 采集成功（名称/价格/图片×3/规格）：保溫杯 500ml');
  const long = { ...r, name: '一二三四五六七八九十一二三四五六七八九十一二三四五', images: [], variations: [] };
  assert.equal(S.successText(long, { folderName: '夏季' }), '✅ 采集成功（名称/价格）：一二三四五六七八九十一二三四五六七八九十一二三四… → 📁夏季');
  assert.equal(S.successText({ ...long, name: '' }, {}), '✅ 采集成功（名称/价格）：2002');
});
