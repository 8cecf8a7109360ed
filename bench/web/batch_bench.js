'use strict';
// Batch window figures: the duplicate and banned-word scans over 50,000
// products under Node; in headless Chromium over a scripted backend: the
// result window opened with 50,000 rows (time to drawn and the heap it
// adds), "套用" over a selection of 50,000 (the request's size, the page's
// longest frame) and an AI run over 5,000 ids with a classifier answering at
// once (page work per batch, the heap at the end, the diagnostic parts);
// result rows named from a list of 50,000.
// Nothing is asserted.
//   KELO_WEB_DIR=build/web node bench/web/batch_bench.js [RUNS]
//   (BENCH_ONLY=scans,resultWindow,names,apply,aiRun picks parts)
const path = require('node:path');
const { openApp } = require('../../tests/web/lib/fake_desktop.js');
const { P, scripted, openWindow, toastIs } = require('../../tests/web/lib/batch_app.js');
const { WATCH, FRAMES, frames, workMs } = require('./probes.js');

const GC = ['--js-flags=--expose-gc', '--enable-precise-memory-info'];

const N = 50000;
const RUNS = Number(process.argv[2]) || 5;
const WORDS = ['棉質', 'T恤', '男款', '女款', '夏季', '透氣', '寬鬆', '韓版', '純色', '短袖', '長褲', '休閒', '運動', '帆布鞋',
  '水壺', '保溫', '不鏽鋼', '收納盒', '桌面', '廚房', '杯子', '陶瓷', '手機殼', '防摔', '矽膠', '充電線', '快充', '耳機'];

