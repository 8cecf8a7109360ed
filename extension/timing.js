'use strict';
// Every wait of the extension goes through here, so a test can replace the
// clock and the timers in one place (KeloTiming.use) instead of sleeping.
// A plain global for importScripts and <script>; also a CommonJS module.
(function (root) {
  const real = {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  };
  let impl = real;

  const KeloTiming = {
    now: () => impl.now(),
    // Runs fn after ms; answers a function that cancels it.
    after(ms, fn) {
      const id = impl.setTimeout(fn, ms);
      return () => impl.clearTimeout(id);
    },
    sleep: (ms) => new Promise((resolve) => impl.setTimeout(resolve, ms)),
    // Replaces any of now/setTimeout/clearTimeout; use() without an argument restores the real ones.
    use(overrides) {
      impl = overrides ? { ...real, ...overrides } : real;
    },
  };

  root.KeloTiming = KeloTiming;
  if (typeof module === 'object' && module.exports) module.exports = KeloTiming;
})(typeof self !== 'undefined' ? self : globalThis);
