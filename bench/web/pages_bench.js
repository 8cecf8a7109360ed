'use strict';
// Figures of the export page, the hidden collection panels and the settings
// page's live load in headless Chromium, against the real kelo-erp (folders,
// stats) and a scripted desktop (nothing asserted, figures printed):
//   KELO_ERP=<kelo-erp> KELO_WEB_DIR=<built page> node bench/web/pages_bench.js [RUNS]
// - export page: a cloud list of 50,000 items, from the list's answer to the
//   rows painted; the 250 ms refresh poll and the 300 ms pull poll over that
//   list (row changes counted while they run);
// - collection panels: a driver log of 5,000 entries (BENCH_LOG_ENTRIES) polled every second,
//   unchanged and with one new entry a poll (redraws counted, the page's work
//   per poll);
// - settings: the 2 s stats poll while nothing changes (redraws counted);
// - batch: the batch window's "套用" (a price factor) over 50,000 realistic
//   products of kelo-make-library (KELO_MAKE_LIBRARY) as the page sends it,
//   straight to kelo-erp: the request's size and the answer's time and size
//   (the page's side of it is in batch_bench.js).
// The page's work per answer: from the answer reaching the page to the end of
// the tasks it starts (a timer set at the answer's arrival runs after them).
const { execFileSync } = require('node:child_process');
const { adminApp } = require('../../tests/web/lib/erp_app.js');
const { startBackend } = require('../../tests/extension/lib/backend.js');
const { WATCH } = require('./probes.js');
const { waitFor } = require('../../tests/extension/lib/timing.js');

const RUNS = Number(process.argv[2] || 5);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;

// node:test's `t` for adminApp: closers run at the end of a case.
function fakeT() {
  const closers = [];
  return { after: (fn) => closers.push(fn), close: async () => { for (const fn of closers.reverse()) await fn(); } };
}

function gate() {
  let open;
  const p = new Promise((r) => (open = r));
  return { p, open };
}

