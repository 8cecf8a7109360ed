'use strict';
// The pure parts of the create request: variations fitted to 99 SKUs,
// tiers and models, prices, shipping, description, logistics matching and the
// refusal classes of the create answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('../../extension/seller/seller-payload.js');

function dims(...counts) {
  return counts.map((n, d) => ({
    name: 'D' + d,
    options: Array.from({ length: n }, (_, i) => `d${d}o${i}`),
    images: Array.from({ length: n }, (_, i) => `/generated/p_var-${d}-${i}.jpg`),
  }));
}

function combos(counts, withTier) {
  const out = [];
  const total = counts.reduce((a, b) => a * b, 1);
  for (let i = 0; i < total; i++) {
    const pos = [];
    let r = i;
    for (let d = counts.length - 1; d >= 0; d--) {
      pos[d] = r % counts[d];
      r = Math.floor(r / counts[d]);
    }
    out.push({ name: 'm' + i, price: 100, stock: 1, ...(withTier ? { tierIndex: pos } : {}) });
  }
  return out;
}

test('slimSkuSet cuts the largest dimension (first of equals) until at most 99 combinations are left', () => {
  const cases = [
    // [counts, with tierIndex, counts after, note]
    [[12, 10], true, [9, 10], '⚠️ 规格 12×10=120 超虾皮 SKU 上限 99，已精简为 9×10（保留 90 个 SKU）'],
    [[12, 10], false, [9, 10], '⚠️ 规格 12×10=120 超虾皮 SKU 上限 99，已精简为 9×10（保留 90 个 SKU）'],
    [[20, 20, 20], true, [4, 4, 5], '⚠️ 规格 20×20×20=8000 超虾皮 SKU 上限 99，已精简为 4×4×5（保留 80 个 SKU）'],
    [[9, 11], true, [9, 11], ''],
    [[120], false, [99], '⚠️ 规格 120=120 超虾皮 SKU 上限 99，已精简为 99（保留 99 个 SKU）'],
  ];
  for (const [counts, withTier, after, note] of cases) {
    const label = counts.join('x') + (withTier ? ' tierIndex' : ' list positions');
    const r = P.slimSkuSet(dims(...counts), combos(counts, withTier));
    assert.deepEqual(
      r.dims.map((d) => d.options.length),
      after,
      label,
    );
    assert.deepEqual(
      r.dims.map((d) => d.images.length),
      after,
      label + ': images follow their options',
    );
    assert.equal(r.note, note, label);
    for (const m of r.models) {
      assert.equal(m.tierIndex.length, counts.length, label);
      assert.ok(
        m.tierIndex.every((p, d) => p < after[d]),
        label + ': no model points at a dropped option',
      );
    }
  }
});

test('slimSkuSet drops exactly the models of dropped options and ignores dimensions without options', () => {
  const r = P.slimSkuSet(dims(12, 10), combos([12, 10], false));
  // Positions 90..119 (first option 9, 10, 11) go; the first 90 remain in order.
  assert.deepEqual(
    r.models.map((m) => m.name),
    combos([12, 10]).slice(0, 90).map((m) => m.name),
  );
  assert.deepEqual(r.models[15].tierIndex, [1, 5]);
  assert.deepEqual(r.dims[0].options.slice(-1), ['d0o8']);

  const withEmpty = [{ name: 'none', options: [] }, ...dims(10, 9)];
  const kept = P.slimSkuSet(withEmpty, combos([10, 9]));
  assert.equal(kept.dims.length, 2);
  assert.equal(kept.note, '');
  assert.equal(kept.models.length, 90);
});

test('tier names are cut to 20 code units on a code-point boundary, and a repeated cut name is numbered', () => {
  const same = 'A'.repeat(20);
  const options = ['x', 'y', same + '-red', 'z', 'w', 'v', same + '-blue'];
  const [tier] = P.buildTierVariationList([{ name: 'Colour', options }], []);
  assert.equal(tier.value_list[2].custom_value, same);
  assert.equal(tier.value_list[6].custom_value, 'A'.repeat(18) + '-7');
  assert.deepEqual(Object.keys(tier), ['id', 'custom_value', 'value_list', 'group_id']);
  assert.equal(tier.group_id, '0');

  const emoji = 'b'.repeat(19) + '😀' + 'c';
  const [t2] = P.buildTierVariationList([{ name: emoji, options: [emoji, emoji] }], []);
  assert.equal(t2.custom_value, 'b'.repeat(19));
  assert.equal(t2.value_list[0].custom_value, 'b'.repeat(19));
  // 20 - "-2".length units, again not splitting the pair.
  assert.equal(t2.value_list[1].custom_value, 'b'.repeat(18) + '-2');

  assert.deepEqual(P.buildTierVariationList([], []), [{ id: 0, custom_value: '', value_list: [{ id: 0, custom_value: '' }] }]);
});

