// The watermark page's rules without the page: the stored settings, which
// images of a product get stamped and into which slot, one product's run
// and the batch over the ticked products. The drawing is watermark_draw.js.

export var WM_KEY = "keloWatermark";
// Images of one product at once, and products at once.
export var WM_CONC = 36;
export var WM_PRODUCT_CONC = 30;
// Images fetched or stamped at once over the whole batch, and stamped ones
// on their way to the image server: an image in hand holds its fetched
// bytes and decoded pixels, and 30 products of 36 each held the web
// process above 1 GB. The stamps take turns on the page's thread anyway,
// so a few keep it busy; one on its way holds only its JPEG text, and a save
// slow to answer must not hold the next stamp.
export var WM_IMAGES_AT_ONCE = 6;
export var WM_SAVES_AT_ONCE = 12;
export var WM_DEFAULTS = { enabled: false, text: "", pos: "fill", imageOpacity: 100, textOpacity: 30, image: "" };
export var WM_POSITIONS = [
  ["fill", "铺满整图"],
  ["bottom-right", "右下角"],
  ["bottom-left", "左下角"],
  ["top-center", "顶部居中"],
  ["tiled", "斜向平铺"],
];
export var NOT_ACTIVE_ONE = "水印未启用（请先勾选「添加店铺水印」并填文字或选图片水印）";

// The stored text merged over the defaults. Text opacities of 15 or less
// were an older default too faint to see, so they read as the default.
export function parseWmCfg(raw) {
  var cfg = Object.assign({}, WM_DEFAULTS);
  try {
    var o = JSON.parse(raw);
    if (o && typeof o === "object" && !Array.isArray(o)) Object.assign(cfg, o);
  } catch (e) {
    // Unreadable: the defaults.
  }
  var t = Number(cfg.textOpacity);
  if (cfg.textOpacity !== "" && isFinite(t) && t <= 15) cfg.textOpacity = 30;
  return cfg;
}

// An opacity field's value: not a number gives the fallback, others 0..100.
export function opacityOf(v, fallback) {
  var n = typeof v === "number" ? v : String(v === null || v === undefined ? "" : v).trim() === "" ? NaN : Number(v);
  if (!isFinite(n)) return fallback;
  return Math.min(100, Math.max(0, n));
}

export function wmActive(cfg) {
  return !!(cfg && cfg.enabled && (String(cfg.text || "").trim() || cfg.image));
}

export function wmAsCfg(cfg) {
  return {
    watermarkEnabled: !!cfg.enabled,
    watermarkText: cfg.text || "",
    watermarkPos: cfg.pos || "fill",
    watermarkImageOpacity: cfg.imageOpacity,
    watermarkTextOpacity: cfg.textOpacity,
    watermarkImage: cfg.image || "",
  };
}

var GENERATED_NAME = /\/(?:generated|api\/v1\/images\/generated)\/[^/]*_([^_/]+?)(?:\.wm)?\.(?:jpe?g|png|webp|gif)$/i;

// A generated file keeps the slot of its name, so a stamped image stays in
// the slot it replaced instead of landing in a new one such as "cover.wm".
export function wmSlotFor(url, fallback) {
  var m = GENERATED_NAME.exec(String(url || ""));
  return m ? m[1] : fallback;
}

export function slotLabel(slot) {
  if (slot === "cover") return "封面";
  if (slot === "sizechart") return "尺碼表";
  if (/^var-/.test(slot)) return "规格图";
  var sku = /^sku-(\d+)$/.exec(slot);
  if (sku) return "SKU图" + (Number(sku[1]) + 1);
  return "图" + slot;
}

// The images to stamp as [{url, slot}] (slot: the fallback slot), by the
// targets {cover, sku, sizechart, onlyUnopt}.
export function wmTasks(p, targets) {
  var out = [];
  var opt = p.optimized || {};
  var suite = Array.isArray(opt.suite) ? opt.suite : [];
  if (targets.cover) {
    var images = Array.isArray(p.images) ? p.images : [];
    for (var k = 0; k < images.length; k++) {
      if (!images[k]) continue;
      if (targets.onlyUnopt && (k === 0 ? opt.cover || suite[0] : suite[k])) continue;
      out.push({ url: images[k], slot: k === 0 ? "cover" : String(k) });
    }
  }
  if (targets.sku) {
    var vars = Array.isArray(p.variations) ? p.variations : [];
    for (var v = 0; v < vars.length; v++) {
      var vi = (vars[v] && vars[v].images) || [];
      for (var j = 0; j < vi.length; j++) out.push({ url: vi[j], slot: "var-" + v + "-" + j });
    }
    var models = Array.isArray(p.models) ? p.models : [];
    for (var i = 0; i < models.length; i++) out.push({ url: (models[i] && models[i].image) || "", slot: "sku-" + i });
  }
  if (targets.sizechart) {
    var chart = p.sizeChart || opt.sizeChart;
    if (chart && !(targets.onlyUnopt && opt.sizeChart)) out.push({ url: chart, slot: "sizechart" });
  }
  return out;
}