// Mutations under a selector, counted (childList and text changes).
const COUNT = (sel) => {
  window.__mut = window.__mut || {};
  window.__obs = window.__obs || {};
  if (window.__obs[sel]) window.__obs[sel].disconnect();
  window.__mut[sel] = 0;
  window.__obs[sel] = new MutationObserver((ms) => (window.__mut[sel] += ms.length));
  window.__obs[sel].observe(document.querySelector(sel), { childList: true, subtree: true, characterData: true, attributes: true });
};
const mutations = (page, sel) => page.evaluate((s) => window.__mut[s], sel);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function exportPage() {
  const t = fakeT();
  const N = 50000;
  const list = Array.from({ length: N }, (_, i) => ({ name: '拼多多 女士保温杯 大容量 316 不锈钢 款' + i, source: { platform: 'pdd', itemId: String(900000000 + i) } }));
  const pulled = list.filter((_, i) => i % 5 === 0).map((r) => r.source.itemId);
  let hold = null;
  let progress = { status: 'done', current: 0, total: 0 };
  const app = await adminApp(t, {
    fill: (b, token) => b.createFolder(token, '拼多多货'),
    setup: ({ desktop }) => {
      desktop.on('ListPddCloudProducts', () => (hold ? hold.p.then(() => list) : list));
      desktop.on('GetPulledPddItemIds', pulled);
      desktop.on('GetRefreshProgress', () => progress);
      desktop.on('GetPullProgress', () => progress);
      desktop.on('PullPddProducts', () => hold.p.then(() => ({ pulled: 3, errors: [] })));
    },
  });
  const { page, desktop } = app;
  await page.evaluate(WATCH, ['ListPddCloudProducts', 'GetPulledPddItemIds', 'GetRefreshProgress', 'GetPullProgress']);
  const out = {};
  const draws = [];
  const ends = [];
  for (let r = 0; r < RUNS; r++) {
    await page.evaluate(() => (window.__work = []));
    const t0 = Date.now();
    if (r === 0) await page.click('.tab[data-page="exportpdd"]');
    else await page.click('#xp-refresh');
    await waitFor(async () => (await page.locator('#xp-refresh').textContent()) === '🔄 刷新', { what: 'refresh over', timeoutMs: 120000 });
    ends.push(Date.now() - t0);
    const w = await page.evaluate(() => window.__work);
    // The list's answer: its parse and the next call; the pulled ids' answer: the drawing.
    draws.push(w.filter((x) => x.name === 'ListPddCloudProducts' || x.name === 'GetPulledPddItemIds').reduce((a, x) => a + x.ms, 0));
  }
  out['cloud list of 50,000: page work from the answers to the rows drawn'] = fmt(draws);
  out['the same, click to refresh over, through the test bridge'] = fmt(ends);
  out['rows in the page'] = await page.locator('#xp-rows .xp-row').count();
  // A frame: the click's work plus layout.
  const all = [];
  for (let r = 0; r < RUNS; r++) {
    all.push(await page.evaluate(() => { const t0 = performance.now(); document.querySelector('#xp-all').click(); void document.body.offsetHeight; return performance.now() - t0; }));
    await page.click('#xp-none');
  }
  out['全选 over 50,000, redraw'] = fmt(all);

  // The refresh poll while the list is held: only the bar may change.
  await page.evaluate(COUNT, '#xp-rows');
  await page.evaluate(COUNT, '#xp-summary');
  hold = gate();
  progress = { status: 'running', current: 0, total: 4 << 20 };
  const before = desktop.callsOf('GetRefreshProgress').length;
  await page.evaluate(() => (window.__work = []));
  await page.click('#xp-refresh');
  for (let i = 0; i < 12; i++) {
    progress = { status: 'running', current: (i + 1) << 18, total: 4 << 20 };
    await sleep(250);
  }
  const polls = desktop.callsOf('GetRefreshProgress').length - before;
  const pollWork = (await page.evaluate(() => window.__work)).filter((x) => x.name === 'GetRefreshProgress').map((x) => x.ms);
  out['refresh poll, 3 s held: polls / row changes / summary changes'] = `${polls} / ${await mutations(page, '#xp-rows')} / ${await mutations(page, '#xp-summary')}`;
  out['refresh poll: page work per poll'] = fmt(pollWork);
  out['bar text while held'] = await page.locator('#xp-bar-text').textContent();
  hold.open();
  await waitFor(async () => (await page.locator('#xp-refresh').textContent()) === '🔄 刷新', { what: 'refresh over', timeoutMs: 120000 });

  // The pull poll over 50,000 ticked rows.
  await page.click('#xp-all');
  await page.evaluate(COUNT, '#xp-rows');
  hold = gate();
  const pullBefore = desktop.callsOf('GetPullProgress').length;
  await page.evaluate(() => (window.__work = []));
  await page.click('#xp-pull');
  for (let i = 0; i < 10; i++) {
    progress = { status: 'running', current: i * 10, total: N, message: '下载图片' };
    await sleep(300);
  }
  const pullPolls = desktop.callsOf('GetPullProgress').length - pullBefore;
  const pullWork = (await page.evaluate(() => window.__work)).filter((x) => x.name === 'GetPullProgress').map((x) => x.ms);
  out['pull poll, 3 s held, 50,000 ticked: polls / row changes'] = `${pullPolls} / ${await mutations(page, '#xp-rows')}`;
  out['pull poll: page work per poll'] = fmt(pullWork);
  hold.open();
  await waitFor(async () => (await page.locator('#xp-pull').textContent()) === '📥 拉取到Ventu', { what: 'pull over', timeoutMs: 120000 });
  await t.close();
  return out;
}

function driverLog(n, from = 0) {
  const levels = ['info', 'warn', 'error', 'success'];
  return Array.from({ length: n }, (_, i) => ({ at: new Date(Date.UTC(2026, 11, 16, 1, 0, 0) + (from + i) * 1000).toISOString(), level: levels[(from + i) % 4], message: '采集 第' + (from + i) + '件 女士保温杯 大容量 已保存到库' }));
}

// BENCH_LOG_ENTRIES: the log's length (5,000; our own drivers keep 200).
const LOG_N = Number(process.env.BENCH_LOG_ENTRIES || 5000);

