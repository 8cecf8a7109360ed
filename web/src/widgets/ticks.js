// A Set of ticked ids that also takes a whole list at once. "全选" over
// 50,000 products would insert them all in the click's frame, and a Set
// grows by rehashing: the list is kept as it is and moved into the Set in
// short slices between frames. The first question the kept part cannot
// answer (an id not in the Set yet, a change, a walk over the ids) moves
// the rest at once, so every answer is the one a plain Set would give.

var SLICE_IDS = 4096;

export function Ticks() {
  this.set = new Set();
  this.queue = [];
  this.at = 0;
  this.timer = 0;
}

Object.defineProperty(Ticks.prototype, "size", {
  get: function () {
    return this.set.size + this.queue.length - this.at;
  },
});

// Ticks the ids not ticked yet, in their order. REQUIRES: no id repeats
// (they are a list's product ids).
Ticks.prototype.addAll = function (ids) {
  this.settle();
  var set = this.set;
  // Asking is cheap; inserting is what costs.
  this.queue = set.size
    ? ids.filter(function (id) {
        return !set.has(id);
      })
    : ids.slice();
  this.at = 0;
  this.schedule();
};

Ticks.prototype.schedule = function () {
  var self = this;
  if (self.timer || self.at >= self.queue.length) return;
  self.timer = setTimeout(function () {
    self.timer = 0;
    self.moveUpTo(self.at + SLICE_IDS);
    self.schedule();
  }, 0);
};

Ticks.prototype.moveUpTo = function (end) {
  var q = this.queue;
  var n = Math.min(end, q.length);
  for (var i = this.at; i < n; i++) this.set.add(q[i]);
  this.at = n;
  if (n >= q.length) {
    this.queue = [];
    this.at = 0;
  }
};

Ticks.prototype.settle = function () {
  if (this.at < this.queue.length) this.moveUpTo(this.queue.length);
};

Ticks.prototype.has = function (id) {
  if (this.set.has(id)) return true;
  if (this.at >= this.queue.length) return false;
  this.settle();
  return this.set.has(id);
};

Ticks.prototype.add = function (id) {
  this.settle();
  this.set.add(id);
  return this;
};

Ticks.prototype.delete = function (id) {
  this.settle();
  return this.set.delete(id);
};

Ticks.prototype.clear = function () {
  this.queue = [];
  this.at = 0;
  this.set.clear();
};

Ticks.prototype.forEach = function (fn, thisArg) {
  this.settle();
  var self = this;
  this.set.forEach(function (id) {
    fn.call(thisArg, id, id, self);
  });
};

Ticks.prototype.values = function () {
  this.settle();
  return this.set.values();
};

Ticks.prototype.keys = Ticks.prototype.values;

Ticks.prototype.entries = function () {
  this.settle();
  return this.set.entries();
};

Ticks.prototype[Symbol.iterator] = Ticks.prototype.values;
