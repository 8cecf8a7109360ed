'use strict';
// Shop-page collection and the task walk at scale, in chromium:
// - a shop page of 3,000 cards and a 3,000-item list stash (a plain page):
//   finding the links, building the shallow records, and the paging loop's
//   own work for one page with every wait cut to nothing;
// - the extension's own page with real storage, the real worker and the real
//   kelo-erp: adding to and saving a list of 8,000 tasks, the walk's own work
//   per product (the page's task, the status save, the next task) at 1,000
//   and 8,000 tasks and the worker's upload that follows in the background, the encoded size per task and the largest list
//   the backend's body cap admits, and "SUBMIT_BATCH" of the 3,000 records.
// Run: KELO_ERP=build/kelo-erp KELO_EXTENSION_DIR=build/extension node bench/extension/tasks_bench.js
// (--shop-only: the shop page alone; --no-submit: without the SUBMIT_BATCH,
// which takes minutes on a loaded machine)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('../../tests/extension/lib/chromium.js');
const { startBackend } = require('../../tests/extension/lib/backend.js');
const { openExtension } = require('../../tests/extension/lib/worker_page.js');

const EXT = path.join(__dirname, '..', '..', 'extension');
const CARDS = 3000;
const TRIALS = 7;

// The modules' parts in one script, as the build bundles them.
function bundleParts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-tasks-bench-'));
  const entry = path.join(dir, 'parts.js');
  const names = { store: 'content-task-store.js', walk: 'content-task-walk.js', shop: 'content-shop.js', paging: 'content-shop-paging.js' };
  fs.writeFileSync(entry, Object.entries(names).map(([k, f]) => `export * as ${k} from ${JSON.stringify(path.join(EXT, f))};`).join('\n'));
  const out = execFileSync(process.env.KELO_ESBUILD || 'esbuild', [entry, '--bundle', '--format=iife', '--global-name=parts', '--charset=utf8', '--target=es2020', '--log-level=warning']);
  fs.rmSync(dir, { recursive: true, force: true });
  return out.toString('utf8');
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the shop page: the cards, the stash, then the timings.
async function shopMeasure({ cards, trials }) {
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const { ROLES } = parts.shop;
  const cls = (sel) => sel.slice(1);
  const section = document.createElement('div');
  section.className = cls(ROLES.allProducts);
  const name = encodeURIComponent('保溫杯 不鏽鋼 500ml 大容量 戶外 運動 水壺');
  const html = [];
  const items = [];
  for (let i = 0; i < cards; i++) {
    const id = 20000000000 + i;
    html.push(`<div class="${cls(ROLES.card)}"><a href="/${name}-i.1001.${id}?sp_atk=${'a'.repeat(36)}&xptdk=${'b'.repeat(36)}">商品</a></div>`);
    items.push({
      itemId: String(id),
      shopId: '1001',
      name: '商品 ' + i + ' 保溫杯 不鏽鋼 500ml',
      price: 29900000,
      priceMin: 29900000,
      image: 'img' + i,
      images: Array.from({ length: 9 }, (_, k) => 'img' + i + '_' + k),
      stock: 50,
      tierVariations: [{ name: '顏色', options: ['紅', '藍', '綠'], images: ['a', 'b', 'c'] }],
      models: [{ modelid: 1, name: '紅', price: 29900000, stock: 5, extinfo: { tier_index: [0] } }],
      shopName: '小店',
      currency: 'TWD',
    });
  }
  section.innerHTML = html.join('') + `<div class="${cls(ROLES.pager)}"><button class="${cls(ROLES.next)}" disabled>›</button></div>`;
  document.body.appendChild(section);
  const stash = document.createElement('div');
  stash.id = parts.shop.LIST_STASH_ID;
  stash.textContent = JSON.stringify({ count: items.length, items });
  document.body.appendChild(stash);

  const time = (fn) => {
    const t0 = performance.now();
    const v = fn();
    return [performance.now() - t0, v];
  };
  const scrapes = [];
  const builds = [];
  let links = [];
  for (let i = 0; i < trials; i++) {
    let t;
    [t, links] = time(() => parts.shop.scrapeShopLinks(document, location.href));
    scrapes.push(t);
    const stashed = parts.shop.readListStash(document);
    [t] = time(() => parts.shop.pageRecords(stashed, links, location.origin, location.host));
    builds.push(t);
  }

  // One page of the paging loop, every wait cut to nothing: the snapshots,
  // the record (in-memory storage that copies as storage does) and the stop.
  const mem = {};
  const chrome = {
    storage: {
      local: {
        get: async (keys) => {
          const out = {};
          for (const [k, d] of Object.entries(keys)) out[k] = k in mem ? JSON.parse(JSON.stringify(mem[k])) : d;
          return out;
        },
        set: async (o) => Object.entries(o).forEach(([k, v]) => (mem[k] = JSON.parse(JSON.stringify(v)))),
        remove: async (k) => delete mem[k],
      },
    },
    runtime: { sendMessage: (m, cb) => (JSON.stringify(m), cb({ ok: true })) },
  };
  let clock = 0;
  // Limits never fire: the fake storage answers at once.
  const timing = { now: () => clock, after: () => () => {}, sleep: (ms) => new Promise((r) => setTimeout(() => ((clock += ms), r()), 0)) };
  const lines = [];
  const bar = { showToast: () => {}, addLog: (l, line) => lines.push(line), refreshCounts: () => {} };
  const store = parts.store.createTaskStore({ chrome, timing, addLog: () => {}, showToast: () => {} });
  const shop = parts.shop.createShopPage({ doc: document, win: window, chrome, timing, store, bar: () => bar });
  let snapshots = 0;
  const counted = { ...shop, scrape: () => (snapshots++, shop.scrape()) };
  const paging = parts.paging.createPaging({ doc: document, win: window, chrome, timing, shop: counted, bar: () => bar, version: 'bench' });
  const rounds = [];
  const firstCard = section.querySelector('a');
  for (let i = 0; i < 3; i++) {
    delete mem.keloShopTasks;
    snapshots = 0;
    // Every round is a page the loop has not seen yet: its first link changes.
    firstCard.setAttribute('href', firstCard.getAttribute('href') + '&round=' + i);
    await chrome.storage.local.set({ keloShopAutoPaging: { enabled: true, runId: 'r' + i } });
    const t0 = performance.now();
    await paging.performListAutoPaging('r' + i);
    rounds.push(performance.now() - t0);
  }
  // How loaded the machine is: one JSON text of the 3,000 stash items.
  const ref = [];
  for (let i = 0; i < trials; i++) ref.push(time(() => JSON.stringify(items))[0]);
  return { scrape: median(scrapes), build: median(builds), links: links.length, page: median(rounds), snapshots, lines: lines.slice(-12), ref: median(ref) };
}

