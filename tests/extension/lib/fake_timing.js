'use strict';
// A manual clock with the calls of extension/timing.js (now, after, sleep),
// for unit tests: nothing waits in real time; a test moves the clock with
// advance(), which fires due timers in order.
function createFakeTiming() {
  let now = 0;
  let seq = 0;
  const timers = new Map(); // id -> {at, fn}

  function after(ms, fn) {
    const id = ++seq;
    timers.set(id, { at: now + Math.max(0, ms || 0), fn });
    return () => timers.delete(id);
  }
  function sleep(ms) {
    return new Promise((resolve) => after(ms, resolve));
  }
  // Lets pending promise chains run between timer firings.
  async function settle() {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  }
  async function advance(ms) {
    const end = now + ms;
    await settle();
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      timers.delete(next[0]);
      now = next[1].at;
      next[1].fn();
      await settle();
    }
    now = end;
    await settle();
  }
  return { now: () => now, after, sleep, advance, settle, pending: () => timers.size };
}

module.exports = { createFakeTiming };
