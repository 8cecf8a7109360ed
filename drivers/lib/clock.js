'use strict';
// The real clock and random source; tests hand the drivers their own.
const clock = Object.freeze({
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms))),
});

module.exports = { clock, random: Math.random };
