// The cloud library export page's rules without the page: the progress bar's
// texts, the ticks, and the texts of a pull's and an import's outcome.

import { fmtSize } from "../library/trash.js";

// Refresh progress {status, current (bytes), total (bytes, -1 unknown)} ->
// {pct, text}; an unknown size stands at 15 %.
export function refreshBar(pr) {
  var got = Number(pr && pr.current) || 0;
  var size = Number(pr && pr.total) || 0;
  if (size > 0) {
    var p = Math.min(100, Math.floor((got / size) * 100));
    return { pct: p, text: p + "% · " + fmtSize(got) + " / " + fmtSize(size) };
  }
  return { pct: 15, text: "同步中… 已接收 " + fmtSize(got) };
}

// Pull progress {current, total, message} -> {pct, text}.
export function pullBar(pr) {
  var done = Number(pr && pr.current) || 0;
  var total = Number(pr && pr.total) || 0;
  var p = total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
  return { pct: p, text: p + "% · " + done + "/" + total + (pr && pr.message ? " · " + pr.message : "") };
}

export function itemIdOf(row) {
  return String((row && row.source && row.source.itemId) || "");
}

// The ids of the rows not pulled before.
export function unpulledIds(list, pulled) {
  var out = [];
  for (var i = 0; i < list.length; i++) {
    var id = itemIdOf(list[i]);
    if (id && !pulled.has(id)) out.push(id);
  }
  return out;
}

export function repullConfirm(ticked, pulled) {
  var k = 0;
  ticked.forEach(function (id) {
    if (pulled.has(id)) k++;
  });
  if (!k) return "";
  return "选中的 " + ticked.size + " 件里有 " + k + " 件已拉取过，重复拉取会重新下载图片并可能覆盖已编辑的内容。仍要拉取吗？";
}

// A pull's answer {pulled, errors} over n ticked -> {text, type}.
export function pullToast(r, n) {
  var got = Number(r && r.pulled) || 0;
  if (got >= n) return { text: "已拉取 " + got + " 件", type: "ok" };
  return { text: "已拉取 " + got + " 件，未拉取 " + (n - got) + " 件。" + ((r && r.errors) || "请刷新采集库后重试"), type: "warn" };
}

// An import's answer {imported, updated, failed} -> {text, type}.
export function importToast(r) {
  var failed = Number(r.failed) || 0;
  return {
    text: "新增 " + (Number(r.imported) || 0) + " 件，更新 " + (Number(r.updated) || 0) + " 件" + (failed ? "，失败 " + failed + " 件" : ""),
    type: failed ? "warn" : "ok",
  };
}

export function librarySiteUrl(base, user) {
  return String(base).replace(/\/+$/, "") + "/dovra-data?account=" + encodeURIComponent(user || "");
}

// Errors arrive as a list or as one text.
export function errorsText(errors) {
  if (Array.isArray(errors)) return errors.join("；");
  return errors ? String(errors) : "";
}
