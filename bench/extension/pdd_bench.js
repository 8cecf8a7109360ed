'use strict';
// The Pinduoduo readers at their sizes: the goods search over 5 MB of
// rawData and its cut from a 5 MB page (Node); in chromium's real DOM the
// list items of 1,000 cards from the page state and from the cards, the
// scroll that loads them, the memory of 100,000 collected goods in the
// extension's storage (whole, then in its shards), and the SKU panel
// click-through on 15 x 13 options.
// Run: node bench/extension/pdd_bench.js (KELO_EXTENSION_DIR for the storage part)
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const G = require('../../extension/storefront/pdd/content-pdd-goods.js');
const L = require('../../extension/storefront/pdd/content-pdd-list.js');
const F = require('../../tests/extension/lib/pdd_fixture.js');
const { launch } = require('../../tests/extension/lib/chromium.js');
const { openExtension } = require('../../tests/extension/lib/worker_page.js');

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (fn, runs = 7) => {
  const ms = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(ms);
};

// About 5 MB of state: many goods-like records, the page's goods deep inside.
function bigState(bytes) {
  const filler = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const g = { goods_id: String(100000 + i), goods_name: `商品 ${i} 加厚 防摔 手机壳 硅胶 透明`, thumb_url: `https://img.pdd.test/${i}.jpg`, tags: [{ text: '包邮' }, { text: '退货包运费' }], price: 990 + i };
    size += JSON.stringify(g).length + 1;
    filler.push(g);
  }
  return { store: { list: filler, deep: { a: { b: { goods: F.goodsState({ goodsID: 777777 }) } } } } };
}

function nodePart() {
  const raw = bigState(5 * 1024 * 1024);
  const json = JSON.stringify(raw);
  const html = `<html><head><script>var other = {"x": "}"};</script></head><body><script>window.rawData = ${json};</script><div>${'页面'.repeat(1000)}</div></body></html>`;
  const out = {};
  out.stateBytes = json.length;
  out.findGoodsMs = time(() => G.findPddGoodsObject(raw, '777777'));
  out.extractRawDataMs = time(() => G.extractRawData(html));
  const goodsList = Array.from({ length: 1000 }, (_, i) => ({ data: { goods_id: 200000 + i, goods_name: `壳${i}`, link_url: `goods.html?goods_id=${200000 + i}`, thumb_url: '//t.jpg', min_on_sale_group_price: 990 } }));
  out.listItemsFromStateMs = time(() => L.getPddListItems({ stores: { store: { mainListProps: { goodsList } } } }));
  return out;
}

function bundle(file, name) {
  return execFileSync(process.env.KELO_ESBUILD || 'esbuild', [path.join(__dirname, '..', '..', 'extension', file), '--bundle', '--format=iife', `--global-name=${name}`, '--charset=utf8', '--target=es2020', '--log-level=warning']).toString('utf8');
}

