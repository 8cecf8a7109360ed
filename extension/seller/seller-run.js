// Seller-centre page world: the listing run. It polls the web app's run
// command, claims one ready product at a time, lists it (listOneProduct) and
// reports each outcome at once. The hidden panel's log and the page's timers
// (session, pairing, diagnostics of seller-session.js) start here too.
//
// Thread-safety: the page's single script thread; workers are async loops on it.
import { KS } from './seller-page.js';
import { BRIDGE_TYPE, WINDOW } from '../common/messages.js';
import * as SS from './seller-session.js';
import * as U from './seller-util.js';
import * as timing from '../common/timing.js';
import * as W from './seller-watch.js';

const root = globalThis;

const MAX_WORKERS = 5;
const DEFAULT_WORKERS = 3;
// Starts at least this far apart keep the marketplace's rate limits at bay.
const START_GAP_MS = 4000;
const RETRY_AFTER_MS = 10000;
const REPORT_ATTEMPTS = 3;
const REPORT_PAUSE_MS = 1500;
const MAX_LOG_LINES = 500;
const PANEL_ID = 'kelo-upload-panel';

// The page's timers in ms: the session is pushed soon after load and kept
// fresh; the run command is asked for often, so a run starts within seconds.
const T = {
  status: 4000,
  firstPush: 8000,
  push: 30 * 60000,
  forcedPush: 60000,
  pairing: 2 * 60000,
  poll: 3000,
  extraPoll: 5000,
  firstSig: 15000,
  sig: 2 * 60000,
};

const str = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

// ---- panel and log ----
const lines = [];
let panel = null;

function localTime() {
  return timing.localTimeText().slice(11);
}

function log(msg) {
  lines.push('[' + localTime() + '] ' + msg);
  if (lines.length > MAX_LOG_LINES) lines.splice(0, lines.length - MAX_LOG_LINES);
  if (panel && panel.log) panel.log.textContent = lines.join('\n');
}

function statusText() {
  const spc = Boolean(U.spc());
  const sess = Boolean(U.sessionValue('sc-fe-session'));
  if (spc && sess) {
    return '✅ 会话就绪：SPC_CDS 已获取 · sc-fe-session 已获取 · sc-fe-ver=' + (U.sessionValue('sc-fe-ver') || '兜底');
  }
  return '⚠️ 会话不完整：SPC_CDS ' + (spc ? '✓' : '✗ 未获取(请登录卖家中心)') + ' · sc-fe-session ' + (sess ? '✓' : '✗ 未获取(打开任一商品编辑页生成)');
}

function buildPanel() {
  const d = root.document;
  if (!d || typeof d.createElement !== 'function' || d.getElementById(PANEL_ID)) return;
  const el = d.createElement('div');
  el.id = PANEL_ID;
  el.style.display = 'none'; // never shown: listing is driven from the web app
  const status = d.createElement('div');
  const logEl = d.createElement('pre');
  el.appendChild(status);
  el.appendChild(logEl);
  (d.body || d.documentElement).appendChild(el);
  panel = { el, status, log: logEl };
}

function updateStatus() {
  if (panel && panel.status) panel.status.textContent = statusText();
}

// ---- the run ----
function workerCount(conc, ready) {
  const c = Number(conc);
  const w = Number.isFinite(c) && c > 0 ? Math.min(Math.floor(c), MAX_WORKERS) : DEFAULT_WORKERS;
  return Math.max(0, Math.min(w, ready));
}

function readyOf(queue, ids) {
  const list = Array.isArray(queue) ? queue.filter((p) => p && p.status === 'ready') : [];
  if (!Array.isArray(ids) || ids.length === 0) return list;
  const want = new Set(ids.map(String));
  return list.filter((p) => want.has(String(p.id)));
}

// Start slots shared by all workers of a run: each start is at least
// START_GAP_MS after the previously reserved one, or now when that is past.
function createSlots(gapMs) {
  let last = null;
  return {
    reserve() {
      const t = U.now();
      const slot = last === null ? t : Math.max(t, last + gapMs);
      last = slot;
      return slot - t;
    },
  };
}

