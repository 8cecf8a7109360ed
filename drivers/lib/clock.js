'use strict';
// The real clock and random source; tests hand the drivers their own.
// slept(): the time asked of sleep() so far; onBrowser(): the time spent
// waiting on the browser (navigations, input answered at its next frame,
// in-page waits for the extension's toast). Together they let the event log
// tell the run's waits from its own work.
let slept = 0;
let browser = 0;
const clock = Object.freeze({
  now: () => Date.now(),
  sleep: (ms) => {
    const d = Math.max(0, ms);
    slept += d;
    return new Promise((resolve) => setTimeout(resolve, d));
  },
  slept: () => slept,
  // The drivers await one browser call at a time, so spans never overlap.
  onBrowser: async (promise) => {
    const t0 = performance.now();
    try {
      return await promise;
    } finally {
      browser += performance.now() - t0;
    }
  },
  onBrowserMs: () => browser,
});

module.exports = { clock, random: Math.random };
