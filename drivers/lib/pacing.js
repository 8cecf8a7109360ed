'use strict';
// Human pacing: every wait is drawn uniformly from its pair of seconds.

// Milliseconds in [min, max) seconds; an empty pair gives min.
function drawMs({ min, max }, random) {
  const span = Math.max(0, max - min);
  return Math.round((min + span * random()) * 1000);
}

// A long rest comes after every `every` goods (never before the first).
const restDue = (done, every) => every > 0 && done > 0 && done % every === 0;

module.exports = { drawMs, restDue };
