// The storefront pages' side of the collect-task lists, one per platform:
// the worker holds them (task-book.js), writes every change to local storage
// and mirrors the list to the backend; a page asks it for what it needs.
// A list that has not reached the backend yet carries a mark, so the next
// merge uploads it instead of taking the backend's older copy.
import { MSG } from '../../common/messages.js';
import { askWorker } from '../content-ask.js';
import { LIST_KEYS, UNSENT_KEYS, BODY_LIMIT, shopeeTask, taskKey, utf8Length, isPending } from '../../worker/task-book.js';

// A read answers at once from memory; a change waits for its write, which a
// loaded machine can make slow, and the upload's outcome for up to a minute.
const READ_LIMIT_MS = 15000;
const CHANGE_LIMIT_MS = 60000;
const MERGE_LIMIT_MS = 75000;

const PACING_KEY = 'shopeePacing';
const PACING_DEFAULTS = Object.freeze({
  itemMin: 3,
  itemMax: 6,
  shortEvery: 20,
  shortMin: 30,
  shortMax: 60,
  restEvery: 150,
  restMin: 600,
  restMax: 900,
  coolMin: 300,
  coolMax: 600,
});

const TEXT = Object.freeze({
  tooLarge: (n) => `任务清单过大（共 ${n} 个），无法同步到后端，请先「清除已采集」`,
  notSaved: (e) => '任务保存失败：' + e,
});

const platformName = (platform) => (platform === 'pdd' ? 'pdd' : 'shopee');

// Stored pacing with every value that is not a positive number as its default.
function readPacing(stored) {
  const s = stored && typeof stored === 'object' ? stored : {};
  const out = {};
  for (const [k, def] of Object.entries(PACING_DEFAULTS)) {
    const v = s[k];
    out[k] = typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : def;
  }
  return out;
}

// Uniform in [low, high) of the two, whichever order they come in.
function between(random, a, b) {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  return lo + random() * (hi - lo);
}

// The pending and done counts of a platform's list, zero when the worker does not answer.
async function askTaskCounts(chrome, timing, platform) {
  const r = await askWorker(chrome, timing, { type: MSG.TASKS, op: 'counts', platform: platformName(platform) }, READ_LIMIT_MS);
  const c = r.reply || {};
  return { pending: Number(c.pending) || 0, done: Number(c.done) || 0 };
}

// deps: {chrome, timing, addLog (level, line), showToast (text, ok)}.
function createTaskStore(deps) {
  const { chrome, timing } = deps;
  let warnedTooLarge = false;
  let split = Promise.resolve();

  // The worker's reply to one task operation, or {ok: false, error}.
  async function ask(op, platform, args, limitMs) {
    const r = await askWorker(chrome, timing, { type: MSG.TASKS, op, platform: platformName(platform), ...args }, limitMs || READ_LIMIT_MS);
    if (r.reply && typeof r.reply === 'object') return r.reply;
    return { ok: false, error: r.error || (r.timedOut ? 'timed out' : 'no reply') };
  }

  // A change's reply: a failed write and a list above the backend cap are
  // said in the log and once in the page; answers whether it was written.
  function report(r) {
    if (r.ok !== true || r.saved === false) {
      const e = r.error || 'not saved';
      deps.addLog('warn', '[任务保存] 写入失败：' + e);
      deps.showToast(TEXT.notSaved(e), false);
      return false;
    }
    if (r.tooLarge) {
      deps.addLog('warn', `[任务同步] 清单过大 共${r.tooLarge.count}个 ${r.tooLarge.bytes}字节，超过上限未上传`);
      if (!warnedTooLarge) {
        warnedTooLarge = true;
        deps.showToast(TEXT.tooLarge(r.tooLarge.count), false);
      }
    }
    return true;
  }

  const change = async (op, platform, args) => {
    const r = await ask(op, platform, args, CHANGE_LIMIT_MS);
    report(r);
    return r;
  };

  async function load(platform) {
    const r = await ask('list', platform);
    return r.ok === true && Array.isArray(r.tasks) ? r.tasks : [];
  }

  // The whole list becomes `tasks`. Answers whether it was written;
  // `uploaded`, when read, resolves with the upload's outcome.
  async function save(platform, tasks) {
    const saved = report(await ask('replace', platform, { tasks }, CHANGE_LIMIT_MS));
    let uploaded = null;
    return {
      saved,
      get uploaded() {
        uploaded = uploaded || (saved ? ask('synced', platform, {}, CHANGE_LIMIT_MS + 5000).then((r) => r.uploaded === true) : Promise.resolve(false));
        return uploaded;
      },
    };
  }

  async function addTasks(tasks, platform = 'shopee') {
    const r = await change('add', platform, { tasks });
    return { total: Number(r.total) || 0, addedCount: Number(r.addedCount) || 0 };
  }

  // Shopee tasks of links {shopId, itemId, url} recorded at `at`, the same as
  // addTasks of their shopeeTask records, sent flat.
  async function addLinks(links, at) {
    const flat = [];
    for (const l of links) flat.push(String(l.shopId), String(l.itemId), String(l.url));
    const r = await change('add', 'shopee', { links: flat, at });
    return { total: Number(r.total) || 0, addedCount: Number(r.addedCount) || 0 };
  }

  const updateTaskStatus = async (id, status, platform = 'shopee') => (await change('status', platform, { id, status })).changed === true;

  // After a single collection: the product's tasks are done.
  async function markDone(done) {
    const d = done && typeof done === 'object' ? done : {};
    const sourceId = String(d.sourceId || '');
    if (!sourceId) return false;
    return (await change('markDone', d.platform, { sourceId })).changed === true;
  }

  // Old storage kept Pinduoduo tasks in the Shopee list.
  function splitOldStorage() {
    split = change('split', 'shopee', {}).catch(() => {});
    return split;
  }

  // Answers what happened: "kept", "uploaded" or "replaced".
  async function mergeWithBackend(platform) {
    await split;
    const r = await ask('merge', platform, {}, MERGE_LIMIT_MS);
    if (r.outcome === 'uploaded' || r.outcome === 'replaced') report(r);
    return typeof r.outcome === 'string' ? r.outcome : 'kept';
  }

  // The walk's questions, answered from the worker's memory.
  const counts = (platform) => askTaskCounts(chrome, timing, platform);
  const running = async () => (await ask('running', 'shopee')).running === true;
  const find = async (href) => (await ask('find', 'shopee', { href })).task || null;
  const next = async (task) => {
    const r = await ask('next', 'shopee', { id: task.id, taskPlatform: task.platform });
    return { anyAuto: r.anyAuto === true, next: r.next || null };
  };
  // Sets (on) or clears the auto flags; on answers the pending count, the first pending address and whether one is the page's.
  const setAuto = (on, href) => change('auto', 'shopee', { on, href });

  async function pacing() {
    try {
      return readPacing((await chrome.storage.sync.get({ [PACING_KEY]: null }))[PACING_KEY]);
    } catch (_) {
      return readPacing(null);
    }
  }

  return { load, save, addTasks, addLinks, updateTaskStatus, markDone, splitOldStorage, mergeWithBackend, counts, running, find, next, setAuto, pacing };
}

export { askTaskCounts, LIST_KEYS, UNSENT_KEYS, BODY_LIMIT, PACING_KEY, PACING_DEFAULTS, TEXT, taskKey, shopeeTask, readPacing, between, utf8Length, isPending, createTaskStore };