async function domPart() {
  const b = await launch();
  const out = {};
  try {
    const page = await b.context.newPage();
    const cards = Array.from({ length: 1000 }, (_, i) => `<div data-goods-id="${300000 + i}" style="height:30px"><a href="/goods.html?goods_id=${300000 + i}">线${i}</a></div>`).join('');
    await page.route('https://mobile.yangkeduo.com/**', (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: `<!doctype html><body>${cards}</body>` }));
    await page.setViewportSize({ width: 1280, height: 40000 }); // every card inside the window
    await page.goto('https://mobile.yangkeduo.com/search_result.html?search_key=x');
    await page.addScriptTag({ content: bundle('storefront/pdd/content-pdd-list.js', 'pddList') });
    out.listItemsFromDom = await page.evaluate(() => {
      const ms = [];
      let n = 0;
      for (let i = 0; i < 7; i++) {
        const t0 = performance.now();
        n = pddList.getPddListItemsFromDom(document, window).length;
        ms.push(performance.now() - t0);
      }
      return { items: n, msPerPass: ms.sort((a, b) => a - b)[3] };
    });
    await page.setViewportSize({ width: 1280, height: 720 });
    out.autoScroll = await page.evaluate(async () => {
      window.scrollTo(0, 0);
      const timing = { sleep: (ms) => new Promise((r) => setTimeout(r, ms)) };
      const t0 = performance.now();
      const r = await pddList.autoScrollPddList({ doc: document, win: window, timing, stateItems: () => [] });
      return { items: r.items.length, passes: r.passes, ms: Math.round(performance.now() - t0) };
    });
    const dims = [
      { name: '款式', options: Array.from({ length: 15 }, (_, i) => `款${i}`) },
      { name: '尺寸', options: Array.from({ length: 13 }, (_, i) => `寸${i}`) },
    ];
    await page.route('https://mobile.yangkeduo.com/goods.html**', (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: F.goodsPage({ sku: { dims, prices: {} } }) }));
    await page.goto('https://mobile.yangkeduo.com/goods.html?goods_id=1');
    await page.addScriptTag({ content: bundle('storefront/pdd/content-pdd-dom.js', 'pddDom') });
    out.clickThrough15x13 = await page.evaluate(async () => {
      const timing = { sleep: (ms) => new Promise((r) => setTimeout(r, ms)) };
      const t0 = performance.now();
      const r = await pddDom.readPddSkuClickThrough(document, timing);
      return { models: r.models.length, ms: Math.round(performance.now() - t0) };
    });
  } finally {
    await b.close();
  }
  return out;
}

async function storagePart() {
  if (!process.env.KELO_EXTENSION_DIR) return { skipped: 'KELO_EXTENSION_DIR not set' };
  const ext = await openExtension();
  try {
    // The walk's memory module as the content script bundles it, evaluated in
    // the extension's own page (an expression, so no eval in the page).
    await ext.hub.evaluate(`${bundle('storefront/pdd/content-pdd-memory.js', 'pddMemory')}; globalThis.pddMemory = pddMemory; 0`);
    return await ext.hub.evaluate(async () => {
      const local = chrome.storage.local;
      const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const memory = {};
      for (let i = 0; i < 100000; i++) memory[String(400000000 + i)] = 1765000000000 + i;
      await local.set({ pddCollectedGoods: memory });
      // The whole-object form: read it all, add one, write it all.
      const wholeMs = [];
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        const got = (await local.get({ pddCollectedGoods: {} })).pddCollectedGoods;
        got[String(500000000 + i)] = Date.now();
        await local.set({ pddCollectedGoods: got });
        wholeMs.push(performance.now() - t0);
      }
      const mem = pddMemory.createPddMemory(local);
      let t0 = performance.now();
      await mem.add('600000000', Date.now());
      const foldMs = performance.now() - t0;
      const addMs = [];
      for (let i = 1; i <= 9; i++) {
        t0 = performance.now();
        await mem.add(String(600000000 + i), Date.now());
        addMs.push(performance.now() - t0);
      }
      t0 = performance.now();
      const entries = Object.keys(await mem.all()).length;
      const readAllMs = performance.now() - t0;
      const bytes = await local.getBytesInUse(pddMemory.SHARD_KEYS);
      const quota = local.QUOTA_BYTES;
      return { entries, bytes, quota, admits: Math.floor(quota / (bytes / entries)), wholeReadWriteMs: median(wholeMs), firstAddFoldsMs: foldMs, addMs: median(addMs), readAllMs };
    });
  } finally {
    await ext.close();
  }
}

(async () => {
  const ref = time(() => JSON.stringify(Array.from({ length: 20000 }, (_, i) => ({ i, s: 'x'.repeat(20) }))));
  const result = { reference: { jsonStringify20kMs: ref }, node: nodePart(), dom: await domPart(), storage: await storagePart() };
  console.log(JSON.stringify(result, null, 2));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