// Names of four to eight words, a tenth of them repeated in their folder.
function library() {
  let seed = 7;
  const rnd = (n) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
  const out = [];
  for (let i = 0; i < N; i++) {
    const words = Array.from({ length: 4 + rnd(5) }, () => WORDS[rnd(WORDS.length)]);
    const copy = i % 10 === 9;
    const name = copy ? out[i - 1].name : words.join(' ') + ' ' + i;
    out.push({ id: 'p' + i, name, folderId: copy ? out[i - 1].folderId : 'f' + (i % 40), price: 10 + rnd(500), updatedAt: '2026-12-' + (10 + rnd(9)) });
  }
  // Flat strings, as a parsed list answer holds them (joined ones are ropes).
  return JSON.parse(JSON.stringify(out));
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function time(fn) {
  const out = [];
  for (let r = 0; r < RUNS; r++) {
    const t0 = process.hrtime.bigint();
    fn();
    out.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(out).toFixed(1) + ' ms (median of ' + RUNS + ')';
}

async function scans() {
  await import(path.join(__dirname, '..', '..', 'tests', 'web', 'lib', 'node_window.mjs'));
  const logic = await import(path.join(__dirname, '..', '..', 'web', 'src', 'batch_logic.js'));
  const products = library();
  const words = logic.wordList(logic.DEFAULT_BANNED_WORDS.join('\n'));
  console.log('duplicate scan, 50,000 products: ' + time(() => logic.duplicateGroups(products)) +
    ', groups ' + logic.duplicateGroups(products).length);
  console.log('banned-word scan, 50,000 names × ' + words.length + ' words: ' + time(() => logic.bannedHits(products, words)));
}

async function resultWindow() {
  const app = await openApp({ noBridge: true, extraArgs: ['--js-flags=--expose-gc', '--enable-precise-memory-info'] });
  try {
    const { page } = app;
    const figures = [];
    for (let r = 0; r < RUNS; r++) {
      figures.push(await page.evaluate(async (n) => {
        const mod = await import('/src/batch/batch_result.js');
        const rows = Array.from({ length: n }, (_, i) => ({ id: 'x' + i, name: '商品名稱 ' + i, ok: false, error: '類目ID不在表中' }));
        mod.closeBatchResult();
        await new Promise((res) => setTimeout(res, 400));
        gc();
        const before = performance.memory.usedJSHeapSize;
        const t0 = performance.now();
        const win = mod.showBatchResult('批量補類目失败明细（共 ' + n + ' 件）', rows, { run: { run: '', record() {} } });
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const ms = performance.now() - t0;
        gc();
        const added = performance.memory.usedJSHeapSize - before;
        const drawn = document.querySelectorAll('#batch-result .bres-row').length;
        // The same with the window's own diagnostic run: every row masked
        // into its parts and queued in the outbox.
        (await import('/src/frame/frame.js')).state.username = 'bench';
        mod.closeBatchResult();
        await new Promise((res) => setTimeout(res, 400));
        const t1 = performance.now();
        mod.showBatchResult('批量補類目失败明细（共 ' + n + ' 件）', rows);
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const recorded = performance.now() - t1;
        (await import('/src/frame/frame.js')).state.username = '';
        mod.closeBatchResult();
        await new Promise((res) => setTimeout(res, 400));
        return { ms, added, drawn, recorded };
      }, N));
    }
    const ms = median(figures.map((f) => f.ms));
    const mb = median(figures.map((f) => f.added)) / 1048576;
    console.log('result window, 50,000 rows: open to painted ' + ms.toFixed(0) + ' ms (median of ' + RUNS + '), heap added ' +
      mb.toFixed(1) + ' MB (the rows\' array excluded), rows in the page ' + figures[0].drawn);
    console.log('result window, 50,000 rows, with its diagnostic run recorded: open to painted ' + median(figures.map((f) => f.recorded)).toFixed(0) + ' ms');
  } finally {
    await app.close();
  }
}

const heapMB = (page) => page.evaluate(() => {
  window.gc();
  return performance.memory.usedJSHeapSize / 1048576;
});

const ACK = (b) => ({ ok: true, snapshot: b.snapshot, part: b.part, received: b.rows.length });

async function session(products, answers, setup) {
  let db;
  const app = await openApp({
    extraArgs: GC,
    beforeLoad: async (page, d) => {
      db = scripted(d, { products, answers: { '/api/v1/products/logistics': () => ({ logistics: {} }), '/api/v1/diagnostics/report': ACK, ...answers } });
      if (setup) setup(d);
    },
  });
  app.db = db;
  // openWindow's closer is the app's own close.
  await openWindow({ after() {} }, app);
  return app;
}

const listReads = (desktop) => desktop.callsOf('ApiRequest').filter(([, r]) => r.startsWith('/api/v1/products?view=page')).length;

async function apply() {
  const products = Array.from({ length: N }, (_, i) => P(String(i).padStart(8, '0') + '-0000-4000-8000-000000000001'));
  let bytes = 0;
  const app = await session(products, {
    '/api/v1/products/batch': (body) => {
      bytes = Buffer.byteLength(JSON.stringify(body));
      return { updated: body.ids.length, failed: 0, results: body.ids.map((id) => ({ id, name: '商品', ok: true, error: '' })) };
    },
  });
  try {
    const { page, desktop } = app;
    await page.click('#be-tabs [data-tab="價格"]');
    await page.fill('#be-discount', '0.9');
    const reads = listReads(desktop);
    await page.evaluate(WATCH, ['ApiRequest']);
    await page.evaluate(FRAMES);
    const t0 = Date.now();
    await page.click('#be-apply');
    await toastIs(page, '批量编辑完成：已更新 ' + N + ' 件');
    await page.waitForFunction(() => !document.querySelector('#be-apply').disabled);
    const wall = Date.now() - t0;
    const gaps = await frames(page);
    // The page's own work on the batch answer and on the list's, apart from
    // the test bridge's carrying of them.
    const work = await page.evaluate(() => window.__work);
    const on = (re) => work.filter((w) => re.test(w.args)).map((w) => w.ms.toFixed(0) + ' ms').join(', ');
    return {
      '"套用" over 50,000: request body': (bytes / 1048576).toFixed(2) + ' MB',
      'page work on the batch answer (result window, toast) / on the list answers': on(/products\/batch/) + ' / ' + on(/view=page/),
      'click to the list refreshed (through the test bridge)': wall + ' ms',
      'longest frame / frames over 50 ms': Math.max(...gaps).toFixed(0) + ' ms / ' + gaps.filter((g) => g > 50).length,
      'list refreshes': listReads(desktop) - reads,
    };
  } finally {
    await app.close();
  }
}

// Result rows of 50,000 ids named from a list of 50,000 (an answer that lists
// none, a fill's failures): the name lookup through the list's id index
// against the scan of the list each id had before.
async function names() {
  const app = await openApp({ noBridge: true, extraArgs: GC });
  try {
    return await app.page.evaluate(async (n) => {
      const frame = await import('/src/frame/frame.js');
      const edit = await import('/src/batch/batch_edit.js');
      const logic = await import('/src/batch/batch_logic.js');
      frame.state.products = Array.from({ length: n }, (_, i) => ({ id: 'id-' + i, name: '商品名稱 ' + i }));
      const ids = frame.state.products.map((p) => p.id).reverse();
      const scan = (id) => {
        const list = frame.state.products;
        for (let i = 0; i < list.length; i++) if (list[i].id === id) return list[i].name || '';
        return '';
      };
      const time = (fn) => {
        const t0 = performance.now();
        fn();
        return performance.now() - t0;
      };
      const index = [];
      const before = [];
      for (let r = 0; r < 3; r++) {
        index.push(time(() => logic.resultRows(ids, [], edit.nameOfId)));
        if (r === 1) before.push(time(() => logic.resultRows(ids, [], scan)));
      }
      index.sort((a, b) => a - b);
      return {
        'result rows of 50,000 named from the list: id index (median of 3)': index[1].toFixed(1) + ' ms',
        'the same with a scan of the list per id (before)': before[0].toFixed(0) + ' ms',
      };
    }, N);
  } finally {
    await app.close();
  }
}

async function aiRun() {
  const n = 5000;
  const products = Array.from({ length: n }, (_, i) => P(String(i + 1)));
  const leaf = { categoryId: 100005, path: ['保健', '保健食品、營養品', '乳清蛋白、運動能量補給品'] };
  // A fiftieth need a person: the review window has rows to draw.
  const app = await session(products, {}, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => (Number(id) % 50
      ? { id, ...leaf, batchStats: '' }
      : { id, needsReview: true, reviewKey: 'k' + id, suggestion: { id: 100005, path: leaf.path }, error: '待人工确认：相近' })));
  });
  try {
    const { page, desktop, db } = app;
    await page.click('#be-tabs [data-tab="類目"]');
    const before = await heapMB(page);
    await page.evaluate(WATCH, ['ClassifyProductsBatch']);
    await page.evaluate(FRAMES);
    const reads = listReads(desktop);
    const t0 = Date.now();
    await page.click('#bc-ai');
    await page.locator('#batch-result [data-rv="all"]').waitFor({ timeout: 600000 });
    const wall = Date.now() - t0;
    const gaps = await frames(page);
    const work = await workMs(page);
    const after = await heapMB(page);
    // The run's parts go one after another: wait until they stop coming.
    const parts = () => db.posts.filter(([r]) => r === '/api/v1/diagnostics/report').length;
    let last = -1;
    while (parts() !== last) {
      last = parts();
      await new Promise((r) => setTimeout(r, 2000));
    }
    const sent = db.posts.filter(([r]) => r === '/api/v1/diagnostics/report').map(([, b]) => b);
    const byPhase = {};
    for (const b of sent) byPhase[b.phase] = (byPhase[b.phase] || 0) + 1;
    const rows = sent.reduce((a, b) => a + b.rows.length, 0);
    return {
      'AI run over 5,000 ids (250 batches), click to the review window': wall + ' ms',
      'page work per batch answer, median / max': median(work).toFixed(1) + ' / ' + Math.max(...work).toFixed(1) + ' ms',
      'longest frame / frames over 50 ms': Math.max(...gaps).toFixed(0) + ' ms / ' + gaps.filter((g) => g > 50).length,
      'JS heap before / at the end': before.toFixed(1) + ' / ' + after.toFixed(1) + ' MB',
      'diagnostic parts queued (by phase), rows in them': sent.length + ' (' + Object.entries(byPhase).map(([k, v]) => k + ' ' + v).join(', ') + '), ' + rows,
      'list refreshes': listReads(desktop) - reads,
    };
  } finally {
    await app.close();
  }
}

(async () => {
  const only = (process.env.BENCH_ONLY || 'scans,resultWindow,names,apply,aiRun').split(',');
  if (only.includes('scans')) await scans();
  if (only.includes('resultWindow')) await resultWindow();
  for (const [name, fn] of Object.entries({ names, apply, aiRun })) {
    if (!only.includes(name)) continue;
    for (const [k, v] of Object.entries(await fn())) console.log(k.padEnd(64), v);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
