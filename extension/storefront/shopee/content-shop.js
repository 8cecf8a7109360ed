// A Shopee shop or search page's products: the product links of the page,
// recording them as collect tasks ("📋 记录本页") and submitting the whole
// page at once as shallow records built from the list stash ("📥 采集本页").
import * as hosts from '../../common/hosts.js';
import { MSG } from '../../common/messages.js';
import { askWorker } from '../content-ask.js';
import { productIds, isShopeeShop } from '../content-pages.js';
import { PRICE_UNIT, imageAddress, mapModels, mapVariations, siteCurrency, list, text, positive, whole } from './content-shopee-item.js';

// The structural roles of the storefront's list pages. Written from the
// roles the pages have, not checked against the live site; the page tests
// build their fixtures from this table.
const ROLES = Object.freeze({
  allProducts: '.shop-all-product-view', // the shop's paged section, 30 cards a page
  featured: '.shop-collection-view', // the shop's fixed featured block, the same on every page
  searchContainers: Object.freeze(['.shopee-search-result-view', '.shopee-search-item-result__items', '[role="tabpanel"]']),
  card: '.shop-search-result-view__item', // one product card, its link inside
  pager: '.shopee-page-controller',
  next: '.shopee-icon-button--right',
});

const LIST_STASH_ID = 'kelo-list-stash';
const BULK_ID = 'kelo-bulk-btn';
const BATCH_LIMIT_MS = 120000;
const PRODUCT_HINT = /-i\.|\/product\//;

const TEXT = Object.freeze({
  noLinks: '未找到商品连结（请在店铺「商品」页，下滑加载后再记录）',
  recorded: (added, total) => `已记录 ${added} 个商品（共 ${total} 个待采集）`,
  noStash: '未抓到本页商品数据。请刷新页面、把商品列表下滑加载出来后，再点「采集本页」。',
  working: '⏳ 采集中…',
  idle: '📥 采集本页',
  bulkDone: (n) => `✅ 本页已采集 ${n} 件`,
  bulkFailed: (k) => `（${k} 件失败）`,
  multiSpec: (n) => `；其中 ${n} 件多规格，建议到详情页补全 SKU`,
  bulkRefused: (e) => '采集本页失败：' + e,
  batchFailed: '批量提交失败',
});

