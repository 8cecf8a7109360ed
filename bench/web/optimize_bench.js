'use strict';
// Figures of the AI image page in headless Chromium against a scripted
// desktop (nothing asserted, figures printed):
//   KELO_WEB_DIR=<built page> node bench/web/optimize_bench.js [RUNS]
// - a folder of 50,000 products: the first draw (of the session's first
//   pick and of the later ones), a tick, "全选", each sort toggle, the shop
//   panel, the cards in the page;
//   a drag across 1,000 cards (class changes counted);
// - one round's rescan over 50,000 list entries, and the pass that works
//   out every folder's scope (the page's own module);
// - a cover run of 500 products with a Generate that answers at once: the
//   page's work per finished product, the longest frame, the JS heap;
// - the cleaning scan over 2,000 products that have option images left.
const { openOptApp } = require('../../tests/web/lib/opt_app.js');
const { WATCH, FRAMES, frames, MARK_CONFIRM, framesAfterConfirm, workMs } = require('./probes.js');

const RUNS = Number(process.argv[2] || 5);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function library(n, over = () => ({})) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const imgs = Array.from({ length: 1 + (i % 9) }, (_, k) => `https://img.test/p${i}-${k}.jpg`);
    out.push({
      id: 'p' + i, owner: 'ann', name: '商品 ' + i + ' 蓝色杯子', source: { platform: 'shopee', itemId: String(i), shopName: '店' + (i % 37) },
      images: imgs, optimized: { cover: i % 3 ? '' : `/generated/p${i}_cover.jpg`, suite: i % 4 ? null : imgs.map((u, k) => (k % 2 ? '' : `/generated/p${i}_${k}.jpg`)) },
      folderId: 'f1', skuImageCount: i % 5, skuDemarkedSlots: i % 10 ? [] : ['sku-0'], watermarked: i % 7 === 0, ...over(i),
    });
  }
  return out;
}

async function session(opts) {
  const closers = [];
  const app = await openOptApp({ after: (fn) => closers.push(fn) }, { extraArgs: ['--js-flags=--expose-gc', '--enable-precise-memory-info'], ...opts });
  app.close = async () => {
    for (const fn of closers.reverse()) await fn();
  };
  return app;
}

// One synchronous action plus the style and layout it causes.
const timed = (page, src) =>
  page.evaluate((s) => {
    const t0 = performance.now();
    new Function(s)();
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, src);

const heapMB = (page) => page.evaluate(() => {
  if (window.gc) window.gc();
  return performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : -1;
});

async function grid() {
  const app = await session({ products: library(50000) });
  const { page } = app;
  const out = {};
  const pick = (v) => `const s = document.querySelector('#optFolder'); s.value = '${v}'; s.dispatchEvent(new Event('change'));`;
  const first = [];
  const tick = [];
  const all = [];
  const sortMissing = [];
  const sortSku = [];
  const shops = [];
  for (let i = 0; i < RUNS; i++) {
    await timed(page, pick(''));
    first.push(await timed(page, pick('f1')));
    tick.push(await timed(page, "document.querySelector('#optProductGrid [data-vid] .opt-tick').click()"));
    all.push(await timed(page, "document.querySelector('#optSelectAll').click()"));
    await timed(page, "document.querySelector('#optSelectAll').click()");
    sortMissing.push(await timed(page, "document.querySelector('#optSortBtn').click()"));
    await timed(page, "document.querySelector('#optSortBtn').click()");
    sortSku.push(await timed(page, "document.querySelector('#optSkuSortBtn').click()"));
    await timed(page, "document.querySelector('#optSkuSortBtn').click()");
    shops.push(await timed(page, "document.querySelector('#optShopBtn').click()"));
    await timed(page, "document.querySelector('#optShopBtn').click()");
  }
  Object.assign(out, {
    // The first pick of the session works the folder out; the later ones find
    // it kept for the same list.
    'first draw, the folder new to the page': first[0], 'first draw, the folder drawn before': median(first.slice(1)), 'tick': median(tick), '全选 (50,000 ticked, the cards in the page marked)': median(all),
    'sort: missing first': median(sortMissing), 'sort: option images first': median(sortSku), 'shop panel': median(shops),
  });
  out['cards in the page'] = await page.locator('#optProductGrid [data-vid]').count();
  // A drag from the first card to a card 1,000 further on, reached by
  // scrolling: the move's time, and how many cards it touched.
  Object.assign(out, await page.evaluate(async () => {
    const grid = document.querySelector('#optProductGrid');
    const frame = () => new Promise((res) => requestAnimationFrame(res));
    window.scrollTo(0, 0);
    await frame();
    const first = grid.querySelector('[data-vid]');
    const r = first.getBoundingClientRect();
    const ev = (el, type, x, y) => el.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 7, pointerType: 'mouse', button: 0, clientX: x, clientY: y }));
    ev(first, 'pointerdown', r.x + 5, r.y + 5);
    ev(first, 'pointermove', r.x + 20, r.y + 20);
    const row = grid.querySelector('.vg-row');
    const cols = row.children.length;
    const rowH = row.offsetHeight + 12;
    window.scrollBy(0, Math.ceil(1000 / cols) * rowH);
    await frame();
    await frame();
    let n = 0;
    const mo = new MutationObserver((ms) => (n += ms.length));
    mo.observe(grid, { attributes: true, attributeFilter: ['class'], subtree: true });
    const y = innerHeight / 2;
    const target = document.elementFromPoint(r.x + 20, y).closest('[data-vid]');
    const t0 = performance.now();
    ev(target, 'pointermove', r.x + 20, y);
    const ms = performance.now() - t0;
    await frame();
    mo.disconnect();
    ev(target, 'pointerup', r.x + 20, y);
    return {
      ['drag to a card ' + target.getAttribute('data-vid').slice(1) + ' places on: move ms']: ms,
      ['drag: class changes (cards in the page ' + grid.querySelectorAll('[data-vid]').length + ')']: n,
      'drag: ticked': document.querySelector('#optSelCount').textContent,
    };
  }));
  await app.close();
  return out;
}

