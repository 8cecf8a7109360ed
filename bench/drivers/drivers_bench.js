'use strict';
// The collection drivers at their sizes: the PDD memory file of 100,000
// goods (load, append), "state.json" with 200 log lines written per step,
// the PDD driver's own work per goods over a list of 500 cards, and a
// Shopee run over 1,000 pending tasks (start-up, resident memory). The
// sites are a local HTTPS fixture whose pages carry the extension's bar
// elements themselves, so only the drivers' work is measured; Debian's
// chromium through the page tests' launcher, every name but 127.0.0.1
// refused. Figures are printed, never asserted.
//
// Run: node bench/drivers/drivers_bench.js [memory|state|pdd|shopee ...]
// KELO_DRIVERS_DIR: another tree's drivers/ to measure (default ours).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { launch } = require('../../tests/extension/lib/chromium.js');
const { startHttpsFixture } = require('../../tests/extension/lib/https-fixture.js');

const DRIVERS = path.resolve(process.env.KELO_DRIVERS_DIR || path.join(__dirname, '..', '..', 'drivers'));
const RUNS = 7;
const MEMORY_IDS = 100000;
const JOURNAL_LINES = 1000; // a run killed before it folded
const APPENDS = 2000; // one fold among them
const STATE_WRITES = 1000;
const LIST_CARDS = 500;
const PDD_GOODS = 25; // goods collected from that list
const SHOPEE_TASKS = 1000;
const SHOPEE_COLLECT = 30; // collected, then stopped
const RUN_LIMIT_MS = 240000;

const sorted = (xs) => xs.slice().sort((a, b) => a - b);
const pick = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => `${x.toFixed(1)} ms`;
const spread = (xs) => `median ${ms(pick(xs, 0.5))} (${ms(sorted(xs)[0])}–${ms(sorted(xs)[xs.length - 1])}, ${xs.length} runs)`;
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-driver-bench-'));
const stamp = '2026-12-16T10:00:00.123+08:00';

// ---- memory file -------------------------------------------------------

function writeMemory(dir) {
  const entries = {};
  for (let i = 0; i < MEMORY_IDS; i++) entries[String(400000000000 + i * 7919)] = { lastSuccessfulAt: stamp };
  fs.writeFileSync(path.join(dir, 'collected.json'), JSON.stringify({ entries }));
  let journal = '';
  for (let i = 0; i < JOURNAL_LINES; i++) journal += `${JSON.stringify({ key: String(900000000000 + i), entry: { lastSuccessfulAt: stamp } })}\n`;
  fs.writeFileSync(path.join(dir, 'journal.src'), journal);
}

// One load and the appends after it, in a process of its own as a driver
// starts: the first load runs on code not yet compiled.
const MEMORY_CHILD = `
const fs = require('node:fs');
const [memoryJs, file, appends] = process.argv.slice(1);
const { loadMemory } = require(memoryJs);
const clock = { now: () => Date.now() };
const t0 = process.hrtime.bigint();
const m = loadMemory(file, clock);
const load = Number(process.hrtime.bigint() - t0) / 1e6;
const each = [];
for (let i = 0; i < Number(appends); i++) {
  const t = process.hrtime.bigint();
  m.remember(String(800000000000 + i));
  each.push(Number(process.hrtime.bigint() - t) / 1e6);
}
process.stdout.write(JSON.stringify({ load, each, count: m.count() }));
`;

