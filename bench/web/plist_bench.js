'use strict';
// Figures of the product list in headless Chromium against a scripted
// desktop (nothing asserted, figures printed):
//   KELO_WEB_DIR=<built page> node bench/web/plist_bench.js [RUNS]
// - 5,000 products, page size "all": a table draw (view switch) and a
//   re-sort by price, each with the layout it causes;
// - 50,000 products: the page's own work from the list answer to the first
//   paint (the list's modules imported by the page from /src/, over the
//   same DOM);
// - 50,000 products end to end: first paint after a refresh, and apart the time the list
//   answer alone takes through the test bridge (its JSON crosses Playwright,
//   slower than the desktop's bridge), and one filter keystroke.
const { openApp } = require('../../tests/web/lib/fake_desktop.js');

const RUNS = Number(process.argv[2] || 7);

function library(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: 'p' + i, owner: 'ann', name: '商品 ' + ((i * 7919) % n) + ' 蓝色杯子', price: ((i * 31) % 997) + 0.5, currency: 'TWD',
      status: 'collected', images: ['/generated/p' + i + '.jpg'], video: '', description: '描述 '.repeat(20), folderId: '',
      source: { platform: 'shopee', itemId: String(1e6 + i), shopName: '店' + (i % 13) }, shipping: { daysToShip: (i % 5) + 1 },
      specCount: i % 9,
    });
  }
  return out;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function withLibrary(n, fn) {
  const products = library(n);
  const app = await openApp({
    beforeLoad: async (page, d) => {
      d.config.token = 'tok';
      d.config.username = 'ann';
      d.on('ApiRequest', ([method, route]) => {
        if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false } };
        if (method === 'GET' && route === '/api/v1/products') return { status: 200, data: products };
        return { status: 200, data: [] };
      });
      page.on('crash', () => console.error('page crashed'));
      await page.addInitScript(() => localStorage.setItem('keloPageSize', 'all'));
    },
  });
  try {
    await app.page.waitForFunction((t) => document.querySelector('#prod-count')?.textContent === t, `共 ${n} 个商品`, { timeout: 120000 });
    return await fn(app.page);
  } finally {
    await app.close();
  }
}

// Time of one synchronous action plus the style and layout it causes.
const timed = (page, action) =>
  page.evaluate((src) => {
    const t0 = performance.now();
    new Function(src)();
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, action);

async function main() {
  const small = await withLibrary(5000, async (page) => {
    const draw = [];
    const sort = [];
    for (let i = 0; i < RUNS; i++) {
      await timed(page, 'document.querySelector(\'#view-switch [data-view="card"]\').click()');
      draw.push(await timed(page, 'document.querySelector(\'#view-switch [data-view="table"]\').click()'));
      sort.push(await timed(page, 'document.querySelector(\'[data-sort="price"]\').click()'));
    }
    return { draw: median(draw), sort: median(sort) };
  });
  const big = await withLibrary(50000, async (page) => {
    const paint = [];
    const wire = [];
    const key = [];
    for (let i = 0; i < 1; i++) {
      wire.push(
        await page.evaluate(async () => {
          const t0 = performance.now();
          await window.keloApp.ApiRequest('GET', '/api/v1/products', {});
          return performance.now() - t0;
        }),
      );
      paint.push(
        await page.evaluate(
          () =>
            new Promise((resolve) => {
              const t0 = performance.now();
              const count = document.querySelector('#prod-count');
              count.textContent = '';
              document.querySelector('#prod-refresh').click();
              const wait = () => {
                if (count.textContent === '共 50000 个商品' && document.querySelector('#prod-list .ptitle')) {
                  requestAnimationFrame(() => resolve(performance.now() - t0));
                } else requestAnimationFrame(wait);
              };
              wait();
            }),
        ),
      );
      await timed(page, 'const s = document.querySelector("#prod-search"); s.value = ""; s.dispatchEvent(new Event("input"))');
      key.push(await timed(page, 'const s = document.querySelector("#prod-search"); s.value = "蓝色杯子 1"; s.dispatchEvent(new Event("input"))'));
    }
    return { paint: median(paint), wire: median(wire), key: median(key) };
  });
  const own = await withLibrary(1, async (page) => {
    return page.evaluate(async (n) => {
      const { drawProductList, rebuildShopFilter } = await import('/src/library/products.js');
      const { listState } = await import('/src/library/plist_state.js');
      const { drawFolderTree } = await import('/src/library/folders.js');
      const { state } = await import('/src/frame/frame.js');
      const products = [];
      for (let i = 0; i < n; i++) {
        products.push({ id: 'p' + i, owner: 'ann', name: '商品 ' + i + ' 蓝色杯子', price: i % 997, currency: 'TWD', images: ['/generated/p' + i + '.jpg'],
          description: '描述 '.repeat(20), folderId: '', source: { platform: 'shopee', itemId: String(i), shopName: '店' + (i % 13) },
          shipping: { daysToShip: 1 }, specCount: 1 });
      }
      state.products = products;
      listState.pageSize = 'all';
      const t0 = performance.now();
      rebuildShopFilter();
      drawProductList();
      drawFolderTree();
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, 50000);
  });
  console.log(`50,000 products: the page's work from the list answer to the first paint ${own.toFixed(1)} ms`);
  console.log(`5,000 products, page size all: table draw ${small.draw.toFixed(1)} ms, re-sort by price ${small.sort.toFixed(1)} ms (median of ${RUNS})`);
  console.log(`50,000 products: first paint after refresh ${big.paint.toFixed(1)} ms, of which the list answer alone through the test bridge ${big.wire.toFixed(1)} ms; filter keystroke ${big.key.toFixed(1)} ms (one refresh; keystroke after it)`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
