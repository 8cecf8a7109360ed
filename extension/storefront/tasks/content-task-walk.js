// The paced walk over the recorded Shopee tasks: "▶ 开始采集任务" marks the
// pending tasks automatic, every matching product page collects itself,
// rests like a person, and replaces itself with the next task's address.
// A run lives only in stored state (the auto flags, statuses and
// shopeeBatch), so it continues across page loads; one collection at a time
// per page. The list itself stays with the worker: the walk asks it for the
// page's task and the next one instead of reading the list.
import { MSG } from '../../common/messages.js';
import { askWorker } from '../content-ask.js';
import { pageKind, KIND } from '../content-pages.js';
import { whereText, shortName } from '../shopee/content-shopee-item.js';
import { between } from './content-task-store.js';
import { matchesPage } from '../../worker/task-book.js';

const PROGRESS_ID = 'kelo-progress-btn';
const START_ID = 'kelo-start-task-btn';
const BATCH_KEY = 'shopeeBatch';
const TICK_MS = 1000;
const IMAGE_BLOCK_LIMIT_MS = 5000;
const RATE_LIMITED = /价格未加载|限流/;

const TEXT = Object.freeze({
  start: '▶ 开始采集任务',
  stop: '⏹ 停止采集任务',
  progress: '⏳ 采集任务进行中（点击停止）',
  none: '没有待采集任务',
  stopped: '已停止采集任务',
  started: (n) => `开始采集任务，共 ${n} 个`,
  next: '继续采集下一个…',
  allDone: '所有任务已完成',
  // Without the button's brief of what was read.
  collected: (record, reply) => '✅ 采集成功：' + shortName(record) + whereText(reply),
  failed: (e) => '采集失败，停止任务：' + e,
  longRest: (n, min) => `🔥 已连采 ${n} 件，长休息 ${min} 分钟避风控…`,
  shortRest: (n, s) => `⏸ 已连采 ${n} 件，短休息 ${s} 秒…`,
  longLabel: '⏸ 长休息避风控',
  shortLabel: '⏸ 短休息',
  cool: (s) => `🚨 价格未加载（虾皮限流），自动冷却 ${s} 秒后继续…`,
  coolLabel: '🚨 风控冷却中',
  recovered: (name) => '✅ 恢复后采集成功：' + name,
  coolFailed: (e) => '冷却后仍失败，停止任务：' + e + '（请稍后手动「开始采集任务」继续）',
  verifyPause: '🛑 虾皮弹出验证码，已暂停等你。请手动通过验证码，过完会自动继续采集当前商品（无需重开）。',
  interrupted: '⚠️ 自动采集被中断：当前页不是商品页。请先手动通过验证，再回到列表点「开始采集任务」继续。',
});

const errorText = (e) => (e && e.message ? e.message : String(e));
const autoPending = (t) => Boolean(t) && t.platform === 'shopee' && t.status === 0 && t.auto === true;

// "9分05秒" from a minute up, else "59秒"; partial seconds count as whole.
function remainingText(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return s >= 60 ? `${Math.floor(s / 60)}分${String(s % 60).padStart(2, '0')}秒` : `${s}秒`;
}

const countdownText = (label, ms) => `${label} ${remainingText(ms)}（点击停止）`;

