'use strict';
// Shop-page collection and the task walk at scale, in chromium:
// - a shop page of 3,000 cards and a 3,000-item list stash (a plain page):
//   finding the links, building the shallow records, and the paging loop's
//   own work for one page with every wait cut to a turn of the event loop
//   (the JSON text of the record's message, the larger part, said apart);
// - the extension's own page with real storage, the real worker and the real
//   kelo-erp: adding to and saving a list of 8,000 tasks, the walk's own work
//   per product beyond its item wait (the page's task, the status save, the
//   next task) at 1,000 and 8,000 tasks and the worker's upload that follows
//   in the background, the encoded size per task and the largest list the
//   backend's body cap admits, and "SUBMIT_BATCH" of the 3,000 records.
// Each step prints its wall time and the CPU time it cost chromium (every
// process and thread of it, chromium_cpu.js): on a loaded machine the wall
// time is mostly waiting for a core, the CPU time is the work.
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
const { cpuOf } = require('./chromium_cpu.js');

const EXT = path.join(__dirname, '..', '..', 'extension');
const CARDS = 3000;
const TRIALS = 7;
// The walk's item wait, real in this bench and taken off its figure.
const WALK_WAIT_MS = 300;

// The modules' parts in one script, as the build bundles them.
function bundleParts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-tasks-bench-'));
  const entry = path.join(dir, 'parts.js');
  const names = {
    store: 'storefront/tasks/content-task-store.js',
    walk: 'storefront/tasks/content-task-walk.js',
    shop: 'storefront/shopee/content-shop.js',
    paging: 'storefront/shopee/content-shop-paging.js',
  };
  fs.writeFileSync(entry, Object.entries(names).map(([k, f]) => `export * as ${k} from ${JSON.stringify(path.join(EXT, f))};`).join('\n'));
  const out = execFileSync(process.env.KELO_ESBUILD || 'esbuild', [entry, '--bundle', '--format=iife', '--global-name=parts', '--charset=utf8', '--target=es2020', '--log-level=warning']);
  fs.rmSync(dir, { recursive: true, force: true });
  return out.toString('utf8');
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the shop page: the cards and the stash, then window.shopBench with
// the steps, each answering its wall times.
async function shopSetup({ cards }) {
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

  const timed = (trials, fn) => {
    const times = [];
    let v;
    for (let i = 0; i < trials; i++) {
      const t0 = performance.now();
      v = fn();
      times.push(performance.now() - t0);
    }
    return { ms: median(times), v };
  };
  const scrapeAll = () => parts.shop.scrapeShopLinks(document, location.href);
  const links = scrapeAll();
  const stashed = parts.shop.readListStash(document);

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
    // A message costs its JSON text, as chromium makes one of it; how long that takes is kept apart.
    runtime: {
      sendMessage: (m, cb) => {
        const t0 = performance.now();
        JSON.stringify(m);
        messageMs += performance.now() - t0;
        cb({ ok: true });
      },
    },
  };
  let messageMs = 0;
  let clock = 0;
  // Every wait is a turn of the event loop, by a message port: timers nested
  // this deep wait at least 4 ms each. Limits never fire: the fake storage
  // answers at once.
  const turn = new MessageChannel();
  const woken = [];
  turn.port1.onmessage = () => woken.shift()();
  const nextTurn = () => new Promise((r) => (woken.push(r), turn.port2.postMessage(0)));
  const timing = { now: () => clock, after: () => () => {}, sleep: (ms) => nextTurn().then(() => void (clock += ms)) };
  const lines = [];
  const bar = { showToast: () => {}, addLog: (l, line) => lines.push(line), refreshCounts: () => {} };
  const store = parts.store.createTaskStore({ chrome, timing, addLog: () => {}, showToast: () => {} });
  const shop = parts.shop.createShopPage({ doc: document, win: window, chrome, timing, store, bar: () => bar });
  let snapshots = 0;
  const counted = { ...shop, scrape: () => (snapshots++, shop.scrape()) };
  const paging = parts.paging.createPaging({ doc: document, win: window, chrome, timing, shop: counted, bar: () => bar, version: 'bench' });
  const firstCard = section.querySelector('a');
  let round = 0;

  window.shopBench = {
    links: links.length,
    scrape: (trials) => timed(trials, scrapeAll).ms,
    build: (trials) => timed(trials, () => parts.shop.pageRecords(stashed, links, location.origin, location.host)).ms,
    // How loaded the machine is: one JSON text of the stash items.
    ref: (trials) => timed(trials, () => JSON.stringify(items)).ms,
    async page(rounds) {
      const times = [];
      const messages = [];
      for (let i = 0; i < rounds; i++, round++) {
        delete mem.keloShopTasks;
        snapshots = 0;
        messageMs = 0;
        // Every round is a page the loop has not seen yet: its first link changes.
        firstCard.setAttribute('href', firstCard.getAttribute('href') + '&round=' + round);
        await chrome.storage.local.set({ keloShopAutoPaging: { enabled: true, runId: 'r' + round } });
        const t0 = performance.now();
        await paging.performListAutoPaging('r' + round);
        times.push(performance.now() - t0);
        messages.push(messageMs);
      }
      return { ms: median(times), messageMs: median(messages), snapshots, lines: lines.slice(-12) };
    },
  };
}

