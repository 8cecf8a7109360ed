// The one table of marketplace hosts. The manifest's patterns, the worker's
// lists and the storefront scripts all name a site by these hosts; a test
// checks the manifest (and any host written in another file) against it.
// code: the site code the storefront script reads from the host.
// imageCdnBase: where a bare image id of that site is found; ends in "/file/".
const SITES = Object.freeze([
  { code: 'tw', storefront: 'shopee.tw', imageCdnBase: 'https://cf.shopee.tw/file/' },
  { code: 'sg', storefront: 'shopee.sg', imageCdnBase: 'https://cf.shopee.sg/file/' },
  { code: 'my', storefront: 'shopee.com.my', imageCdnBase: 'https://cf.shopee.com.my/file/' },
  { code: 'id', storefront: 'shopee.co.id', imageCdnBase: 'https://cf.shopee.co.id/file/' },
  { code: 'ph', storefront: 'shopee.ph', imageCdnBase: 'https://cf.shopee.ph/file/' },
  { code: 'th', storefront: 'shopee.co.th', imageCdnBase: 'https://cf.shopee.co.th/file/' },
  { code: 'vn', storefront: 'shopee.vn', imageCdnBase: 'https://cf.shopee.vn/file/' },
].map((s) => Object.freeze({ ...s, sellerCentre: `seller.${s.storefront}` })));

// A host that matches no site counts as Taiwan.
const DEFAULT_SITE_CODE = 'tw';
// The older Taiwan storefront; its subdomains still serve item requests.
const LEGACY_TW_STOREFRONT = 'xiapibuy.com';
// Pinduoduo's web domain and its mobile-web domain, each with all subdomains.
const PDD_DOMAINS = Object.freeze(['pinduoduo.com', 'yangkeduo.com']);
// The mobile site, where keyword searches of the list walk open.
const PDD_MOBILE_BASE = 'https://mobile.yangkeduo.com';

const storefronts = () => SITES.map((s) => s.storefront);
const sellerCentres = () => SITES.map((s) => s.sellerCentre);
const isSubdomainOf = (host, domain) => host === domain || host.endsWith(`.${domain}`);

function siteOfHost(host) {
  const h = String(host || '').toLowerCase();
  return SITES.find((s) => h === s.storefront || h === s.sellerCentre) || null;
}

function siteCodeOfHost(host) {
  const s = siteOfHost(host);
  return s ? s.code : DEFAULT_SITE_CODE;
}

function imageCdnBase(code) {
  const s = SITES.find((x) => x.code === code) || SITES.find((x) => x.code === DEFAULT_SITE_CODE);
  return s.imageCdnBase;
}

const isPddHost = (host) => PDD_DOMAINS.some((d) => isSubdomainOf(String(host || '').toLowerCase(), d));

// Manifest match patterns built from the table.
const patterns = Object.freeze({
  storefronts: () => storefronts().map((h) => `https://${h}/*`),
  sellerCentres: () => sellerCentres().map((h) => `https://${h}/*`),
  pdd: () => PDD_DOMAINS.map((d) => `https://*.${d}/*`),
});

export { SITES, DEFAULT_SITE_CODE, LEGACY_TW_STOREFRONT, PDD_DOMAINS, PDD_MOBILE_BASE, storefronts, sellerCentres, isSubdomainOf, siteOfHost, siteCodeOfHost, imageCdnBase, isPddHost, patterns };
