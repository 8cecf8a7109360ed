// The toast and the log boxes.

import { pageErrorDiagnostic } from "./diagnostics.js";
import { state } from "./frame.js";
import { activePage } from "./dom.js";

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
// Per box: the lines waiting for the next frame, the blocks of lines in the
// element (one per frame that wrote, oldest first) and how many lines they
// hold. A frame appends one block and drops whole blocks from the front:
// text in blocks of its own is laid out once, where rewriting the box would
// lay out all 400 lines again on every frame of a run.
var logBoxes = new Map();

function logBox(el) {
  var box = logBoxes.get(el);
  if (!box) {
    box = { pending: [], queued: false, blocks: [], shown: 0 };
    logBoxes.set(el, box);
  }
  return box;
}

function lineBlock(lines) {
  var block = document.createElement("div");
  block.appendChild(document.createTextNode(lines.join("\n")));
  return { el: block, n: lines.length };
}

function writeLog(el, box) {
  var fresh = box.pending;
  box.pending = [];
  // Cleared since the lines came.
  if (!fresh.length) return;
  if (fresh.length >= LOG_MAX_LINES) {
    var only = lineBlock(fresh.slice(-LOG_MAX_LINES));
    el.replaceChildren(only.el);
    box.blocks = [only];
    box.shown = only.n;
  } else {
    // Each block but the last ends in a line break, so the text reads as
    // one list of lines.
    var last = box.blocks[box.blocks.length - 1];
    if (last) last.el.firstChild.appendData("\n");
    var block = lineBlock(fresh);
    el.appendChild(block.el);
    box.blocks.push(block);
    box.shown += block.n;
    while (box.shown - box.blocks[0].n >= LOG_MAX_LINES) {
      box.shown -= box.blocks[0].n;
      box.blocks.shift().el.remove();
    }
    var over = box.shown - LOG_MAX_LINES;
    if (over > 0) {
      var first = box.blocks[0];
      var text = first.el.firstChild;
      var cut = 0;
      for (var k = 0; k < over; k++) cut = text.data.indexOf("\n", cut) + 1;
      text.deleteData(0, cut);
      first.n -= over;
      box.shown -= over;
    }
  }
  el.scrollTop = el.scrollHeight;
}

export function logTo(el, line) {
  if (!el) return;
  var box = logBox(el);
  box.pending.push(String(line));
  // Trimmed in batches: cutting one line off the front per push is slow.
  if (box.pending.length >= 2 * LOG_MAX_LINES) box.pending = box.pending.slice(-LOG_MAX_LINES);
  if (box.queued) return;
  box.queued = true;
  requestAnimationFrame(function () {
    box.queued = false;
    writeLog(el, box);
  });
}

export function optLog(line) {
  logTo(document.getElementById("optLog"), line);
}

export function optLogClear() {
  clearLog(document.getElementById("optLog"));
}

// Empties a log box and the lines it keeps.
export function clearLog(el) {
  if (!el) return;
  var box = logBoxes.get(el);
  if (box) {
    box.pending = [];
    box.blocks = [];
    box.shown = 0;
  }
  el.textContent = "";
}
