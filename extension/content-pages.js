'use strict';
// What kind of marketplace page an address is. Every collection step asks
// these tests, so they live in one table of rules here. The Pinduoduo
// domains come from hosts.js.
// A plain global for content scripts; also a CommonJS module.
(function (root) {
  const hosts = typeof require === 'function' ? require('./hosts.js') : root.KeloHosts;

  const PLATFORM = Object.freeze({ SHOPEE: 'shopee', PDD: 'pdd' });

  const KIND = Object.freeze({
    SHOPEE_PRODUCT: 'shopee-product',
    SHOPEE_VERIFY: 'shopee-verify',
    SHOPEE_SHOP: 'shopee-shop',
    SHOPEE_OTHER: 'shopee-other',
    PDD_PRODUCT: 'pdd-product',
    PDD_LIST: 'pdd-list',
    PDD_OTHER: 'pdd-other',
  });

  // Only the start of the page is searched: a verification page says so at
  // once, while a product description further down may quote these words.
  const VERIFY_TEXT_CHARS = 1200;
  const VERIFY_WORDS = Object.freeze([
    '验证超时',
    '驗證逾時',
    '验证码',
    '驗證碼',
    '完成验证',
    '完成驗證',
    '安全验证',
    '安全驗證',
    '请稍后再试',
    '請稍後再試',
  ]);

  // One-segment storefront paths that are site sections, not shop names.
  const NOT_SHOP_SEGMENTS = Object.freeze([
    'search',
    'category',
    'mall',
    'flash_sale',
    'freeshipping',
    'voucher',
    'coins',
    'games',
    'shopeepay',
    'brands',
    'wholesale',
    'promotions',
    'specials',
    'about',
    'help',
    'download',
  ]);

  // The two product address forms, each with the shop id then the item id.
  const PRODUCT_ADDRESS = [/-i\.(\d+)\.(\d+)/, /\/product\/(\d+)\/(\d+)/];

  function parse(href) {
    try {
      return new URL(href);
    } catch (_) {
      return null;
    }
  }

  const platformOf = (u) => (u && hosts.isPddHost(u.hostname) ? PLATFORM.PDD : PLATFORM.SHOPEE);

  function isShopeeProduct(u) {
    if (!u) return false;
    return PRODUCT_ADDRESS.some((re) => re.test(u.href)) || u.searchParams.has('image_ids') || u.searchParams.has('extraParams');
  }

  function isShopeeVerify(u, pageText) {
    if (!u || !hosts.storefronts().includes(u.hostname.toLowerCase())) return false;
    if (u.pathname.startsWith('/verify/')) return true;
    const head = String(pageText || '').slice(0, VERIFY_TEXT_CHARS);
    return VERIFY_WORDS.some((w) => head.includes(w));
  }

  function isShopeeShop(u) {
    if (!u) return false;
    if (/\/shop\/\d+/.test(u.pathname) || u.searchParams.has('shopid')) return true;
    const segments = u.pathname.split('/').filter(Boolean);
    return segments.length === 1 && !NOT_SHOP_SEGMENTS.includes(segments[0].toLowerCase());
  }

  const isPddProduct = (u) => Boolean(u) && platformOf(u) === PLATFORM.PDD && u.pathname === '/goods.html';

  function isPddList(u) {
    if (!u || platformOf(u) !== PLATFORM.PDD || isPddProduct(u)) return false;
    return /search_result|mall_page/.test(u.pathname) || u.searchParams.has('mall_id');
  }

  // The page kind the bar draws its menu for; the tests are taken in this
  // order, so a one-segment product address is a product page, not a shop.
  function pageKind(href, pageText) {
    const u = parse(href);
    if (platformOf(u) === PLATFORM.PDD) {
      if (isPddProduct(u)) return KIND.PDD_PRODUCT;
      return isPddList(u) ? KIND.PDD_LIST : KIND.PDD_OTHER;
    }
    if (isShopeeProduct(u)) return KIND.SHOPEE_PRODUCT;
    if (isShopeeVerify(u, pageText)) return KIND.SHOPEE_VERIFY;
    if (isShopeeShop(u)) return KIND.SHOPEE_SHOP;
    return KIND.SHOPEE_OTHER;
  }

  // Every test at once, for the render probe: {href, pathname, detail, page, verify, platform}.
  function describe(href, pageText) {
    const u = parse(href);
    return {
      href: String(href),
      pathname: u ? u.pathname : '',
      detail: isShopeeProduct(u),
      page: isShopeeShop(u),
      verify: isShopeeVerify(u, pageText),
      platform: platformOf(u),
    };
  }

  // {shopId, itemId} from either product address form, else null.
  function productIds(href) {
    for (const re of PRODUCT_ADDRESS) {
      const m = re.exec(String(href || ''));
      if (m) return { shopId: m[1], itemId: m[2] };
    }
    return null;
  }

  const wrap = (fn) => (href, pageText) => fn(parse(href), pageText);

  const KeloPages = Object.freeze({
    PLATFORM,
    KIND,
    VERIFY_TEXT_CHARS,
    VERIFY_WORDS,
    NOT_SHOP_SEGMENTS,
    platformOf: wrap(platformOf),
    isShopeeProduct: wrap(isShopeeProduct),
    isShopeeVerify: wrap(isShopeeVerify),
    isShopeeShop: wrap(isShopeeShop),
    isPddProduct: wrap(isPddProduct),
    isPddList: wrap(isPddList),
    pageKind,
    describe,
    productIds,
  });

  root.KeloPages = KeloPages;
  if (typeof module === 'object' && module.exports) module.exports = KeloPages;
})(typeof self !== 'undefined' ? self : globalThis);