// The shop of the page, through the namespace (a test may stand in for it).
function currentShop() {
  return KS.listingShop();
}

// The shop context is replaced when the shop or the session changes, so
// identity tells a switch.
function shopChanged(ctx) {
  let cur;
  try {
    cur = currentShop();
  } catch (_) {
    return true;
  }
  return cur !== ctx;
}

function failureOf(x) {
  if (x && typeof x === 'object') {
    return {
      error: str(x.error || x.message) || '未知错误',
      noRetry: Boolean(x.noRetry),
      category: x.category || null,
      createErr: x.createErr || null,
      imgFetchErrs: x.imgFetchErrs || [],
    };
  }
  return { error: str(x) || '未知错误', noRetry: false, category: null, createErr: null, imgFetchErrs: [] };
}

// The listing itself, through the page's namespace (a test may stand in for it).
async function listOnce(product, video, ctx) {
  try {
    const r = await KS.listOneProduct(product, video, ctx);
    if (r && r.itemId != null && str(r.itemId) !== '') return { itemId: str(r.itemId), optImage: r.optImage };
    return failureOf(r);
  } catch (err) {
    return failureOf(err);
  }
}

async function report(item) {
  for (let n = 1; n <= REPORT_ATTEMPTS; n++) {
    const r = await U.bridge(BRIDGE_TYPE.REPORT, { results: [item] });
    if (r && r.ok) return true;
    log('  ⚠️ 回报结果失败（第 ' + n + ' 次）：' + str((r && r.error) || 'HTTP ' + (r && r.status)) + '，重试…');
    await U.sleep(REPORT_PAUSE_MS);
  }
  log('  ❌ 该件回报最终失败：可能卡在「上传中」，请到网页端「上传」页对它点「重置」后重新上架。');
  return false;
}

// Lists one claimed product with one retry; answers the report item.
async function listWithRetry(product, video, ctx) {
  const name = str(product.name);
  const ok = (r, again) => {
    SS.dumpUploadSuccess(product, r.itemId, r.optImage);
    log('  ✅ 「' + name + '」' + (again ? '重试成功，' : '') + '上架成功，虾皮商品ID=' + r.itemId);
    return { id: product.id, status: 'uploaded', itemId: r.itemId, error: '' };
  };
  const failed = (r) => {
    SS.dumpUploadFailure(product, 'listOneProduct', r);
    log('  ❌ 「' + name + '」' + r.error);
    return { id: product.id, status: 'failed', itemId: '', error: r.error };
  };
  const first = await listOnce(product, video, ctx);
  if (first.itemId) return ok(first, false);
  if (first.noRetry) return failed(first);
  log('  ⏳ 「' + name + '」首次失败：' + first.error + '，10 秒后自动重试 1 次…');
  SS.dumpUploadFailure(product, 'listOneProduct.firstAttempt', first);
  await U.sleep(RETRY_AFTER_MS);
  const second = await listOnce(product, video, ctx);
  return second.itemId ? ok(second, true) : failed(second);
}

let lastCounts = null;

async function runAutoList(ids, video) {
  if (root.__keloAutoListing) {
    log('⚠️ 已有一键上架正在进行，请勿重复点击。');
    return;
  }
  root.__keloAutoListing = true;
  try {
    await runBody(ids, video);
  } finally {
    root.__keloAutoListing = false;
  }
}

