'use strict';
// The shop context: one per page, replaced on a new session or shop, and the
// three files as the page world loads them (globals only, no require).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const S = require('../../extension/seller-shop.js');
const { createSellerEnv } = require('./lib/seller_env.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

test('one context per shop and session; an old one is no longer current', () => {
  const page = createSellerEnv({ session: '' });
  assert.throws(() => S.listingShop(page.env), (e) => e.message === '请先登录卖家中心，再核对店铺类目' && !e.noRetry);

  page.state.session = 'spc-1';
  const first = S.listingShop(page.env);
  assert.equal(S.listingShop(page.env), first);
  assert.deepEqual([first.shop, first.session], [5501, 'spc-1']);
  assert.equal(S.shopContextIsCurrent(first), true);

  for (const change of [(s) => (s.session = 'spc-2'), (s) => (s.shop = 6602), (s) => (s.session = '')]) {
    const p = createSellerEnv();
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
  const unknown = createSellerEnv({ shop: 'x' });
  assert.equal(S.listingShop(unknown.env).shop, 0);
});

test('the session cookie is read URL-decoded', () => {
  const cases = [
    ['a=1; SPC_CDS=ab%2Bcd%3D; b=2', 'ab+cd='],
    ['SPC_CDS_VER=2; SPC_CDS=x', 'x'],
    ['SPC_CDS=%E0%A4%A', '%E0%A4%A'],
    ['other=1', ''],
  ];
  for (const [cookie, want] of cases) assert.equal(S.cookieValue(cookie, 'SPC_CDS'), want, cookie);
});

test('in the page world the files add their functions to one global and read the page', async () => {
  const timing = createFakeTiming();
  const requests = [];
  const page = {
    KeloTiming: timing,
    location: { origin: 'https://seller.shopee.tw', hostname: 'seller.shopee.tw' },
    document: { cookie: 'SPC_CDS=s%2F1' },
    sessionStorage: null,
    AbortController,
    console: { log: () => {} },
    fetch: async (url, init) => {
      requests.push([url, JSON.parse(init.body), init.credentials]);
      const list = [{ id: 9, parent_id: 0, display_name: '甲', has_children: false }];
      return { status: 200, json: async () => ({ code: 0, data: { list } }) };
    },
  };
  const ctxt = vm.createContext(page);
  for (const f of ['seller-shop.js', 'seller-category.js', 'seller-attrs.js']) {
    vm.runInContext(fs.readFileSync(path.join(__dirname, '..', '..', 'extension', f), 'utf8'), ctxt, { filename: f });
  }
  const KS = page.KeloSeller;
  for (const name of ['listingShop', 'resolveListingCategory', 'markCategoryRejected', 'resolveAttributes', 'categoryChildren']) {
    assert.equal(typeof KS[name], 'function', name);
  }
  KS.getShopId = () => 42;
  const ctx = KS.listingShop();
  assert.deepEqual([ctx.shop, ctx.session, ctx.env.taiwan], [42, 's/1', true]);
  const found = await KS.resolveListingCategory(ctx, { name: 'x', attributes: { categoryId: '9', categoryPath: ['甲'] } });
  assert.deepEqual(JSON.parse(JSON.stringify(found)), { id: 9, path: [9] });
  assert.deepEqual(requests, [
    [
      'https://seller.shopee.tw/api/v3/listing-upload/component/get_category_tree?SPC_CDS=s%2F1&SPC_CDS_VER=2',
      { include_level: 1, parent_cat_id: 0, locale: 'zh-Hant' },
      'include',
    ],
  ]);
});
