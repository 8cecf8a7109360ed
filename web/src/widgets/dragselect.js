// Drag selection over a list drawn in order (the card grid, the row list):
// a press on an entry and a move of 6 px or more gives every entry from the
// first to the one under the pointer the state opposite to the first
// entry's; entries that leave the range get back what they had before the
// drag. Only the two ends of the range move, so a step touches only the
// entries whose state changed. Near the top or bottom edge the view
// scrolls on every frame; the click that ends a drag is swallowed.

var DRAG_START_PX = 6;
export var EDGE_TOP_PX = 80;
export var EDGE_BOTTOM_PX = 40;
var EDGE_RATE = 0.18;

// o: { el: the element listened on, indexAt(x, y) -> position or -1,
//   idAt(i) -> id, ticked() -> the Set of ticked ids, locked() -> bool,
//   mark(id, on) redraws one entry, changed() after entries changed,
//   ended() after a drag, edges() -> {top, bottom} of the scrolling view,
//   scroll(dy) scrolls it (and draws what came into view) }.
export function bindRangeDrag(o) {
  var d = null;
  var swallow = false;

  function setAt(i, on) {
    var id = o.idAt(i);
    var set = o.ticked();
    if (set.has(id) === on) return false;
    if (on) set.add(id);
    else set.delete(id);
    o.mark(id, on);
    return true;
  }

  function moveRange(lo, hi) {
    var touched = false;
    var put = function (i) {
      var want = i >= lo && i <= hi ? d.mode : d.baseline.has(o.idAt(i));
      if (setAt(i, want)) touched = true;
    };
    for (var a = Math.min(lo, d.lo); a < Math.max(lo, d.lo); a++) put(a);
    for (var b = Math.min(hi, d.hi) + 1; b <= Math.max(hi, d.hi); b++) put(b);
    d.lo = lo;
    d.hi = hi;
    if (touched && o.changed) o.changed();
  }

  function track() {
    var i = o.indexAt(d.x, d.y);
    // Past the last entry the range stays where it was.
    if (i >= 0) d.cur = i;
    moveRange(Math.min(d.anchor, d.cur), Math.max(d.anchor, d.cur));
  }

  function edgeLoop() {
    if (!d || !d.dragging) return;
    var r = o.edges();
    var dy = 0;
    if (d.y < r.top + EDGE_TOP_PX) dy = -(r.top + EDGE_TOP_PX - d.y) * EDGE_RATE;
    else if (d.y > r.bottom - EDGE_BOTTOM_PX) dy = (d.y - (r.bottom - EDGE_BOTTOM_PX)) * EDGE_RATE;
    if (dy !== 0) {
      o.scroll(dy);
      track();
    }
    d.frame = requestAnimationFrame(edgeLoop);
  }

  o.el.addEventListener("pointerdown", function (e) {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    if (o.locked()) return;
    var anchor = o.indexAt(e.clientX, e.clientY);
    if (anchor < 0) return;
    d = {
      pointer: e.pointerId,
      anchor: anchor,
      cur: anchor,
      mode: !o.ticked().has(o.idAt(anchor)),
      baseline: new Set(o.ticked()),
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

  o.el.addEventListener("pointermove", function (e) {
    if (!d || e.pointerId !== d.pointer) return;
    d.x = e.clientX;
    d.y = e.clientY;
    if (!d.dragging) {
      if (Math.abs(d.x - d.x0) < DRAG_START_PX && Math.abs(d.y - d.y0) < DRAG_START_PX) return;
      d.dragging = true;
      try {
        o.el.setPointerCapture(e.pointerId);
      } catch (err) {
        // A pointer that already ended cannot be captured; the drag still runs.
      }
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
    if (o.ended) o.ended();
  }
  // A thumbnail is draggable by default: the browser's own drag of it would
  // cancel the pointer, and with it the range.
  o.el.addEventListener("dragstart", function (e) {
    if (d) e.preventDefault();
  });
  o.el.addEventListener("pointerup", end);
  o.el.addEventListener("pointercancel", end);
  o.el.addEventListener(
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
