// A virtual grid of cards and the drag selection over it, shared by the
// pages that tick products on a grid (AI images, titles, watermarks). Only
// the rows near the visible part of the window are in the document, so a
// folder of 50,000 products costs a few hundred elements; a drag ticks a
// range of the list and touches only the cards whose state changed.

import { html } from "./html.js";

var grids = new Set();
var frameQueued = false;

function scheduleAll() {
  if (frameQueued) return;
  frameQueued = true;
  requestAnimationFrame(function () {
    frameQueued = false;
    grids.forEach(function (st) {
      if (!st.el.isConnected) grids.delete(st);
      else vRender(st);
    });
  });
}

if (typeof window !== "undefined" && window.addEventListener) {
  window.addEventListener("scroll", scheduleAll, { passive: true });
  window.addEventListener("resize", scheduleAll);
}

// opts: { mode "grid" | "list", minCol (px), gap (px), rowHeight (list
// mode), columns (list mode), card(item) -> markup whose root element
// carries data-vid="{id}", id(item) -> id }.
export function ensureVGrid(id, opts) {
  var el = document.getElementById(id);
  if (!el) return null;
  if (el.__vgrid) {
    if (opts) Object.assign(el.__vgrid.opts, opts);
    return el.__vgrid;
  }
  el.innerHTML = '<div class="vg-spacer"><div class="vg-window"></div></div>';
  var st = {
    el: el,
    spacer: el.firstChild,
    win: el.firstChild.firstChild,
    opts: Object.assign({ mode: "grid", minCol: 140, gap: 12, rowHeight: 40, columns: 1 }, opts || {}),
    items: [],
    index: null,
    cols: 0,
    width: 0,
    rowH: 0,
    drawn: null,
    cardById: new Map(),
  };
  el.__vgrid = st;
  grids.add(st);
  return st;
}

function itemId(st, item) {
  return st.opts.id ? st.opts.id(item) : item.id;
}

export function setVGridItems(st, items) {
  st.items = items || [];
  st.index = null;
  st.drawn = null;
  vRender(st);
}

// Position in the list by id; built on the first drag after a change, so a
// redraw of 50,000 items does not pay for it.
function positionOf(st, id) {
  if (!st.index) {
    st.index = new Map();
    for (var i = 0; i < st.items.length; i++) st.index.set(String(itemId(st, st.items[i])), i);
  }
  var at = st.index.get(String(id));
  return at === undefined ? -1 : at;
}

function columnsOf(st, width) {
  var o = st.opts;
  if (o.mode === "list") return Math.max(1, o.columns || 1);
  return Math.max(1, Math.floor((width + o.gap) / (o.minCol + o.gap)));
}

// The height of one row: the first card (or an empty card) drawn off-screen
// at the column width, plus the gap.
function measureRow(st, width) {
  var o = st.opts;
  if (o.mode === "list") return o.rowHeight;
  var colW = (width - o.gap * (st.cols - 1)) / st.cols;
  var probe = document.createElement("div");
  probe.style.cssText = "position:absolute;visibility:hidden;left:-10000px;top:0;width:" + colW + "px";
  probe.innerHTML = String(o.card(st.items.length ? st.items[0] : null));
  st.el.appendChild(probe);
  var h = probe.firstElementChild ? probe.firstElementChild.offsetHeight : probe.offsetHeight;
  probe.remove();
  return Math.max(1, h) + o.gap;
}

export function vRender(st) {
  if (!st || !st.el.isConnected) return;
  var width = st.el.clientWidth;
  if (width === 0 && st.el.clientHeight === 0 && st.el.offsetWidth === 0) return;
  var cols = columnsOf(st, width);
  // Cards keep their aspect, so a new width means a new row height.
  if (cols !== st.cols || width !== st.width || !st.rowH) {
    st.cols = cols;
    st.width = width;
    st.rowH = measureRow(st, width);
    st.drawn = null;
  }
  var o = st.opts;
  var rows = Math.ceil(st.items.length / cols);
  st.spacer.style.height = rows * st.rowH + "px";
  var viewH = window.innerHeight || 800;
  var top = st.el.getBoundingClientRect().top;
  var over = Math.ceil(viewH / st.rowH) + 1;
  var first = Math.max(0, Math.floor(Math.max(0, -top) / st.rowH) - over);
  var last = Math.min(rows - 1, Math.floor((viewH - top) / st.rowH) + over);
  if (last < first) last = first - 1;
  if (st.drawn && st.drawn[0] === first && st.drawn[1] === last) return;
  st.drawn = [first, last];
  var out = [];
  var rowStyle = "grid-template-columns:repeat(" + cols + ",minmax(0,1fr));column-gap:" + o.gap + "px;height:" + (st.rowH - o.gap) + "px;margin-bottom:" + o.gap + "px";
  for (var r = first; r <= last; r++) {
    var cells = [];
    for (var c = 0; c < cols; c++) {
      var i = r * cols + c;
      if (i >= st.items.length) break;
      cells.push(o.card(st.items[i]));
    }
    out.push(html`<div class="vg-row" style="${rowStyle}">${cells}</div>`);
  }
  st.win.style.transform = "translateY(" + first * st.rowH + "px)";
  st.win.innerHTML = String(html`${out}`);
  st.cardById = new Map();
  var cards = st.win.querySelectorAll("[data-vid]");
  for (var k = 0; k < cards.length; k++) st.cardById.set(cards[k].getAttribute("data-vid"), cards[k]);
}