// Runs in the extension's page: real storage, the real worker and backend.
async function extensionMeasure({ counts, submitCount }) {
  const { store: S, walk: W, shop: C } = parts;
  const timingNow = { now: () => Date.now(), after: () => () => {}, sleep: () => Promise.resolve() };
  const store = S.createTaskStore({ chrome, timing: timingNow, addLog: () => {}, showToast: () => {} });
  const name = encodeURIComponent('保溫杯 不鏽鋼 500ml 大容量 戶外 運動 水壺 附提把 禮物');
  const link = (i) => ({ shopId: '100100' + (i % 5), itemId: String(20000000000 + i), url: `https://shopee.tw/${name}-i.100100${i % 5}.${20000000000 + i}?sp_atk=${'a'.repeat(36)}&xptdk=${'b'.repeat(36)}` });
  const tasksOf = (n) => Array.from({ length: n }, (_, i) => S.shopeeTask(link(i), Date.now()));
  const out = {};
  const ref0 = performance.now();
  JSON.stringify(tasksOf(8000));
  out.ref = performance.now() - ref0;
  const perTask = S.utf8Length(JSON.stringify(tasksOf(1000))) / 1000;
  out.bytesPerTask = perTask;
  out.largest = Math.floor((S.BODY_LIMIT - 30) / (perTask + 1));

  // addTasks with 8,000 stored and 30 new, and the save it makes. The list
  // is put in place (and uploaded) first, outside the timing.
  await (await store.save('shopee', tasksOf(8000))).uploaded;
  const adds = [];
  for (let i = 0; i < 3; i++) {
    const fresh = Array.from({ length: 30 }, (_, k) => S.shopeeTask(link(100000 + i * 30 + k), Date.now()));
    const t0 = performance.now();
    await store.addTasks(fresh);
    adds.push(performance.now() - t0);
  }
  out.add8000 = adds.sort((a, b) => a - b)[1];

  // The walk's own work for one product: from the page's check to the next address.
  out.walk = {};
  for (const n of counts) {
    const list = tasksOf(n).map((t) => ({ ...t, auto: true }));
    const times = [];
    for (let k = 0; k < 3; k++) {
      const at = Math.floor(n / 2) + k;
      await (await store.save('shopee', list)).uploaded;
      await chrome.storage.local.set({ shopeeBatch: { count: 1 } });
      const win = { location: { href: list[at].url, replace: () => {} } };
      const item = { submitCurrentDetail: async () => ({ ok: true, record: { name: 'x', source: { itemId: '1' }, images: [], variations: [] }, reply: { ok: true } }) };
      const walk = W.createTaskWalk({ chrome, timing: timingNow, doc: document, win, store, item, bar: () => ({ showToast: () => {}, refreshCounts: () => {} }), random: () => 0 });
      const t0 = performance.now();
      const replaced = await new Promise((resolve) => {
        win.location.replace = resolve;
        walk.checkAutoCollect();
      });
      times.push(performance.now() - t0);
      if (replaced !== list[at + 1].url) throw new Error('walk went to ' + replaced);
    }
    out.walk[n] = times.sort((a, b) => a - b)[1];
    // What the worker then does in the background: the list's upload after one status change.
    const t0 = performance.now();
    await store.updateTaskStatus(list[0].id, 1);
    const synced = await chrome.runtime.sendMessage({ type: 'KELO_TASKS', op: 'synced', platform: 'shopee' });
    out.upload = out.upload || {};
    out.upload[n] = { ms: performance.now() - t0, ok: synced.uploaded };
  }

  // SUBMIT_BATCH of shallow records, one after another in the worker.
  const items = Array.from({ length: submitCount }, (_, i) => ({
    itemId: String(30000000000 + i),
    shopId: '1001',
    name: '批量商品 ' + i,
    price: 19900000,
    image: 'img' + i,
    images: Array.from({ length: 5 }, (_, k) => 'img' + i + '_' + k),
    stock: 5,
    tierVariations: [],
    models: [],
    shopName: '小店',
    currency: 'TWD',
  }));
  const records = C.pageRecords(items, [], 'https://shopee.tw', 'shopee.tw');
  const t0 = performance.now();
  const reply = await chrome.runtime.sendMessage({ type: 'SUBMIT_BATCH', payloads: records });
  out.submit = { ms: performance.now() - t0, reply: { ok: reply.ok, imported: reply.imported, updated: reply.updated, failed: reply.failed } };
  return out;
}

