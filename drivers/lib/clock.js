'use strict';
// The real clock and random source; tests hand the drivers their own.
// slept(): the time asked of sleep() so far, so the event log can tell the
// run's own waits (paces, scroll settles, click holds, polls) from its work.
let slept = 0;
const clock = Object.freeze({
  now: () => Date.now(),
  sleep: (ms) => {
    const d = Math.max(0, ms);
    slept += d;
    return new Promise((resolve) => setTimeout(resolve, d));
  },
  slept: () => slept,
});

module.exports = { clock, random: Math.random };
