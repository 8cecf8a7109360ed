// The collection panels' rules without the page: the status and Chrome
// lines, the driver logs, the run configuration, which buttons may act,
// and the cookie line.

import { localTimeText } from "../frame/clock.js";

export var PDD_KEYWORDS_MAX = 50;
export var PDD_DEFAULTS = {
  keywordTarget: 20,
  itemMin: 4,
  itemMax: 9,
  collectMin: 2,
  collectMax: 5,
  restMin: 30,
  restMax: 60,
  restEvery: 5,
};
var PACING_KEYS = ["itemMin", "itemMax", "collectMin", "collectMax", "restMin", "restMax", "restEvery"];

export function chromeLine(st) {
  if (!st) return "未知";
  if (st.chromeFound === false) return "未找到 Chrome（请先安装 Google Chrome）";
  return (st.running ? "运行中 · " : "未启动 · ") + (st.endpoint || "");
}

// withTasks: the Shopee page's line, which counts its tasks.
export function statusLine(st, withTasks) {
  if (!st) return "";
  var s =
    "驱动器" +
    (st.nodeRun ? "运行中" : "未运行") +
    " · 状态 " +
    (st.status || "idle") +
    (st.phase ? " · " + st.phase : "") +
    " · 完成 " +
    (Number(st.successCount) || 0) +
    " · 失败 " +
    (Number(st.failedCount) || 0) +
    " · 跳过 " +
    (Number(st.skippedCount) || 0) +
    (withTasks ? " · 任务 " + (Number(st.taskCount) || 0) : "") +
    (st.blockReason ? " ⚠ " + st.blockReason : "");
  if (st.lastMessage) s += "\n最近：" + st.lastMessage;
  return s;
}

// The local time of an entry; a time that does not parse shows its
// characters 12 to 19 (the clock of an ISO text).
export function logTime(at) {
  var t = localTimeText(at);
  if (!t) return String(at === undefined || at === null ? "" : at).slice(11, 19);
  return t.slice(11);
}

export function pddLogLines(logs) {
  return (Array.isArray(logs) ? logs : []).map(function (e) {
    return "[" + logTime(e && e.at) + "] [" + String((e && e.level) || "info").toUpperCase() + "] " + ((e && e.message) || "");
  });
}

var SHOPEE_HIDDEN = /诊断|祖先链|URL|dump/i;
var SHOPEE_MARKS = { success: "✔", warn: "⚠", error: "✖" };

export function shopeeLogLines(logs) {
  var out = [];
  (Array.isArray(logs) ? logs : []).forEach(function (e) {
    var msg = String((e && e.message) || "");
    if (SHOPEE_HIDDEN.test(msg)) return;
    out.push("[" + logTime(e && e.at) + "] " + (SHOPEE_MARKS[String((e && e.level) || "").toLowerCase()] || "ℹ") + " " + msg);
  });
  return out;
}

// A log box redraws only when its line count or its last line changed.
export function logChanged(prev, lines) {
  return !prev || prev.n !== lines.length || prev.last !== (lines.length ? lines[lines.length - 1] : "");
}

function numberField(v) {
  var t = String(v === undefined || v === null ? "" : v).trim();
  if (t === "") return null;
  var n = Number(t);
  return isFinite(n) ? n : null;
}

// The form {mode, keywords, keywordTarget, store, pacing fields, priceMin,
// priceMax} as texts -> {config} or {err}. Pacing fields left empty or 0
// are left out, so the driver's defaults apply; prices are sent whenever
// they are numbers, 0 included.
export function pddConfig(f) {
  var cfg = { mode: f.mode === "store" ? "store" : "keyword" };
  if (cfg.mode === "store") {
    var store = String(f.store || "").trim();
    if (!store) return { err: "请先填店铺链接" };
    cfg.store = store;
  } else {
    // The label asks for at most 50; the driver reads the text as typed.
    var words = String(f.keywords || "").trim();
    if (!words) return { err: "请先填搜索关键词" };
    cfg.keywords = words;
    var target = numberField(f.keywordTarget);
    if (target) cfg.keywordTarget = target;
  }
  PACING_KEYS.forEach(function (k) {
    var n = numberField(f[k]);
    if (n) cfg[k] = n;
  });
  ["priceMin", "priceMax"].forEach(function (k) {
    var n = numberField(f[k]);
    if (n !== null) cfg[k] = n;
  });
  return { config: cfg };
}

// Which of start, pause, continue and stop may act now.
export function pddButtons(st) {
  var run = !!(st && st.nodeRun);
  var paused = run && st.status === "paused";
  return { start: !run, pause: run && !paused, resume: paused, stop: run };
}

export function cookieLine(st) {
  if (!st || !st.hasCookie) return "未导入（可选，手动登录专用 Chrome 也行）";
  var at = Number(st.savedAt) || 0;
  if (!at) return "✅ 已导入Cookie";
  return "✅ 已导入Cookie · 导入于 " + (new Date(at).getMonth() + 1) + localTimeText(at).slice(7, 16);
}