// An anchor's address made absolute; the attribute is read as written,
// since resolving every anchor through the href property costs far more.
function absolute(a, origin, h = text(a.getAttribute('href'))) {
  if (/^https?:\/\//i.test(h)) return h;
  if (h.startsWith('//')) return origin.slice(0, origin.indexOf('//')) + h;
  if (h.startsWith('/')) return origin + h;
  return text(a.href);
}

// The product link of one anchor, or null.
function linkOf(a, origin, h) {
  const url = absolute(a, origin, h).split('#')[0];
  const ids = productIds(url);
  return ids ? { shopId: ids.shopId, itemId: ids.itemId, url } : null;
}

// The product links among anchors, first link of each item id first.
// known (a WeakMap): each anchor's last link, taken again while its address
// and the origin stay; only for addresses that depend on the origin alone.
const ORIGIN_ONLY = /^(https?:\/)?\//i;
function linksOf(anchors, origin, known) {
  const out = [];
  const seen = new Set();
  for (const a of anchors) {
    let link;
    if (known) {
      const h = text(a.getAttribute('href'));
      const k = known.get(a);
      if (k && k.h === h && k.origin === origin) link = k.link;
      else {
        link = linkOf(a, origin, h);
        if (ORIGIN_ONLY.test(h)) known.set(a, { h, origin, link });
      }
    } else link = linkOf(a, origin);
    if (!link || seen.has(link.itemId)) continue;
    seen.add(link.itemId);
    out.push(link);
  }
  return out;
}

const cardAnchors = (root) => root.querySelectorAll(`${ROLES.card} a[href], a[href]${ROLES.card}`);
const originOf = (href) => {
  try {
    return new URL(href).origin;
  } catch (_) {
    return '';
  }
};
const linksIn = (root, origin, known) => (root ? linksOf(cardAnchors(root), origin, known) : []);

// The links of the most frequent shop id; a tie goes to the smaller id. Nothing left: all links.
function keepMainShop(links) {
  const counts = new Map();
  for (const l of links) counts.set(l.shopId, (counts.get(l.shopId) || 0) + 1);
  let best = null;
  for (const [id, n] of counts) {
    const b = best === null ? 0 : counts.get(best);
    if (best === null || n > b || (n === b && BigInt(id) < BigInt(best))) best = id;
  }
  const kept = links.filter((l) => l.shopId === best);
  return kept.length ? kept : links;
}

// roleLinks (selector) -> the links of the role's first element: the page's
// own lookup can keep what it found.
function scrapeShopLinks(doc, href, roleLinks) {
  const shop = isShopeeShop(href);
  const origin = originOf(href);
  const inRole = roleLinks || ((sel) => linksIn(doc.querySelector(sel), origin));
  let links = shop ? inRole(ROLES.allProducts) : [];
  for (const sel of ROLES.searchContainers) {
    if (links.length) break;
    links = inRole(sel);
  }
  if (!links.length) links = linksOf(cardAnchors(doc), origin);
  if (!links.length) links = linksOf([...doc.querySelectorAll('a[href]')].filter((a) => PRODUCT_HINT.test(a.getAttribute('href'))), origin);
  return shop ? keepMainShop(links) : links;
}

// The list stash's items, [] when there are none or the text does not parse.
function readListStash(doc) {
  const el = doc.getElementById(LIST_STASH_ID);
  if (!el || !el.textContent) return [];
  try {
    const v = JSON.parse(el.textContent);
    return v && Array.isArray(v.items) ? v.items : [];
  } catch (_) {
    return [];
  }
}

// The number of items in the list stash, read from the head of its text
// (the hook writes the count first) instead of parsing every item; only the
// head is taken out of the page, the text may run to megabytes.
const STASH_HEAD = /^\{"count":(\d+),/;
function stashCount(doc) {
  const el = doc.getElementById(LIST_STASH_ID);
  const first = el && el.firstChild;
  let head = null;
  if (first && typeof first.substringData === 'function') head = first.substringData(0, 40);
  else if (first && typeof first.data === 'string') head = first.data.slice(0, 40);
  const m = head === null ? null : STASH_HEAD.exec(head);
  return m ? Number(m[1]) : readListStash(doc).length;
}

// The shallow record of one stash item; link: its link on the page, or "".
function shallowRecord(it, link, origin, host) {
  return recordOf(it, link, origin, hosts.siteCodeOfHost(host));
}

// The same with the site code found once for a whole page.
function recordOf(it, link, origin, siteCode) {
  const models = mapModels(it.models);
  const hasStock = it.stock !== undefined && it.stock !== null && Number.isFinite(Number(it.stock));
  let stock = 0;
  if (hasStock) stock = whole(it.stock);
  else for (const m of models) stock += m.stock;
  const given = list(it.images);
  const pics = given.length ? given : it.image ? [it.image] : [];
  const images = [];
  for (const v of pics) {
    const a = imageAddress(v, siteCode);
    if (a) images.push(a);
  }
  return {
    source: {
      platform: 'shopee',
      itemId: text(it.itemId),
      link: link || origin + '/-i.' + text(it.shopId) + '.' + text(it.itemId),
      shopName: text(it.shopName),
    },
    name: text(it.name),
    description: '',
    price: (positive(it.price) || positive(it.priceMin)) / PRICE_UNIT,
    currency: text(it.currency) || siteCurrency(siteCode),
    stock,
    images,
    video: '',
    variations: mapVariations(it.tierVariations, siteCode),
    models,
    shallow: true,
    categoryId: '',
    categoryName: '',
    categoryPath: [],
    brand: '',
    attrs: {},
  };
}

// The records "📥 采集本页" sends: the stash items shown on the page now
// (the stash also holds earlier screens); with no link at all, every item.
function pageRecords(stash, links, origin, host) {
  const siteCode = hosts.siteCodeOfHost(host);
  const out = [];
  if (!links.length) {
    for (const it of stash) out.push(recordOf(it, '', origin, siteCode));
    return out;
  }
  const byItem = new Map();
  for (const l of links) byItem.set(l.itemId, l.url);
  for (const it of stash) {
    const id = text(it.itemId);
    if (byItem.has(id)) out.push(recordOf(it, byItem.get(id) || '', origin, siteCode));
  }
  return out;
}

// "✅ 本页已采集 N 件…" and whether it reads as a success.
function bulkOutcome(reply, records) {
  if (!reply || reply.ok !== true) return { text: TEXT.bulkRefused((reply && reply.error) || TEXT.batchFailed), ok: false };
  const failed = whole(reply.failed);
  const multi = records.filter((r) => r.variations.length || r.models.length).length;
  let t = TEXT.bulkDone(whole(reply.imported) + whole(reply.updated));
  if (failed > 0) t += TEXT.bulkFailed(failed);
  if (multi > 0) t += TEXT.multiSpec(multi);
  return { text: t, ok: failed === 0 };
}

// deps: {doc, win, chrome, timing, store (content-task-store.js), bar () -> the bar's calls}.
function createShopPage(deps) {
  const { doc, win, chrome, timing } = deps;
  let previousIds = null; // item ids of this page's last recording
  const bar = () => deps.bar() || {};
  const log = (level, line) => bar().addLog && bar().addLog(level, line);
  const toast = (t, ok) => bar().showToast && bar().showToast(t, ok);
  // What is found among the page's links is found again only when the
  // document or the address changed since the last look: the paging loop
  // looks several times a second at a page that mostly stands still.
  const memo = new Map(); // what -> value, for memoHref
  let memoHref = '';
  let observer = null;
  function watchDocument() {
    if (observer || typeof win.MutationObserver !== 'function') return;
    observer = new win.MutationObserver(() => memo.clear());
    observer.observe(doc, { subtree: true, childList: true, attributes: true, attributeFilter: ['href', 'class', 'role'] });
  }
  function found(what, find) {
    const href = win.location.href;
    // Changes not yet delivered to the observer count too.
    if (href !== memoHref || (observer && observer.takeRecords().length)) memo.clear();
    memoHref = href;
    if (memo.has(what)) return memo.get(what);
    const v = find(href);
    watchDocument();
    if (observer) memo.set(what, v);
    return v;
  }
  // The record's counts of a section are the links the scrape found there.
  const known = new WeakMap(); // anchor -> its last link (linksOf)
  const roleLinks = (role) => found('role:' + role, (href) => linksIn(doc.querySelector(role), originOf(href), known));
  const scrape = () => found('links', (href) => scrapeShopLinks(doc, href, roleLinks)).slice();
  const countIn = (role) => roleLinks(role).length;

  async function recordCurrentPage() {
    const href = win.location.href;
    const links = scrape();
    const dist = new Map();
    for (const l of links) dist.set(l.shopId, (dist.get(l.shopId) || 0) + 1);
    const pairs = [...dist].map(([id, n]) => id + ':' + n).join(',');
    const first = links.slice(0, 5).map((l) => l.itemId).join(',');
    log('info', `[记录本页] URL=${href} DOM卡=${links.length} stash=${stashCount(doc)} shopDist={${pairs}} 首5item=${first}`);
    const ids = links.map((l) => l.itemId);
    const repeated = previousIds ? ids.filter((id) => previousIds.has(id)).length : -1;
    previousIds = new Set(ids);
    const inSection = countIn(ROLES.allProducts);
    const inFeatured = countIn(ROLES.featured);
    log('info', `[分容器] all-products=${inSection} collection-view=${inFeatured} 去重并集=${links.length} 跨页重复=${repeated}`);
    if (!links.length) {
      toast(TEXT.noLinks, false);
      return 0;
    }
    const at = timing.now();
    const r = await deps.store.addLinks(links, at);
    log('info', `[记录本页] 新增=${r.addedCount} 总待采=${r.total}`);
    toast(TEXT.recorded(r.addedCount, r.total), true);
    if (bar().refreshCounts) bar().refreshCounts();
    return r.addedCount;
  }

  async function collectCurrentPageBulk(btn) {
    const b = bar();
    if (typeof b.requireFolder === 'function' && !(await b.requireFolder('shopee'))) return null;
    const stash = readListStash(doc);
    if (!stash.length) {
      toast(TEXT.noStash, false);
      return null;
    }
    const loc = win.location;
    const records = pageRecords(stash, scrape(), loc.origin, loc.host);
    const button = btn || doc.getElementById(BULK_ID);
    if (button) {
      button.disabled = true;
      button.textContent = TEXT.working;
    }
    try {
      const r = await askWorker(chrome, timing, { type: MSG.SUBMIT_BATCH, payloads: records }, BATCH_LIMIT_MS);
      const reply = r.reply || { ok: false, error: r.error || (r.timedOut ? '插件后台无响应（超时' + BATCH_LIMIT_MS + 'ms）' : '') };
      const out = bulkOutcome(reply, records);
      toast(out.text, out.ok);
      return out;
    } finally {
      if (button) {
        button.disabled = false;
        button.textContent = TEXT.idle;
      }
    }
  }

  return { scrape, recordCurrentPage, collectCurrentPageBulk, readListStash: () => readListStash(doc), stashCount: () => stashCount(doc) };
}

export { ROLES, LIST_STASH_ID, TEXT, linksOf, keepMainShop, scrapeShopLinks, readListStash, stashCount, shallowRecord, pageRecords, bulkOutcome, createShopPage };
