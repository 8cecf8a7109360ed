// A virtual list of fixed-height rows: only the visible rows plus a margin
// are in the document, and a redraw keeps the scroll position. For the
// pre-check and upload pages' product columns and the title page's list.

import { bindRangeDrag } from "./dragselect.js";
import { html } from "../frame/html.js";
import { dropThumbs, settleThumbs } from "./thumbs.js";

var DEFAULT_ROW_PX = 40;
var MARGIN_ROWS = 8;

// box: an element; row(item) answers the markup of one row, or row is
// { make() -> a new empty row element, fill(el, item) }: the rows' elements
// are then kept and filled again in place as the list scrolls, with no new
// markup parsed each frame; rowPx: the row height (default 40).
export function virtualRows(box, row, rowPx) {
  var rowH = rowPx || DEFAULT_ROW_PX;
  box.innerHTML = '<div class="vscroll vrows"><div class="vbody"></div></div>';
  var scroller = box.querySelector(".vscroll");
  var body = box.querySelector(".vbody");
  var items = [];
  var queued = false;
  var drawn = [-1, -1];
  var lines = [];
  var spare = [];
  var lastTop = -1;

  function markup(from, to) {
    var out = [];
    for (var i = from; i < to; i++) {
      out.push(html`<div class="vline" style="top:${i * rowH}px;height:${rowH}px">${row(items[i])}</div>`);
    }
    body.innerHTML = html`${out}`;
  }

  function fillLine(line, i) {
    row.fill(line.firstChild, items[i]);
    if (line.__i !== i) line.style.top = i * rowH + "px";
    line.__i = i;
  }

  // The lines still in range keep their elements (filled again when force:
  // the items or their state changed); the others move to the new rows at
  // either end, so the document order stays the list's order.
  function pooled(from, to, force) {
    var keep = new Map();
    lines.forEach(function (line) {
      if (line.__i >= from && line.__i < to) keep.set(line.__i, line);
      else spare.push(line);
    });
    var next = [];
    for (var i = from; i < to; i++) {
      var line = keep.get(i);
      if (line) {
        if (force) fillLine(line, i);
      } else {
        line = spare.pop();
        if (!line) {
          line = document.createElement("div");
          line.className = "vline";
          line.style.height = rowH + "px";
          line.appendChild(row.make());
        }
        fillLine(line, i);
      }
      next.push(line);
    }
    spare.forEach(function (line) {
      if (line.parentNode) {
        line.remove();
        dropThumbs(line);
      }
    });
    var at = null;
    for (var k = next.length - 1; k >= 0; k--) {
      if (next[k].parentNode !== body || next[k].nextSibling !== at) body.insertBefore(next[k], at);
      at = next[k];
    }
    lines = next;
  }

  function draw(force) {
    var view = scroller.clientHeight || 800;
    var top = scroller.scrollTop;
    // A jump past the margin keeps none of the rows: only those in view are
    // drawn, the margins once the list slows down.
    var jumped = lastTop >= 0 && Math.abs(top - lastTop) > MARGIN_ROWS * rowH;
    var margin = jumped ? 0 : MARGIN_ROWS;
    lastTop = top;
    var from = Math.max(0, Math.floor(top / rowH) - margin);
    var to = Math.min(items.length, Math.ceil((top + view) / rowH) + margin);
    if (force || from !== drawn[0] || to !== drawn[1]) {
      drawn = [from, to];
      if (row.fill) pooled(from, to, force);
      else markup(from, to);
    }
    if (!row.fill) return;
    var waiting = settleThumbs(lines, function (line) {
      return line.__i * rowH < top + view && (line.__i + 1) * rowH > top;
    });
    if (waiting || jumped) queue();
  }

  function queue() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () {
      queued = false;
      draw(false);
    });
  }

  scroller.addEventListener("scroll", queue);

  return {
    set: function (list) {
      items = list || [];
      body.style.height = items.length * rowH + "px";
      draw(true);
    },
    redraw: function () {
      draw(true);
    },
    scroller: scroller,
    rowPx: rowH,
  };
}

// Ticks or unticks one id.
export function toggleTick(set, id) {
  if (set.has(id)) set.delete(id);
  else set.add(id);
}

// "全选" over the listed items; unticks them all when all are ticked.
// Answers whether they are all ticked now. A set with addAll (ticks.js)
// takes the ids in one call.
export function tickAll(set, items) {
  var all = items.every(function (p) {
    return set.has(p.id);
  });
  // Holding exactly the listed ids (a list's ids do not repeat), the set is
  // emptied at once.
  if (all && set.size === items.length) set.clear();
  else if (!all && set.addAll)
    set.addAll(
      items.map(function (p) {
        return p.id;
      }),
    );
  else
    items.forEach(function (p) {
      if (all) set.delete(p.id);
      else set.add(p.id);
    });
  return !all && items.length > 0;
}

export function allTicked(set, items) {
  return (
    items.length > 0 &&
    items.every(function (p) {
      return set.has(p.id);
    })
  );
}

// The drag selection of dragselect.js over a virtual row list: the row
// under the pointer by its position, the list's own box being the view
// that scrolls. o: { items(): the listed products, ticks: a Set of ids,
// locked(), mark(id, on): redraw one row's tick, changed(): refresh the
// count line }.
export function bindRowDrag(list, o) {
  var box = list.scroller;
  bindRangeDrag({
    el: box,
    indexAt: function (x, y) {
      var r = box.getBoundingClientRect();
      var i = Math.floor((y - r.top + box.scrollTop) / list.rowPx);
      return i >= 0 && i < o.items().length ? i : -1;
    },
    idAt: function (i) {
      return o.items()[i].id;
    },
    ticked: function () {
      return o.ticks;
    },
    locked: o.locked,
    mark: o.mark,
    changed: o.changed,
    ended: o.changed,
    edges: function () {
      var r = box.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    },
    scroll: function (dy) {
      box.scrollTop += dy;
    },
  });
}
