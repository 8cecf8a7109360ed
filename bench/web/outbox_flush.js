'use strict';
// Report outbox figures, printed, never asserted: 1,000 waiting parts (one
// record of 40,000 rows) flushed one at a time against an answering stand-in
// of the backend; the time and the page's JS heap before, during and after.
//
//   KELO_WEB_DIR=build/web node bench/web/outbox_flush.js
const { openApp } = require('../../tests/web/lib/fake_desktop.js');

async function main() {
  const app = await openApp({ extraArgs: ['--js-flags=--expose-gc'] });
  let sent = 0;
  app.desktop.on('ApiRequest', ([, route, body]) => {
    if (route !== '/api/v1/diagnostics/report') return { status: 401, data: null };
    sent++;
    return { status: 200, data: { ok: true, snapshot: body.snapshot, part: body.part, received: body.rows.length } };
  });
  try {
    const { page } = app;
    await page.locator('#login-form').waitFor();
    // The diagnostics module, imported beside the page's own bundle.
    await page.evaluate(async () => {
      window.__diag = await import('/src/frame/diagnostics.js');
      window.__frame = await import('/src/frame/frame.js');
    });
    // Collected first, so the figure is what the page still holds.
    const heap = () => page.evaluate(() => (gc(), performance.memory.usedJSHeapSize / 1048576));
    await page.evaluate(() => {
      window.__frame.state.username = 'admin';
    });
    const h0 = await heap();
    const t0 = Date.now();
    await page.evaluate(() => {
      const rows = Array.from({ length: 40000 }, (_, i) => ({ id: 'p' + i, name: '商品 ' + i, status: 'failed', reason: '价格缺失 ' + i }));
      window.__run = window.__diag.newDiagnostic();
      window.__run.record('batch-result', '1,000 parts', rows);
    });
    const samples = [];
    while (sent < 1000) {
      await new Promise((r) => setTimeout(r, 500));
      samples.push(await heap());
    }
    const ms = Date.now() - t0;
    await page.waitForFunction(() => window.__diag.diagStateText(window.__run.run) === '云端已收到');
    const h1 = await heap();
    console.log(`1,000 parts flushed one at a time in ${(ms / 1000).toFixed(1)} s (${(ms / 1000).toFixed(2)} ms a part)`);
    console.log(`JS heap: ${h0.toFixed(1)} MiB before, ${samples[0].toFixed(1)} → ${samples[samples.length - 1].toFixed(1)} MiB while sending (at most ${Math.max(...samples).toFixed(1)}), ${h1.toFixed(1)} MiB after`);
  } finally {
    await app.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
