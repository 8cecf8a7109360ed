// The toast and the log boxes.

import { pageErrorDiagnostic } from "./diagnostics.js";
import { state } from "./frame.js";
import { activePage } from "./nav.js";

var TOAST_MS = 2600;
// Pages whose error toasts open a diagnostic run, so support can find them.
var DIAG_TOAST_PAGES = {
  products: true,
  editor: true,
  optimize: true,
  title: true,
  watermark: true,
  precheck: true,
  upload: true,
  pdd: true,
  shopee: true,
  exportpdd: true,
};

var toastTimer = 0;

export function toast(msg, type) {
  var text = String(msg === null || msg === undefined ? "" : msg);
  if (type === "err" && state.username && text.indexOf("诊断编号") < 0 && DIAG_TOAST_PAGES[activePage()]) {
    var run = pageErrorDiagnostic(activePage(), text);
    if (run) text += " · 诊断编号 " + run;
  }
  var el = document.getElementById("toast");
  if (!el) {
    el = document.createElement("div");
    el.id = "toast";
    el.setAttribute("role", "status");
    document.body.appendChild(el);
  }
  el.textContent = text;
  el.className = "toast show" + (type ? " " + type : "");
  // One timer: the latest toast decides when it hides.
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    el.className = "toast" + (type ? " " + type : "");
  }, TOAST_MS);
}

var LOG_MAX_LINES = 400;
// Per box: its kept lines and whether a write is waiting for the next frame.
var logBoxes = new Map();

export function logTo(el, line) {
  if (!el) return;
  var box = logBoxes.get(el);
  if (!box) {
    box = { lines: [], queued: false };
    logBoxes.set(el, box);
  }
  box.lines.push(String(line));
  // Trimmed in batches: cutting one line off the front per push is slow.
  if (box.lines.length >= 2 * LOG_MAX_LINES) box.lines = box.lines.slice(-LOG_MAX_LINES);
  if (box.queued) return;
  box.queued = true;
  requestAnimationFrame(function () {
    box.queued = false;
    if (box.lines.length > LOG_MAX_LINES) box.lines = box.lines.slice(-LOG_MAX_LINES);
    el.textContent = box.lines.join("\n");
    el.scrollTop = el.scrollHeight;
  });
}

export function optLog(line) {
  logTo(document.getElementById("optLog"), line);
}

export function optLogClear() {
  var el = document.getElementById("optLog");
  if (!el) return;
  var box = logBoxes.get(el);
  if (box) box.lines = [];
  el.textContent = "";
}

// Empties a log box and the lines it keeps.
export function clearLog(el) {
  if (!el) return;
  var box = logBoxes.get(el);
  if (box) box.lines = [];
  el.textContent = "";
}
