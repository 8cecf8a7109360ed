// The title page's rules: the keyword text handed to the AI, the list's
// filter, the requests, and the batch run with its worker pool. Pure apart
// from the functions a run is given.

import { errorText } from "../frame/hooks.js";
import { byFolder, inFolder } from "../frame/perlist.js";

export var KW_LIMITS = [100, 200, 300, 350, 500];
export var KW_LIMIT_DEFAULT = 350;
export var BATCH_SIZE = 20;
export var CONC_DEFAULT = 350;
var CONC_MAX = 500;
export var MIN_LEN_DEFAULT = 50;
export var MAX_LEN_DEFAULT = 60;

// The stored word count; anything but one of the offered counts is the default.
export function kwLimitOf(stored) {
  var n = Number(stored);
  return KW_LIMITS.indexOf(n) >= 0 && String(stored).trim() === String(n) ? n : KW_LIMIT_DEFAULT;
}

function numberOr(v, fallback) {
  var n = Number(v);
  return isFinite(n) ? n : fallback;
}

// The library as the desktop answers it: JSON text (or a value already).
export function parseLibrary(answer) {
  var v = answer;
  if (typeof v === "string") v = v.trim() ? JSON.parse(v) : [];
  return Array.isArray(v) ? v : [];
}

function filled(v) {
  return v !== undefined && v !== null && String(v).trim() !== "" && String(v).trim() !== "0";
}

// One line per word of the top `limit` by search index, highest first.
export function keywordText(list, limit) {
  var rows = (list || []).filter(function (r) {
    return r && r.word;
  });
  rows = rows
    .map(function (r, i) {
      return { r: r, i: i, idx: numberOr(r.searchIdx, 0) };
    })
    .sort(function (a, b) {
      return b.idx - a.idx || a.i - b.i;
    })
    .slice(0, limit);
  return rows
    .map(function (x) {
      var r = x.r;
      var vol = filled(r.searchVal) ? r.searchVal : filled(r.searchIdx) ? r.searchIdx : 0;
      var items = filled(r.itemCount) ? r.itemCount : 0;
      return r.word + "｜搜索量：" + vol + "｜产品数：" + items;
    })
    .join("\n");
}

// The concurrency field: 1 to 500, the default when it is no number.
export function concOf(v) {
  var s = String(v === undefined || v === null ? "" : v).trim();
  var n = s === "" ? NaN : Math.floor(Number(s));
  if (!isFinite(n)) return CONC_DEFAULT;
  return Math.min(CONC_MAX, Math.max(1, n));
}

export function workerCount(conc) {
  return Math.ceil(concOf(conc) / BATCH_SIZE);
}

export function lenOf(v, fallback) {
  var s = String(v === undefined || v === null ? "" : v).trim();
  var n = s === "" ? NaN : Math.floor(Number(s));
  return isFinite(n) && n >= 0 ? n : fallback;
}

export function chunks(list, size) {
  var out = [];
  for (var i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// The products of exactly one folder (not its subfolders) that match the
// search by name, item id or shop, case-insensitively.
export function folderProducts(products, folderId, search) {
  if (!folderId) return [];
  var q = String(search || "")
    .trim()
    .toLowerCase();
  if (!q) return inFolder(products, folderId);
  return (byFolder(products || []).get(folderId) || []).filter(function (p) {
    var src = p.source || {};
    return [p.name, src.itemId, src.shopName].some(function (v) {
      return v !== undefined && v !== null && String(v).toLowerCase().indexOf(q) >= 0;
    });
  });
}

export function modeLabel(m) {
  return String((m && m.displayName) || (m && m.key) || "") + (m && m.recommended ? "（推荐）" : "");
}

// The recommended mode's key, else the first one's.
export function chosenMode(modes) {
  for (var i = 0; i < modes.length; i++) if (modes[i] && modes[i].recommended) return modes[i].key;
  return modes.length ? modes[0].key : "";
}

// opts: { mode, keywords, minLen, maxLen, prefix }.
export function titleRequest(p, opts) {
  return {
    mode: opts.mode,
    title: (p && p.name) || "",
    keywords: opts.keywords,
    requirements: "",
    minLen: opts.minLen,
    maxLen: opts.maxLen,
    prefix: opts.prefix,
  };
}

// A batch run. run: {
//   products: the ticked products, in tick order;
//   conc: the concurrency field;
//   request(p): the request of one product;
//   optimize(reqs): promise of [{ title, error }] in request order;
//   write(p, title): promise of the name as stored;
//   stopped(): whether a stop was asked;
//   log(line), progress({ done, total, ok, failed }) }
// Answers { ok, failed, stopped }. Write-backs of one batch run one after
// another; up to workerCount(conc) batches are in flight at once.
export async function runTitleBatches(run) {
  var batches = chunks(run.products, BATCH_SIZE);
  var total = run.products.length;
  var out = { ok: 0, failed: 0, done: 0 };
  var next = 0;
  async function worker() {
    while (next < batches.length && !run.stopped()) {
      var batch = batches[next++];
      var answers;
      try {
        answers = await run.optimize(batch.map(run.request));
      } catch (e) {
        out.failed += batch.length;
        out.done += batch.length;
        run.log("✗ 批次失败：" + errorText(e));
        run.progress({ done: out.done, total: total, ok: out.ok, failed: out.failed });
        continue;
      }
      for (var i = 0; i < batch.length; i++) {
        var p = batch[i];
        var a = Array.isArray(answers) ? answers[i] : null;
        var old = p.name || "";
        var title = a && typeof a.title === "string" ? a.title.trim() : "";
        if (!title || (a && a.error)) {
          out.failed++;
          run.log("✗ " + old + "：" + ((a && a.error) || "优化结果为空"));
          continue;
        }
        try {
          var stored = await run.write(p, title);
          out.ok++;
          run.log("✓ " + old + " → " + (stored || title));
        } catch (e) {
          out.failed++;
          run.log("✗ " + old + "：" + errorText(e));
        }
      }
      out.done += batch.length;
      run.progress({ done: out.done, total: total, ok: out.ok, failed: out.failed });
    }
  }
  var pool = [];
  for (var w = 0; w < Math.min(workerCount(run.conc), batches.length); w++) pool.push(worker());
  await Promise.all(pool);
  return { ok: out.ok, failed: out.failed, stopped: !!run.stopped() };
}