async function main() {
  const source = bundleParts();
  const b = await launch();
  try {
    await b.context.route('https://shopee.tw/**', (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><html><body></body></html>' }));
    const page = await b.context.newPage();
    await page.goto('https://shopee.tw/bestshop');
    await page.evaluate(source + '\nwindow.parts = parts;');
    const r = await page.evaluate(shopMeasure, { cards: CARDS, trials: TRIALS });
    if (process.env.DEBUG) console.log(r.lines);
    console.log(`reference, JSON text of the ${CARDS}-item stash in the page: ${r.ref.toFixed(2)} ms`);
    console.log(`scrapeShopLinks at ${r.links} cards: ${r.scrape.toFixed(2)} ms (median of ${TRIALS})`);
    console.log(`${CARDS} shallow records from the stash: ${r.build.toFixed(2)} ms (median of ${TRIALS})`);
    console.log(`paging loop, one page at ${CARDS} cards without its waits: ${r.page.toFixed(1)} ms (${r.snapshots} snapshots and the record; median of 3)`);
  } finally {
    await b.close();
  }

  if (process.argv.includes('--shop-only')) return;
  const backend = await startBackend();
  const ext = await openExtension();
  try {
    const token = await backend.setupAdmin();
    await ext.setSync({ backendUrl: backend.url, token });
    await ext.hub.evaluate(source + '\nwindow.parts = parts;');
    const submitCount = process.argv.includes('--no-submit') ? 0 : CARDS;
    const r = await ext.hub.evaluate(extensionMeasure, { counts: [1000, 8000], submitCount });
    console.log(`reference, JSON text of 8,000 tasks in the extension's page: ${r.ref.toFixed(1)} ms`);
    console.log(`encoded task: ${r.bytesPerTask.toFixed(0)} bytes; the 4 MiB cap admits about ${r.largest} tasks`);
    console.log(`addTasks of 30 onto 8,000 with the save: ${r.add8000.toFixed(1)} ms (median of 3)`);
    for (const [n, ms] of Object.entries(r.walk)) console.log(`walk's own work per product at ${n} tasks: ${ms.toFixed(1)} ms (median of 3)`);
    for (const [n, u] of Object.entries(r.upload)) console.log(`the worker's upload after a status change at ${n} tasks, in the background: ${u.ms.toFixed(1)} ms (uploaded: ${u.ok})`);
    const s = r.submit;
    if (submitCount) console.log(`SUBMIT_BATCH of ${CARDS} shallow records to kelo-erp: ${(s.ms / 1000).toFixed(1)} s, ${(s.ms / CARDS).toFixed(1)} ms per payload ${JSON.stringify(s.reply)}${s.ms > 120000 ? ' — above the 120 s limit' : ''}`);
  } finally {
    await ext.close();
    await backend.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
