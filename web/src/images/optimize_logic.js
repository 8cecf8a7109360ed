// The AI image page's rules over list entries, without the DOM: how far a
// product's images are optimised, cleaned and watermarked, the grid's sort
// and shop filter, the run targets, the missing positions of the rounds and
// the counts the runs confirm and report. A list entry is either the whole
// product or the library's page form (imageCount, optimizedCover, cover
// instead of images and optimized); both are read.

import { OWNER_PREFIX, UNCAT, intOrZero } from "../frame/frame.js";
import { scopeOf, shopNameOf } from "../library/plist_logic.js";

var shopCollator = typeof Intl !== "undefined" ? new Intl.Collator("zh") : null;

function str(v) {
  return v === null || v === undefined ? "" : String(v);
}

// The entry's images; the page form knows only how many there are.
export function imagesOf(p) {
  if (p && Array.isArray(p.images)) return p.images;
  var n = intOrZero(p && p.imageCount);
  var out = [];
  for (var i = 0; i < n; i++) out.push(i === 0 ? str(p.cover) || "?" : "?");
  return out;
}

export function optCover(p) {
  return str((p && p.optimized && p.optimized.cover) || (p && p.optimizedCover));
}

export function suiteOf(p) {
  var s = p && p.optimized && p.optimized.suite;
  return Array.isArray(s) ? s : [];
}

function coverOnly(p) {
  return !!(p && p.optimized && p.optimized.coverOnly);
}

function hasCoverOrFirst(p) {
  return optCover(p) !== "" || str(suiteOf(p)[0]) !== "";
}

export function thumbSource(p) {
  var c = optCover(p);
  if (c) return c;
  if (p && Array.isArray(p.images)) return str(p.images[0]);
  return str(p && p.cover);
}

// Positions of non-empty images that have no optimised counterpart: 0 is
// done with a cover or suite image 0, k > 0 with suite image k.
export function missingCount(p) {
  var imgs = imagesOf(p);
  var suite = suiteOf(p);
  var n = 0;
  for (var k = 0; k < imgs.length; k++) {
    if (!imgs[k]) continue;
    var done = k === 0 ? hasCoverOrFirst(p) : str(suite[k]) !== "";
    if (!done) n++;
  }
  return n;
}

function nonEmptyCount(list) {
  var n = 0;
  for (var i = 0; i < list.length; i++) if (list[i]) n++;
  return n;
}

// 0 nothing optimised, 1 partly, 2 done; the missing-first sort orders by it.
export function optTier(p) {
  if (coverOnly(p)) return hasCoverOrFirst(p) ? 2 : 0;
  var imgs = nonEmptyCount(imagesOf(p));
  if (imgs === 0) return 2;
  var m = missingCount(p);
  if (m === 0) return 2;
  return m === imgs ? 0 : 1;
}

export function skuDoneCount(p) {
  var total = intOrZero(p && p.skuImageCount);
  var slots = p && Array.isArray(p.skuDemarkedSlots) ? p.skuDemarkedSlots.length : 0;
  if (slots === 0 && p && p.skuDemarked) return total;
  return Math.min(slots, total);
}

export function needsSkuCleaning(p) {
  return skuDoneCount(p) < intOrZero(p && p.skuImageCount);
}

function sizeChartOf(p) {
  return str(p && p.sizeChart).trim();
}

function optSizeChart(p) {
  return str(p && p.optimized && p.optimized.sizeChart);
}

// Badges of a card, in order: {text, cls, title}.
export function cardBadges(p) {
  var out = [];
  var anyOpt = optCover(p) !== "" || nonEmptyCount(suiteOf(p)) > 0;
  if (coverOnly(p)) {
    if (hasCoverOrFirst(p)) out.push({ text: "首图已优化", cls: "ok" });
  } else if (anyOpt) {
    var m = missingCount(p);
    if (m > 0) out.push({ text: "部分缺图", cls: "warn", title: "已优化，但缺 " + m + " 张优化图" });
    else out.push({ text: "已优化", cls: "ok" });
  }
  if (p && p.watermarked) out.push({ text: "加水印", cls: "wm" });
  var skuDone = skuDoneCount(p);
  var chart = sizeChartOf(p);
  if (skuDone > 0 || optSizeChart(p) !== "") {
    var allSku = skuDone >= intOrZero(p && p.skuImageCount);
    var chartOk = chart === "" || optSizeChart(p) !== "";
    out.push({ text: allSku && chartOk ? "已去水印" : "部分去水印", cls: "clean" });
  }
  if (optCover(p) !== "") out.push({ text: "✓", cls: "ok" });
  var suite = suiteOf(p);
  var total = Math.max(suite.length, imagesOf(p).length);
  if (total > 0) out.push({ text: nonEmptyCount(suite) + "/" + total, cls: "prog" });
  return out;
}

