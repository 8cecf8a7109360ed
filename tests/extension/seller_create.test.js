'use strict';
// Creating one listing against a fake seller centre: the body the marketplace
// receives, the one second create after an invalid category, and which send
// failures are final and how they read.
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../extension/seller/seller-create.js');
const { createSellerEnv } = require('./lib/fake_seller_env.js');

const CREATE = '/api/v3/product/create_product_info';
const CHANNELS = '/api/v3/listing-upload/component/get_product_channel_info';
const UPLOAD = '/api/v3/general/upload_image/';
const UNCONFIRMED = '刊登结果未确认，请先在卖家中心核对该商品。';

function sample(over = {}) {
  return {
    id: 'p1',
    name: '機車擋風被 【上传失败：上次】',
    description: '',
    price: 300,
    stock: 5,
    images: ['/api/v1/images/generated/p1_cover.jpg', 'data:image/png;base64,AAAA'],
    variations: [{ name: '顏色', options: ['黑', '紅'], images: ['/generated/p1_var-0-0.jpg', ''] }],
    models: [
      { name: '黑', price: 300, stock: 2, tierIndex: [0] },
      { name: '紅', price: 20, stock: 3, tierIndex: [1], image: '/generated/p1_sku-1.jpg' },
    ],
    attributes: { categoryId: 102551, categoryPath: ['汽機車百貨／交通用品', '機車配件', '機車百貨', '其他周邊'], condition: 'USED', attrs: { 品牌: '無' } },
    weight: { value: 0.5, unit: 'kg' },
    dimension: { length: 30, width: 20 },
    shipping: { daysToShip: '3', preOrder: false },
    publishMode: 'unlisted',
    logistics: [{ name: '7-11 取货', enabled: true }],
    sizeChart: '',
    maxPurchase: 5,
    ...over,
  };
}

test('a listing sends the body in the marketplace member order and answers the new id', async () => {
  const h = createSellerEnv();
  const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
  assert.equal(r.ok, true, r.error);
  assert.equal(r.itemId, '900001');
  const [create] = h.byPath(CREATE);
  assert.equal(create.limitMs, 30000);
  assert.equal(create.init.headers['Content-Type'], 'application/json');
  assert.deepEqual(Object.keys(create.body), ['product_info', 'is_draft']);
  assert.equal(create.body.is_draft, false);
  const info = create.body.product_info;
  assert.deepEqual(Object.keys(info), [
    'name',
    'enable_model_level_dts',
    'category_path',
    'weight',
    'condition',
    'parent_sku',
    'brand_id',
    'attributes',
    'images',
    'long_images',
    'gallery_image_list',
    'std_tier_variation_list',
    'size_chart_info',
    'video_list',
    'description_info',
    'dimension',
    'pre_order_info',
    'wholesale_list',
    'unlisted',
    'installment_tenures',
    'tax_setting',
    'min_purchase_limit',
    'dangerous_goods',
    'logistics_channels',
    'model_list',
    'authorised_brand_id',
    'scheduled_publish_time',
  ]);
  assert.equal(info.name, '機車擋風被');
  assert.deepEqual(info.category_path, [100, 200, 102551]);
  assert.deepEqual(info.weight, { value: '0.5', unit: 'kg' });
  assert.equal(info.condition, 2);
  assert.deepEqual(info.attributes, [{ attribute_id: 1, attribute_values: [{ value_id: 2 }] }]);
  assert.equal(info.images.length, 2);
  assert.deepEqual(JSON.parse(info.description_info.description), { field_list: [{ type: 0, value: '機車擋風被' }] });
  assert.equal(info.description_info.description_type, 'json');
  assert.deepEqual(info.dimension, { width: '20', height: '', length: '30' });
  assert.deepEqual(info.pre_order_info, { pre_order: true, days_to_ship: 3 });
  assert.equal(info.unlisted, true);
  assert.deepEqual(info.video_list, []);
  assert.deepEqual(info.size_chart_info, { size_chart: '' });
  // A purchase limit would be a minimum here: buyers would have to take five.
  assert.equal(info.min_purchase_limit, 1);
  assert.ok(h.logs.includes('⚠️ 限购 5 件未写入刊登，请在卖家中心手动设置'));
  assert.deepEqual(info.logistics_channels, [{ size: 0, price: '60', cover_shipping_fee: false, enabled: true, channelid: 30005, sizeid: 0 }]);
  // One dimension: the model's own image became the second option's image, no SKU images.
  const [tier] = info.std_tier_variation_list;
  assert.ok(tier.value_list[0].image_id && tier.value_list[1].image_id);
  assert.deepEqual(
    info.model_list.map((m) => [m.tier_index, m.price, m.sku_image]),
    [
      [[0], '300', ''],
      [[1], '60', ''],
    ],
  );
  const [channelReq] = h.byPath(CHANNELS);
  assert.deepEqual(channelReq.body, { product_id: 0, is_draft: false, shop_id: 7, category_path: [100, 200, 102551], dangerous_goods: 0 });
  assert.equal(channelReq.limitMs, 20000);
  assert.equal(r.optImage.attempted, 2);
  assert.deepEqual(r.optImage.optCounts, [2]);
});