test('option images become bare ids in the tier, and an option without one has no image_id', () => {
  const ids = [['https://cf.shopee.tw/file/tw-abc?x=1', 'plainid', '', 'https://x.example.test/a/b/c.jpg']];
  const [tier] = P.buildTierVariationList([{ name: 'C', options: ['a', 'b', 'c', 'd'] }], ids);
  assert.deepEqual(
    tier.value_list.map((v) => v.image_id),
    ['tw-abc', 'plainid', undefined, 'c.jpg'],
  );
  assert.ok(!('image_id' in tier.value_list[2]));
});

test('listing names lose the failure mark and are cut to 120 code units without a lone surrogate', () => {
  const cases = [
    ['  好物 【上传失败：类目不对】  ', '好物'],
    ['好物【上传失败：a】b', '好物【上传失败：a】b'],
    ['x'.repeat(130), 'x'.repeat(120)],
    ['x'.repeat(119) + '😀', 'x'.repeat(119)],
    ['x'.repeat(118) + '😀', 'x'.repeat(118) + '😀'],
  ];
  for (const [input, want] of cases) assert.equal(P.listingName(input), want, input);
});

test('normPrice rounds half up to a whole-number text; anything else is "0"', () => {
  const cases = [
    ['187.50', '188'],
    ['187.49', '187'],
    [2.5, '3'],
    [100, '100'],
    [' 12 ', '12'],
    ['abc', '0'],
    [-1, '0'],
    ['', '0'],
    [null, '0'],
    [undefined, '0'],
  ];
  for (const [input, want] of cases) assert.equal(P.normPrice(input), want, String(input));
});

test('model prices are clamped to a fifth of the highest, and broken price lists are refused', () => {
  const one = [{ name: 'C', options: ['a', 'b', 'c'] }];
  const models = (prices) => prices.map((price, i) => ({ price, stock: 3, tierIndex: [i] }));
  const cases = [
    [[100, 10, 5], { prices: ['100', '20', '20'] }],
    [[99, 19, 20], { prices: ['99', '20', '20'] }],
    [['187.50', 40, 37.6], { prices: ['188', '40', '38'] }],
    [[0, 0, 'x'], { error: '缺少有效售价，请填写规格价格' }],
    [[1e21, 5, 5], { error: '规格价格无效，请核对价格' }],
  ];
  for (const [prices, want] of cases) {
    const r = P.buildModelList({ price: 1 }, one, models(prices), {});
    if (want.error) assert.equal(r.error, want.error, String(prices));
    else
      assert.deepEqual(
        r.models.map((m) => m.price),
        want.prices,
        String(prices),
      );
  }
});

test('buildModelList: no dimension, generated combinations, stored models and the 99 cap', () => {
  // No dimension: the first model's price and stock.
  let r = P.buildModelList({ price: 5, stock: 9 }, [], [{ price: 70, stock: 4 }], {});
  assert.deepEqual(r.models, [
    { id: 0, tier_index: [0], is_default: true, gtin_code: '', confirm_empty_gtin: false, sku: '', price: '70', stock_setting_list: [{ sellable_stock: 4 }], sku_image: '' },
  ]);
  r = P.buildModelList({ price: 5 }, [], [], {});
  assert.equal(r.models[0].price, '5');
  assert.equal(r.models[0].stock_setting_list[0].sellable_stock, 0);

  // Count mismatch: every combination, last dimension fastest, first is default;
  // two dimensions take the image of the image dimension's option.
  const two = dims(2, 3);
  r = P.buildModelList({ price: 30, stock: 2 }, two, [{ price: 1 }], { optionIds: [['', ''], ['i0', '', 'i2']], modelIds: [] });
  assert.deepEqual(
    r.models.map((m) => m.tier_index),
    [
      [0, 0],
      [0, 1],
      [0, 2],
      [1, 0],
      [1, 1],
      [1, 2],
    ],
  );
  assert.deepEqual(
    r.models.map((m) => m.is_default),
    [true, false, false, false, false, false],
  );
  assert.deepEqual(
    r.models.map((m) => m.sku_image),
    ['i0', '', 'i2', 'i0', '', 'i2'],
  );
  assert.ok(r.models.every((m) => m.price === '30'));

  // Stored models with two dimensions: own image first, else the option's.
  const stored = combos([2, 3], true);
  r = P.buildModelList({}, two, stored, { optionIds: [['o0', 'o1'], []], modelIds: ['https://cf.shopee.tw/file/m0', '', '', '', '', 'm5'] });
  assert.deepEqual(
    r.models.map((m) => m.sku_image),
    ['m0', 'o0', 'o0', 'o1', 'o1', 'm5'],
  );
  assert.ok(r.models.every((m) => m.is_default === false));

  // One dimension: no SKU images; positions are clamped to the options.
  r = P.buildModelList({}, [{ name: 'C', options: ['a', 'b'] }], [{ price: 9, tierIndex: [5] }, { price: 9, image: 'x' }], { optionIds: [['o0', '']], modelIds: ['m0', 'm1'] });
  assert.deepEqual(
    r.models.map((m) => [m.tier_index, m.sku_image]),
    [
      [[1], ''],
      [[1], ''],
    ],
  );

  // More than 99 models: the first 99.
  const many = { name: 'C', options: Array.from({ length: 120 }, (_, i) => 'o' + i) };
  r = P.buildModelList({}, [many], combos([120], true), {});
  assert.equal(r.models.length, 99);
  assert.deepEqual(r.models[98].tier_index, [98]);
  assert.deepEqual(r.notes, ['⚠️ SKU 数量 120 超过 99，已截断到前 99 个，建议精简规格']);
});

