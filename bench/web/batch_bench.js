'use strict';
// Batch window figures: the duplicate and banned-word scans over 50,000
// products under Node, and the result window opened with 50,000 rows in
// headless Chromium (time to drawn and the heap it adds). Nothing is asserted.
//   KELO_WEB_DIR=build/web node bench/web/batch_bench.js [RUNS]
const path = require('node:path');
const { openApp } = require('../../tests/web/lib/fake_desktop.js');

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
  return out;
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
        const mod = await import('/src/batch_result.js');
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
        return { ms, added, drawn };
      }, N));
    }
    const ms = median(figures.map((f) => f.ms));
    const mb = median(figures.map((f) => f.added)) / 1048576;
    console.log('result window, 50,000 rows: open to painted ' + ms.toFixed(0) + ' ms (median of ' + RUNS + '), heap added ' +
      mb.toFixed(1) + ' MB (the rows\' array excluded), rows in the page ' + figures[0].drawn);
  } finally {
    await app.close();
  }
}

(async () => {
  await scans();
  await resultWindow();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