test('a refusal naming an invalid category rejects the path and sends exactly one second create, reusing the media', async () => {
  const paths = [
    { id: 102551, path: [100, 200, 102551] },
    { id: 102545, path: [100, 200, 102545] },
  ];
  let verify = 0;
  const strictFlags = [];
  const h = createSellerEnv({
    resolveListingCategory: async () => paths[Math.min(verify++, 1)],
    resolveAttributes: async (leaf, attrs, strict) => {
      strictFlags.push([leaf, strict]);
      return [{ attribute_id: leaf, attribute_values: [{ value_id: 1 }] }];
    },
  });
  let creates = 0;
  h.routes[CREATE] = () => (++creates === 1 ? { json: { code: 1000, user_message: '類別無效。' } } : { json: { code: 0, data: { product_id: '77' } } });
  const uploadsBefore = () => h.byPath(UPLOAD).length;
  const r = await C.listOneProduct(sample({ video: '/generated/v.mp4' }), true, h.ctx, h.env);
  assert.equal(r.ok, true, r.error);
  assert.equal(r.itemId, '77');
  const sent = h.byPath(CREATE).map((q) => q.body.product_info);
  assert.equal(sent.length, 2);
  assert.deepEqual(h.rejected, [[100, 200, 102551]]);
  assert.deepEqual(sent[1].category_path, [100, 200, 102545]);
  assert.deepEqual(sent[1].attributes, [{ attribute_id: 102545, attribute_values: [{ value_id: 1 }] }]);
  assert.deepEqual(strictFlags, [
    [102551, false],
    [102545, true],
  ]);
  for (const k of ['images', 'std_tier_variation_list', 'video_list', 'model_list']) assert.deepEqual(sent[1][k], sent[0][k], k);
  assert.equal(sent[0].video_list.length, 1);
  // No upload and no media fetch after the first create.
  assert.equal(uploadsBefore(), 4);
  assert.equal(h.bridgeCalls.filter((c) => c.type === 'FETCH_VIDEO').length, 1);
  assert.deepEqual(
    h.byPath(CHANNELS).map((q) => q.body.category_path),
    [
      [100, 200, 102551],
      [100, 200, 102545],
    ],
  );
});

test('send failures are final; only a definite refusal reads without the unconfirmed prefix', async () => {
  const timeout = '请求超时(30s)：https://seller.shopee.tw/api/v3/product/create_product_info | headers:Accept,Content-Type';
  const cases = [
    ['another refusal', () => ({ json: { code: 1, user_message: '商品名稱違規' } }), 'HTTP 200 · 商品名稱違規'],
    ['invalid category followed by 的 is no category refusal', () => ({ json: { code: 1, user_message: '類別無效的屬性' } }), 'HTTP 200 · 類別無效的屬性'],
    [
      'a time-out',
      () => {
        throw new Error(timeout);
      },
      UNCONFIRMED + timeout,
    ],
    ['a server error', () => ({ status: 502, raw: 'Bad Gateway' }), UNCONFIRMED + 'HTTP 502 · 未知错误'],
    ['no product id', () => ({ json: { code: 0, data: {} } }), '虾皮未返回商品 ID，刊登结果未确认，请先在卖家中心核对该商品'],
  ];
  for (const [label, answer, error] of cases) {
    const h = createSellerEnv();
    h.routes[CREATE] = answer;
    const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
    assert.equal(r.ok, false, label);
    assert.equal(r.error, error, label);
    assert.equal(r.noRetry, true, label);
    assert.deepEqual(r.category, { savedId: 102551, submitted: [100, 200, 102551] }, label);
    assert.equal(h.byPath(CREATE).length, 1, label + ': sent once');
    assert.deepEqual(h.rejected, [], label);
  }
  const h = createSellerEnv();
  h.routes[CREATE] = () => ({ json: { code: 1, user_message: '商品名稱違規' } });
  const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
  assert.equal(JSON.parse(r.createErr.request).name, '機車擋風被');
  assert.match(r.createErr.answer, /商品名稱違規/);
  assert.ok(h.logs.some((l) => l.includes('商品名稱違規')));
});