async function runBody(ids, video) {
  const q = await U.bridge(BRIDGE_TYPE.PULL_QUEUE);
  if (!q || !q.ok) {
    log('❌ 拉取队列失败：' + str((q && q.error) || 'HTTP ' + (q && q.status)));
    return;
  }
  lastCounts = q.counts || null;
  const ready = readyOf(q.queue, ids);
  if (ready.length === 0) {
    log('⚠️ 队列里没有「待上传」商品。请先在网页端「上传」页把商品加入队列。');
    return;
  }
  const workers = workerCount(q.conc, ready.length);
  log('📋 待上架 ' + ready.length + ' 件，并发 ' + workers + ' 件刊登、相邻启动间隔 ' + START_GAP_MS / 1000 + ' 秒（网页端队列实时显示 排队中→上传中→已上传）。');
  if (!U.spc()) {
    log('❌ 请先登录卖家中心，再核对店铺类目');
    return;
  }
  let ctx;
  try {
    ctx = currentShop();
  } catch (err) {
    log('❌ ' + failureOf(err).error);
    return;
  }
  let cursor = 0;
  let successes = 0;
  let failures = 0;
  const slots = createSlots(START_GAP_MS);
  const worker = async () => {
    for (;;) {
      if (cursor >= ready.length) return;
      const pos = cursor++;
      const product = ready[pos];
      const name = str(product.name);
      const wait = slots.reserve();
      if (wait > 0) await U.sleep(wait);
      if (shopChanged(ctx)) {
        log('店铺已切换，停止认领本批商品');
        return;
      }
      const c = await U.bridge(BRIDGE_TYPE.CLAIM, { ids: [product.id] });
      if (!c || !c.ok || !(Number(c.claimed) > 0)) {
        log('  ❌ 「' + name + '」认领失败（可能其它标签页正在上架同一批），跳过：' + str((c && c.error) || '未领到'));
        continue;
      }
      log('  [' + (pos + 1) + '/' + ready.length + '] 「' + name + '」上传中…');
      const item = await listWithRetry(product, video, ctx);
      if (item.status === 'uploaded') successes++;
      else failures++;
      await report(item);
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
  log('📤 完成：成功 ' + successes + ' · 失败 ' + failures);
  const again = await U.bridge(BRIDGE_TYPE.PULL_QUEUE);
  if (again && again.ok) lastCounts = again.counts || null;
}

async function checkRunCmd() {
  if (root.__keloAutoListing) return;
  const r = await U.bridge(BRIDGE_TYPE.GET_RUN_CMD);
  if (!r || !r.ok || !r.start) return;
  const ids = Array.isArray(r.ids) && r.ids.length ? r.ids : null;
  log('🎯 收到网页端「开始上传」命令，共 ' + (ids ? ids.length : '全部') + ' 件' + (r.uploadVideo ? '（带视频）' : '') + '，开始执行…');
  await runAutoList(ids, Boolean(r.uploadVideo));
}

// ---- start ----
function every(ms, fn, firstMs) {
  const tick = () => {
    try {
      const p = fn();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch (_) {
      // One failed tick waits for the next.
    }
    U.after(ms, tick);
  };
  U.after(firstMs === undefined ? ms : firstMs, tick);
}

let started = false;
function start() {
  if (started) return false;
  const host = root.location ? root.location.hostname : '';
  if (!/^seller\./.test(host)) return false;
  started = true;
  buildPanel();
  W.installWatchers();
  updateStatus();
  every(T.status, updateStatus);
  every(T.push, () => SS.pushSession(false), T.firstPush);
  every(T.forcedPush, () => SS.pushSession(true));
  every(T.pairing, () => SS.pairingInfo(), T.firstPush);
  every(T.poll, checkRunCmd);
  U.after(T.extraPoll, () => checkRunCmd().catch(() => {}));
  every(T.sig, () => SS.sigReport(), T.firstSig);
  const onShow = () => {
    SS.pushSession(true).catch(() => {});
    SS.pairingInfo();
  };
  if (typeof root.addEventListener === 'function') {
    root.addEventListener('focus', onShow);
    root.addEventListener('message', (e) => {
      if (e && e.source === root && e.data && e.data.source === WINDOW.SESSION_PING) {
        SS.pushSession(false).catch(() => {});
        SS.pairingInfo();
      }
    });
  }
  const d = root.document;
  if (d && typeof d.addEventListener === 'function') {
    d.addEventListener('visibilitychange', () => {
      if (d.visibilityState === 'visible') onShow();
    });
  }
  SS.readShopInfo().catch(() => {});
  return true;
}

const logLines = () => lines.slice();
const queueCounts = () => lastCounts;
const isStarted = () => started;

export { START_GAP_MS, log, logLines, statusText, workerCount, readyOf, createSlots, report, listWithRetry, runAutoList, checkRunCmd, queueCounts, start, isStarted as started };
