// The list's lines: a table row, or a line of cards. Only the lines inside
// the scroll box (plus a margin) are in the document, so 50,000 products
// cost one slice of markup per scroll, not 50,000 rows.

import { state } from "../frame/frame.js";
import { html } from "../frame/html.js";
import { thumbUrl, videoUrl } from "../frame/images.js";
import { coverOf, daysOf, specCountOf } from "./plist_logic.js";
import { listState } from "./plist_state.js";
import { checked, clip, disAttr, fmtMoney, platformBadge, statusClass, statusText } from "../frame/text.js";

// Fixed heights make a line's position arithmetic; CSS uses the same ones.
var TABLE_LINE_PX = 44;
var CARD_LINE_PX = 300;
var CARD_MIN_WIDTH_PX = 200;
// Lines drawn above and below the visible ones, so a fast scroll shows no gap.
var LINE_MARGIN = 6;
var TABLE_HEADS = [
  ["", ""],
  ["name", "名稱"],
  ["price", "價格"],
  ["", "描述"],
  ["spec", "規格數量"],
  ["days", "出貨天數"],
  ["", "操作"],
];

var vlist = { box: null, items: [], cols: 1, lineH: TABLE_LINE_PX, queued: false, drawnFrom: -1, drawnTo: -1 };

function ownerBadge(p) {
  return state.isAdmin && p.owner ? html`<span class="badge badge-owner">${p.owner}</span>` : "";
}

export function priceHtml(p) {
  return html`${p.currency || ""} ${fmtMoney(p.price === undefined || p.price === null ? 0 : p.price)}`;
}

function descText(d) {
  var s = String(d || "")
    .replace(/\s+/g, " ")
    .trim();
  return s ? clip(s, 100) : "—";
}

function selBox(p) {
  return html`<input type="checkbox" data-sel="${p.id}"${checked(state.selected.has(p.id))}${disAttr()}>`;
}

function tableRow(p) {
  var pre = p.shipping && p.shipping.preOrder ? html` <span class="badge badge-preorder">預售</span>` : "";
  return html`<div class="prow" data-id="${p.id}">${[
    html`<span class="pcell">${selBox(p)}</span>`,
    html`<span class="pcell pname"><span class="ptitle">${p.name || "(未命名商品)"}</span>${ownerBadge(p)}</span>`,
    html`<span class="pcell">${priceHtml(p)}</span>`,
    html`<span class="pcell pdesc">${descText(p.description)}</span>`,
    html`<span class="pcell">${specCountOf(p)}</span>`,
    html`<span class="pcell">${daysOf(p)}天${pre}</span>`,
    html`<span class="pcell"><button type="button" class="btn btn-small" data-act="edit" data-id="${p.id}">详情</button>`,
    html`<button type="button" class="btn btn-small btn-danger" data-act="del" data-id="${p.id}">删除</button></span>`,
  ]}</div>`;
}

function cardHtml(p) {
  var img = thumbUrl(coverOf(p));
  var hasVideo = !!(p.video && String(p.video).trim());
  var video = state.viewMode === "video";
  var media = img ? html`<img class="pcard-img" loading="lazy" alt="" src="${img}">` : html`<div class="pcard-img pcard-noimg"></div>`;
  if (video && hasVideo) {
    var poster = img ? html` poster="${img}"` : "";
    media = html`<video class="pcard-video" controls preload="none"${poster} src="${videoUrl(p.video)}"></video>${media}`;
  }
  return html`<div class="pcard" data-id="${p.id}">${[
    html`<div class="pcard-media">${media}</div>`,
    html`<div class="pcard-badges">${selBox(p)}${platformBadge(p.source && p.source.platform)}${ownerBadge(p)}`,
    video && hasVideo ? html`<span class="badge badge-video">🎬 视频</span>` : "",
    html`<span class="${statusClass(p.status)}">${statusText(p.status)}</span></div>`,
    html`<div class="pcard-name">${p.name || "(未命名商品)"}</div>`,
    html`<div class="pcard-foot"><span class="pcard-price">${priceHtml(p)}</span>`,
    html`<button type="button" class="btn btn-small" data-act="edit" data-id="${p.id}">进入详情</button></div>`,
  ]}</div>`;
}

function tableHead() {
  return html`<div class="prow phead">${TABLE_HEADS.map(function (h) {
    if (!h[0]) return html`<span class="pcell">${h[1]}</span>`;
    var arrow = listState.sortKey === h[0] ? (listState.sortDir === 1 ? "▲" : "▼") : "↕";
    return html`<span class="pcell psort" data-sort="${h[0]}"><span class="h-label">${h[1]}</span> <span class="h-arrow">${arrow}</span></span>`;
  })}</div>`;
}

export function showVirtualList(box, items) {
  var table = state.viewMode === "table";
  var scroller = box.querySelector(".vscroll");
  var kind = table ? "table" : "cards";
  if (!scroller || box.getAttribute("data-kind") !== kind) {
    box.setAttribute("data-kind", kind);
    box.innerHTML =
      (table ? '<div class="phead-box"></div>' : "") +
      '<div class="vscroll"><div class="vbody"></div></div>';
    scroller = box.querySelector(".vscroll");
    scroller.addEventListener("scroll", queueLines);
  }
  if (table) box.querySelector(".phead-box").innerHTML = tableHead();
  vlist.box = box;
  vlist.items = items;
  vlist.lineH = table ? TABLE_LINE_PX : CARD_LINE_PX;
  vlist.cols = table ? 1 : Math.max(1, Math.floor((scroller.clientWidth || 1000) / CARD_MIN_WIDTH_PX));
  var lines = Math.ceil(items.length / vlist.cols);
  box.querySelector(".vbody").style.height = lines * vlist.lineH + "px";
  drawLines(true);
}

function queueLines() {
  if (vlist.queued) return;
  vlist.queued = true;
  requestAnimationFrame(function () {
    vlist.queued = false;
    drawLines(false);
  });
}

function drawLines(force) {
  var box = vlist.box;
  if (!box || !box.isConnected) return;
  var scroller = box.querySelector(".vscroll");
  var body = box.querySelector(".vbody");
  if (!scroller || !body) return;
  var lines = Math.ceil(vlist.items.length / vlist.cols);
  // A hidden page has no height yet: draw as if a screen were showing.
  var view = scroller.clientHeight || 800;
  var from = Math.max(0, Math.floor(scroller.scrollTop / vlist.lineH) - LINE_MARGIN);
  var to = Math.min(lines, Math.ceil((scroller.scrollTop + view) / vlist.lineH) + LINE_MARGIN);
  if (!force && from === vlist.drawnFrom && to === vlist.drawnTo) return;
  vlist.drawnFrom = from;
  vlist.drawnTo = to;
  var table = state.viewMode === "table";
  var cards = table ? "" : ";grid-template-columns:repeat(" + vlist.cols + ",minmax(0,1fr))";
  var lines = [];
  for (var l = from; l < to; l++) {
    var part = vlist.items.slice(l * vlist.cols, (l + 1) * vlist.cols);
    lines.push(
      html`<div class="vline${table ? "" : " vcards"}" style="top:${l * vlist.lineH}px;height:${vlist.lineH}px${cards}">${part.map(
        table ? tableRow : cardHtml,
      )}</div>`,
    );
  }
  body.innerHTML = html`${lines}`;
}

export function redrawVisibleLines() {
  drawLines(true);
}

window.addEventListener("resize", function () {
  if (vlist.box && vlist.box.isConnected && vlist.items.length && state.viewMode !== "table") showVirtualList(vlist.box, vlist.items);
});