test('one dimension: an option without an image borrows the image of a model pointing at it', () => {
  const d = [{ name: 'C', options: ['a', 'b', 'c'] }];
  const ids = { optionIds: [['own', '', '']], modelIds: ['ma', 'mb', 'mc'] };
  P.borrowModelImages(d, [{ tierIndex: [0] }, { tierIndex: [2] }, {}], ids);
  // Model 1 points at option 2; model 2 has no tierIndex and counts by position (2, taken).
  assert.deepEqual(ids.optionIds[0], ['own', '', 'mb']);

  const two = { optionIds: [['', ''], ['']], modelIds: ['ma'] };
  P.borrowModelImages(dims(2, 1), [{ tierIndex: [0, 0] }], two);
  assert.deepEqual(two.optionIds, [['', ''], ['']]);
});

test('shipping days and pre-order', () => {
  const cases = [
    [{ daysToShip: '5天' }, { pre_order: true, days_to_ship: 5 }],
    [{ daysToShip: 0, preOrder: false }, { pre_order: false, days_to_ship: 1 }],
    [{ daysToShip: 0, preOrder: true }, { pre_order: true, days_to_ship: 10 }],
    [{ daysToShip: 15, preOrder: true }, { pre_order: true, days_to_ship: 10 }],
    [{ daysToShip: '1', preOrder: false }, { pre_order: false, days_to_ship: 1 }],
    [{ daysToShip: '约 3-5 天' }, { pre_order: true, days_to_ship: 3 }],
    [undefined, { pre_order: false, days_to_ship: 1 }],
  ];
  for (const [shipping, want] of cases) assert.deepEqual(P.preOrderInfo(shipping), want, JSON.stringify(shipping));
});

test('the description falls back to the name, then to a fixed text', () => {
  const cases = [
    ['  三个字  ', '名字', '三个字'],
    ['', '名字', '商品详情请见图片'],
    ['ab', '手机壳', '手机壳'],
    ['😀😀', '', '商品详情请见图片'],
    ['😀😀😀', '', '😀😀😀'],
  ];
  for (const [desc, name, want] of cases) assert.equal(P.listingDescription(desc, name), want, desc + '|' + name);
});

test('the weight goes as text with its unit; no unit or unit 0 is sent as 1', () => {
  const parts = { path: [], attributes: [], images: [], tiers: [], logistics: [], models: [] };
  const cases = [
    [{ value: '', unit: 0 }, { value: '', unit: 1 }],
    [{ value: '0.5', unit: '0' }, { value: '0.5', unit: 1 }],
    [{ value: 0.5 }, { value: '0.5', unit: 1 }],
    [{ value: 0.5, unit: null }, { value: '0.5', unit: 1 }],
    [{ value: 0.5, unit: '' }, { value: '0.5', unit: 1 }],
    [{ value: 300, unit: 2 }, { value: '300', unit: 2 }],
    [{ value: 1.2, unit: 1 }, { value: '1.2', unit: 1 }],
    [undefined, { value: '', unit: 1 }],
  ];
  for (const [weight, want] of cases) {
    assert.deepEqual(P.assembleProductInfo({ name: 'x', weight }, parts).weight, want, JSON.stringify(weight));
  }
});

test('official channels are read from the channel answer', () => {
  const got = P.readOfficialChannels({
    data: {
      list: [
        { channel_id: 30005, channel_name: ' 7-11取货 ', price: 60, size_id: '2', cover_shipping_fee: true },
        { channel_id: '30005', channel_name: 'again' },
        { channel_id: 0, name: 'zero' },
        { channel_id: 'x1', name: 'bad' },
        { channel_id: 30006, logistics_channel_name: '全家', price: 0, default_price: 55.5 },
        { channel_id: 30007, name: '黑猫' },
      ],
    },
  });
  assert.deepEqual(got, [
    { id: 30005, sizeId: 2, price: '60', cover: true, name: '7-11取货' },
    { id: 30006, sizeId: 0, price: '56', cover: false, name: '全家' },
    { id: 30007, sizeId: 0, price: '0', cover: false, name: '黑猫' },
  ]);
  assert.deepEqual(P.readOfficialChannels({ code: 1 }), []);
});

