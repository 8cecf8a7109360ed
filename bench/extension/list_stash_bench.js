'use strict';
// The storefront hook's list stash on a long shop page, in chromium's real
// DOM: the cost of one rewrite (a 60-item list answer stored while the stash
// already holds the rest) once it holds 3,000 items, for a page that brings
// new items and for one that brings items it already holds.
// Run: node bench/extension/list_stash_bench.js
const path = require('node:path');
const { launch } = require('../../tests/extension/lib/chromium.js');
const { routeFixture, htmlPage } = require('../../tests/extension/lib/fixtures.js');
const { execFileSync } = require('node:child_process');

// The hook's module, bundled as the build bundles it but with its parts
// handed out (the shipped script only installs the hook).
const HOOK = execFileSync(process.env.KELO_ESBUILD || 'esbuild', [
  path.join(__dirname, '..', '..', 'extension', 'storefront', 'shopee', 'collect-hook.js'),
  '--bundle',
  '--format=iife',
  '--global-name=hookParts',
  '--charset=utf8',
  '--target=es2020',
  '--log-level=warning',
]).toString('utf8');
const TOTAL = 3000;
const PAGE = 60; // items per list answer, as a shop page asks for them
const RUNS = 25;
const TRIALS = 7;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the page: the hook's parts, a stash on the page's document,
// TOTAL - PAGE items stored, then RUNS timed rewrites.
function measure({ source, total, page, runs, fresh }) {
  const hook = new Function(source + '\nreturn hookParts;')();
  const id32 = (n) => n.toString(16).padStart(32, '0');
  const element = (n) => ({
    item_basic: {
      itemid: 20000000000 + n,
      shopid: 100000 + (n % 7),
      name: `商品 ${n} 保溫杯 不鏽鋼 500ml 大容量 戶外 運動 水壺 附提把`,
      price: 29900000 + n,
      price_min: 29900000,
      price_max: 39900000,
      image: id32(n),
      images: Array.from({ length: 9 }, (_, i) => id32(n * 10 + i)),
      stock: 50,
      historical_sold: 1200,
      tier_variations: [
        { name: '顏色', options: ['紅', '藍', '綠', '黑', '白'], images: Array.from({ length: 5 }, (_, i) => id32(n * 100 + i)) },
        { name: '容量', options: ['350ml', '500ml', '750ml'], images: [] },
      ],
      shop_name: '小店',
      currency: 'TWD',
      ctime: 1700000000,
      liked_count: 40,
    },
    adsid: null,
  });
  const answer = (from) => ({ data: { items: Array.from({ length: page }, (_, i) => element(from + i)) }, nomore: false });
  const stash = hook.createStash(document);
  const base = fresh ? total - page * runs : total - page;
  for (let from = 0; from < base; from += page) stash.store('list', '/api/v4/shop/search_items?offset=' + from, answer(from));
  const times = [];
  for (let i = 0; i < runs; i++) {
    const from = fresh ? base + i * page : total - page;
    const a = answer(from);
    const t0 = performance.now();
    stash.store('list', '/api/v4/shop/search_items?offset=' + from, a);
    times.push(performance.now() - t0);
  }
  const el = document.getElementById(hook.LIST_STASH_ID);
  const count = JSON.parse(el.textContent).count;
  el.remove();
  document.getElementById(hook.ITEM_STASH_ID).remove();
  return { times, count, chars: el.textContent.length };
}

async function main() {
  const b = await launch();
  try {
    await routeFixture(b.context, 'https://shopee.tw/shop/1', { body: htmlPage('shop') });
    const page = await b.context.newPage();
    await page.goto('https://shopee.tw/shop/1');
    // New items: a fresh stash per trial, timing the answer that brings it to TOTAL.
    const lasts = [];
    let chars = 0;
    for (let i = 0; i < TRIALS; i++) {
      const r = await page.evaluate(measure, { source: HOOK, total: TOTAL, page: PAGE, runs: 1, fresh: true });
      if (r.count !== TOTAL) throw new Error(`stash holds ${r.count} items`);
      lasts.push(r.times[0]);
      chars = r.chars;
    }
    const mib = (chars / 1024 / 1024).toFixed(1);
    console.log(`list stash reaching ${TOTAL} items with ${PAGE} new ones: ${median(lasts).toFixed(2)} ms per rewrite (median of ${TRIALS}, max ${Math.max(...lasts).toFixed(2)}), text ${mib} MiB`);
    const again = await page.evaluate(measure, { source: HOOK, total: TOTAL, page: PAGE, runs: RUNS, fresh: false });
    console.log(`list stash at ${TOTAL} items, ${PAGE} items it holds replaced: ${median(again.times).toFixed(2)} ms per rewrite (median of ${RUNS}, max ${Math.max(...again.times).toFixed(2)})`);
  } finally {
    await b.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