async function panels() {
  const t = fakeT();
  const IDLE = { chromeFound: true, running: true, endpoint: 'http://127.0.0.1:9333', nodeRun: true, status: 'running', phase: '搜索', successCount: 5, failedCount: 0, skippedCount: 0, blockReason: '', lastMessage: '已采集', taskCount: 3 };
  let pdd = { ...IDLE, logs: driverLog(LOG_N) };
  let shopee = { ...IDLE, logs: driverLog(LOG_N) };
  const app = await adminApp(t, {
    beforeLoad: (page, desktop) => {
      desktop.on('PddStatus', () => pdd);
      desktop.on('ShopeeStatus', () => shopee);
      desktop.on('ShopeeCookieStatus', { ok: true, hasCookie: false });
    },
  });
  const { page, desktop } = app;
  const out = {};
  for (const [name, box, method, set] of [
    ['pdd', '#pdd-log', 'PddStatus', (v) => (pdd = v)],
    ['shopee', '#sp-log', 'ShopeeStatus', (v) => (shopee = v)],
  ]) {
    await page.evaluate(WATCH, [method]);
    await page.evaluate((n) => document.querySelector(`.tab[data-page="${n}"]`).click(), name);
    await waitFor(async () => (await page.locator(box).textContent()).length > 100, { what: name + ' log' });
    await sleep(1200);
    await page.evaluate(COUNT, box);
    await page.evaluate(() => (window.__work = []));
    let before = desktop.callsOf(method).length;
    await sleep(6000);
    const same = (await page.evaluate(() => window.__work)).map((x) => x.ms);
    out[`${name}: ${LOG_N} entries unchanged, 6 s: polls / log redraws`] = `${desktop.callsOf(method).length - before} / ${await mutations(page, box)}`;
    out[`${name}: page work per unchanged poll`] = fmt(same);
    // One new entry a poll, the oldest dropped (a log kept at its length).
    await page.evaluate(COUNT, box);
    await page.evaluate(() => (window.__work = []));
    before = desktop.callsOf(method).length;
    for (let i = 1; i <= 6; i++) {
      set({ ...IDLE, logs: driverLog(LOG_N, i) });
      await sleep(1000);
    }
    const changed = (await page.evaluate(() => window.__work)).map((x) => x.ms);
    out[`${name}: one new entry a poll, 6 changes: polls / log redraws`] = `${desktop.callsOf(method).length - before} / ${await mutations(page, box)}`;
    out[`${name}: page work per changed poll`] = fmt(changed);
    await page.evaluate(() => document.querySelector('.tab[data-page="products"]').click());
  }
  await t.close();
  return out;
}

async function settingsLoad() {
  const t = fakeT();
  const app = await adminApp(t, {});
  const { page, desktop } = app;
  const out = {};
  await page.evaluate(WATCH, ['ApiRequest']);
  await page.click('.tab[data-page="settings"]');
  await waitFor(async () => (await page.locator('#load-total').textContent()) !== '', { what: 'load line' });
  await page.evaluate(COUNT, '#load-box');
  await page.evaluate(() => (window.__work = []));
  const reads = () => desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/generate/stats').length;
  const before = reads();
  await sleep(10500);
  out['stats poll, nothing changed, 10.5 s: polls / redraws of the section'] = `${reads() - before} / ${await mutations(page, '#load-box')}`;
  const work = (await page.evaluate(() => window.__work)).filter((x) => x.args.includes('/api/v1/generate/stats')).map((x) => x.ms);
  out['page work per stats answer'] = fmt(work);
  await t.close();
  return out;
}

async function batchApply() {
  const backend = await startBackend();
  try {
    const token = await backend.setupAdmin('admin');
    await backend.halt();
    execFileSync(process.env.KELO_MAKE_LIBRARY, ['--products', '50000', '--out', backend.dirs.data, '--owner', 'admin', '--folder', '大库']);
    // A library of 1 GB takes longer to load than the harness waits.
    await backend.resume().catch(() => {});
    await waitFor(async () => (await fetch(backend.url + '/api/v1/health').catch(() => null))?.status === 200, { timeoutMs: 1500000, what: 'the library loaded' });
    const list = await backend.must('GET', '/api/v1/products?view=page', { token });
    const ids = (list.products || list).map((p) => p.id);
    const out = {};
    const times = [];
    for (let r = 0; r < RUNS; r++) {
      const body = JSON.stringify({ ids, price: { mode: 'multiply', value: r % 2 ? 1 / 0.9 : 0.9 } });
      const t0 = performance.now();
      const res = await backend.call('POST', '/api/v1/products/batch', { token, body });
      times.push(performance.now() - t0);
      if (res.status !== 200) throw new Error('batch: ' + res.status + ' ' + res.text.slice(0, 200));
      out['"套用" over ' + ids.length + ': request / answer size'] = `${(Buffer.byteLength(body) / 1048576).toFixed(2)} MB / ${(Buffer.byteLength(res.text) / 1048576).toFixed(2)} MB (updated ${res.body.updated})`;
    }
    out['the answer\'s time'] = fmt(times);
    return out;
  } finally {
    await backend.stop();
  }
}

(async () => {
  const only = (process.env.BENCH_ONLY || 'export,panels,settings,batch').split(',');
  const parts = { export: exportPage, panels, settings: settingsLoad, batch: batchApply };
  for (const name of only) {
    const out = await parts[name]();
    console.log(`## ${name}`);
    for (const [k, v] of Object.entries(out)) console.log(`| ${k} | ${v} |`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
