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
// Headless Chromium begins a frame every 16.7 ms, so a gap is a whole
// number of those: a frame that misses two begins is 50.0 ms.
const FRAMES = () => {
  window.__frames = [];
  window.__frameTimes = [];
  window.__stopFrames = false;
  let last = performance.now();
  const tick = (t) => {
    window.__frames.push(t - last);
    window.__frameTimes.push(t);
    last = t;
    if (!window.__stopFrames) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

const frames = (page) => page.evaluate(() => {
  window.__stopFrames = true;
  return window.__frames.slice(1);
});

// A modal confirm stops the page's frames until the test answers it; this
// notes when the answer came (window.__confirmedAt).
const MARK_CONFIRM = () => {
  const confirm = window.confirm;
  window.confirm = (message) => {
    const answer = confirm.call(window, message);
    window.__confirmedAt = performance.now();
    return answer;
  };
};

// The gaps of frames() that begin after the confirm's answer.
const framesAfterConfirm = (page) => page.evaluate(() => {
  window.__stopFrames = true;
  const t = window.__frameTimes;
  const out = [];
  for (let i = 1; i < t.length; i++) if (t[i - 1] >= window.__confirmedAt) out.push(t[i] - t[i - 1]);
  return out;
});

const workMs = (page) => page.evaluate(() => window.__work.map((w) => w.ms));

module.exports = { WATCH, FRAMES, frames, MARK_CONFIRM, framesAfterConfirm, workMs };
