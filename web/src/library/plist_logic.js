// The product list's rules without the page: scope, shop, paging, search,
// sort and the variant count (規格數量). Kept free of the DOM so Node can test
// them and the list can run them over 50,000 products per keystroke.

import { OWNER_PREFIX, UNCAT } from "../frame/frame.js";

var PAGE_SIZES = { 50: true, 500: true, 1000: true };
var NO_SHOP = "未命名店铺";
var nameCollator = typeof Intl !== "undefined" ? new Intl.Collator("zh") : null;

// Any stored value other than the three sizes means "all".
export function pageSizeOf(v) {
  var s = v === null || v === undefined ? "" : String(v);
  return PAGE_SIZES[s] === true ? s : "all";
}

export function shopNameOf(p) {
  var s = p && p.source && p.source.shopName ? String(p.source.shopName).trim() : "";
  return s || NO_SHOP;
}

export function specCountOf(p) {
  if (!p) return 1;
  if (typeof p.specCount === "number" && isFinite(p.specCount)) return p.specCount;
  if (Array.isArray(p.models)) return p.models.length;
  if (Array.isArray(p.variations)) {
    var n = 1;
    var any = false;
    for (var i = 0; i < p.variations.length; i++) {
      var opts = p.variations[i] && p.variations[i].options;
      if (Array.isArray(opts) && opts.length > 0) {
        n *= opts.length;
        any = true;
      }
    }
    if (any) return n;
  }
  return 1;
}

// The card's thumbnail source: the page form's cover, else the first image.
export function coverOf(p) {
  if (!p) return "";
  if (p.cover !== undefined) return p.cover || "";
  return p.images && p.images.length ? p.images[0] || "" : "";
}

export function daysOf(p) {
  var d = p && p.shipping ? p.shipping.daysToShip : undefined;
  return typeof d === "number" && isFinite(d) ? d : 1;
}

function priceOf(p) {
  var v = Number(p && p.price);
  return isFinite(v) ? v : 0;
}

function inScope(p, folder) {
  if (!folder) return true;
  var fid = p.folderId || "";
  if (folder === UNCAT) return fid === "";
  if (folder.indexOf(OWNER_PREFIX) === 0) return (p.owner || "") === folder.slice(OWNER_PREFIX.length);
  return fid === folder;
}

export function scopeOf(products, folder) {
  if (!folder) return products;
  var out = [];
  for (var i = 0; i < products.length; i++) if (inScope(products[i], folder)) out.push(products[i]);
  return out;
}

function byShop(products, shops) {
  if (!shops || shops.size === 0) return products;
  var out = [];
  for (var i = 0; i < products.length; i++) if (shops.has(shopNameOf(products[i]))) out.push(products[i]);
  return out;
}

function matchesSearch(p, q) {
  var s = p.source || {};
  var fields = [p.name, s.itemId, s.shopName, s.platform];
  for (var i = 0; i < fields.length; i++) {
    if (fields[i] !== undefined && fields[i] !== null && String(fields[i]).toLowerCase().indexOf(q) >= 0) return true;
  }
  return false;
}

var SORT_KEYS = {
  name: function (p) {
    return String(p.name || "").toLowerCase();
  },
  price: priceOf,
  spec: specCountOf,
  days: daysOf,
};

function sortPage(items, key, dir) {
  var get = SORT_KEYS[key];
  if (!get) return items;
  // Keys computed once: a re-sort of 5,000 rows must not redo them per compare.
  var keyed = items.map(function (p, i) {
    return { p: p, k: get(p), i: i };
  });
  var text = key === "name";
  keyed.sort(function (a, b) {
    var c = text ? (nameCollator ? nameCollator.compare(a.k, b.k) : a.k < b.k ? -1 : a.k > b.k ? 1 : 0) : a.k - b.k;
    return c * dir || a.i - b.i;
  });
  return keyed.map(function (x) {
    return x.p;
  });
}

function videosFirst(items) {
  var withVideo = [];
  var rest = [];
  for (var i = 0; i < items.length; i++) {
    var v = items[i].video;
    (v && String(v).trim() ? withVideo : rest).push(items[i]);
  }
  return withVideo.concat(rest);
}

// opts: { folder, shops, pageSize, page, search, sortKey, sortDir, video }.
// Answers { total, pages, page, pageCount, items } where pageCount counts
// the page's slice before the search.
export function drawnProducts(products, opts) {
  var scoped = byShop(scopeOf(products, opts.folder), opts.shops);
  var total = scoped.length;
  var size = opts.pageSize === "all" ? Math.max(1, total) : Number(opts.pageSize);
  var pages = Math.max(1, Math.ceil(total / size));
  var page = Math.min(Math.max(1, opts.page || 1), pages);
  var items = scoped.slice((page - 1) * size, page * size);
  var pageCount = items.length;
  var q = String(opts.search || "").toLowerCase();
  if (q) {
    items = items.filter(function (p) {
      return matchesSearch(p, q);
    });
  }
  if (opts.sortKey) items = sortPage(items, opts.sortKey, opts.sortDir || 1);
  if (opts.video) items = videosFirst(items);
  return { total: total, pages: pages, page: page, pageCount: pageCount, items: items };
}

// The page numbers the pager offers: p-2..p+2 inside 1..pages.
export function pagerNumbers(page, pages) {
  var out = [];
  for (var i = Math.max(1, page - 2); i <= Math.min(pages, page + 2); i++) out.push(i);
  return out;
}

// Header clicks: ascending, then descending, then none; another column
// starts ascending.
export function nextSort(key, dir, clicked) {
  if (key !== clicked) return { key: clicked, dir: 1 };
  if (dir === 1) return { key: clicked, dir: -1 };
  return { key: "", dir: 1 };
}

// The list held after a page-form answer: a whole list replaces it; a change
// set drops the changed and removed ids and puts each changed record in at
// its position in the new list. Answers null when the answer does not add up
// (the caller then asks for the whole list); the held list unchanged when
// nothing changed.
export function mergePageList(held, answer) {
  if (!answer || typeof answer !== "object") return null;
  if (Array.isArray(answer.products)) return answer.products;
  var changed = answer.changed;
  var at = answer.at;
  var removed = answer.removed;
  if (!Array.isArray(changed) || !Array.isArray(at) || !Array.isArray(removed) || changed.length !== at.length) return null;
  if (!Array.isArray(held)) return null;
  if (changed.length === 0 && removed.length === 0) return held;
  var gone = new Set(removed);
  for (var c = 0; c < changed.length; c++) gone.add(changed[c] && changed[c].id);
  var out = [];
  var k = 0;
  for (var i = 0; i < changed.length; i++) {
    while (out.length < at[i] && k < held.length) {
      var p = held[k++];
      if (!gone.has(p.id)) out.push(p);
    }
    if (out.length !== at[i]) return null;
    out.push(changed[i]);
  }
  for (; k < held.length; k++) if (!gone.has(held[k].id)) out.push(held[k]);
  if (typeof answer.total === "number" && out.length !== answer.total) return null;
  return out;
}
