'use strict';
// The listing run over 20 products of one category with five workers, the
// seller centre and the bridge answering at once (the page world of the Node
// tests with a manual clock, so the 4 s start slots cost no wall time).
// Prints the requests the seller fake counted (tree levels by parent,
// channel lists, creates) and the wall time of the run, median of 5 runs.
// Run: node bench/extension/seller_run_bench.js
const { performance } = require('node:perf_hooks');
const { createSellerPage } = require('../../tests/extension/lib/seller_page.js');

const PRODUCTS = 20;
const RUNS = 5;
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function queue() {
  return Array.from({ length: PRODUCTS }, (_, i) => ({
    id: 'p' + i,
    name: '機車置物掛鉤 款式' + i,
    status: 'ready',
    description: '耐用好掛，適用多數車型',
    price: 199,
    stock: 10,
    images: [PNG, PNG],
    variations: [{ name: '顏色', options: ['黑', '白'], images: [] }],
    models: [
      { name: '黑', price: 199, stock: 5, tierIndex: [0] },
      { name: '白', price: 199, stock: 5, tierIndex: [1] },
    ],
    attributes: { categoryId: '102551', categoryName: '其他周邊', categoryPath: ['汽機車百貨／交通用品', '機車配件', '機車百貨', '其他周邊'], attrs: {} },
    logistics: [],
  }));
}

async function once() {
  const page = createSellerPage({
    cookie: 'SPC_CDS=bench; shop_id=5566',
    bridge: { PULL_QUEUE: () => ({ ok: true, queue: queue(), counts: { ready: PRODUCTS }, conc: 5 }) },
  });
  const t0 = performance.now();
  let done = false;
  const run = page.KS.runAutoList(null, false).then(() => (done = true));
  while (!done) await page.timing.advance(1000);
  await run;
  const wall = performance.now() - t0;
  const reports = page.of('REPORT').map((r) => r.payload.results[0]);
  const trees = {};
  for (const r of page.fake.of('get_category_tree')) trees[r.json.parent_cat_id] = (trees[r.json.parent_cat_id] || 0) + 1;
  return {
    wall,
    simulatedMs: page.timing.now(),
    uploaded: reports.filter((r) => r.status === 'uploaded').length,
    trees,
    channels: page.fake.count('get_product_channel_info'),
    creates: page.fake.count('create_product_info'),
    images: page.fake.count('upload_image'),
  };
}

(async () => {
  const results = [];
  for (let i = 0; i < RUNS; i++) results.push(await once());
  const r = results[results.length - 1];
  if (r.uploaded !== PRODUCTS) throw new Error('not every product was listed: ' + JSON.stringify(r));
  const walls = results.map((x) => x.wall).sort((a, b) => a - b);
  console.log(`${PRODUCTS} products, 5 workers: tree requests by parent ${JSON.stringify(r.trees)}, channel requests ${r.channels}, creates ${r.creates}, image uploads ${r.images}`);
  console.log(`page clock at the end ${(r.simulatedMs / 1000).toFixed(1)} s (start slots); wall time median ${walls[RUNS >> 1].toFixed(1)} ms, worst ${walls[RUNS - 1].toFixed(1)} ms (${RUNS} runs)`);
})();
