// What kind of marketplace page an address is. Every collection step asks
// these tests, so they live in one table of rules here. The Pinduoduo
// domains come from hosts.js.
import * as hosts from '../common/hosts.js';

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

const platformOfUrl = (u) => (u && hosts.isPddHost(u.hostname) ? PLATFORM.PDD : PLATFORM.SHOPEE);

function isShopeeProductUrl(u) {
  if (!u) return false;
  return PRODUCT_ADDRESS.some((re) => re.test(u.href)) || u.searchParams.has('image_ids') || u.searchParams.has('extraParams');
}

function isShopeeVerifyUrl(u, pageText) {
  if (!u || !hosts.storefronts().includes(u.hostname.toLowerCase())) return false;
  if (u.pathname.startsWith('/verify/')) return true;
  const head = String(pageText || '').slice(0, VERIFY_TEXT_CHARS);
  return VERIFY_WORDS.some((w) => head.includes(w));
}

function isShopeeShopUrl(u) {
  if (!u) return false;
  if (/\/shop\/\d+/.test(u.pathname) || u.searchParams.has('shopid')) return true;
  const segments = u.pathname.split('/').filter(Boolean);
  return segments.length === 1 && !NOT_SHOP_SEGMENTS.includes(segments[0].toLowerCase());
}

const isPddProductUrl = (u) => Boolean(u) && platformOfUrl(u) === PLATFORM.PDD && u.pathname === '/goods.html';

function isPddListUrl(u) {
  if (!u || platformOfUrl(u) !== PLATFORM.PDD || isPddProductUrl(u)) return false;
  return /search_result|mall_page/.test(u.pathname) || u.searchParams.has('mall_id');
}

// The page kind the bar draws its menu for; the tests are taken in this
// order, so a one-segment product address is a product page, not a shop.
function pageKind(href, pageText) {
  const u = parse(href);
  if (platformOfUrl(u) === PLATFORM.PDD) {
    if (isPddProductUrl(u)) return KIND.PDD_PRODUCT;
    return isPddListUrl(u) ? KIND.PDD_LIST : KIND.PDD_OTHER;
  }
  if (isShopeeProductUrl(u)) return KIND.SHOPEE_PRODUCT;
  if (isShopeeVerifyUrl(u, pageText)) return KIND.SHOPEE_VERIFY;
  if (isShopeeShopUrl(u)) return KIND.SHOPEE_SHOP;
  return KIND.SHOPEE_OTHER;
}

// Every test at once, for the render probe: {href, pathname, detail, page, verify, platform}.
function describe(href, pageText) {
  const u = parse(href);
  return {
    href: String(href),
    pathname: u ? u.pathname : '',
    detail: isShopeeProductUrl(u),
    page: isShopeeShopUrl(u),
    verify: isShopeeVerifyUrl(u, pageText),
    platform: platformOfUrl(u),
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

export const platformOf = wrap(platformOfUrl);
export const isShopeeProduct = wrap(isShopeeProductUrl);
export const isShopeeVerify = wrap(isShopeeVerifyUrl);
export const isShopeeShop = wrap(isShopeeShopUrl);
export const isPddProduct = wrap(isPddProductUrl);
export const isPddList = wrap(isPddListUrl);
export { PLATFORM, KIND, VERIFY_TEXT_CHARS, VERIFY_WORDS, NOT_SHOP_SEGMENTS, pageKind, describe, productIds };
