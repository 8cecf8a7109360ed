'use strict';
// Editor figure, printed, never asserted: opening a product with 200 SKU
// rows and 50 images until the form is editable (median of 10 openings,
// thumbnails answered by a local fixture).
//
//   KELO_WEB_DIR=build/web node bench/web/editor_open.js
//
// The editor's modules are imported by the page from /src/ (beside the
// page's own bundle), so the figure is of the editor's code alone.
const { openEditorApp, product } = require('../../tests/web/lib/editor_app.js');

const RUNS = 10;
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

function bigProduct(id) {
  const colors = Array.from({ length: 20 }, (_, i) => '顏色' + i);
  const sizes = Array.from({ length: 10 }, (_, i) => '尺寸' + i);
  const models = [];
  for (let c = 0; c < 20; c++) {
    for (let s = 0; s < 10; s++) models.push({ name: colors[c] + ',' + sizes[s], price: 100 + s, stock: 5 + c, sku: `S${c}-${s}`, image: '', tierIndex: [c, s] });
  }
  return product({
    id,
    images: Array.from({ length: 50 }, (_, i) => `http://localhost:9000/img${i}.png`),
    variations: [
      { name: '顏色', options: colors, images: colors.map((_, i) => `http://localhost:9000/c${i}.png`) },
      { name: '尺寸', options: sizes, images: [] },
    ],
    models,
    description: '<p>' + '說明文字'.repeat(500) + '</p>',
  });
}

async function main() {
  const t = { after: (fn) => cleanups.push(fn) };
  const cleanups = [];
  const app = await openEditorApp(t, {
    products: Array.from({ length: RUNS }, (_, i) => bigProduct('big' + i)),
    beforeLoad: (page) => page.route('http://localhost:9000/**', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: PNG })),
  });
  try {
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const ms = await app.page.evaluate(async (id) => {
        const { openEditor } = await import('/src/library/editor.js');
        const t0 = performance.now();
        await openEditor(id, 'products');
        // Editable: the form is in the page and laid out.
        document.querySelector('#ed-skus tbody tr:last-child input').getBoundingClientRect();
        return performance.now() - t0;
      }, 'big' + i);
      times.push(ms);
    }
    times.sort((a, b) => a - b);
    // The page's own share: working copies and the drawn form, no bridge.
    const draws = await app.page.evaluate(async (runs) => {
      const { ed, loadWorking } = await import('/src/library/editor.js');
      const { drawEditor } = await import('/src/library/editor_form.js');
      const out = [];
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        loadWorking(ed.product);
        drawEditor();
        document.querySelector('#ed-skus tbody tr:last-child input').getBoundingClientRect();
        out.push(performance.now() - t0);
      }
      return out.sort((a, b) => a - b);
    }, RUNS);
    const rows = await app.page.locator('#ed-skus tbody tr').count();
    console.log(`editor open, 200 SKU rows (${rows} drawn), 50 images: median ${times[RUNS >> 1].toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times[RUNS - 1].toFixed(1)} ms over ${RUNS} openings (fake desktop, round trip included); draw alone median ${draws[RUNS >> 1].toFixed(1)} ms`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
