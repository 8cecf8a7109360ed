// A virtual grid of cards and the drag selection over it, shared by the
// pages that tick products on a grid (AI images, titles, watermarks). Only
// the rows near the visible part of the window are in the document, so a
// folder of 50,000 products costs a few hundred elements; a drag ticks a
// range of the list and touches only the cards whose state changed.

import { bindRangeDrag, EDGE_BOTTOM_PX, EDGE_TOP_PX } from "./dragselect.js";
import { dropThumbs, settleThumbs } from "./thumbs.js";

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

// A grid's width is read again only once it may have changed: reading it in
// a draw that follows writes would lay the page out an extra time.
function widthsChanged() {
  grids.forEach(function (st) {
    st.knownWidth = -1;
  });
  scheduleAll();
}

var sizes = typeof ResizeObserver !== "undefined" ? new ResizeObserver(widthsChanged) : null;

if (typeof window !== "undefined" && window.addEventListener) {
  window.addEventListener("scroll", scheduleAll, { passive: true });
  window.addEventListener("resize", widthsChanged);
}

// opts: { mode "grid" | "list", minCol (px), gap (px), rowHeight (list
// mode), columns (list mode), scroller (the grid's own box scrolls, its
// height set by the page's style, instead of the window: a box scrolled
// repaints only itself), make() -> a new empty card element,
// fill(card, item) shows item on a card made by make (item null: the empty
// card rows are measured on) and sets its data-vid="{id}", id(item) -> id }.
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
    knownWidth: -1,
    rowH: 0,
    drawn: null,
    // The grid's top in the view at the last draw.
    lastTop: null,
    // The row elements in the window, in order, each with the row number
    // it shows (__row); kept across draws and filled again in place.
    rows: [],
    spare: [],
    cardById: new Map(),
    shown: new Map(),
  };
  el.__vgrid = st;
  grids.add(st);
  if (st.opts.scroller) el.addEventListener("scroll", scheduleAll, { passive: true });
  if (sizes) sizes.observe(el);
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
  var card = o.make();
  o.fill(card, st.items.length ? st.items[0] : null);
  probe.appendChild(card);
  st.el.appendChild(probe);
  var h = card.offsetHeight;
  probe.remove();
  return Math.max(1, h) + o.gap;
}

// Row r's cards: the row's own elements filled again, cards added or taken
// away when the row holds fewer items (the last one).
function fillRow(st, row, r) {
  var o = st.opts;
  var from = r * st.cols;
  var n = Math.max(0, Math.min(st.cols, st.items.length - from));
  while (row.children.length > n) row.lastChild.remove();
  while (row.children.length < n) row.appendChild(o.make());
  for (var c = 0; c < n; c++) o.fill(row.children[c], st.items[from + c]);
  row.__row = r;
}

export function vRender(st) {
  if (!st || !st.el.isConnected) return;
  // Layout is read before anything is written (the row probe aside, after a
  // new width), so a draw lays the page out once, not after each write.
  var width = st.knownWidth >= 0 ? st.knownWidth : st.el.clientWidth;
  if (width === 0 && st.el.clientHeight === 0 && st.el.offsetWidth === 0) return;
  // Without a ResizeObserver nothing would say when it changes.
  st.knownWidth = sizes ? width : -1;
  var o = st.opts;
  // The list's top against the top of the view, and the view's height.
  var viewH = o.scroller ? st.el.clientHeight : window.innerHeight || 800;
  var top = o.scroller ? -st.el.scrollTop : st.el.getBoundingClientRect().top;
  var cols = columnsOf(st, width);
  // Cards keep their aspect, so a new width means a new row height.
  if (cols !== st.cols || width !== st.width || !st.rowH) {
    st.cols = cols;
    st.width = width;
    st.rowH = measureRow(st, width);
    st.drawn = null;
    st.rowStyle = "grid-template-columns:repeat(" + cols + ",minmax(0,1fr));column-gap:" + o.gap + "px;height:" + (st.rowH - o.gap) + "px;margin-bottom:" + o.gap + "px";
    st.rows = [];
    st.spare = [];
    st.win.textContent = "";
  }
  var rows = Math.ceil(st.items.length / cols);
  var spacerH = rows * st.rowH + "px";
  if (st.spacer.style.height !== spacerH) st.spacer.style.height = spacerH;
  // A box scrolled past a shorter list's end is brought back by the engine
  // after this draw; the rows are those it will show.
  if (o.scroller) top = Math.max(top, Math.min(0, viewH - rows * st.rowH));
  // A jump past the margin keeps none of the rows: only those in view are
  // drawn, the margins once the scroll slows down.
  var over = Math.ceil(viewH / st.rowH) + 1;
  var jumped = st.lastTop !== null && Math.abs(top - st.lastTop) > over * st.rowH;
  st.lastTop = top;
  if (jumped) over = 0;
  var first = Math.max(0, Math.floor(Math.max(0, -top) / st.rowH) - over);
  var last = Math.min(rows - 1, Math.floor((viewH - top) / st.rowH) + over);
  if (last < first) last = first - 1;
  var seen0 = Math.floor(-top / st.rowH);
  var seen1 = Math.floor((viewH - top) / st.rowH);
  if (!st.drawn || st.drawn[0] !== first || st.drawn[1] !== last) drawWindow(st, first, last);
  var waiting = settleThumbs(st.rows, function (row) {
    return row.__row >= seen0 && row.__row <= seen1;
  });
  if (waiting || jumped) scheduleAll();
}