async function rescan() {
  const app = await session({ products: [] });
  const { page, url } = app;
  const ms = await page.evaluate(async (base) => {
    const logic = await import(base + 'src/optimize_logic.js');
    const list = [];
    for (let i = 0; i < 50000; i++) {
      const images = Array.from({ length: 1 + (i % 9) }, (_, k) => 'u' + k);
      list.push({ id: 'p' + i, images, optimized: { cover: i % 3 ? '' : 'c', suite: i % 4 ? null : images.map((u, k) => (k % 2 ? '' : 'g')) } });
    }
    const times = [];
    for (let r = 0; r < 7; r++) {
      const t0 = performance.now();
      let m = 0;
      for (const p of list) m += logic.roundPositions(p, false).length;
      times.push(performance.now() - t0);
    }
    const scopes = [];
    for (let i = 0; i < list.length; i++) Object.assign(list[i], { folderId: 'f' + (i % 20), source: { shopName: '店' + (i % 37) } });
    for (let r = 0; r < 7; r++) {
      const fresh = list.slice();
      const t0 = performance.now();
      logic.keepFolderScopes(fresh);
      scopes.push(performance.now() - t0);
    }
    return [times.sort((a, b) => a - b)[3], scopes[0], scopes.sort((a, b) => a - b)[3]];
  }, url);
  await app.close();
  return {
    'one round rescan, 50,000 entries': ms[0],
    'every folder\'s scope, 50,000 entries in 20 folders (own task): first / median': ms[1].toFixed(1) + ' / ' + ms[2].toFixed(1),
  };
}

async function coverRun() {
  // 500 of the folder's 50,000 products have a shop of their own: the
  // shop filter and "全选" tick exactly them.
  const app = await session({ products: library(50000, (i) => (i < 500 ? { source: { platform: 'shopee', itemId: String(i), shopName: '甲店' } } : {})) });
  const { page } = app;
  await app.pick('f1');
  await page.click('#optShopBtn');
  await page.locator('#optShopPanel [data-shop="甲店"]').check();
  await page.click('#optSide h3');
  await page.click('#optSelectAll');
  const before = await heapMB(page);
  await page.evaluate(MARK_CONFIRM);
  await page.evaluate(FRAMES);
  await page.evaluate(WATCH, ['Generate']);
  const t0 = Date.now();
  await page.click('#genCoverBtn');
  await page.waitForFunction(() => /^主图完成/.test(document.querySelector('#optStatus').textContent), null, { timeout: 600000 });
  const wall = Date.now() - t0;
  const gaps = await framesAfterConfirm(page);
  const withClick = await frames(page);
  const work = (await workMs(page)).sort((a, b) => a - b);
  const after = await heapMB(page);
  await app.close();
  return {
    'cover run of 500 (through the test bridge), wall ms': wall,
    // The frames from the confirm's answer on; the frame the dialog stood
    // in waits for the test to answer it, which is not the page's work.
    'longest frame during the run, ms': Math.max(...gaps),
    'frames over 50 ms': gaps.filter((f) => f > 50).length,
    'same, counted from the click (the confirm dialog inside): longest, over 50 ms': Math.max(...withClick).toFixed(1) + ', ' + withClick.filter((f) => f > 50).length,
    'page work per finished product, median / p90 / max ms': [0.5, 0.9, 1].map((q) => work[Math.min(work.length - 1, Math.floor(q * work.length))].toFixed(1)).join(' / '),
    'JS heap before / after, MB': before + ' / ' + after,
  };
}

async function cleaningScan() {
  const products = library(2000, (i) => ({
    skuImageCount: 6, skuDemarkedSlots: [], sizeChart: '/generated/p' + i + '_size.jpg', description: '描述'.repeat(2000),
    variations: [{ name: '色', options: ['a', 'b', 'c'], images: ['https://img.test/v' + i + 'a.jpg', 'https://img.test/v' + i + 'b.jpg', 'https://img.test/v' + i + 'c.jpg'] }],
    models: [0, 1, 2].map((k) => ({ name: 'm' + k, image: 'https://img.test/m' + i + '-' + k + '.jpg' })),
  }));
  const app = await session({ products });
  const { page } = app;
  await app.pick('f1');
  await page.click('#optSelectAll');
  app.confirmAnswer(false);
  const before = await heapMB(page);
  const t0 = Date.now();
  await page.click('#optDemarkBtn');
  await new Promise((r) => {
    const check = () => (app.dialogs.length ? r() : setTimeout(check, 50));
    check();
  });
  const wall = Date.now() - t0;
  const after = await heapMB(page);
  await app.close();
  return { 'cleaning scan of 2,000 products (through the test bridge), wall ms': wall, 'JS heap before / after the scan, MB': before + ' / ' + after, confirm: app.dialogs[0].split('\n')[0] };
}

async function main() {
  const only = process.env.BENCH_ONLY ? process.env.BENCH_ONLY.split(',') : null;
  for (const [name, fn] of Object.entries({ grid, rescan, coverRun, cleaningScan })) {
    if (only && !only.includes(name)) continue;
    for (const [k, v] of Object.entries(await fn())) console.log(k.padEnd(64), typeof v === 'number' ? v.toFixed(1) : v);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
