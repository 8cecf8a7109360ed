// The batch window's rules without the page: classifier batches, the
// channel union, lowest prices, the banned-word and duplicate scans, the
// edit body and the category run's counts. Free of the DOM so Node can test
// them and the scans can run over 50,000 products per keystroke.

var BATCH = 20;
var HEAD_KEEP_PX = 40;
var SHORT_FIRST = 6;

// Batch sizes of a classifier run: one batch up to 20; otherwise a short
// first batch (the remainder when 1 to 10, else 6), then batches of 20.
// The short one comes back first, so the seller sees results early.
export function batchSizes(n) {
  if (n <= 0) return [];
  if (n <= BATCH) return [n];
  var rest = n % BATCH;
  var first = rest >= 1 && rest <= 10 ? rest : SHORT_FIRST;
  var out = [first];
  for (var left = n - first; left > 0; left -= BATCH) out.push(Math.min(BATCH, left));
  return out;
}

export function splitBatches(ids) {
  var out = [];
  var at = 0;
  batchSizes(ids.length).forEach(function (k) {
    out.push(ids.slice(at, at + k));
    at += k;
  });
  return out;
}

// Plain consecutive chunks (the fills, the saves, the look-ups).
export function chunks(list, size) {
  var out = [];
  for (var i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

function channelKey(c) {
  var id = Number(c && c.channelId);
  return id ? "id:" + id : "name:" + String((c && c.name) || "");
}

// The channels of the target products in their order, the first of each key
// kept. byId: the logistics answer's map of product id to channels.
export function channelUnion(ids, byId) {
  var seen = new Set();
  var out = [];
  for (var i = 0; i < ids.length; i++) {
    var list = byId && byId[ids[i]];
    if (!Array.isArray(list)) continue;
    for (var j = 0; j < list.length; j++) {
      var c = list[j];
      if (!c || typeof c !== "object") continue;
      var k = channelKey(c);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push({
        channelId: Number(c.channelId) || 0,
        name: String(c.name || ""),
        enabled: !!c.enabled,
        price: Number(c.price) || 0,
        coverShippingFee: !!c.coverShippingFee,
      });
    }
  }
  return out;
}

function num(v) {
  if (v === null || v === undefined || v === "") return NaN;
  return Number(v);
}

// The list field minPrice, else the lowest model price, else the price.
export function lowestSkuPrice(p) {
  if (!p) return 0;
  var m = num(p.minPrice);
  if (isFinite(m)) return m;
  if (Array.isArray(p.models) && p.models.length) {
    var low = Infinity;
    for (var i = 0; i < p.models.length; i++) {
      var v = num(p.models[i] && p.models[i].price);
      if (isFinite(v) && v < low) low = v;
    }
    if (low !== Infinity) return low;
  }
  var price = num(p.price);
  return isFinite(price) ? price : 0;
}

// A threshold the seller typed: a number of at least 0, else null.
export function parseThreshold(text) {
  var s = String(text === null || text === undefined ? "" : text).trim();
  if (!s) return null;
  var v = Number(s);
  return isFinite(v) && v >= 0 ? v : null;
}

export function belowPrice(products, below) {
  var out = [];
  for (var i = 0; i < products.length; i++) if (lowestSkuPrice(products[i]) < below) out.push(products[i]);
  return out;
}

// The banned-word scan's list when the seller has stored none: heavy or
// bulky goods first, then goods the marketplace forbids.
export var DEFAULT_BANNED_WORDS = [
  "地墊", "地垫", "地毯", "寵物籠", "宠物笼", "狗籠", "貓籠", "寵物圍欄", "床墊", "床架", "衣櫃", "書桌", "書櫃",
  "書架", "辦公桌", "辦公椅", "茶几", "鞋櫃", "置物櫃", "跑步機", "啞鈴", "健身器材", "水泥", "瓷磚", "大理石",
  "石材", "冰箱", "洗衣機", "空調", "冷氣", "飲水機", "電暖器", "油漆", "塗料", "香煙", "香菸", "電子煙", "電子菸",
  "煙油", "煙", "烟", "酒", "酒精", "處方藥", "藥品", "麻醉", "刀具", "匕首", "菜刀", "武士刀", "打火機", "汽油",
  "柴油", "煙花", "鞭炮", "爆竹", "煙火", "農藥", "殺蟲劑", "除草劑", "種子", "活體", "糖",
];

// One word a line, trimmed, lower-cased, empty lines dropped.
export function wordList(text) {
  var out = [];
  String(text || "")
    .split(/\r?\n/)
    .forEach(function (l) {
      var w = l.trim().toLowerCase();
      if (w) out.push(w);
    });
  return out;
}

// Products whose lower-cased name holds any word: [{ p, words }].
export function bannedHits(products, words) {
  var hits = [];
  for (var i = 0; i < products.length; i++) {
    var name = String(products[i].name || "").toLowerCase();
    if (!name) continue;
    var found = null;
    for (var j = 0; j < words.length; j++) {
      if (name.indexOf(words[j]) >= 0) (found || (found = [])).push(words[j]);
    }
    if (found) hits.push({ p: products[i], words: found });
  }
  return hits;
}

// A run of blanks, or one blank other than the space.
var ODD_BLANKS = /\s{2,}|[^\S ]/;

export function dupName(name) {
  var s = String(name === null || name === undefined ? "" : name).trim();
  // Most names hold single spaces only: the replace is skipped for them.
  if (ODD_BLANKS.test(s)) s = s.replace(/\s+/g, " ");
  return s.toLowerCase();
}

function priceNum(p) {
  var v = Number(p.price);
  return isFinite(v) ? v : 0;
}

// Groups of two or more products with one folder and one name, each
// ordered by price then updatedAt (text), both descending; the biggest
// groups first. [{ name, folderId, items }]
export function duplicateGroups(products) {
  // Folder, then name, to the index of the first product with them: most
  // names are single, and a group object for each would be garbage.
  var byFolder = new Map();
  var groups = [];
  for (var i = 0; i < products.length; i++) {
    var p = products[i];
    var n = dupName(p.name);
    if (!n) continue;
    var f = p.folderId || "";
    var names = byFolder.get(f);
    if (!names) byFolder.set(f, (names = new Map()));
    var seen = names.get(n);
    if (seen === undefined) names.set(n, i);
    else if (typeof seen === "number") {
      var g = { name: n, folderId: f, items: [products[seen], p], first: seen };
      names.set(n, g);
      groups.push(g);
    } else seen.items.push(p);
  }
  groups.forEach(function (g) {
    g.items.sort(function (a, b) {
      var d = priceNum(b) - priceNum(a);
      if (d) return d;
      var ua = String(a.updatedAt || "");
      var ub = String(b.updatedAt || "");
      return ua < ub ? 1 : ua > ub ? -1 : 0;
    });
  });
  // The biggest first; equal sizes in the order their names first appear.
  groups.sort(function (a, b) {
    return b.items.length - a.items.length || a.first - b.first;
  });
  return groups.map(function (g) {
    return { name: g.name, folderId: g.folderId, items: g.items };
  });
}

export var TITLE_FLAGS = [
  "cleanBracket",
  "cleanParen",
  "cleanCN",
  "cleanSpace",
  "cleanSymbol",
  "cleanHTML",
  "cleanJunk",
  "cleanTailCode",
];

// Days to ship from the field: 2 to 10 offered, an unparsable value is 2.
export function daysToShip(text) {
  var d = parseInt(text, 10);
  return isFinite(d) ? d : 2;
}

// The batch body from the form: f.on[toggle] for the ticks, f.values for
// the fields. Answers { body } or { error }.
export function editBody(ids, f) {
  var on = f.on;
  var v = f.values;
  if (!ids.length) return { error: "未选择商品" };
  if (on.price && String(v.discount || "").trim() === "") return { error: "請填寫折扣係數" };
  if (on.stock && (String(v.stockMin || "").trim() === "" || String(v.stockMax || "").trim() === "")) {
    return { error: "請填寫庫存隨機區間（從/到）" };
  }
  if (on.days && String(v.days || "").trim() === "") return { error: "請填寫出貨天數" };
  var body = { ids: ids };
  var titleOn = on.replace || on.prefix || on.suffix;
  for (var i = 0; i < TITLE_FLAGS.length; i++) if (on[TITLE_FLAGS[i]]) titleOn = true;
  if (titleOn) {
    var t = {};
    if (on.replace) {
      t.find = String(v.find || "");
      t.replace = String(v.replace || "");
    }
    if (on.prefix) t.prefix = String(v.prefix || "").trim();
    if (on.suffix) t.suffix = String(v.suffix || "").trim();
    for (var k = 0; k < TITLE_FLAGS.length; k++) t[TITLE_FLAGS[k]] = !!on[TITLE_FLAGS[k]];
    t.junkWords = String(v.junkWords || "");
    body.title = t;
  }
  if (on.description) body.description = String(v.description || "");
  if (on.price) body.price = { mode: "multiply", value: Number(v.discount) };
  if (on.stock) body.stock = { min: Number(v.stockMin), max: Number(v.stockMax) };
  if (on.logistics) body.logistics = f.logistics || [];
  if (on.days) body.shipping = { daysToShip: daysToShip(v.days), preOrder: true };
  if (on.folder) body.folderId = String(v.folderId || "");
  if (on.publish) body.publishMode = v.publishMode === "unlisted" ? "unlisted" : "publish";
  if (on.sizeChart) body.sizeChart = String(f.sizeChartUrl || "");
  return { body: body };
}

// Result rows as the result window takes them: the answer's results, else
// every id a success; names from the answer, else the list, else the id.
export function resultRows(ids, results, nameOf) {
  if (Array.isArray(results) && results.length) {
    return results.map(function (r) {
      var id = r && r.id !== undefined ? String(r.id) : "";
      return { id: id, name: (r && r.name) || nameOf(id) || id, ok: !!(r && r.ok), error: (r && r.error) || "" };
    });
  }
  return ids.map(function (id) {
    return { id: id, name: nameOf(id) || id, ok: true, error: "" };
  });
}

// Batch calls over many products go out in parts of this many ids, one
// after another: a single call over a whole library writes every record
// and its undo snapshot and outlasts the desktop's time-out for one call,
// which would report a failure for an edit the backend goes on to make. A
// part answers in about a second at a seller's scale.
export var APPLY_PART = 1000;

// Sends o.ids in parts of o.size through o.send(ids of the part), one part
// after another; o.onPart(sent, total) after each answer; o.count names the
// answer's count of successes ("updated" by default). Answers { done,
// failed, rows, error, unsent }: rows as resultRows makes them for every id
// answered; when a part throws, error is what it threw and unsent the ids
// of that part and of those after it, which were not confirmed (the backend
// may still have changed some of the failing part).
export async function sendInParts(o) {
  var parts = chunks(o.ids, o.size);
  var key = o.count || "updated";
  var out = { done: 0, failed: 0, rows: [], error: null, unsent: [] };
  var sent = 0;
  for (var i = 0; i < parts.length; i++) {
    var r;
    try {
      r = (await o.send(parts[i])) || {};
    } catch (e) {
      out.error = e;
      out.unsent = o.ids.slice(sent);
      return out;
    }
    var rows = resultRows(parts[i], r.results, o.nameOf);
    var bad = 0;
    for (var k = 0; k < rows.length; k++) {
      out.rows.push(rows[k]);
      if (!rows[k].ok) bad++;
    }
    out.done += Number(r[key]) || 0;
    out.failed += Math.max(Number(r.failed) || 0, bad);
    sent += parts[i].length;
    if (o.onPart) o.onPart(sent, o.ids.length);
  }
  return out;
}

// The rows of a batch sent in parts for its result window, with the
// unconfirmed ids failed by the part's error (errText makes its text).
// Throws that error when no part was confirmed, as a single call would.
export function partRows(r, nameOf, errText) {
  if (r.error && !r.rows.length) throw r.error;
  var rows = r.rows;
  var why = r.error ? errText(r.error) : "";
  for (var i = 0; i < r.unsent.length; i++) {
    rows.push({ id: r.unsent[i], name: nameOf(r.unsent[i]) || r.unsent[i], ok: false, error: why });
  }
  return { done: r.done, rows: rows, failed: r.failed + r.unsent.length };
}

// c: { ok, skip, rows } where rows carry warn / ok / saved / stale /
// officialPair.
export function runCounts(c) {
  var saved = 0;
  var warn = 0;
  var fail = 0;
  var verified = 0;
  var rows = c.rows || [];
  for (var i = 0; i < rows.length; i++) {
    var r = rows[i];
    if (r.saved) saved++;
    else if (r.warn) warn++;
    else if (r.ok === false) fail++;
    if ((r.saved || r.officialPair) && !r.stale) verified++;
  }
  return {
    ok: c.ok + saved,
    skip: c.skip,
    warn: warn,
    fail: fail,
    verified: c.ok + c.skip + verified,
    total: c.ok + c.skip + rows.length,
  };
}

export function countsLine(c) {
  var n = runCounts(c);
  return (
    "成功 " +
    n.ok +
    " / 跳过 " +
    n.skip +
    " / 待确认 " +
    n.warn +
    " / 失败 " +
    n.fail +
    " ｜ 已核实官方名称和 ID " +
    n.verified +
    " / " +
    n.total
  );
}

// A dragged window keeps its whole width and at least the head's strip
// inside the view.
export function clampWindow(left, top, width, viewW, viewH) {
  return {
    left: Math.max(0, Math.min(left, viewW - width)),
    top: Math.max(0, Math.min(top, viewH - HEAD_KEEP_PX)),
  };
}