function drawWindow(st, first, last) {
  var cols = st.cols;
  var again = !st.drawn;
  st.drawn = [first, last];
  drawRows(st, first, last, again);
  st.win.style.transform = "translateY(" + first * st.rowH + "px)";
  var shown = new Map();
  var byId = new Map();
  for (var k = 0; k < st.rows.length; k++) {
    var cards = st.rows[k].children;
    for (var c = 0; c < cards.length; c++) {
      var item = st.items[st.rows[k].__row * cols + c];
      var key = String(itemId(st, item));
      shown.set(key, item);
      byId.set(key, cards[c]);
    }
  }
  st.shown = shown;
  st.cardById = byId;
}

// Rows first..last in the window. The rows still in range keep their
// elements (filled again only when again: the items or their state
// changed); the others' elements move to the new rows at either end, so the
// document order stays the list's order.
function drawRows(st, first, last, again) {
  var keep = new Map();
  var free = st.spare;
  st.rows.forEach(function (row) {
    if (row.__row >= first && row.__row <= last) keep.set(row.__row, row);
    else free.push(row);
  });
  var next = [];
  for (var r = first; r <= last; r++) {
    var row = keep.get(r);
    if (row) {
      if (again) fillRow(st, row, r);
    } else {
      row = free.pop();
      if (!row) {
        row = document.createElement("div");
        row.className = "vg-row";
        row.setAttribute("style", st.rowStyle);
      }
      fillRow(st, row, r);
    }
    next.push(row);
  }
  // Unused elements leave the document but stay at hand for the next draw.
  free.forEach(function (row) {
    if (row.parentNode) {
      row.remove();
      dropThumbs(row);
    }
  });
  var at = null;
  for (var k = next.length - 1; k >= 0; k--) {
    if (next[k].parentNode !== st.win || next[k].nextSibling !== at) st.win.insertBefore(next[k], at);
    at = next[k];
  }
  st.rows = next;
  st.spare = free;
}

// Draws again the cards of these ids that are in the page (their items
// changed in place); the others are left as they are.
export function vRedrawCards(st, ids) {
  if (!st) return;
  ids.forEach(function (id) {
    var key = String(id);
    var card = st.cardById.get(key);
    var item = st.shown.get(key);
    if (card && item) st.opts.fill(card, item);
  });
}

// Ticks or unticks every card in the page.
export function vMarkAll(st, on) {
  if (!st) return;
  st.cardById.forEach(function (card) {
    card.classList.toggle("checked", on);
  });
}

// Forces a full redraw (a tick or a badge changed).
export function vRedraw(st) {
  if (!st) return;
  st.drawn = null;
  vRender(st);
}

// Press on a card and drag: the drag selection of dragselect.js over the
// grid's cards, in the view that scrolls (the window, or the grid's box).
// opts: { ticked() -> Set of ids, locked() -> bool, changed() after cards
// changed (refresh the selection line), ended() after a drag }.
export function bindDragSelect(st, opts) {
  if (!st || st.dragBound) return;
  st.dragBound = true;
  bindRangeDrag({
    el: st.el,
    indexAt: function (x, y) {
      var hit = document.elementFromPoint(x, y);
      var card = hit && hit.closest ? hit.closest("[data-vid]") : null;
      if (!card || !st.el.contains(card)) return -1;
      return positionOf(st, card.getAttribute("data-vid"));
    },
    idAt: function (i) {
      return itemId(st, st.items[i]);
    },
    ticked: opts.ticked,
    locked: opts.locked,
    mark: function (id, on) {
      var card = st.cardById.get(String(id));
      if (card) card.classList.toggle("checked", on);
    },
    changed: opts.changed,
    ended: opts.ended,
    edges: function () {
      if (!st.opts.scroller) return { top: 0, bottom: window.innerHeight };
      // The window's top zone is deeper for the bar over it; a box has
      // none, so both its zones are the bottom's depth.
      var r = st.el.getBoundingClientRect();
      return { top: r.top - (EDGE_TOP_PX - EDGE_BOTTOM_PX), bottom: r.bottom };
    },
    scroll: function (dy) {
      if (st.opts.scroller) st.el.scrollTop += dy;
      else window.scrollBy(0, dy);
      vRender(st);
    },
  });
}