test('product channels are matched to official ones by id, then by folded name', () => {
  const official = [
    { id: 30005, sizeId: 1, price: '60', cover: false, name: '7-11取货' },
    { id: 30006, sizeId: 0, price: '55', cover: true, name: '全家（店到店）' },
    { id: 30010, sizeId: 0, price: '80', cover: false, name: '黑猫宅急便' },
  ];
  const all = official.map((o) => ({ size: 0, price: o.price, cover_shipping_fee: o.cover, enabled: true, channelid: o.id, sizeid: o.sizeId }));
  const fallback = '⚠️ 商品配置的物流渠道均未匹配到官方渠道，已回退「官方渠道全开」';
  const unmatched = (label) => '⚠️ 未匹配到官方物流渠道「' + label + '」已忽略。官方可用：7-11取货、全家（店到店）、黑猫宅急便';
  const cases = [
    ['folded names match', [{ name: '7-11 取货', price: 0 }], [[30005, '60', false]], []],
    ['by id, own price and flag', [{ channelId: 30010, name: 'x', price: 99, coverShippingFee: true }], [[30010, '99', true]], []],
    ['containment', [{ name: '全家' }], [[30006, '55', false]], []],
    ['repeated ids once', [{ name: '7-11取货' }, { channelId: 30005 }], [[30005, '60', false]], []],
    ['disabled ones ignored', [{ name: '黑猫', enabled: false }, { name: '7-11' }], [[30005, '60', false]], []],
    ['an unmatched one is skipped', [{ name: '郵局' }, { name: '黑猫' }], [[30010, '80', false]], [unmatched('郵局')]],
    ['none matched: every official one', [{ channelId: 1 }], 'all', [unmatched('#1'), fallback]],
    ['no product channels: every official one, quietly', [], 'all', []],
    ['only disabled ones: every official one, quietly', [{ name: '7-11', enabled: false }], 'all', []],
  ];
  for (const [label, own, want, wantLogs] of cases) {
    const logs = [];
    const got = P.matchLogistics(official, own, (t) => logs.push(t));
    if (want === 'all') assert.deepEqual(got, all, label);
    else
      assert.deepEqual(
        got.map((c) => [c.channelid, c.price, c.cover_shipping_fee]),
        want,
        label,
      );
    assert.deepEqual(logs, wantLogs, label);
  }
  const [one] = P.matchLogistics(official, [{ name: '7-11取货' }], () => {});
  assert.deepEqual(one, { size: 0, price: '60', cover_shipping_fee: false, enabled: true, channelid: 30005, sizeid: 1 });
});

test('create answers: success, definite refusals, invalid categories and unconfirmed failures', () => {
  const cases = [
    // [status, answer, ok, definite, invalidCategory, error]
    [200, { code: 0, data: { product_id: 123 } }, true],
    [200, { code: 1, user_message: '類別無效。' }, false, true, true, 'HTTP 200 · 類別無效。'],
    [200, { code: 1, user_message: '類別無效' }, false, true, true],
    [200, { code: 1, msg: '类目无效，请重选' }, false, true, true],
    [200, { code: 1, message: 'Invalid Category!' }, false, true, true],
    [200, { code: 1, user_message: 'invalid category id' }, false, true, true],
    [200, { code: 1, user_message: '類別無效的屬性' }, false, true, false, 'HTTP 200 · 類別無效的屬性'],
    [200, { code: 1, user_message: '价格错误' }, false, true, false, 'HTTP 200 · 价格错误'],
    [200, { code: 5 }, false, true, false, 'HTTP 200 · 未知错误'],
    [500, { code: 1, user_message: '類別無效。' }, false, false, false, 'HTTP 500 · 類別無效。'],
    [502, null, false, false, false, 'HTTP 502 · 未知错误'],
  ];
  for (const [status, json, ok, definite, invalid, error] of cases) {
    const r = P.classifyCreateAnswer(status, json);
    const label = status + ' ' + JSON.stringify(json);
    assert.equal(r.ok, ok, label);
    if (ok) {
      assert.equal(r.itemId, '123');
      continue;
    }
    assert.equal(r.definite, definite, label);
    assert.equal(r.invalidCategory, invalid, label);
    if (error) assert.equal(r.error, error, label);
  }
  assert.equal(P.classifyCreateAnswer(200, { code: 1, user_message: 'x'.repeat(300) }).error, 'HTTP 200 · ' + 'x'.repeat(200));
});
