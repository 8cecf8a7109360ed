'use strict';
// A manual clock with the timing module's calls, for the worker's unit tests:
// nothing waits in real time; a test moves the clock with advance().
function createFakeTiming() {
  let now = 0;
  let seq = 0;
  const timers = new Map(); // id -> {at, fn, every}

  function setTimeout(fn, ms) {
    const id = ++seq;
    timers.set(id, { at: now + Math.max(0, ms || 0), fn, every: 0 });
    return id;
  }
  function setInterval(fn, ms) {
    const id = ++seq;
    timers.set(id, { at: now + ms, fn, every: ms });
    return id;
  }
  function clearTimeout(id) {
    timers.delete(id);
  }
  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }
  // Lets pending promise chains run between timer firings.
  async function settle() {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  }
  // Moves the clock forward, firing due timers in order.
  async function advance(ms) {
    const end = now + ms;
    await settle();
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      now = t.at;
      if (t.every) t.at += t.every;
      else timers.delete(id);
      t.fn();
      await settle();
    }
    now = end;
    await settle();
  }
  return {
    setTimeout,
    setInterval,
    clearTimeout,
    clearInterval: clearTimeout,
    sleep,
    now: () => now,
    advance,
    settle,
    pending: () => timers.size,
  };
}

module.exports = { createFakeTiming };
