// The result window every batch operation shows its per-product outcomes
// in: one at a time, its counts and diagnostic number in the head, the rows
// drawn virtually (a fill over a big folder can list 50,000 failures), and
// closing by itself when all went well. The category review builds on the
// window through openResultWindow (batch_review.js).

import { byId } from "../frame/dom.js";
import { diagStateText, newDiagnostic } from "../frame/diagnostics.js";
import { html } from "../frame/html.js";
import { copyText } from "../settings/pairings.js";
import { toast } from "../frame/toast.js";
import { virtualRows } from "../widgets/vrows.js";

var CLEAN_CLOSE_MS = 1000;
var FADE_MS = 300;

var current = null;

// A window that is saving blocks a new one, its own closing and retries.
export function resultSaving() {
  return !!(current && current.saving);
}

export function currentResult() {
  return current;
}

function rowState(r) {
  if (r.warn) return "warn";
  return r.ok ? "ok" : "fail";
}

var ICONS = { ok: "✔", warn: "⚠", fail: "✘" };
var STATUS = { ok: "成功", warn: "待核对", fail: "失败" };

export function resultIcon(r) {
  return ICONS[rowState(r)];
}

export function rowName(r) {
  return r.name || r.id || "(未命名)";
}

export function countRows(rows) {
  var c = { ok: 0, warn: 0, fail: 0 };
  for (var i = 0; i < rows.length; i++) c[rowState(rows[i])]++;
  return c;
}

export function countsText(c) {
  return "成功 " + c.ok + " ｜ 失败 " + c.fail + (c.warn ? " ｜ 表外 " + c.warn : "");
}

// The head's run reference: " · 诊断编号 {run}" and its upload state.
export function runRef(run) {
  if (!run || !run.run) return "";
  return html` · 诊断编号 ${run.run} <span class="muted" data-diag-state="${run.run}">${diagStateText(run.run)}</span>`;
}

function removeNow(win) {
  clearTimeout(win.autoTimer);
  if (win.el.parentNode) win.el.parentNode.removeChild(win.el);
  document.removeEventListener("mousedown", win.outside, true);
  if (current === win) current = null;
}

// The bare window: opts { title, run, outsideCloses() }. Answers null while
// another one saves. win: { el, head, body, foot, run, close(), saving }.
export function openResultWindow(opts) {
  if (resultSaving()) return null;
  if (current) removeNow(current);
  var el = document.createElement("div");
  el.className = "bres";
  el.id = "batch-result";
  el.innerHTML =
    '<div class="bres-card" role="dialog">' +
    '<div class="bres-head"><div class="bres-title"></div><div class="bres-counts"></div></div>' +
    '<div class="bres-body"></div>' +
    '<div class="bres-foot"><span class="bres-foot-extra"></span>' +
    '<button type="button" class="btn btn-small" data-bres="copy">复制诊断编号</button>' +
    '<button type="button" class="btn btn-small" data-bres="close">關閉</button></div></div>';
  var win = {
    el: el,
    card: el.querySelector(".bres-card"),
    head: el.querySelector(".bres-counts"),
    body: el.querySelector(".bres-body"),
    foot: el.querySelector(".bres-foot-extra"),
    run: opts.run,
    title: opts.title,
    saving: false,
    autoTimer: 0,
    close: function () {
      if (win.saving || win.closing) return;
      win.closing = true;
      clearTimeout(win.autoTimer);
      el.classList.add("closing");
      setTimeout(function () {
        removeNow(win);
      }, FADE_MS);
    },
  };
  el.querySelector(".bres-title").textContent = opts.title;
  win.outside = function (ev) {
    if (win.card.contains(ev.target)) return;
    if (!opts.outsideCloses || opts.outsideCloses()) win.close();
  };
  el.addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-bres]");
    if (!b) return;
    var act = b.getAttribute("data-bres");
    if (act === "close") win.close();
    else if (act === "copy") {
      copyText(opts.title + " · 诊断编号 " + (win.run ? win.run.run : "")).then(function (ok) {
        toast(ok ? "诊断编号已复制" : "请手动复制", ok ? "ok" : "err");
      });
    }
  });
  document.addEventListener("mousedown", win.outside, true);
  document.body.appendChild(el);
  current = win;
  return win;
}

function recordResult(run, title, rows, c) {
  run.record(
    "batch-result",
    title + " " + countsText(c),
    rows.map(function (r) {
      var s = rowState(r);
      return { id: r.id, name: r.name, status: STATUS[s], reason: s === "ok" ? "" : r.error || "失败" };
    }),
  );
}

function plainRow(r) {
  var s = rowState(r);
  return html`<div class="bres-row ${s}"><span class="bres-icon">${ICONS[s]}</span><span class="bres-name">${rowName(r)}</span>${
    s === "ok" ? "" : html`<span class="bres-err">${r.error || "失败"}</span>`
  }</div>`;
}

// rows: [{ id, name, ok, warn, error }]; opts.run: a diagnostic run the
// caller already has. Answers the window, or null when one is saving.
export function showBatchResult(title, rows, opts) {
  opts = opts || {};
  if (resultSaving()) return null;
  var run = opts.run || newDiagnostic();
  var c = countRows(rows);
  if (!opts.run) recordResult(run, title, rows, c);
  var win = openResultWindow({ title: title, run: run });
  win.head.innerHTML = html`${countsText(c)}${runRef(run)}`;
  win.list = virtualRows(win.body, plainRow);
  win.list.set(rows);
  if (!c.fail && !c.warn) win.autoTimer = setTimeout(win.close, CLEAN_CLOSE_MS);
  return win;
}

export function closeBatchResult() {
  if (current) current.close();
}

export function resultWindowEl() {
  return byId("batch-result");
}
