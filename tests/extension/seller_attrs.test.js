'use strict';
// Attributes for the verified leaf: named attributes matched by any of their
// names, value_id 0 never sent, mandatory ones filled (lenient) or refused
// (strict), and the attribute tree's cache and failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/seller/seller-shop.js');
const A = require('../../extension/seller/seller-attrs.js');
const { createShopEnv } = require('./lib/seller_tree_env.js');

const LEAF = 102551;
const GROUPS = [
  {
    group_name: 'basic',
    attribute_tree: [
      {
        attribute_id: 1,
        name: 'Brand',
        display_name: '品牌',
        mandatory: true,
        children: [
          { value_id: 0, display_name: '無品牌', name: 'NoBrand' },
          { value_id: 11, display_name: '自有品牌' },
        ],
      },
      {
        attribute_id: 2,
        display_name: '材質',
        multi_lang: [{ language: 'zh-Hans', value: '材质' }],
        children: [
          { value_id: 21, display_name: '塑膠', multi_lang: [{ value: '塑胶' }] },
          { value_id: 22, display_name: '布' },
        ],
      },
      { attribute_id: 3, display_name: '保固期', mandatory: true, children: [] },
      { attribute_id: 4, display_name: '顏色', children: [{ value_id: 0, display_name: '紅' }] },
      { group_title: 'not an attribute' },
    ],
  },
  { attribute_tree: [{ attribute_id: 5, name: '產地', mandatory: true, children: [{ value_id: '51', name: '台灣' }] }] },
  { no_tree: true },
];

const entry = (id, value) => ({ attribute_id: id, attribute_values: [{ value_id: value }] });

function shop(attrs) {
  const page = createShopEnv({ attrs: attrs || { [LEAF]: GROUPS } });
  return Object.assign(page, { ctx: S.listingShop(page.env) });
}

async function failure(promise) {
  try {
    await promise;
  } catch (err) {
    return { text: err.message, noRetry: err.noRetry };
  }
  assert.fail('expected a failure');
}

test('lenient mode: named attributes by any name, value_id 0 skipped, mandatory ones filled with their first value', async () => {
  const cases = [
    [
      'names, display names and other languages',
      { 材质: '塑胶', Brand: '自有品牌', 產地: '台灣', 尺寸: 'L' },
      [entry(2, 21), entry(1, 11), entry(5, 51)],
      [],
    ],
    [
      'a value of id 0 is skipped, and the mandatory one filled past it',
      { 顏色: '紅', 品牌: '無品牌', 材質: '金屬' },
      [entry(1, 11), entry(5, 51)],
      [
        '⚠️ 属性「顏色」的值「紅」未匹配到有效 value_id，已跳过',
        '⚠️ 属性「品牌」的值「無品牌」未匹配到有效 value_id，已跳过',
        '⚠️ 属性「材質」的值「金屬」未匹配到有效 value_id，已跳过',
        '✅ 已自动补齐必填属性「品牌」=「自有品牌」',
        '✅ 已自动补齐必填属性「產地」=「台灣」',
      ],
    ],
    ['two names of one attribute give one entry', { Brand: '自有品牌', 品牌: '自有品牌', 產地: '台灣' }, [entry(1, 11), entry(5, 51)], []],
    ['no attributes', null, [entry(1, 11), entry(5, 51)], ['✅ 已自动补齐必填属性「品牌」=「自有品牌」', '✅ 已自动补齐必填属性「產地」=「台灣」']],
  ];
  for (const [label, attrs, want, logs] of cases) {
    const page = shop();
    assert.deepEqual(await A.resolveAttributes(LEAF, attrs, false, page.ctx), want, label);
    assert.deepEqual(page.logs, logs, label);
  }
});

test('strict mode refuses a missing mandatory attribute instead of guessing it', async () => {
  const cases = [
    [{}, '品牌'],
    [{ 品牌: '無品牌', 產地: '台灣' }, '品牌'],
    [{ Brand: '自有品牌', 產地: '台灣' }, '保固期'],
  ];
  for (const [attrs, missing] of cases) {
    const page = shop();
    assert.deepEqual(await failure(A.resolveAttributes(LEAF, attrs, true, page.ctx)), {
      text: `店铺可用类目 ID ${LEAF} 缺少必填属性「${missing}」，请按实物补全后再上传`,
      noRetry: true,
    });
  }
  const bare = shop({ 9: [{ attribute_tree: [{ attribute_id: 77, mandatory: true, children: [] }] }] });
  assert.equal((await failure(A.resolveAttributes(9, {}, true, bare.ctx))).text, '店铺可用类目 ID 9 缺少必填属性「77」，请按实物补全后再上传');
  const ok = shop({ 9: GROUPS.slice(1) });
  assert.deepEqual(await A.resolveAttributes(9, { 產地: '台灣' }, true, ok.ctx), [entry(5, 51)]);
});

test('the attribute tree is asked once per category; an unreadable one fails only when required', async () => {
  const page = shop();
  await Promise.all([A.resolveAttributes(LEAF, {}, false, page.ctx), A.resolveAttributes(LEAF, {}, false, page.ctx)]);
  await A.resolveAttributes(LEAF, {}, false, page.ctx);
  assert.deepEqual(page.calls.attrs, [LEAF]);

  const answers = [
    ['server error', { status: 500, data: { code: 0, data: { list: [] } } }],
    ['refusal code', { status: 200, data: { code: 1, message: 'no' } }],
    ['no list', { status: 200, data: { code: 0, data: {} } }],
    ['not JSON', { status: 200, data: null }],
  ];
  for (const [label, answer] of answers) {
    const p = shop({ [LEAF]: () => answer });
    assert.deepEqual(await A.fetchAttributeTree(LEAF, false, p.ctx), [], label);
    assert.deepEqual(
      await failure(A.fetchAttributeTree(LEAF, true, p.ctx)),
      { text: `无法核对店铺类目 ${LEAF} 的属性，请重试`, noRetry: false },
      label,
    );
    assert.equal(p.calls.attrs.length, 2, label + ': a failed tree is asked again');
    assert.deepEqual(await A.resolveAttributes(LEAF, { 品牌: '自有品牌' }, false, p.ctx), [], label);
  }

  // A request that cannot be sent counts as unreadable too.
  const down = shop({ [LEAF]: () => Promise.reject(new Error('Failed to fetch')) });
  assert.deepEqual(await A.fetchAttributeTree(LEAF, false, down.ctx), []);
  assert.equal((await failure(A.resolveAttributes(LEAF, {}, true, down.ctx))).text, `无法核对店铺类目 ${LEAF} 的属性，请重试`);
});

test('a shop switched while the attribute tree was asked stops the listing without retry', async () => {
  const page = createShopEnv({ attrs: { [LEAF]: () => ((page.state.session = 'spc-2'), { status: 200, data: { code: 0, data: { list: GROUPS } } }) } });
  const ctx = S.listingShop(page.env);
  assert.deepEqual(await failure(A.fetchAttributeTree(LEAF, false, ctx)), { text: `无法核对店铺类目 ${LEAF} 的属性，请重试`, noRetry: true });
  // And before anything is asked.
  assert.deepEqual(await failure(A.resolveAttributes(LEAF, {}, false, ctx)), { text: '店铺会话已切换，请重新核对商品', noRetry: true });
});
