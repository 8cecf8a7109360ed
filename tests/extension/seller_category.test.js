'use strict';
// Category of a listing on the shop's live tree: node readers, one tree
// level with its cache and its incomplete answers, path matching, the plan
// of choices with the Taiwan tables, moved leaves and rejected paths.
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/seller/seller-shop.js');
const C = require('../../extension/seller/seller-category.js');
const { createShopEnv } = require('./lib/seller_tree_env.js');
const { createStorage } = require('./lib/fake_window.js');

const ROOT_A = '汽機車百貨／交通用品';
const TREE = [
  {
    id: 100,
    name: ROOT_A,
    children: [
      {
        id: 110,
        name: '機車配件',
        children: [
          {
            id: 120,
            name: '機車百貨',
            children: [
              { id: 102551, name: '其他周邊' },
              { id: 102545, name: '擋風玻璃' },
            ],
          },
        ],
      },
      {
        id: 150,
        name: '機車用品',
        children: [
          { id: 101475, name: '擋風被' },
          { id: 101478, name: '後照鏡' },
          { id: 101476, name: '踏墊' },
        ],
      },
      { id: 160, name: '機車零件', children: [{ id: 102537, name: '後照鏡及周邊' }] },
    ],
  },
  {
    id: 200,
    name: '戶外與運動用品',
    children: [
      {
        id: 210,
        name: '運動健身與戶外休閒',
        children: [{ id: 220, name: '腳踏車、自行車', children: [{ id: 101825, name: '腳踏車零組件與配件' }] }],
      },
    ],
  },
];

const P = {
  windshield: [100, 110, 120, 102545],
  other: [100, 110, 120, 102551],
  quilt: [100, 150, 101475],
  mirror: [100, 150, 101478],
  mirrorParts: [100, 160, 102537],
  bike: [200, 210, 220, 101825],
};

function product(name, id, path) {
  return { name, attributes: { categoryId: String(id), categoryName: '', categoryPath: path, attrs: {} } };
}
const QUILT_PATH = [ROOT_A, '機車用品', '擋風被'];
// Target paths of the Taiwan alternatives used here.
const TO_OTHER = '汽機車百貨／交通用品/機車配件/機車百貨/其他周邊';
const TO_WINDSHIELD = '汽機車百貨／交通用品/機車配件/機車百貨/擋風玻璃';
const TO_BIKE = '戶外與運動用品/運動健身與戶外休閒/腳踏車、自行車/腳踏車零組件與配件';
const TO_MIRROR = '汽機車百貨／交通用品/機車零件/後照鏡及周邊';
const MIRROR_PATH = [ROOT_A, '機車用品', '後照鏡'];

