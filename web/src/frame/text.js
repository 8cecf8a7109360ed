// Small text helpers every page uses. Outside data (names, shops, paths,
// reasons, errors) reaches markup only through html`` (html.js).

import { state } from "./frame.js";
import { html } from "./html.js";

export function fmtMoney(n) {
  if (n === null || n === undefined || n === "") return "";
  var v = Number(n);
  if (!isFinite(v)) return "";
  return Number.isInteger(v) ? String(v) : v.toFixed(2);
}

export function checked(b) {
  return b ? " checked" : "";
}

// Batch selection needs a folder: in the "all" view it is locked.
export function selLocked() {
  return !state.curFolder;
}

export function disAttr() {
  return selLocked() ? " disabled" : "";
}

// Cuts by characters (code points), so a cut never splits a surrogate pair.
export function clip(s, n) {
  var chars = Array.from(s === null || s === undefined ? "" : String(s));
  return chars.length > n ? chars.slice(0, n).join("") + "…" : chars.join("");
}

function platformKey(p) {
  var v = String(p === null || p === undefined ? "" : p).toLowerCase();
  if (v === "shopee") return "shopee";
  if (v === "pdd" || v === "拼多多") return "pdd";
  if (v === "1688") return "1688";
  return "";
}

export function platformName(p) {
  var k = platformKey(p);
  if (k === "shopee") return "虾皮";
  if (k === "pdd") return "拼多多";
  if (k === "1688") return "1688";
  return p ? String(p) : "未知";
}

export function platformBadge(p) {
  var k = platformKey(p);
  var cls = "badge-platform" + (k ? " badge-" + k : "");
  return html`<span class="${cls}">${platformName(p)}</span>`;
}

var STATUS_TEXTS = {
  collected: "已采集",
  edited: "已编辑",
  optimized: "已优化",
  partial: "部分优化",
  ready: "待上传",
  uploading: "上传中",
  uploaded: "已上传",
  failed: "上传失败",
};

export function statusText(s) {
  if (Object.prototype.hasOwnProperty.call(STATUS_TEXTS, s)) return STATUS_TEXTS[s];
  return s ? String(s) : "未知";
}

var STATUS_CLASSED = { ready: true, uploaded: true, optimized: true, partial: true };

export function statusClass(s) {
  return "badge badge-status" + (STATUS_CLASSED[s] === true ? " " + s : "");
}