function byShopName(a, b) {
  return shopCollator ? shopCollator.compare(a[0], b[0]) : a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0;
}

// A folder's entries, each one's shop and the shops' counts, kept per folder
// for the list they were worked out over, as the folder counts are: a
// refresh that changes anything answers a new list, and what changes an
// entry in place (a generation's results) moves it to no other folder or
// shop. The shop filter's result is kept beside them under the picked names.
// everyFolder: every folder's scope is kept (an owner's is worked out when
// asked for).
var scopes = { list: null, len: -1, byFolder: new Map(), everyFolder: false };

function keptScopes(products) {
  if (scopes.list !== products || scopes.len !== products.length) {
    scopes = { list: products, len: products.length, byFolder: new Map(), everyFolder: false };
  }
  return scopes;
}

function scopeRecord(scoped, names, counts) {
  return { scoped: scoped, names: names, shops: Array.from(counts.entries()).sort(byShopName), picked: "", items: null };
}

function folderScope(products, folder) {
  var kept = keptScopes(products);
  var s = kept.byFolder.get(folder);
  if (s) return s;
  if (folder && kept.everyFolder && folder.indexOf(OWNER_PREFIX) !== 0) {
    s = scopeRecord([], [], new Map());
  } else {
    var scoped = folder ? scopeOf(products, folder) : products;
    var counts = new Map();
    var names = new Array(scoped.length);
    for (var i = 0; folder && i < scoped.length; i++) {
      names[i] = shopNameOf(scoped[i]);
      counts.set(names[i], (counts.get(names[i]) || 0) + 1);
    }
    s = scopeRecord(scoped, names, counts);
  }
  kept.byFolder.set(folder, s);
  return s;
}

// Works out every folder's scope (the uncategorised one too) in one pass
// over the list, so that the first draw of a folder finds it kept; the page
// runs it in a task of its own once a list has come.
export function keepFolderScopes(products) {
  var kept = keptScopes(products);
  if (kept.everyFolder) return;
  var groups = new Map();
  for (var i = 0; i < products.length; i++) {
    var p = products[i];
    var fid = p.folderId || "";
    // Never a folder's: these are the picker's words for other scopes.
    if (fid === UNCAT || String(fid).indexOf(OWNER_PREFIX) === 0) continue;
    var key = fid === "" ? UNCAT : fid;
    var g = groups.get(key);
    if (!g) {
      g = { scoped: [], names: [], counts: new Map() };
      groups.set(key, g);
    }
    var name = shopNameOf(p);
    g.scoped.push(p);
    g.names.push(name);
    g.counts.set(name, (g.counts.get(name) || 0) + 1);
  }
  groups.forEach(function (g, key) {
    if (!kept.byFolder.has(key)) kept.byFolder.set(key, scopeRecord(g.scoped, g.names, g.counts));
  });
  kept.everyFolder = true;
}

// The scope's entries of the picked shops, every entry when none is picked.
function shownOf(s, picked) {
  if (!picked) return s.scoped;
  var key = Array.from(picked).sort().join("\u0000");
  if (s.items && s.picked === key) return s.items;
  var items = [];
  for (var j = 0; j < s.scoped.length; j++) if (picked.has(s.names[j])) items.push(s.scoped[j]);
  s.picked = key;
  s.items = items;
  return items;
}

// The folder's products, its shops, and what the grid shows. Without a
// folder every product shows (nothing can be ticked) and no shop filter
// applies. opts: { folder, shops (Set), byMissing, bySku }. Answers
// { scoped, shops: [[name, count]], items }, which the caller leaves as
// they are: the next call may answer them again.
export function gridItems(products, opts) {
  var folder = opts.folder || "";
  var s = folderScope(products, folder);
  var items = shownOf(s, folder && opts.shops && opts.shops.size > 0 ? opts.shops : null);
  if (opts.byMissing || opts.bySku) {
    // The keys are 0 to 5: one pass into buckets is a stable sort in linear
    // time, where a comparison sort of 50,000 takes several frames. Never
    // kept: a generation changes the keys in place.
    var buckets = [[], [], [], [], [], []];
    for (var q = 0; q < items.length; q++) {
      var p = items[q];
      buckets[(opts.bySku ? (needsSkuCleaning(p) ? 0 : 1) * 3 : 0) + (opts.byMissing ? optTier(p) : 0)].push(p);
    }
    items = [].concat.apply([], buckets);
  }
  return { scoped: s.scoped, shops: s.shops, items: items };
}