function benchMemory() {
  const dir = tempDir();
  writeMemory(dir);
  const file = path.join(dir, 'run.json');
  const size = fs.statSync(path.join(dir, 'collected.json')).size;
  console.log(`\nPDD memory, ${MEMORY_IDS.toLocaleString()} goods ids (${(size / 1e6).toFixed(1)} MB), ${DRIVERS}`);
  for (const withJournal of [false, true]) {
    const loads = [];
    const appends = [];
    for (let r = 0; r < RUNS; r++) {
      fs.copyFileSync(path.join(dir, 'collected.json'), file);
      fs.rmSync(`${file}.journal`, { force: true });
      if (withJournal) fs.copyFileSync(path.join(dir, 'journal.src'), `${file}.journal`);
      const out = JSON.parse(execFileSync(process.execPath, ['-e', MEMORY_CHILD, path.join(DRIVERS, 'lib', 'memory.js'), file, String(APPENDS)], { maxBuffer: 1 << 24 }));
      loads.push(out.load);
      appends.push(...out.each);
    }
    console.log(`  load${withJournal ? ` with a journal of ${JOURNAL_LINES} lines` : ''}: ${spread(loads)}`);
    if (!withJournal) console.log(`  append: median ${ms(pick(appends, 0.5))}, p99 ${ms(pick(appends, 0.99))}, max ${ms(sorted(appends).at(-1))} (the fold every ${APPENDS} lines among them)`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

// ---- state.json ----------------------------------------------------------

function benchState() {
  const { createState } = require(path.join(DRIVERS, 'lib', 'state.js'));
  const dir = tempDir();
  const clock = { now: () => Date.now() };
  const items = Array.from({ length: 50 }, (_, i) => ({ goodsId: String(500000000000 + i), name: `商品名称 ${'手机壳'.repeat(8)} ${i}`, price: 12.9, outcome: 'success' }));
  const s = createState({ dir, clock, initial: { status: 'running', successCount: 0, items } });
  for (let i = 0; i < 200; i++) s.log('info', `500000000${i} ✅ 采集成功（名称/价格）：手机壳 → 📁夏季`);
  const each = [];
  for (let i = 0; i < STATE_WRITES; i++) {
    const t = process.hrtime.bigint();
    if (i % 2) s.add('successCount');
    else s.log('success', `600000000${i} ✅ 采集成功（名称/价格）：手机壳 → 📁夏季`);
    each.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const size = fs.statSync(s.file).size;
  console.log(`\nstate.json, 200 log lines and 50 recent goods (${(size / 1024).toFixed(0)} KiB), ${STATE_WRITES} writes`);
  console.log(`  a write: median ${ms(pick(each, 0.5))}, p99 ${ms(pick(each, 0.99))}, max ${ms(sorted(each).at(-1))}`);
  fs.rmSync(dir, { recursive: true, force: true });
}

// ---- fixture site and driver processes -----------------------------------

// The bar the extension draws, as far as the drivers see it: the button, a
// toast set a moment after the press, the folder badge and the probe.
const BAR = `<div style="position:fixed;top:8px;right:8px;z-index:9">
<button id="kelo-collect-btn" style="width:160px;height:40px">采集</button>
<span id="kelo-collect-folder"></span><div id="kelo-collect-toast"></div></div>
<div id="kelo-render-probe" hidden></div>
<script>
  document.getElementById('kelo-render-probe').textContent = JSON.stringify({ href: location.href, pathname: location.pathname, detail: true, page: 'product', verify: false, platform: 'bench', at: Date.now() });
  let n = 0;
  document.getElementById('kelo-collect-btn').addEventListener('click', (e) => {
    e.target.disabled = true;
    setTimeout(() => { document.getElementById('kelo-collect-toast').textContent = '✅ 采集成功 ' + (++n); e.target.disabled = false; }, 30);
  });
</script>`;

const html = (res, body) => res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(`<!doctype html><html><head><meta charset="utf-8"></head><body>${body}</body></html>`);

// A PDD search list that shows 100 cards and 100 more each time it is
// scrolled to its end, as the site's endless list does.
function pddList() {
  const card = (i) => `<a class="card" href="/goods.html?goods_id=${300000000000 + i}" style="display:block;height:260px;margin:8px;background:#eee"><span class="goods-price">¥${(10 + (i % 50)).toFixed(1)}</span> 商品 ${i} 手机壳 透明 防摔</a>`;
  const pages = [];
  for (let i = 0; i < LIST_CARDS; i += 100) pages.push(Array.from({ length: Math.min(100, LIST_CARDS - i) }, (_, k) => card(i + k)).join(''));
  return `<div id="list">${pages[0]}</div><script>
  const more = ${JSON.stringify(pages.slice(1))};
  let busy = false;
  addEventListener('scroll', () => {
    if (busy || !more.length || scrollY + innerHeight < document.documentElement.scrollHeight - 200) return;
    busy = true;
    setTimeout(() => { document.getElementById('list').insertAdjacentHTML('beforeend', more.shift()); busy = false; }, 200);
  });
</script>`;
}

function shopeeStash() {
  const items = Array.from({ length: SHOPEE_TASKS }, (_, i) => ({ itemId: String(20000 + i), sold: 5 }));
  return `<div id="kelo-list-stash" hidden>${JSON.stringify({ count: items.length, items })}</div>`;
}

// KELO_BENCH_PROFILE=DIR writes each driver's CPU profile there.
function startDriver(script, args) {
  const prof = process.env.KELO_BENCH_PROFILE ? ['--cpu-prof', `--cpu-prof-dir=${process.env.KELO_BENCH_PROFILE}`] : [];
  // KELO_BENCH_PROTOCOL=1: playwright logs every DevTools command it sends.
  const env = process.env.KELO_BENCH_PROTOCOL ? { ...process.env, DEBUG: 'pw:protocol' } : process.env;
  const proc = spawn(process.execPath, [...prof, path.join(DRIVERS, script), ...args], { stdio: ['ignore', 'ignore', 'pipe'], env });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  return { proc, exited, err: () => err };
}

const readEvents = (dir) => {
  const f = path.join(dir, 'events.jsonl');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
};

function procStatus(pid) {
  try {
    const t = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t) || [])[1] || 0);
    return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
  } catch (_) {
    return null;
  }
}

// utime + stime of a process in ms.
function cpuMs(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / 100; // USER_HZ is 100 on Linux
  } catch (_) {
    return NaN;
  }
}