// Runs in the extension's page: real storage, the real worker and backend.
// window.extBench gets the steps, each answering its wall time.
async function extensionSetup() {
  const { store: S, walk: W, shop: C } = parts;
  const timingNow = { now: () => Date.now(), after: () => () => {}, sleep: () => Promise.resolve() };
  const store = S.createTaskStore({ chrome, timing: timingNow, addLog: () => {}, showToast: () => {} });
  const name = encodeURIComponent('保溫杯 不鏽鋼 500ml 大容量 戶外 運動 水壺 附提把 禮物');
  const link = (i) => ({ shopId: '100100' + (i % 5), itemId: String(20000000000 + i), url: `https://shopee.tw/${name}-i.100100${i % 5}.${20000000000 + i}?sp_atk=${'a'.repeat(36)}&xptdk=${'b'.repeat(36)}` });
  const tasksOf = (n) => Array.from({ length: n }, (_, i) => S.shopeeTask(link(i), Date.now()));
  const synced = () => chrome.runtime.sendMessage({ type: 'KELO_TASKS', op: 'synced', platform: 'shopee' });
  const perTask = S.utf8Length(JSON.stringify(tasksOf(1000))) / 1000;
  let fresh = 100000;
  let list = [];

  window.extBench = {
    bytesPerTask: perTask,
    largest: Math.floor((S.BODY_LIMIT - 30) / (perTask + 1)),
    ref() {
      const t0 = performance.now();
      JSON.stringify(tasksOf(8000));
      return performance.now() - t0;
    },
    // The list is put in place (and uploaded) outside the timings.
    async prepare(n, auto) {
      list = tasksOf(n).map((t) => (auto ? { ...t, auto: true } : t));
      await (await store.save('shopee', list)).uploaded;
      await chrome.storage.local.set({ shopeeBatch: { count: 1 } });
    },
    // addTasks of 30 new tasks and the save it makes.
    async add() {
      const tasks = Array.from({ length: 30 }, () => S.shopeeTask(link(fresh++), Date.now()));
      const t0 = performance.now();
      await store.addTasks(tasks);
      return performance.now() - t0;
    },
    // The walk's own work for one product beyond its wait: from the page's
    // check to the next address, less the item wait, cut to waitMs (writes
    // that run during the wait cost the walk nothing). With settle, the
    // worker's upload of the list that follows is waited for (outside the
    // wall time, inside the CPU time).
    async walk(at, settle, waitMs) {
      const win = { location: { href: list[at].url, replace: () => {} } };
      const item = { submitCurrentDetail: async () => ({ ok: true, record: { name: 'x', source: { itemId: '1' }, images: [], variations: [] }, reply: { ok: true } }) };
      const timing = { ...timingNow, sleep: () => new Promise((r) => setTimeout(r, waitMs)) };
      const walk = W.createTaskWalk({ chrome, timing, doc: document, win, store, item, bar: () => ({ showToast: () => {}, refreshCounts: () => {} }), random: () => 0 });
      const t0 = performance.now();
      const replaced = await new Promise((resolve) => {
        win.location.replace = resolve;
        walk.checkAutoCollect();
      });
      const ms = performance.now() - t0 - waitMs;
      if (replaced !== list[at + 1].url) throw new Error('walk went to ' + replaced);
      if (settle && (await synced()).uploaded !== true) throw new Error('the list was not uploaded');
      return ms;
    },
    // What the worker does in the background: the list's upload after one status change.
    async upload() {
      const t0 = performance.now();
      await store.updateTaskStatus(list[0].id, 1);
      const r = await synced();
      return { ms: performance.now() - t0, ok: r.uploaded };
    },
    // SUBMIT_BATCH of shallow records, one after another in the worker.
    async submit(count) {
      const items = Array.from({ length: count }, (_, i) => ({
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
      return { ms: performance.now() - t0, reply: { ok: reply.ok, imported: reply.imported, updated: reply.updated, failed: reply.failed } };
    },
  };
}

// A step run `trials` times from here: the median of its wall times (as the
// step answers them) and its CPU time in chromium per run.
async function step(page, trials, fn, arg) {
  const walls = [];
  const cpus = [];
  const values = [];
  for (let i = 0; i < trials; i++) {
    const { value, cpuMs } = await cpuOf(() => page.evaluate(fn, arg), () => page.evaluate(() => 0));
    walls.push(typeof value === 'number' ? value : value.ms);
    cpus.push(cpuMs);
    values.push(value);
  }
  return { ms: median(walls), cpu: median(cpus), values };
}

const figure = (r, digits = 1) => `${r.ms.toFixed(digits)} ms wall, ${r.cpu.toFixed(digits)} ms CPU`;

async function main() {
  const source = bundleParts();
  console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
  const b = await launch();
  try {
    await b.context.route('https://shopee.tw/**', (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><html><body></body></html>' }));
    const page = await b.context.newPage();
    await page.goto('https://shopee.tw/bestshop');
    await page.evaluate(source + '\nwindow.parts = parts;');
    await page.evaluate(shopSetup, { cards: CARDS });
    const links = await page.evaluate(() => shopBench.links);
    // One run per evaluate, so that the CPU time is that of one run.
    const ref = await step(page, TRIALS, () => shopBench.ref(1));
    const scrape = await step(page, TRIALS, () => shopBench.scrape(1));
    const build = await step(page, TRIALS, () => shopBench.build(1));
    const round = await step(page, TRIALS, () => shopBench.page(1));
    const { snapshots, lines } = await page.evaluate(() => shopBench.page(1));
    if (process.env.DEBUG) console.log(lines);
    console.log(`reference, JSON text of the ${CARDS}-item stash in the page: ${figure(ref, 2)}`);
    console.log(`scrapeShopLinks at ${links} cards: ${figure(scrape, 2)} (median of ${TRIALS})`);
    console.log(`${CARDS} shallow records from the stash: ${figure(build, 2)} (median of ${TRIALS})`);
    const message = median(round.values.map((v) => v.messageMs));
    console.log(`paging loop, one page at ${CARDS} cards without its waits: ${figure(round)} (${snapshots} snapshots and the record, whose message text alone took ${message.toFixed(1)} ms; median of ${TRIALS})`);
  } finally {
    await b.close();
  }

  if (process.argv.includes('--shop-only')) return;
  const backend = await startBackend();
  const ext = await openExtension();
  try {
    const token = await backend.setupAdmin();
    await ext.setSync({ backendUrl: backend.url, token });
    const hub = ext.hub;
    await hub.evaluate(source + '\nwindow.parts = parts;');
    await hub.evaluate(extensionSetup);
    const sizes = await hub.evaluate(() => ({ bytesPerTask: extBench.bytesPerTask, largest: extBench.largest }));
    const ref = await step(hub, 3, () => extBench.ref());
    console.log(`reference, JSON text of 8,000 tasks in the extension's page: ${figure(ref)}`);
    console.log(`encoded task: ${sizes.bytesPerTask.toFixed(0)} bytes; the 4 MiB cap admits about ${sizes.largest} tasks`);
    // 8,000 and more are above the cap: the adds upload nothing.
    await hub.evaluate(() => extBench.prepare(8000, false));
    const add = await step(hub, 5, () => extBench.add());
    console.log(`addTasks of 30 onto 8,000 with the save: ${figure(add)} (median of 5)`);
    for (const n of [1000, 8000]) {
      const walls = [];
      const cpus = [];
      for (let k = 0; k < 5; k++) {
        await hub.evaluate((count) => extBench.prepare(count, true), n);
        const { value, cpuMs } = await cpuOf(() => hub.evaluate(([at, ms]) => extBench.walk(at, true, ms), [Math.floor(n / 2) + k, WALK_WAIT_MS]), () => hub.evaluate(() => 0));
        walls.push(value);
        cpus.push(cpuMs);
      }
      console.log(`walk's own work per product at ${n} tasks, beyond a ${WALK_WAIT_MS} ms item wait: ${figure({ ms: median(walls), cpu: median(cpus) })} (median of 5; the CPU time includes the worker's upload that follows)`);
      const u = await hub.evaluate(() => extBench.upload());
      console.log(`the worker's upload after a status change at ${n} tasks, in the background: ${u.ms.toFixed(1)} ms (uploaded: ${u.ok})`);
    }
    if (!process.argv.includes('--no-submit')) {
      const s = await hub.evaluate((count) => extBench.submit(count), CARDS);
      console.log(`SUBMIT_BATCH of ${CARDS} shallow records to kelo-erp: ${(s.ms / 1000).toFixed(1)} s, ${(s.ms / CARDS).toFixed(1)} ms per payload ${JSON.stringify(s.reply)}${s.ms > 120000 ? ' — above the 120 s limit' : ''}`);
    }
  } finally {
    await ext.close();
    await backend.stop();
  }
  console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