// Forces a full redraw (a tick or a badge changed).
export function vRedraw(st) {
  if (!st) return;
  st.drawn = null;
  vRender(st);
}

var DRAG_START_PX = 6;
var EDGE_TOP_PX = 80;
var EDGE_BOTTOM_PX = 40;
var EDGE_RATE = 0.18;

// Press on a card and drag: the range from that card to the card under the
// pointer takes the state opposite to the first card's; cards that leave
// the range get back what they had before the drag.
// opts: { ticked() -> Set of ids, locked() -> bool, changed() after cards
// changed (refresh the selection line), ended() after a drag }.
export function bindDragSelect(st, opts) {
  if (!st || st.dragBound) return;
  st.dragBound = true;
  var el = st.el;
  var d = null;
  var swallow = false;

  function indexAt(x, y) {
    var hit = document.elementFromPoint(x, y);
    var card = hit && hit.closest ? hit.closest("[data-vid]") : null;
    if (!card || !el.contains(card)) return -1;
    return positionOf(st, card.getAttribute("data-vid"));
  }

  function setAt(i, on) {
    var id = itemId(st, st.items[i]);
    var set = opts.ticked();
    if (set.has(id) === on) return;
    if (on) set.add(id);
    else set.delete(id);
    var card = st.cardById.get(String(id));
    if (card) card.classList.toggle("checked", on);
  }

  // Only the two ends of the range move, so only they are visited.
  function moveRange(lo, hi) {
    var set = function (i) {
      var inNew = i >= lo && i <= hi;
      setAt(i, inNew ? d.mode : d.baseline.has(itemId(st, st.items[i])));
    };
    for (var a = Math.min(lo, d.lo); a < Math.max(lo, d.lo); a++) set(a);
    for (var b = Math.min(hi, d.hi) + 1; b <= Math.max(hi, d.hi); b++) set(b);
    d.lo = lo;
    d.hi = hi;
    if (opts.changed) opts.changed();
  }

  function track() {
    var i = indexAt(d.x, d.y);
    if (i >= 0) d.cur = i;
    moveRange(Math.min(d.anchor, d.cur), Math.max(d.anchor, d.cur));
  }

  function edgeLoop() {
    if (!d || !d.dragging) return;
    var h = window.innerHeight;
    var dy = 0;
    if (d.y < EDGE_TOP_PX) dy = -(EDGE_TOP_PX - d.y) * EDGE_RATE;
    else if (d.y > h - EDGE_BOTTOM_PX) dy = (d.y - (h - EDGE_BOTTOM_PX)) * EDGE_RATE;
    if (dy !== 0) {
      window.scrollBy(0, dy);
      vRender(st);
      track();
    }
    d.frame = requestAnimationFrame(edgeLoop);
  }

  el.addEventListener("pointerdown", function (e) {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    if (opts.locked()) return;
    var card = e.target.closest ? e.target.closest("[data-vid]") : null;
    if (!card || !el.contains(card)) return;
    var anchor = positionOf(st, card.getAttribute("data-vid"));
    if (anchor < 0) return;
    var set = opts.ticked();
    d = {
      pointer: e.pointerId,
      anchor: anchor,
      cur: anchor,
      mode: !set.has(itemId(st, st.items[anchor])),
      baseline: new Set(set),
      x0: e.clientX,
      y0: e.clientY,
      x: e.clientX,
      y: e.clientY,
      dragging: false,
      lo: anchor,
      hi: anchor - 1,
      frame: 0,
    };
  });

  el.addEventListener("pointermove", function (e) {
    if (!d || e.pointerId !== d.pointer) return;
    d.x = e.clientX;
    d.y = e.clientY;
    if (!d.dragging) {
      if (Math.abs(d.x - d.x0) < DRAG_START_PX && Math.abs(d.y - d.y0) < DRAG_START_PX) return;
      d.dragging = true;
      try {
        el.setPointerCapture(e.pointerId);
      } catch (err) {
        // A pointer that already ended cannot be captured; the drag still runs.
      }
      d.lo = d.anchor;
      d.hi = d.anchor - 1;
      moveRange(d.anchor, d.anchor);
      d.frame = requestAnimationFrame(edgeLoop);
    }
    track();
  });

  function end(e) {
    if (!d || (e && e.pointerId !== d.pointer)) return;
    var dragged = d.dragging;
    cancelAnimationFrame(d.frame);
    d = null;
    if (!dragged) return;
    swallow = true;
    // The click that ends a drag comes in the same task; nothing later.
    setTimeout(function () {
      swallow = false;
    }, 0);
    if (opts.ended) opts.ended();
  }
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
  el.addEventListener(
    "click",
    function (e) {
      if (!swallow) return;
      swallow = false;
      e.stopPropagation();
      e.preventDefault();
    },
    true,
  );
}