// Who a run works on: nothing without a folder; the ticked products; else
// the previewed one.
export function targetIds(folder, ticked, previewId) {
  if (!folder) return [];
  if (ticked && ticked.size > 0) return Array.from(ticked);
  return previewId ? [previewId] : [];
}

// "补全缺图": a cover style misses its cover; a suite style every image
// position without its suite image (position 0 too, even with a cover).
export function fillPositions(p, coverStyle) {
  var imgs = imagesOf(p);
  var suite = suiteOf(p);
  if (coverStyle) return imgs.length > 0 && !hasCoverOrFirst(p) ? [0] : [];
  var out = [];
  for (var k = 0; k < imgs.length; k++) if (imgs[k] && !str(suite[k])) out.push(k);
  return out;
}

// The automatic rounds count position 0 done with a cover as well.
export function roundPositions(p, coverStyle) {
  var imgs = imagesOf(p);
  if (coverStyle) return imgs.length > 0 && !hasCoverOrFirst(p) ? [0] : [];
  var suite = suiteOf(p);
  var out = [];
  for (var k = 0; k < imgs.length; k++) {
    if (!imgs[k]) continue;
    if (k === 0 ? !hasCoverOrFirst(p) : !str(suite[k])) out.push(k);
  }
  return out;
}

// The rounds stop at half a percent of what they started with.
export function roundThreshold(total) {
  return Math.max(1, Math.ceil(total * 0.005));
}

// Images a suite run plans for a product.
export function suiteEstimate(p, coverStyle) {
  var n = imagesOf(p).length;
  return coverStyle ? Math.min(1, n) : Math.max(1, n);
}

// A cover record counts one image, a suite record its positions (1 when none).
export function failedImages(failures) {
  var n = 0;
  for (var i = 0; i < failures.length; i++) {
    var f = failures[i];
    n += f.kind === "cover" ? 1 : f.slots && f.slots.length ? f.slots.length : 1;
  }
  return n;
}

// Requested positions whose key the answer has no result for.
export function failedPositions(requested, answer) {
  var results = (answer && answer.results) || {};
  return requested.filter(function (k) {
    return !str(results[String(k)]);
  });
}

export function firstError(answer) {
  if (!answer) return "";
  if (str(answer.error)) return str(answer.error);
  var errs = answer.errors || {};
  var keys = Object.keys(errs);
  for (var i = 0; i < keys.length; i++) if (str(errs[keys[i]])) return str(errs[keys[i]]);
  return "";
}

// The highest concurrency a user may set.
export function userMaxConc(isAdmin, maxConc) {
  if (isAdmin) return 500;
  var m = intOrZero(maxConc);
  return m > 0 ? m : 30;
}

export function clampConc(v, max) {
  var n = parseInt(v, 10);
  if (!isFinite(n) || n < 1) return 1;
  return n > max ? max : n;
}

// Whether a list entry may have images left to clean.
export function demarkQualifies(p) {
  if (sizeChartOf(p) !== "" && optSizeChart(p) === "") return true;
  return needsSkuCleaning(p);
}

// What is left to clean in a whole product: the size chart, and the option
// slots not done yet, one per distinct address (the backend writes a result
// into every slot sharing it). slotsOf is skuImageSlots.
export function demarkPending(p, slotsOf) {
  var out = { sizeChart: "", slots: [] };
  if (sizeChartOf(p) !== "" && optSizeChart(p) === "") out.sizeChart = sizeChartOf(p);
  var done = new Set(Array.isArray(p.skuDemarkedSlots) ? p.skuDemarkedSlots : []);
  if (done.size === 0 && p.skuDemarked) return out;
  var seen = new Set();
  var slots = slotsOf(p);
  for (var i = 0; i < slots.length; i++) {
    if (done.has(slots[i].slot) || seen.has(slots[i].url)) continue;
    seen.add(slots[i].url);
    out.slots.push(slots[i]);
  }
  return out;
}

// Copies the generation's results of a freshly loaded product into its list
// entry.
var SNAPSHOT_KEYS = ["optimized", "images", "originalImages", "imagesReplaced", "sizeChart", "skuDemarked", "skuDemarkedSlots"];
export function copySnapshot(entry, whole) {
  for (var i = 0; i < SNAPSHOT_KEYS.length; i++) {
    var k = SNAPSHOT_KEYS[i];
    if (whole[k] === undefined) delete entry[k];
    else entry[k] = whole[k];
  }
  if (whole.optimized) entry.optimizedCover = str(whole.optimized.cover);
  if (Array.isArray(whole.images)) {
    entry.imageCount = whole.images.length;
    entry.cover = str(whole.images[0]);
  }
}
