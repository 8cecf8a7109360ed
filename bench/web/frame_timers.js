'use strict';
// Front-end frame figures, printed, never asserted: logTo with 10,000 lines
// in one frame, and the page's live timers after 1,000 toasts and an hour of
// heartbeats on a fake clock.
//
//   KELO_WEB_DIR=build/web node bench/web/frame_timers.js
const { openApp } = require('../../tests/web/lib/fake_desktop.js');

// Counts timers the page holds: one-shots until they fire or are cleared,
// intervals until cleared. Installed before the page's scripts.
const COUNT_TIMERS = `(() => {
  const live = new Set();
  const st = window.setTimeout, ct = window.clearTimeout, si = window.setInterval, ci = window.clearInterval;
  window.setTimeout = (fn, ms, ...a) => { const id = st(() => { live.delete('t' + id); typeof fn === 'function' && fn(...a); }, ms); live.add('t' + id); return id; };
  window.clearTimeout = (id) => { live.delete('t' + id); ct(id); };
  window.setInterval = (fn, ms, ...a) => { const id = si(fn, ms, ...a); live.add('i' + id); return id; };
  window.clearInterval = (id) => { live.delete('i' + id); ci(id); };
  window.__liveTimers = () => live.size;
})();`;

async function main() {
  const app = await openApp({
    noBridge: false,
    beforeLoad: async (page, d) => {
      await page.clock.install();
      await page.addInitScript(COUNT_TIMERS);
      d.on('BackendHealthy', true);
      d.on('ApiRequest', () => ({ status: 401, data: null }));
    },
  });
  try {
    const { page } = app;
    await page.locator('#login-form').waitFor();
    const before = await page.evaluate(() => window.__liveTimers());
    const heap0 = await page.evaluate(() => performance.memory && performance.memory.usedJSHeapSize);
    await page.evaluate(() => {
      for (let i = 0; i < 1000; i++) document.getElementById('install-ext-btn').click();
    });
    await page.clock.runFor(3600 * 1000);
    const after = await page.evaluate(() => window.__liveTimers());
    const heap1 = await page.evaluate(() => performance.memory && performance.memory.usedJSHeapSize);
    const checks = app.desktop.callsOf('BackendHealthy').length;
    console.log(`live timers: ${before} after load, ${after} after 1,000 toasts and one hour (${checks} heartbeat checks)`);
    if (heap0 && heap1) console.log(`JS heap: ${(heap0 / 1048576).toFixed(1)} MiB → ${(heap1 / 1048576).toFixed(1)} MiB`);
  } finally {
    await app.close();
  }

  const plain = await openApp({ noBridge: true });
  try {
    await plain.page.evaluate(async () => (window.__logTo = (await import('/src/frame/toast.js')).logTo));
    const r = await plain.page.evaluate(async () => {
      const el = document.createElement('pre');
      document.body.appendChild(el);
      let writes = 0;
      new MutationObserver((m) => (writes += m.length)).observe(el, { childList: true, characterData: true, subtree: true });
      const t0 = performance.now();
      for (let i = 0; i < 10000; i++) window.__logTo(el, 'line ' + i + ' ' + 'x'.repeat(60));
      const t1 = performance.now();
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      return { ms: t1 - t0, writes, lines: el.textContent.split('\n').length };
    });
    console.log(`logTo 10,000 lines: ${r.ms.toFixed(1)} ms to queue, ${r.writes} write(s), ${r.lines} lines kept`);
  } finally {
    await plain.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
