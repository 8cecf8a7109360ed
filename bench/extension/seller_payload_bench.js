'use strict';
// slimSkuSet + buildModelList for a 20 × 20 × 20 product (8000 stored models,
// cut to 4 × 4 × 5): median, p95 and worst of 200 runs after a warm-up.
// Run: node bench/extension/seller_payload_bench.js
const { performance } = require('node:perf_hooks');
const P = require('../../extension/seller/seller-payload.js');

const RUNS = 200;
const WARM = 20;

const counts = [20, 20, 20];
const variations = counts.map((n, d) => ({
  name: '规格' + d,
  options: Array.from({ length: n }, (_, i) => `选项-${d}-${i}`),
  images: Array.from({ length: n }, (_, i) => `/generated/p_var-${d}-${i}.jpg`),
}));
const models = [];
for (let a = 0; a < 20; a++)
  for (let b = 0; b < 20; b++)
    for (let c = 0; c < 20; c++) models.push({ name: `${a}-${b}-${c}`, price: 100 + c, stock: 3, tierIndex: [a, b, c], image: '' });

function once() {
  const slim = P.slimSkuSet(variations, models);
  const built = P.buildModelList({ price: 100, stock: 1 }, slim.dims, slim.models, { optionIds: [], modelIds: [] });
  if (built.error || built.models.length !== 80) throw new Error('unexpected result');
}

for (let i = 0; i < WARM; i++) once();
const times = [];
for (let i = 0; i < RUNS; i++) {
  const t0 = performance.now();
  once();
  times.push(performance.now() - t0);
}
times.sort((x, y) => x - y);
console.log(`slimSkuSet + buildModelList, 20x20x20: median ${times[RUNS >> 1].toFixed(3)} ms, p95 ${times[Math.floor(RUNS * 0.95)].toFixed(3)} ms, worst ${times[RUNS - 1].toFixed(3)} ms (${RUNS} runs after ${WARM} warm-up runs)`);
