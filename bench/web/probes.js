'use strict';
// In-page probes the page benchmarks share, each run through page.evaluate.

// Each answer of the named desktop methods records its arrival and, in a
// timer set then, the end of the work it caused: window.__work gets
// { name, args, ms } (a timer set at the arrival runs after those tasks).
const WATCH = (names) => {
  window.__work = [];
  const orig = window.__keloFakeCall;
  window.__keloFakeCall = async (name, args) => {
    const out = await orig(name, args);
    if (names.includes(name)) {
      const at = performance.now();
      setTimeout(() => window.__work.push({ name, args: String(args).slice(0, 80), ms: performance.now() - at }), 0);
    }
    return out;
  };
};

// The gaps between animation frames from now until frames() stops them.
const FRAMES = () => {
  window.__frames = [];
  window.__stopFrames = false;
  let last = performance.now();
  const tick = (t) => {
    window.__frames.push(t - last);
    last = t;
    if (!window.__stopFrames) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

const frames = (page) => page.evaluate(() => {
  window.__stopFrames = true;
  return window.__frames.slice(1);
});

const workMs = (page) => page.evaluate(() => window.__work.map((w) => w.ms));

module.exports = { WATCH, FRAMES, frames, workMs };
