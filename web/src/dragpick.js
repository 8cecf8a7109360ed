// Drag selection over a list of fixed-height rows in a scroll box: a press
// on a row and a move of 6 px or more ticks (or unticks, when the first row
// was ticked) every row between the first and the one under the pointer;
// rows that leave the range go back to what they were before the drag.
// Near the box's top or bottom edge the box scrolls on every frame.

var DRAG_START_PX = 6;
var EDGE_TOP_PX = 80;
var EDGE_BOTTOM_PX = 40;
var EDGE_SPEED = 0.18;

// o: { scroller, rowPx, items(): the listed products, ticks: a Set of ids,
//   locked(): no ticking now, mark(id, on): redraw one row's tick,
//   changed(): refresh the count line }.
export function bindDragPick(o) {
  var drag = null;
  var swallowClick = false;

  function indexAt(clientY) {
    var r = o.scroller.getBoundingClientRect();
    return Math.floor((clientY - r.top + o.scroller.scrollTop) / o.rowPx);
  }

  function apply() {
    var list = o.items();
    var i = indexAt(drag.y);
    // Past the last row the range stays where it was.
    if (i >= 0 && i < list.length) drag.cur = i;
    var lo = Math.min(drag.anchor, drag.cur);
    var hi = Math.max(drag.anchor, drag.cur);
    var from = Math.min(lo, drag.lo);
    var to = Math.max(hi, drag.hi);
    var touched = false;
    for (var k = from; k <= to && k < list.length; k++) {
      var id = list[k].id;
      var want = k >= lo && k <= hi ? drag.mode : drag.baseline.has(id);
      if (want === o.ticks.has(id)) continue;
      if (want) o.ticks.add(id);
      else o.ticks.delete(id);
      o.mark(id, want);
      touched = true;
    }
    drag.lo = lo;
    drag.hi = hi;
    if (touched) o.changed();
  }

  function edgeScroll() {
    if (!drag || !drag.active) return;
    var r = o.scroller.getBoundingClientRect();
    var step = 0;
    if (drag.y < r.top + EDGE_TOP_PX) step = -EDGE_SPEED * (r.top + EDGE_TOP_PX - drag.y);
    else if (drag.y > r.bottom - EDGE_BOTTOM_PX) step = EDGE_SPEED * (drag.y - (r.bottom - EDGE_BOTTOM_PX));
    if (step) {
      o.scroller.scrollTop += step;
      apply();
    }
    requestAnimationFrame(edgeScroll);
  }

  o.scroller.addEventListener("pointerdown", function (ev) {
    if (ev.pointerType === "mouse" && ev.button !== 0) return;
    if (o.locked()) return;
    var list = o.items();
    var i = indexAt(ev.clientY);
    if (i < 0 || i >= list.length) return;
    drag = {
      anchor: i,
      cur: i,
      lo: i,
      hi: i,
      mode: !o.ticks.has(list[i].id),
      baseline: new Set(o.ticks),
      x: ev.clientX,
      y: ev.clientY,
      active: false,
      pointer: ev.pointerId,
    };
  });

  o.scroller.addEventListener("pointermove", function (ev) {
    if (!drag || ev.pointerId !== drag.pointer) return;
    if (!drag.active) {
      if (Math.abs(ev.clientX - drag.x) < DRAG_START_PX && Math.abs(ev.clientY - drag.y) < DRAG_START_PX) return;
      drag.active = true;
      try {
        o.scroller.setPointerCapture(ev.pointerId);
      } catch (e) {
        // A pointer that is already gone ends the drag on its own.
      }
      requestAnimationFrame(edgeScroll);
    }
    drag.y = ev.clientY;
    apply();
  });

  function end(ev) {
    if (!drag || ev.pointerId !== drag.pointer) return;
    var was = drag.active;
    drag = null;
    if (!was) return;
    swallowClick = true;
    // A release off the box fires no click to swallow.
    setTimeout(function () {
      swallowClick = false;
    }, 0);
    o.changed();
  }
  o.scroller.addEventListener("pointerup", end);
  o.scroller.addEventListener("pointercancel", end);

  o.scroller.addEventListener(
    "click",
    function (ev) {
      if (!swallowClick) return;
      swallowClick = false;
      ev.stopPropagation();
      ev.preventDefault();
    },
    true,
  );
}