function shop(opts) {
  const page = createShopEnv(Object.assign({ tree: TREE }, opts));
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

test('tree node readers accept the several shapes of a node', () => {
  const numbers = [
    ['123', 123],
    [123, 123],
    ['0', 0],
    ['12a', -1],
    ['-1', -1],
    [-1, -1],
    [1.5, -1],
    ['9007199254740993', -1],
    ['', -1],
    [null, -1],
  ];
  for (const [v, want] of numbers) assert.equal(C.readNumber(v), want, JSON.stringify(v));

  assert.equal(C.nodeId({ category_id: '9' }), 9);
  assert.equal(C.nodeId({ id: null, catid: 4 }), 4);
  assert.equal(C.nodeParent({}), -1);
  assert.equal(C.nodeParent({ parent_cat_id: 0 }), 0);
  assert.equal(C.nodeParent({ parent_category_id: '7' }), 7);
  assert.equal(C.nodeLabel({ display_name: '  ', display_category_name: ' 甲 ', name: 'x' }), '甲');
  assert.equal(C.nodeLabel({ name: ' A ' }), 'A');
  assert.deepEqual(C.nodeChildren({ child_list: [1] }), [1]);
  assert.equal(C.nodeChildren({ children: 'no' }), null);

  const leaves = [
    [{ has_children: '0' }, true],
    [{ has_children: 'true', is_leaf: true }, false],
    [{ has_children: 1 }, false],
    [{ has_children: 'yes', is_leaf: 'false' }, false],
    [{ is_leaf: '1' }, true],
    [{ children_list: [{ id: 1 }] }, false],
    [{ children: [] }, null],
    [{}, null],
  ];
  for (const [n, want] of leaves) assert.equal(C.nodeIsLeaf(n), want, JSON.stringify(n));

  assert.equal(C.comparable(' 汽機車百貨／交通用品 > 機車配件 ＞ ＡB › c\u3000d '), '汽機車百貨/交通用品/機車配件/ab/cd');
});

test('a level keeps the live, selectable children and learns their parents', async () => {
  const answer = {
    status: 200,
    data: {
      code: 0,
      data: {
        list: [
          { id: 100, parent_id: 0, display_name: ROOT_A, has_children: true },
          { category_id: '101', parent_cat_id: 100, display_category_name: '乙', is_leaf: false },
          { id: 102, parent_id: 100, name: '停用', is_disabled: true },
          { id: 103, parent_id: 100, name: '下架', is_active: false },
          { id: 104, parent_id: 100, name: '不可選葉', is_selectable: false, has_children: false },
          { id: 105, parent_id: 100, name: '不可選枝', is_selectable: false, has_children: true },
          { id: 101, parent_id: 100, name: '乙重複' },
          { id: 900, parent_id: 0, name: '別的層' },
        ],
      },
    },
  };
  const { ctx } = shop({ tree: [], level: { 100: answer } });
  const kids = await C.categoryChildren(ctx, 100);
  assert.deepEqual(
    kids.map((k) => [k.id, k.label, k.leaf]),
    [
      [101, '乙', false],
      [105, '不可選枝', false],
    ],
  );
  assert.equal(ctx.parents.get(100), 0);
  assert.equal(ctx.parents.get(101), 100);
  assert.equal(ctx.parents.has(900), false);

  // The parent's own node may carry its children instead; a leaf answers none.
  const nested = {
    status: 200,
    data: { code: 0, data: { list: [{ id: 7, parent_id: 3, name: '丙', children: [{ id: 8, name: '丁' }] }] } },
  };
  const leaf = { status: 200, data: { code: 0, data: { list: [{ id: 9, parent_id: 3, name: '戊', is_leaf: 1 }] } } };
  const orphans = { status: 200, data: { code: 0, data: { list: [{ id: 12, name: '己' }] } } };
  const { ctx: c2 } = shop({ tree: [], level: { 7: nested, 9: leaf, 11: orphans } });
  assert.deepEqual((await C.categoryChildren(c2, 7)).map((k) => k.id), [8]);
  assert.equal(c2.parents.get(7), 3);
  assert.deepEqual(await C.categoryChildren(c2, 9), []);
  assert.equal(c2.parents.get(9), 3);
  // Without the parent's own node, nodes of unknown parent are its children.
  assert.deepEqual((await C.categoryChildren(c2, 11)).map((k) => k.id), [12]);
});

test('a level is asked once per 120 s, shared while pending, and asked again after a failure', async () => {
  let fail = true;
  const { ctx, calls, timing } = shop({
    level: { 150: () => (fail ? { status: 502, data: null } : undefined) },
  });
  const [a, b] = await Promise.all([C.categoryChildren(ctx, 0), C.categoryChildren(ctx, 0)]);
  assert.equal(a, b);
  assert.deepEqual(calls.tree, [0]);
  await timing.advance(119999);
  await C.categoryChildren(ctx, 0);
  assert.deepEqual(calls.tree, [0]);
  await timing.advance(1);
  await C.categoryChildren(ctx, 0);
  assert.deepEqual(calls.tree, [0, 0]);

  // Five workers verifying one category together ask each level once.
  const five = shop();
  const p = product('機車擋風玻璃', 102545, [ROOT_A, '機車配件', '機車百貨', '擋風玻璃']);
  await Promise.all([1, 2, 3, 4, 5].map(() => C.resolveListingCategory(five.ctx, p)));
  assert.deepEqual(five.calls.tree, [0, 100, 110, 120]);

  assert.equal((await failure(C.categoryChildren(ctx, 150))).text, '读取店铺类目失败（HTTP 502），请重试');
  fail = false;
  assert.deepEqual((await C.categoryChildren(ctx, 150)).map((k) => k.id), [101475, 101478, 101476]);
  assert.equal(calls.tree.filter((p) => p === 150).length, 2, 'the failed request was not kept');
});

test('incomplete tree answers fail the level with a text the run retries on', async () => {
  const ok = (list) => ({ status: 200, data: { code: 0, data: { list } } });
  const cases = [
    ['server error', 0, { status: 500, data: {} }, '读取店铺类目失败（HTTP 500），请重试'],
    ['refusal code', 0, { status: 200, data: { code: 3, data: { list: [] } } }, '店铺类目接口未返回有效列表，请重试'],
    ['no list', 0, { status: 200, data: { code: 0, data: {} } }, '店铺类目接口未返回有效列表，请重试'],
    ['not JSON', 0, { status: 200, data: null }, '店铺类目接口未返回有效列表，请重试'],
    ['id 0', 0, ok([{ id: 0, parent_id: 0, name: '甲' }]), '店铺类目数据不完整，请重新读取'],
    ['no label', 0, ok([{ id: 5, parent_id: 0, name: '  ' }]), '店铺类目数据不完整，请重新读取'],
    [
      'child of another parent',
      100,
      ok([{ id: 100, parent_id: 0, name: '甲', children: [{ id: 7, parent_id: 99, name: '乙' }] }]),
      '店铺类目数据不完整，请重新读取',
    ],
    [
      'children without parent beside the own node',
      100,
      ok([
        { id: 100, parent_id: 0, name: '甲' },
        { id: 7, name: '乙' },
      ]),
      '店铺类目节点缺少上级信息，请重试',
    ],
    ['empty root', 0, ok([]), '店铺未返回该层完整类目，请重新读取'],
    ['only other parents', 100, ok([{ id: 7, parent_id: 55, name: '乙' }]), '店铺未返回该层完整类目，请重新读取'],
    ['parent not a leaf', 100, ok([{ id: 100, parent_id: 0, name: '甲', has_children: true }]), '店铺未返回该层完整类目，请重新读取'],
    ['all children disabled at the root', 0, ok([{ id: 5, parent_id: 0, name: '甲', is_disabled: true }]), '店铺未返回该层完整类目，请重新读取'],
  ];
  for (const [label, parent, answer, text] of cases) {
    const { ctx } = shop({ tree: [], level: { [parent]: answer } });
    assert.deepEqual(await failure(C.categoryChildren(ctx, parent)), { text, noRetry: false }, label);
    assert.equal(ctx.children.has(parent), false, label + ': left the cache');
  }
});

test('a branch answered without children is a partial answer, not an empty branch', async () => {
  const { ctx } = shop({ level: { 120: { status: 200, data: { code: 0, data: { list: [] } } } } });
  await C.categoryChildren(ctx, 100);
  await C.categoryChildren(ctx, 110);
  assert.deepEqual(await failure(C.categoryChildren(ctx, 120)), { text: '店铺未返回该层完整类目，请重新读取', noRetry: false });
  // So the listing is retried instead of refused as having no category.
  const f = await failure(C.resolveListingCategory(ctx, product('x', 102545, [ROOT_A, '機車配件', '機車百貨', '擋風玻璃'])));
  assert.deepEqual(f, { text: '店铺未返回该层完整类目，请重新读取', noRetry: false });
  // A leaf's empty answer is simply no children.
  assert.deepEqual(await C.categoryChildren(ctx, 102545).catch((e) => e.message), []);
});

test('a shop switched while a level was asked stops the listing without retry', async () => {
  const page = createShopEnv({ tree: TREE });
  const ctx = S.listingShop(page.env);
  const orig = page.env.request;
  page.env.request = async (...a) => {
    const res = await orig(...a);
    page.state.shop = 7777;
    return res;
  };
  assert.deepEqual(await failure(C.categoryChildren(ctx, 0)), { text: '店铺会话已切换，请重新核对商品', noRetry: true });
  assert.notEqual(S.listingShop(page.env), ctx, 'the new shop gets a fresh context');
});

test('paths match the live names level by level', async () => {
  const cases = [
    ['slashes', `${ROOT_A}/機車配件/機車百貨/擋風玻璃`, 102545, P.windshield],
    ['" > " and spaces', '汽機車百貨／交通用品 > 機車配件 > 機車百貨 > 其他周邊', 102551, P.other],
    ['">" and "›"', ' 汽機車百貨／交通用品>機車配件 › 機車百貨＞擋風玻璃', 0, P.windshield],
    ['a branch is no leaf', `${ROOT_A}/機車配件`, 110, null],
    ['unknown', `${ROOT_A}/機車配件/不存在`, 1, null],
    ['empty', '  ', 1, null],
  ];
  for (const [label, crumb, id, want] of cases) {
    const { ctx } = shop();
    const m = await C.matchShopLeaf(ctx, crumb, id);
    assert.deepEqual(m, want && { id: want[want.length - 1], path: want }, label);
  }
});

test('two live leaves with one path: the stored id wins, else the product is refused', async () => {
  const tree = [{ id: 300, name: '居家生活', children: [{ id: 310, name: '傢俱', children: [{ id: 311, name: '其他' }, { id: 312, name: '其他' }] }] }];
  const { ctx } = shop({ tree });
  assert.deepEqual(await C.matchShopLeaf(ctx, '居家生活/傢俱/其他', 312), { id: 312, path: [300, 310, 312] });
  assert.deepEqual(await failure(C.matchShopLeaf(ctx, '居家生活/傢俱/其他', 999)), {
    text: '店铺有多个同名类目，请在编辑页核对完整分类和 ID',
    noRetry: true,
  });
});

test('a path walk goes at most ten levels deep', async () => {
  const chain = (depth) => {
    let node = { id: depth, name: 'n' + depth };
    for (let d = depth - 1; d >= 1; d--) node = { id: d, name: 'n' + d, children: [node] };
    return [node];
  };
  const crumb = (depth) => Array.from({ length: depth }, (_, i) => 'n' + (i + 1)).join('/');
  const ten = shop({ tree: chain(10) });
  assert.deepEqual((await C.matchShopLeaf(ten.ctx, crumb(10), 10)).path.length, 10);
  const eleven = shop({ tree: chain(11) });
  assert.equal(await C.matchShopLeaf(eleven.ctx, crumb(11), 11), null);
  assert.equal(Math.max(...eleven.calls.tree), 9, 'the eleventh level is never asked');
});

test('the plan of a product: the stored category and the Taiwan tables', () => {
  const stored = (name, id) => ({ name, id, alternative: false });
  const alt = (name, id) => ({ name, id, alternative: true });
  const quilt = QUILT_PATH.join('/');
  const attrs = (attributes) => ({ name: 'x', attributes });
  const mirror = MIRROR_PATH.join('/');
  const cases = [
    ['quilt: the other-parts leaf only', product('電動車擋風被加厚', 101475, QUILT_PATH), true, [alt(TO_OTHER, 102551)]],
    ['a failure mark is not title', product('電動車擋風被 【上传失败：擋風板】 ', 101475, QUILT_PATH), true, [alt(TO_OTHER, 102551)]],
    ['windshield board', product('電動車擋風板', 101475, QUILT_PATH), true, [alt(TO_WINDSHIELD, 102545)]],
    // The motorbike-mirror row excludes bicycle mirrors, so one row is left.
    ['bicycle mirror alone', product('自行車後視鏡 騎行', 101478, MIRROR_PATH), true, [alt(TO_BIKE, 101825)]],
    ['motorbike mirror: stored first', product('機車後視鏡', 101478, MIRROR_PATH), true, [stored(mirror, 101478), alt(TO_MIRROR, 102537)]],
    ['a row needs its source id', product('電動車擋風板', 101476, QUILT_PATH), true, [stored(quilt, 101476)]],
    ['another site: quilt stays', product('電動車擋風被加厚', 101475, QUILT_PATH), false, [stored(quilt, 101475)]],
    ['another site: bicycle mirror stays', product('自行車後視鏡', 101478, MIRROR_PATH), false, [stored(mirror, 101478)]],
    ['another site: no wrong-use refusal', product('摩托车护腿围裙', 101475, QUILT_PATH), false, [stored(quilt, 101475)]],
    ['the name when no path', attrs({ categoryId: 42, categoryName: ' 甲 > 乙 ', categoryPath: null }), true, [stored('甲 > 乙', 42)]],
    ['a path as one text', attrs({ categoryId: 'abc', categoryPath: ' 甲/乙 ' }), true, [stored('甲/乙', -1)]],
    ['empty entries dropped', attrs({ categoryId: '7', categoryPath: ['甲', ' ', null, '乙'], categoryName: 'z' }), true, [stored('甲/乙', 7)]],
  ];
  for (const [label, p, taiwan, want] of cases) {
    const plan = C.productCategoryPlan(p, { taiwan });
    assert.deepEqual(plan.choices, want, label);
  }
});

test('the plan refuses what only the seller can settle', () => {
  const cases = [
    ['wrong use', product('摩托车护腿围裙', 101475, QUILT_PATH), `商品用途与已存类目不符（${QUILT_PATH.join('/')}），请核对实物后重新分类`],
    ['two uses', product('機車車貼 防滑踏墊', 101476, [ROOT_A, '機車用品', '踏墊']), '商品同时符合多种用途，请在编辑页核对具体类目'],
    ['no category name', { name: 'x', attributes: { categoryId: '5', categoryPath: [], categoryName: ' ' } }, '商品缺少完整类目名称，请在编辑页按官方 ID 补全'],
    ['no attributes', { name: 'x' }, '商品缺少完整类目名称，请在编辑页按官方 ID 补全'],
  ];
  for (const [label, p, text] of cases) {
    assert.throws(() => C.productCategoryPlan(p, { taiwan: true }), (err) => err.message === text && err.noRetry === true, label);
  }
});

test('the verified category of a product on the live tree', async () => {
  const verified = (name, id) => `已按当前店铺核实类目：${name}（ID ${id}）`;
  const cases = [
    ['stored leaf', product('機車擋風玻璃', 102545, [ROOT_A, '機車配件', '機車百貨', '擋風玻璃']), true, TREE, P.windshield, []],
    ['quilt', product('電動車擋風被加厚', 101475, QUILT_PATH), true, TREE, P.other, [verified(TO_OTHER, 102551)]],
    ['windshield board', product('電動車擋風板', 101475, QUILT_PATH), true, TREE, P.windshield, [verified(TO_WINDSHIELD, 102545)]],
    ['bicycle mirror', product('自行車後視鏡', 101478, MIRROR_PATH), true, TREE, P.bike, [verified(TO_BIKE, 101825)]],
    ['motorbike mirror in its stored leaf', product('機車後視鏡', 101478, MIRROR_PATH), true, TREE, P.mirror, []],
    ['motorbike mirror, stored leaf gone', product('機車後視鏡', 101478, [ROOT_A, '舊分類', '後照鏡']), true, TREE, P.mirrorParts, [verified(TO_MIRROR, 102537)]],
    ['another site', product('電動車擋風被加厚', 101475, QUILT_PATH), false, TREE, P.quilt, []],
  ];
  for (const [label, p, taiwan, tree, want, logs] of cases) {
    const page = shop({ taiwan, tree });
    assert.deepEqual(await C.resolveListingCategory(page.ctx, p), { id: want[want.length - 1], path: want }, label);
    assert.deepEqual(page.logs, logs, label);
  }
  // The quilt is never tried under its stored category: that branch is not even read.
  const page = shop();
  await C.resolveListingCategory(page.ctx, product('電動車擋風被加厚', 101475, QUILT_PATH));
  assert.equal(page.calls.tree.includes(150), false);
});

test('an alternative must end in its own leaf, and nothing confirmable is refused with every choice', async () => {
  // The alternative's path leads to a leaf of another id.
  const tree = [{ id: 100, name: ROOT_A, children: [{ id: 160, name: '機車零件', children: [{ id: 555, name: '後照鏡及周邊' }] }] }];
  const page = shop({ tree });
  assert.deepEqual(await failure(C.resolveListingCategory(page.ctx, product('機車後視鏡', 101478, MIRROR_PATH))), {
    text: `当前店铺没有可确认的可刊登类目：${MIRROR_PATH.join('/')}（101478）；${TO_MIRROR}（102537）。请编辑商品重新分类`,
    noRetry: true,
  });
  const only = shop();
  assert.deepEqual(await failure(C.resolveListingCategory(only.ctx, product('x', 42, ['不存在', '葉']))), {
    text: '当前店铺没有可确认的可刊登类目：不存在/葉（42）。请编辑商品重新分类',
    noRetry: true,
  });
});

test('a leaf the marketplace moved is accepted by its own name, but never one named "other"', async () => {
  // 擋風玻璃 and 其他周邊 moved from 機車百貨 to 機車改裝.
  const moved = [
    {
      id: 100,
      name: ROOT_A,
      children: [
        {
          id: 110,
          name: '機車配件',
          children: [
            {
              id: 121,
              name: '機車改裝',
              children: [
                { id: 102545, name: '擋風玻璃' },
                { id: 102551, name: '其他周邊' },
                { id: 777, name: 'Others' },
                { id: 778, name: '擋泥板' },
                { id: 779, name: '車燈', children: [{ id: 780, name: 'LED' }] },
              ],
            },
          ],
        },
      ],
    },
  ];
  const old = (leaf) => [ROOT_A, '機車配件', '機車百貨', leaf];
  const cases = [
    ['moved leaf', product('機車擋風玻璃', 102545, old('擋風玻璃')), [100, 110, 121, 102545]],
    ['其他 needs its parents', product('機車配件', 102551, old('其他周邊')), null],
    ['"others" in any case', product('x', 777, old('Others')), null],
    ['another name', product('x', 778, old('擋風玻璃')), null],
    ['not a leaf', product('x', 779, old('車燈')), null],
    ['the stored name already ends with the live path', product('x', 102545, ['舊根', ROOT_A, '機車配件', '機車改裝', '擋風玻璃']), null],
    ['unknown id', product('x', 999, old('擋風玻璃')), null],
  ];
  for (const [label, p, want] of cases) {
    const page = shop({ tree: moved, taiwan: false });
    if (want) {
      assert.deepEqual(await C.resolveListingCategory(page.ctx, p), { id: 102545, path: want }, label);
      assert.deepEqual(page.logs, [], label);
    } else {
      const f = await failure(C.resolveListingCategory(page.ctx, p));
      assert.match(f.text, /^当前店铺没有可确认的可刊登类目：/, label);
      assert.equal(f.noRetry, true, label);
    }
  }
});

test('a leaf refused as invalid is skipped for ten minutes, also after a reload of the page', async () => {
  const storage = createStorage();
  const page = shop({ storage });
  const p = product('機車後視鏡', 101478, MIRROR_PATH);
  assert.deepEqual((await C.resolveListingCategory(page.ctx, p)).path, P.mirror);
  const rootAsked = page.calls.tree.filter((p) => p === 0).length;

  C.rejectListingPath(page.ctx, P.mirror);
  assert.deepEqual(JSON.parse(storage.getItem('kelo-listing-rejected:5501')), [[P.mirror.join(','), 600000]]);
  assert.deepEqual((await C.resolveListingCategory(page.ctx, p)).path, P.mirrorParts, 'the next choice');
  assert.equal(page.calls.tree.filter((p) => p === 0).length, rootAsked + 1, 'the tree was read again');

  // A reload: a new page with the same tab storage, same shop.
  await page.timing.advance(599999);
  const reloaded = createShopEnv({ tree: TREE, storage, timing: page.timing });
  assert.deepEqual((await C.resolveListingCategory(S.listingShop(reloaded.env), p)).path, P.mirrorParts);
  const otherShop = createShopEnv({ tree: TREE, storage, timing: page.timing, shop: 6602 });
  assert.deepEqual((await C.resolveListingCategory(S.listingShop(otherShop.env), p)).path, P.mirror);

  await page.timing.advance(1);
  const later = createShopEnv({ tree: TREE, storage, timing: page.timing });
  assert.deepEqual((await C.resolveListingCategory(S.listingShop(later.env), p)).path, P.mirror, 'expired');

  // A rejected stored leaf without another choice is refused outright.
  const single = shop();
  const w = product('機車擋風玻璃', 102545, [ROOT_A, '機車配件', '機車百貨', '擋風玻璃']);
  C.rejectListingPath(single.ctx, P.windshield);
  assert.equal((await failure(C.resolveListingCategory(single.ctx, w))).noRetry, true);
});

test('stored rejections are restored only when well formed and unexpired', () => {
  const storage = createStorage();
  const page = createShopEnv({ storage });
  const cases = [
    [[['1,2', 10], [5, 10], ['3', 0], ['', 10], 'junk', ['4', '10']], [['1,2', 10]]],
    ['not json', []],
    [{ a: 1 }, []],
  ];
  for (const [stored, want] of cases) {
    storage.setItem('kelo-listing-rejected:5501', typeof stored === 'string' ? stored : JSON.stringify(stored));
    assert.deepEqual([...S.makeShopContext(page.env, 5501, 's').rejected], want, JSON.stringify(stored));
  }
  // An unknown shop keeps nothing across reloads.
  storage.setItem('kelo-listing-rejected:0', JSON.stringify([['1', 10]]));
  const ctx = S.makeShopContext(page.env, 0, 's');
  assert.equal(ctx.rejected.size, 0);
  C.rejectListingPath(ctx, [1]);
  assert.equal(storage.getItem('kelo-listing-rejected:0'), JSON.stringify([['1', 10]]));
});