// deps: {chrome, timing, doc, win, store (content-task-store.js), item (the
// product collector), bar () -> the bar's calls, random () -> [0, 1)}.
function createTaskWalk(deps) {
  const { chrome, timing, doc, win, store } = deps;
  const random = deps.random || Math.random;
  let busy = false;
  let stopAsked = false; // a stop pressed in this page ends its waits at once

  const bar = () => deps.bar() || {};
  const toast = (text, ok) => bar().showToast && bar().showToast(text, ok);
  const href = () => win.location.href;
  const running = () => store.running();
  const setImageBlock = (enabled) => askWorker(chrome, timing, { type: MSG.SET_IMAGE_BLOCK, enabled }, IMAGE_BLOCK_LIMIT_MS);

  async function readBatch() {
    try {
      const b = (await chrome.storage.local.get({ [BATCH_KEY]: { count: 0 } }))[BATCH_KEY];
      return b && Number.isFinite(b.count) ? b.count : 0;
    } catch (_) {
      return 0;
    }
  }

  async function writeBatch(count) {
    try {
      await chrome.storage.local.set({ [BATCH_KEY]: { count } });
    } catch (_) {
      // The run goes on; the rests then count from the start again.
    }
  }

  async function relabelStart() {
    const b = doc.getElementById(START_ID);
    if (b) b.textContent = (await running()) ? TEXT.stop : TEXT.start;
  }

  function progressButton() {
    let b = doc.getElementById(PROGRESS_ID);
    if (b) return b;
    b = doc.createElement('button');
    b.id = PROGRESS_ID;
    b.type = 'button';
    Object.assign(b.style, {
      position: 'fixed',
      left: '50%',
      top: '16px',
      transform: 'translateX(-50%)',
      zIndex: '2147483647',
      padding: '8px 16px',
      border: '0',
      borderRadius: '999px',
      background: '#dc2626',
      color: '#fff',
      font: '600 14px/1.4 sans-serif',
      cursor: 'pointer',
    });
    b.onclick = () => stopFromPage();
    (doc.body || doc.documentElement).appendChild(b);
    return b;
  }

  const setProgress = (text) => (progressButton().textContent = text);
  const removeProgress = () => {
    const b = doc.getElementById(PROGRESS_ID);
    if (b && typeof b.remove === 'function') b.remove();
  };

  async function stopCollectTasks() {
    stopAsked = true;
    await store.setAuto(false);
    await setImageBlock(false);
    await relabelStart();
  }

  async function endRun() {
    await stopCollectTasks();
    removeProgress();
  }

  async function stopFromPage() {
    await endRun();
    toast(TEXT.stopped, false);
  }

  // Answers "stopped" as soon as no task is automatic and pending any more, else "done".
  async function waitWithCountdown(ms, label) {
    const end = timing.now() + ms;
    for (;;) {
      if (stopAsked || !(await running())) return 'stopped';
      const left = end - timing.now();
      if (left <= 0) break;
      setProgress(countdownText(label, left));
      await timing.sleep(Math.min(TICK_MS, left));
    }
    setProgress(TEXT.progress);
    return 'done';
  }

  async function collect() {
    try {
      return await deps.item.submitCurrentDetail();
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  // The task's done status, saved while the walk goes on; the counts follow it.
  function saveDone(task) {
    const saved = store.updateTaskStatus(task.id, 1);
    saved.then(() => bar().refreshCounts && bar().refreshCounts());
    return saved;
  }

  // batch: the count being read; saved: the status save under way. Both
  // writes run during the wait, which depends on neither, and are done
  // before the next task is asked for.
  async function proceedAfterSuccess(task, pacing, batch, saved) {
    const n = (await batch) + 1;
    const written = writeBatch(n);
    if (n % pacing.restEvery === 0) {
      const s = between(random, pacing.restMin, pacing.restMax);
      toast(TEXT.longRest(n, Math.round(s / 60)), true);
      await waitWithCountdown(s * 1000, TEXT.longLabel);
    } else if (n % pacing.shortEvery === 0) {
      const s = between(random, pacing.shortMin, pacing.shortMax);
      toast(TEXT.shortRest(n, Math.round(s)), true);
      await waitWithCountdown(s * 1000, TEXT.shortLabel);
    } else {
      await timing.sleep(between(random, pacing.itemMin, pacing.itemMax) * 1000);
    }
    await Promise.all([written, saved]);
    // A stop clears every auto flag; after the last task only the pending ones are gone.
    const { anyAuto, next } = await store.next(task);
    if (stopAsked || !anyAuto) return endRun();
    if (next) {
      toast(TEXT.next, true);
      win.location.replace(next.url);
      return undefined;
    }
    await writeBatch(0);
    await endRun();
    toast(TEXT.allDone, true);
    return undefined;
  }

  async function cooldownAndRetry(task, pacing) {
    const s = between(random, pacing.coolMin, pacing.coolMax);
    toast(TEXT.cool(Math.round(s)), false);
    if ((await waitWithCountdown(s * 1000, TEXT.coolLabel)) === 'stopped') return endRun();
    const r = await collect();
    if (!r.ok) {
      await endRun();
      toast(TEXT.coolFailed(r.error), false);
      return undefined;
    }
    const batch = readBatch();
    const saved = saveDone(task);
    toast(TEXT.recovered(shortName(r.record)), true);
    return proceedAfterSuccess(task, pacing, batch, saved);
  }

  async function performAutoCollect() {
    if (busy) return;
    busy = true;
    try {
      // The pacing is read beside the question; on other pages it goes unused.
      const [task, pacing] = await Promise.all([store.find(href()), store.pacing()]);
      if (!autoPending(task)) return;
      stopAsked = false;
      setProgress(TEXT.progress);
      const r = await collect();
      if (r.ok) {
        const batch = readBatch();
        const saved = saveDone(task);
        toast(TEXT.collected(r.record, r.reply), true);
        await proceedAfterSuccess(task, pacing, batch, saved);
      } else if (RATE_LIMITED.test(String(r.error))) {
        await cooldownAndRetry(task, pacing);
      } else {
        await endRun();
        toast(TEXT.failed(r.error), false);
        if (bar().openDiagBox) bar().openDiagBox();
      }
    } finally {
      busy = false;
    }
  }

  function checkAutoCollect() {
    if (pageKind(href(), '') !== KIND.SHOPEE_PRODUCT) return Promise.resolve();
    return performAutoCollect().catch(() => {});
  }

  async function startCollectTasks() {
    const b = bar();
    if (typeof b.requireFolder === 'function' && !(await b.requireFolder('shopee'))) return false;
    const r = await store.setAuto(true, href());
    if (r.ok !== true) return false;
    if (!r.count) {
      toast(TEXT.none, false);
      return false;
    }
    await writeBatch(0);
    await setImageBlock(true);
    stopAsked = false;
    await relabelStart();
    toast(TEXT.started(r.count), true);
    if (r.matches) await checkAutoCollect();
    else win.location.replace(r.firstUrl);
    return true;
  }

  // On a product page the button toggles; elsewhere it only starts.
  async function onStartButton() {
    if (pageKind(href(), '') === KIND.SHOPEE_PRODUCT && (await running())) return stopFromPage();
    return startCollectTasks();
  }

  async function afterMenu(kind) {
    await relabelStart();
    if ((kind === KIND.SHOPEE_VERIFY || kind === KIND.SHOPEE_OTHER) && (await running())) {
      toast(kind === KIND.SHOPEE_VERIFY ? TEXT.verifyPause : TEXT.interrupted, false);
    }
  }

  return { startCollectTasks, stopCollectTasks, stopFromPage, onStartButton, checkAutoCollect, performAutoCollect, waitWithCountdown, afterMenu };
}

export { PROGRESS_ID, BATCH_KEY, TEXT, matchesPage, remainingText, countdownText, createTaskWalk };