export function debugLine(p, targets, tasks) {
  var opt = p.optimized || {};
  return (
    "  [调试] id=" + p.id +
    " onlyUnopt=" + !!targets.onlyUnopt +
    " 主图=" + !!targets.cover + "/规格=" + !!targets.sku + "/尺码=" + !!targets.sizechart +
    " images=" + (Array.isArray(p.images) ? p.images.length : 0) +
    " optCover=" + JSON.stringify(opt.cover || "") +
    " optSuite=" + JSON.stringify(Array.isArray(opt.suite) ? opt.suite : []) +
    " → 待处理 " + tasks.length + " 张 [" + tasks.map(function (t) { return t.slot; }).join(",") + "]"
  );
}

// min(limit, items) workers, at least one, each taking the next item.
export async function mapLimit(items, limit, step) {
  var next = 0;
  var n = Math.max(1, Math.min(limit, items.length));
  async function worker() {
    while (next < items.length) {
      var i = next++;
      await step(items[i], i);
    }
  }
  var ws = [];
  for (var w = 0; w < n; w++) ws.push(worker());
  await Promise.all(ws);
}

// A limit its callers share: lane(fn) runs fn once fewer than limit others
// run, in the order they asked, and answers what fn answers.
export function makeLane(limit) {
  var busy = 0;
  var waiting = [];
  return async function lane(fn) {
    if (busy < limit) {
      busy++;
    } else {
      await new Promise(function (go) {
        waiting.push(go);
      });
    }
    try {
      return await fn();
    } finally {
      // The place passes straight to the next in line.
      var next = waiting.shift();
      if (next) next();
      else busy--;
    }
  };
}

function atOnce(fn) {
  return fn();
}

function messageOf(e) {
  return e && typeof e === "object" && "message" in e ? String(e.message) : String(e);
}

// One product. d: { active, targets, getProduct(id), fetchImage(url) ->
// data URL, stamp(dataUrl) -> data URL, save({id, slot, dataUrl}) -> url,
// writeBack(id, items), log(line), done() after the images changed, and
// optionally makeLane's stampLane (an image from its fetch to its stamp) and
// saveLane (its save) }.
// Answers {ok, done, fail, msg}.
export async function wmApplyOne(d, id) {
  if (!d.active) return { ok: false, msg: NOT_ACTIVE_ONE };
  var p = await d.getProduct(id);
  if (!p) return { ok: false, msg: "找不到商品" };
  var tasks = wmTasks(p, d.targets);
  d.log(debugLine(p, d.targets, tasks));
  if (!tasks.length) {
    d.log("  该商品没有需要加水的图" + (d.targets.onlyUnopt ? "（已全部 AI 优化，无未优化原图）" : "（无主图/规格图/尺码表）"));
    return { ok: true, done: 0, fail: 0 };
  }
  var done = 0;
  var fail = 0;
  var items = [];
  var stampLane = d.stampLane || atOnce;
  var saveLane = d.saveLane || atOnce;
  await mapLimit(tasks, WM_CONC, async function (t) {
    if (!t.url) return;
    var slot = wmSlotFor(t.url, t.slot);
    try {
      var stamped = await stampLane(async function () {
        return d.stamp(await d.fetchImage(t.url));
      });
      var url = await saveLane(function () {
        return d.save({ id: p.id, slot: slot, dataUrl: stamped });
      });
      items.push({ slot: slot, url: url });
      done++;
    } catch (e) {
      fail++;
      d.log("  " + slotLabel(t.slot) + " 水印失败：" + messageOf(e));
    }
  });
  if (items.length) {
    try {
      await d.writeBack(p.id, items);
    } catch (e) {
      // The product still points at the unstamped images: not a success,
      // though the stamped files stay for a rerun.
      fail++;
      var msg = "服务器水印写回失败：" + messageOf(e);
      d.log("  " + msg);
      if (d.done) d.done();
      return { ok: false, done: done, fail: fail, msg: msg };
    }
  }
  if (d.done) d.done();
  return { ok: done > 0, done: done, fail: fail };
}

// The batch over ids in tick order. b: { ids, conc, applyOne(id), nameOf(id),
// stopped(), log(line), progress({handled, total, ok, failed}) }.
export async function runWmBatch(b) {
  var s = { handled: 0, total: b.ids.length, ok: 0, failed: 0, imgOk: 0, imgFail: 0, stopped: false };
  // Products not started when the stop comes are passed over.
  await mapLimit(b.ids, b.conc || WM_PRODUCT_CONC, async function (id) {
    if (b.stopped()) return;
    var name = b.nameOf(id);
    try {
      var r = (await b.applyOne(id)) || {};
      s.imgOk += Number(r.done) || 0;
      s.imgFail += Number(r.fail) || 0;
      if (r.ok) {
        s.ok++;
        b.log("✓ " + name + (r.done ? " 已加水印 " + r.done + " 张" : " 无需处理"));
      } else {
        s.failed++;
        b.log("✗ " + name + "：" + (r.msg || "失败"));
      }
    } catch (e) {
      s.failed++;
      b.log("✗ " + name + "：" + messageOf(e));
    }
    s.handled++;
    b.progress(s);
  });
  s.stopped = b.stopped();
  return s;
}

var REPORTED = ["失败", "错误", "异常", "✗", "error", "Error", "[调试]"];

// Whether a log line goes to the failure report too.
export function wmReported(line) {
  for (var i = 0; i < REPORTED.length; i++) if (line.indexOf(REPORTED[i]) >= 0) return true;
  return false;
}
