'use strict';
// The page-kind rules of the storefront script, as one table of addresses.
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('../../extension/storefront/content-pages.js');

const K = P.KIND;
// A product description that quotes a verification word far down the page.
const LONG_PAGE = 'x'.repeat(P.VERIFY_TEXT_CHARS) + '请完成验证码';

test('each address is the page kind of its rules, in order', () => {
  const cases = [
    // Shopee product pages: both address forms, one-segment form, query members.
    ['https://shopee.tw/Cute-Bag-i.123.456', '', K.SHOPEE_PRODUCT],
    ['https://shopee.tw/product/123/456', '', K.SHOPEE_PRODUCT],
    ['https://shopee.co.id/some-thing-i.7.8?sp_atk=1', '', K.SHOPEE_PRODUCT],
    ['https://shopee.tw/x?image_ids=abc', '', K.SHOPEE_PRODUCT],
    ['https://shopee.tw/search?extraParams=%7B%7D', '', K.SHOPEE_PRODUCT],
    ['https://shopee.tw/Bag-i.123', '', K.SHOPEE_SHOP], // one id only: a one-segment path
    ['https://shopee.tw/product/123', '', K.SHOPEE_OTHER],
    // Verification: path, or the words in the first 1200 characters only.
    ['https://shopee.tw/verify/captcha', '', K.SHOPEE_VERIFY],
    ['https://shopee.tw/', '请输入验证码', K.SHOPEE_VERIFY],
    ['https://shopee.vn/search?q=a', '驗證逾時，請稍後再試', K.SHOPEE_VERIFY],
    ['https://shopee.tw/', LONG_PAGE, K.SHOPEE_OTHER],
    ['https://shopee.tw/', LONG_PAGE.slice(10), K.SHOPEE_VERIFY],
    ['https://shopee.tw/Bag-i.1.2', '验证码', K.SHOPEE_PRODUCT], // the product test comes first
    // Shop pages: "/shop/<id>", shopid, or one segment outside the site sections.
    ['https://shopee.tw/shop/998877', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/shop/998877/search', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/find?shopid=5', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/bestshop.tw', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/bestshop/', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/shop/', '', K.SHOPEE_SHOP],
    ['https://shopee.tw/shop/abc/def', '', K.SHOPEE_OTHER],
    ...P.NOT_SHOP_SEGMENTS.map((s) => [`https://shopee.tw/${s}`, '', K.SHOPEE_OTHER]),
    ['https://shopee.tw/Search', '', K.SHOPEE_OTHER],
    ['https://shopee.tw/', '', K.SHOPEE_OTHER],
    ['https://shopee.tw/mall/brands', '', K.SHOPEE_OTHER],
    // Pinduoduo: any subdomain of either domain; product path exactly "/goods.html".
    ['https://mobile.yangkeduo.com/goods.html?goods_id=1', '', K.PDD_PRODUCT],
    ['https://yangkeduo.com/goods.html', '', K.PDD_PRODUCT],
    ['https://mobile.pinduoduo.com/goods.html?goods_id=1', '', K.PDD_PRODUCT],
    ['https://mobile.yangkeduo.com/goods2.html', '', K.PDD_OTHER],
    ['https://mobile.yangkeduo.com/a/goods.html', '', K.PDD_OTHER],
    ['https://mobile.yangkeduo.com/search_result.html?search_key=a', '', K.PDD_LIST],
    ['https://mobile.yangkeduo.com/mall_page.html', '', K.PDD_LIST],
    ['https://mobile.yangkeduo.com/x.html?mall_id=9', '', K.PDD_LIST],
    ['https://mobile.yangkeduo.com/goods.html?mall_id=9', '', K.PDD_PRODUCT],
    ['https://mobile.yangkeduo.com/', '验证码', K.PDD_OTHER],
    ['https://mobile.yangkeduo.com/shop/12', '', K.PDD_OTHER],
    ['https://notpinduoduo.com/goods.html', '', K.SHOPEE_SHOP],
    ['not an address', '', K.SHOPEE_OTHER],
  ];
  for (const [href, text, want] of cases) assert.equal(P.pageKind(href, text), want, `${href} ${text.slice(0, 20)}`);
});

test('verification is a storefront test: another host with the words is no verification page', () => {
  assert.equal(P.isShopeeVerify('https://seller.shopee.tw/', '验证码'), false);
  assert.equal(P.isShopeeVerify('https://mobile.yangkeduo.com/verify/x', ''), false);
  assert.equal(P.isShopeeVerify('https://shopee.com.my/verify/x', ''), true);
});

test('the probe carries every test as it came out, and the address parts', () => {
  assert.deepEqual(P.describe('https://shopee.tw/Bag-i.12.34?x=1#top', ''), {
    href: 'https://shopee.tw/Bag-i.12.34?x=1#top',
    pathname: '/Bag-i.12.34',
    detail: true,
    page: true,
    verify: false,
    platform: 'shopee',
  });
  assert.deepEqual(P.describe('https://mobile.yangkeduo.com/goods.html', ''), {
    href: 'https://mobile.yangkeduo.com/goods.html',
    pathname: '/goods.html',
    detail: false,
    page: true,
    verify: false,
    platform: 'pdd',
  });
});

test('product ids come from either address form, else none', () => {
  const cases = [
    ['https://shopee.tw/Bag-i.12.34', { shopId: '12', itemId: '34' }],
    ['https://shopee.tw/product/012/0034?x=1', { shopId: '012', itemId: '0034' }],
    ['https://shopee.tw/Bag-i.12', null],
    ['https://shopee.tw/', null],
  ];
  for (const [href, want] of cases) assert.deepEqual(P.productIds(href), want, href);
});