test('failures before the send: which ones the run may retry', async () => {
  const noRetryCategory = Object.assign(new Error('店铺有多个同名类目，请在编辑页核对完整分类和 ID'), { noRetry: true });
  const cases = [
    ['category refused by a person-only rule', { resolveListingCategory: async () => Promise.reject(noRetryCategory) }, noRetryCategory.message, true],
    ['category level unreadable', { resolveListingCategory: async () => ({ ok: false, error: '店铺类目数据不完整，请重新读取' }) }, '店铺类目数据不完整，请重新读取', false],
    ['no image uploaded', { bridge: () => ({ ok: false, error: 'HTTP 404' }) }, '图片上传媒体库失败，无可用图片', false],
    ['shop switched before the start', { listingShop: () => ({}) }, '店铺会话已切换，请重新核对商品', true],
  ];
  for (const [label, over, error, noRetry] of cases) {
    const h = createSellerEnv(over);
    const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
    assert.deepEqual([r.ok, r.error, r.noRetry], [false, error, noRetry], label);
    assert.equal(h.byPath(CREATE).length, 0, label);
  }
  // Prices are checked before anything is sent.
  const h = createSellerEnv();
  const r = await C.listOneProduct(sample({ models: [], variations: [], price: 0 }), false, h.ctx, h.env);
  assert.deepEqual([r.error, r.noRetry], ['缺少有效售价，请填写规格价格', false]);
  assert.equal(h.byPath(CREATE).length, 0);
});

test('a shop switch during the media upload stops the send', async () => {
  const h = createSellerEnv();
  const upload = h.routes[UPLOAD];
  h.routes[UPLOAD] = (req) => {
    h.switchShop();
    return upload(req);
  };
  const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
  assert.deepEqual([r.ok, r.error, r.noRetry], [false, '店铺会话已切换，请重新核对商品', true]);
  assert.equal(h.byPath(CREATE).length, 0);
});

test('a failed re-check after an invalid category is final and names both failures', async () => {
  let verify = 0;
  const h = createSellerEnv({
    resolveListingCategory: async () => {
      if (verify++ === 0) return { id: 102551, path: [100, 200, 102551] };
      throw Object.assign(new Error('当前店铺没有可确认的可刊登类目：其他周邊（102551）。请编辑商品重新分类'), { noRetry: true });
    },
  });
  h.routes[CREATE] = () => ({ json: { code: 1, user_message: '類別無效' } });
  const r = await C.listOneProduct(sample(), false, h.ctx, h.env);
  assert.equal(r.error, 'HTTP 200 · 類別無效；当前店铺没有可确认的可刊登类目：其他周邊（102551）。请编辑商品重新分类');
  assert.equal(r.noRetry, true);
  assert.equal(h.byPath(CREATE).length, 1);
});

test('official channels are asked once per path while workers share the shop context', async () => {
  const h = createSellerEnv();
  const products = [sample(), sample(), sample()];
  await Promise.all(products.map((p) => C.resolveLogistics(h.ctx, [1, 2, 3], p, h.env)));
  await C.resolveLogistics(h.ctx, [1, 2, 3], sample(), h.env);
  assert.equal(h.byPath(CHANNELS).length, 1);

  const empty = createSellerEnv();
  empty.routes[CHANNELS] = () => ({ json: { code: 0, data: { list: [] } } });
  assert.deepEqual(await C.resolveLogistics(empty.ctx, [1], sample(), empty.env), []);
  await C.resolveLogistics(empty.ctx, [1], sample(), empty.env);
  assert.equal(empty.byPath(CHANNELS).length, 2, 'an empty list is not cached');
  assert.equal(empty.logs[0], '⚠️ 未拉到官方物流渠道（shop_id=7），刊登可能因缺物流失败');
});