// Polls every 100 ms until done(events) or the limit; samples memory and CPU.
async function watch(d, dir, done) {
  const samples = [];
  const end = Date.now() + RUN_LIMIT_MS;
  for (;;) {
    const st = procStatus(d.proc.pid);
    if (st) samples.push({ at: Date.now(), cpu: cpuMs(d.proc.pid), ...st, events: readEvents(dir) });
    if (d.proc.exitCode !== null || done(samples.at(-1) ? samples.at(-1).events : []) || Date.now() > end) return samples;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stop(dir) {
  const doc = `{"sequence":${BigInt(Date.now()) * 1000000n},"command":"stop","requestedAt":"${new Date().toISOString()}","source":"bench"}`;
  fs.writeFileSync(path.join(dir, 'control.json'), doc);
}

// ---- PDD: own work per goods ---------------------------------------------

// The driver's own work between two events: the wall time less its timed
// waits and its waits on the browser (navigations, input the browser answers
// at its next frame, the in-page wait for the extension's toast), from the
// events' running totals of both.
function ownWork(what, marks) {
  if (!marks.every((e) => Number.isFinite(e.slept) && Number.isFinite(e.browser))) return;
  const work = marks.slice(1).map((e, i) => e.ms - marks[i].ms - (e.slept - marks[i].slept) - (e.browser - marks[i].browser));
  const browser = marks.slice(1).map((e, i) => e.browser - marks[i].browser);
  console.log(`  ${what}, waits on the browser: median ${ms(pick(browser, 0.5))}; own work beyond every wait: median ${ms(pick(work, 0.5))}, max ${ms(sorted(work).at(-1))}`);
}

async function benchPdd(browser, site) {
  const dir = tempDir();
  const args = [`--endpoint=${browser.endpoint}`, '--mode=keyword', `--state-dir=${dir}`, '--keywords=手机壳', `--keyword-target=${PDD_GOODS}`, '--item-min=0.05', '--item-max=0.05', '--collect-min=0.05', '--collect-max=0.05', '--rest-every=100000'];
  const d = startDriver('pdd_driver.js', args);
  const samples = await watch(d, dir, () => false);
  const code = await d.exited;
  const ev = readEvents(dir);
  const opens = ev.filter((e) => e.type === 'open');
  const presses = ev.filter((e) => e.type === 'press');
  const list = ev.find((e) => e.type === 'list');
  console.log(`\nPDD keyword run over a list of ${LIST_CARDS} cards, ${PDD_GOODS} goods collected (exit ${code}, ${presses.filter((e) => e.outcome === 'success').length} successes)`);
  if (code !== 0 || opens.length < 2) return console.log(d.err().slice(-2000), JSON.stringify(ev.slice(-3)));
  // Wall time per goods from one open to the next, less the two pacing waits.
  const per = opens.slice(1).map((e, i) => e.ms - opens[i].ms - 100);
  const phase = (from, to) => opens.map((o) => [ev.find((e) => e.type === from && e.goodsId === o.goodsId), ev.find((e) => e.type === to && e.goodsId === o.goodsId)]).filter(([a, b]) => a && b).map(([a, b]) => b.ms - a.ms);
  console.log(`  list opened to its ${LIST_CARDS} cards loaded: ${ms(opens[0].ms - list.ms)} (its scroll passes wait 0.5–1 s each)`);
  console.log(`  per goods, wall beyond the item and collect waits: median ${ms(pick(per, 0.5))}, max ${ms(sorted(per).at(-1))}`);
  // Less every timed wait of the driver's own (paces, scroll settles, click
  // holds, polls), from the events' running total of them.
  if (opens.every((e) => Number.isFinite(e.slept))) {
    const work = opens.slice(1).map((e, i) => e.ms - opens[i].ms - (e.slept - opens[i].slept));
    console.log(`  per goods, wall beyond every timed wait of the driver's: median ${ms(pick(work, 0.5))}, max ${ms(sorted(work).at(-1))}`);
  }
  ownWork('per goods', opens);
  console.log(`    open to goods page reached (find, scroll, click): median ${ms(pick(phase('open', 'reached'), 0.5))}`);
  console.log(`    reached to press answered (wait 50 ms, press, toast 30 ms): median ${ms(pick(phase('reached', 'press'), 0.5))}`);
  console.log(`    press to back on the list: median ${ms(pick(phase('press', 'back'), 0.5))}`);
  // The driver process's own CPU over the goods, from its /proc times.
  const a = samples.find((s) => s.events.some((e) => e.type === 'open'));
  const b = samples.filter((s) => s.events.filter((e) => e.type === 'back').length >= PDD_GOODS)[0] || samples.at(-1);
  const goods = b.events.filter((e) => e.type === 'back').length - a.events.filter((e) => e.type === 'back').length;
  if (a && b && goods > 0) console.log(`  driver CPU per goods: ${ms((b.cpu - a.cpu) / goods)} over ${goods} goods; resident max ${Math.max(...samples.map((s) => s.rss)).toFixed(0)} MiB`);
  if (process.env.KELO_BENCH_PROTOCOL) {
    // Commands sent from the first goods opened to the last one back, as
    // the log's ISO times place them; these do not depend on the load.
    const from = opens[0].ms;
    const to = ev.filter((e) => e.type === 'back').at(-1).ms;
    const sent = d
      .err()
      .split('\n')
      .filter((l) => l.includes('pw:protocol SEND'))
      .map((l) => Date.parse(l.slice(0, 24)))
      .filter((t) => t >= from && t <= to).length;
    console.log(`  DevTools commands per goods: ${(sent / ev.filter((e) => e.type === 'back').length).toFixed(1)} (playwright's protocol log on)`);
  }
  if (process.env.KELO_BENCH_VERBOSE) console.log(d.err());
  fs.rmSync(dir, { recursive: true, force: true });
}

// ---- Shopee: 1,000 pending tasks -----------------------------------------

async function benchShopee(browser) {
  const dir = tempDir();
  const task = (i) => ({ id: `shopee_1001_${20000 + i}`, platform: 'shopee', sourceId: String(20000 + i), shopId: '1001', url: `https://shopee.tw/x-i.1001.${20000 + i}?sp_atk=1`, auto: false, status: 0, createTime: 1, updateTime: 1, title: `商品 ${i} ${'手机壳'.repeat(10)}` });
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify({ tasks: Array.from({ length: SHOPEE_TASKS }, (_, i) => task(i)) }));
  const args = [`--endpoint=${browser.endpoint}`, `--state-dir=${dir}`, '--shop=https://shopee.tw/shop/1001', '--scope=sales-only', '--item-min=0.05', '--item-max=0.05', '--collect-min=0.05', '--collect-max=0.05', '--rest-every=100000'];
  const t0 = Date.now();
  const d = startDriver('shopee_driver.js', args);
  const samples = await watch(d, dir, (ev) => ev.filter((e) => e.type === 'press').length >= SHOPEE_COLLECT);
  stop(dir);
  const code = await d.exited;
  const ev = readEvents(dir);
  const start = ev.find((e) => e.type === 'start');
  const first = ev.find((e) => e.type === 'open');
  const presses = ev.filter((e) => e.type === 'press');
  console.log(`\nShopee run over ${SHOPEE_TASKS} pending tasks (${(fs.statSync(path.join(dir, 'tasks.json')).size / 1e6).toFixed(1)} MB), stopped after ${presses.length} presses (exit ${code})`);
  if (!start || !first) return console.log(d.err().slice(-2000));
  console.log(`  spawn to running (state written): ${start.ms - t0} ms; to the first product opened: ${first.ms - t0} ms (a sales list read between)`);
  const at = (n) => samples.find((s) => s.events.filter((e) => e.type === 'press').length >= n);
  const rssAt = (s) => (s ? `${s.rss.toFixed(0)} MiB` : '—');
  console.log(`  resident: at the first product ${rssAt(samples.find((s) => s.events.some((e) => e.type === 'open')))}, after ${SHOPEE_COLLECT} presses ${rssAt(at(SHOPEE_COLLECT))}; peak ${Math.max(...samples.map((s) => s.hwm)).toFixed(0)} MiB`);
  const per = presses.slice(1).map((e, i) => e.ms - presses[i].ms - 100);
  console.log(`  per product, wall beyond the item and collect waits: median ${ms(pick(per, 0.5))}`);
  if (presses.every((e) => Number.isFinite(e.slept))) {
    const work = presses.slice(1).map((e, i) => e.ms - presses[i].ms - (e.slept - presses[i].slept));
    console.log(`  per product, wall beyond every timed wait of the driver's: median ${ms(pick(work, 0.5))}`);
  }
  ownWork('per product', presses);
  fs.rmSync(dir, { recursive: true, force: true });
}

async function benchBrowsers(which) {
  const site = await startHttpsFixture((req, res) => {
    const u = new URL(req.url, 'https://x');
    if (u.pathname === '/search_result.html') return html(res, pddList());
    if (u.pathname === '/goods.html') return html(res, `<h1>商品 ${u.searchParams.get('goods_id')}</h1><p>¥12.9</p>${BAR}`);
    if (u.pathname === '/shop/1001') return html(res, `<h1>店铺</h1>${shopeeStash()}`);
    if (/-i\.1001\.\d+$/.test(u.pathname)) return html(res, `<h1>商品</h1>${BAR}`);
    res.writeHead(404).end();
  });
  const browser = await launch({ mapHosts: { hosts: ['mobile.yangkeduo.com', 'shopee.tw'], port: site.port }, debuggingPort: 0 });
  try {
    if (which.includes('pdd')) await benchPdd(browser, site);
    if (which.includes('shopee')) await benchShopee(browser);
  } finally {
    await browser.close();
    await site.close();
  }
}

async function main() {
  const which = process.argv.slice(2).length ? process.argv.slice(2) : ['memory', 'state', 'pdd', 'shopee'];
  console.log(`node ${process.version}, ${os.cpus().length} cores, load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  if (which.includes('memory')) benchMemory();
  if (which.includes('state')) benchState();
  if (which.includes('pdd') || which.includes('shopee')) await benchBrowsers(which);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
