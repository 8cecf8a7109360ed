'use strict';
// The shop context: one per page, replaced on a new session or shop; and the
// category and attribute files in the page world against the fake seller centre.
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/seller/seller-shop.js');
const { createShopEnv } = require('./lib/seller_tree_env.js');
const { createSellerPage } = require('./lib/seller_page.js');
const { createSellerFake, INCOMPLETE } = require('./lib/seller_fake.js');

const MOTO = ['汽機車百貨／交通用品', '機車配件', '機車百貨'];

test('one context per shop and session; an old one is no longer current', () => {
  const page = createShopEnv({ session: '' });
  assert.throws(() => S.listingShop(page.env), (e) => e.message === '请先登录卖家中心，再核对店铺类目' && !e.noRetry);

  page.state.session = 'spc-1';
  const first = S.listingShop(page.env);
  assert.equal(S.listingShop(page.env), first);
  assert.deepEqual([first.shop, first.session], [5501, 'spc-1']);
  assert.equal(S.shopContextIsCurrent(first), true);

  for (const change of [(s) => (s.session = 'spc-2'), (s) => (s.shop = 6602), (s) => (s.session = '')]) {
    const p = createShopEnv();
    const ctx = S.listingShop(p.env);
    change(p.state);
    assert.equal(S.shopContextIsCurrent(ctx), false);
    assert.throws(() => S.assertShop(ctx), (e) => e.message === '店铺会话已切换，请重新核对商品' && e.noRetry === true);
    if (p.state.session) {
      const next = S.listingShop(p.env);
      assert.notEqual(next, ctx);
      assert.equal(S.shopContextIsCurrent(next), true);
      assert.equal(S.shopContextIsCurrent(ctx), false, 'the old context stays outdated');
    }
  }

  // A shop id the page cannot read counts as 0.
  const unknown = createShopEnv({ shop: 'x' });
  assert.equal(S.listingShop(unknown.env).shop, 0);
});

test('in the page world: the category verified on the seller centre, its attributes, a rejection that outlives a reload', async () => {
  const cookie = 'SPC_CDS=s%2F1; other=1';
  const local = { shop_id: '5501' };
  const attrs = { 102551: [{ attribute_tree: [{ attribute_id: 5, display_name: '產地', mandatory: true, children: [{ value_id: 51, display_name: '台灣' }] }] }] };
  const page = createSellerPage({ cookie, local, fake: createSellerFake({ attrs }) });
  const KS = page.KS;
  const ctx = KS.listingShop();
  assert.deepEqual([ctx.shop, ctx.session, ctx.env.taiwan], [5501, 's/1', true]);
  assert.equal(KS.listingShop(), ctx);

  const windshield = { name: '機車擋風玻璃', attributes: { categoryId: '102545', categoryPath: [...MOTO, '擋風玻璃'] } };
  const found = page.plain(await KS.resolveListingCategory(ctx, windshield));
  assert.deepEqual(found, { id: 102545, path: [100100, 101201, 101475, 102545] });
  const levels = page.fake.of('get_category_tree');
  assert.deepEqual(levels.map((r) => r.json), [0, 100100, 101201, 101475].map((p) => ({ include_level: 1, parent_cat_id: p, locale: 'zh-Hant' })));
  assert.deepEqual([levels[0].method, levels[0].query.get('SPC_CDS'), levels[0].query.get('SPC_CDS_VER')], ['POST', 's/1', '2']);

  // Another product of the same branch asks no level again; the quilt takes its better leaf.
  const quilt = { name: '電動車擋風被加厚', attributes: { categoryId: '101475', categoryPath: MOTO } };
  assert.deepEqual(page.plain(await KS.resolveListingCategory(ctx, quilt)).path, [100100, 101201, 101475, 102551]);
  assert.equal(page.fake.count('get_category_tree'), 4);
  assert.deepEqual(page.plain(page.lines()), ['已按当前店铺核实类目：汽機車百貨／交通用品/機車配件/機車百貨/其他周邊（ID 102551）']);
  assert.deepEqual(page.plain(await KS.resolveAttributes(102551, {}, false, ctx)), [{ attribute_id: 5, attribute_values: [{ value_id: 51 }] }]);

  KS.rejectListingPath(ctx, found.path);
  const stored = page.ctx.sessionStorage.getItem('kelo-listing-rejected:5501');
  assert.deepEqual(JSON.parse(stored), [['100100,101201,101475,102545', 600000]]);

  const reloaded = createSellerPage({ cookie, local, session: { 'kelo-listing-rejected:5501': stored } });
  const again = await reloaded.KS.resolveListingCategory(reloaded.KS.listingShop(), windshield).then(
    () => null,
    (e) => [e.message, e.noRetry],
  );
  assert.deepEqual(again, ['当前店铺没有可确认的可刊登类目：汽機車百貨／交通用品/機車配件/機車百貨/擋風玻璃（102545）。请编辑商品重新分类', true]);

  const loggedOut = createSellerPage({ local });
  assert.throws(() => loggedOut.KS.listingShop(), (e) => e.message === '请先登录卖家中心，再核对店铺类目');
});

test('in the page world: the fake seller centre\'s incomplete levels give texts the run retries on', async () => {
  const cases = [
    ['httpError', '读取店铺类目失败（HTTP 502），请重试'],
    ['refused', '店铺类目接口未返回有效列表，请重试'],
    ['noList', '店铺类目接口未返回有效列表，请重试'],
    ['noLabel', '店铺类目数据不完整，请重新读取'],
    ['empty', '店铺未返回该层完整类目，请重新读取'],
  ];
  const windshield = { name: '機車擋風玻璃', attributes: { categoryId: '102545', categoryPath: [...MOTO, '擋風玻璃'] } };
  for (const [edit, text] of cases) {
    for (const level of [0, 101475]) {
      const fake = createSellerFake().editLevel(level, INCOMPLETE[edit]);
      const page = createSellerPage({ cookie: 'SPC_CDS=s1', fake });
      const got = await page.KS.resolveListingCategory(page.KS.listingShop(), windshield).then(
        () => null,
        (e) => [e.message, e.noRetry],
      );
      // 101475 is known from its parent's answer to have children, so an empty answer is partial.
      assert.deepEqual(got, [text, false], `${edit} at ${level}`);
    }
  }
});
