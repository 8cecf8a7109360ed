// The collect-task lists of the storefront pages: one list per platform in
// local storage, mirrored whole to the backend after every save, merged
// with the backend's copy once per page load, and the walk's pacing.
// A list that has not reached the backend yet carries a mark, so the next
// merge uploads it instead of taking the backend's older copy.
import { MSG } from './messages.js';
import { askWorker } from './content-ask.js';

const LIST_KEYS = Object.freeze({ shopee: 'keloShopTasks', pdd: 'keloPddTasks' });
const UNSENT_KEYS = Object.freeze({ shopee: 'keloShopTasksUnsent', pdd: 'keloPddTasksUnsent' });
// The backend reads at most this many bytes of a request body.
const BODY_LIMIT = 4 * 1024 * 1024;
const GET_LIMIT_MS = 8000;
const SAVE_LIMIT_MS = 60000;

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
});

const listKey = (platform) => LIST_KEYS[platform] || LIST_KEYS.shopee;
const unsentKey = (platform) => UNSENT_KEYS[platform] || UNSENT_KEYS.shopee;
const platformName = (platform) => (platform === 'pdd' ? 'pdd' : 'shopee');
const isPending = (t) => Boolean(t) && t.status === 0;

// The key two records of the same product share, or null for a task never added.
function taskKey(t) {
  if (!t || typeof t !== 'object') return null;
  if (t.platform === 'shopee' && t.shopId && t.sourceId) return 'shopee:' + t.shopId + '_' + t.sourceId;
  if (t.platform === 'pdd' && t.sourceId) return 'pdd:' + t.sourceId;
  if (t.url) return 'url:' + t.url;
  return null;
}

// A Shopee task of a link {shopId, itemId, url}, recorded at `at` (Unix ms).
function shopeeTask(link, at) {
  return {
    id: 'shopee_' + link.shopId + '_' + link.itemId,
    platform: 'shopee',
    sourceId: String(link.itemId),
    shopId: String(link.shopId),
    url: String(link.url).split('#')[0],
    auto: false,
    status: 0,
    createTime: at,
    updateTime: at,
  };
}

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

// Bytes of a text in UTF-8, without building the bytes.
function utf8Length(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// deps: {chrome, timing, addLog (level, line), showToast (text, ok)}.
function createTaskStore(deps) {
  const { chrome, timing } = deps;
  const generation = { shopee: 0, pdd: 0 };
  let warnedTooLarge = false;
  let split = Promise.resolve();

  async function load(platform) {
    const key = listKey(platform);
    try {
      const got = await chrome.storage.local.get({ [key]: [] });
      return Array.isArray(got[key]) ? got[key] : [];
    } catch (_) {
      return [];
    }
  }

  // The reply is awaited in the background; only an ok clears the mark, and
  // only when no newer save of this page has started meanwhile.
  function upload(platform, tasks) {
    const p = platformName(platform);
    const gen = ++generation[p];
    const body = JSON.stringify({ platform: p, tasks });
    const bytes = utf8Length(body);
    if (bytes > BODY_LIMIT) {
      deps.addLog('warn', `[任务同步] 清单过大 共${tasks.length}个 ${bytes}字节，超过上限未上传`);
      if (!warnedTooLarge) {
        warnedTooLarge = true;
        deps.showToast(TEXT.tooLarge(tasks.length), false);
      }
      return Promise.resolve(false);
    }
    return askWorker(chrome, timing, { type: MSG.SAVE_TASKS, tasks, platform: p }, SAVE_LIMIT_MS).then(async (r) => {
      if (!r.reply || r.reply.ok !== true || gen !== generation[p]) return false;
      try {
        await chrome.storage.local.set({ [unsentKey(p)]: false });
      } catch (_) {
        return false;
      }
      return true;
    });
  }

  // Writes the list with the mark, then uploads it. Answers whether it was
  // written; `uploaded` resolves when the upload's answer is known.
  async function save(platform, tasks) {
    try {
      await chrome.storage.local.set({ [listKey(platform)]: tasks, [unsentKey(platform)]: true });
    } catch (_) {
      return { saved: false, uploaded: Promise.resolve(false) };
    }
    return { saved: true, uploaded: upload(platform, tasks) };
  }

  async function addTasks(tasks, platform = 'shopee') {
    const list = await load(platform);
    const keys = new Set();
    for (const t of list) {
      const k = taskKey(t);
      if (k) keys.add(k);
    }
    let addedCount = 0;
    for (const t of Array.isArray(tasks) ? tasks : []) {
      const k = taskKey(t);
      if (!k || keys.has(k)) continue;
      keys.add(k);
      list.push(t);
      addedCount++;
    }
    if (addedCount) await save(platform, list);
    return { total: list.filter(isPending).length, addedCount };
  }

  // Changes the tasks edit() answers true for; saves when any changed.
  async function edit(platform, change) {
    const list = await load(platform);
    let changed = false;
    for (const t of list) if (t && change(t)) changed = true;
    if (changed) await save(platform, list);
    return changed;
  }

  const setStatus = (t, status) => {
    if (t.status === status) return false;
    t.status = status;
    t.updateTime = timing.now();
    return true;
  };

  const updateTaskStatus = (id, status, platform = 'shopee') => edit(platform, (t) => t.id === id && setStatus(t, status));

  // After a single collection: the product's tasks are done.
  function markDone(done) {
    const d = done && typeof done === 'object' ? done : {};
    const sourceId = String(d.sourceId || '');
    if (!sourceId) return Promise.resolve(false);
    return edit(platformName(d.platform), (t) => String(t.sourceId) === sourceId && setStatus(t, 1));
  }

  // Old storage kept Pinduoduo tasks in the Shopee list.
  function splitOldStorage() {
    split = (async () => {
      let got;
      try {
        got = await chrome.storage.local.get({ [LIST_KEYS.shopee]: [], [LIST_KEYS.pdd]: [] });
      } catch (_) {
        return;
      }
      const shop = Array.isArray(got[LIST_KEYS.shopee]) ? got[LIST_KEYS.shopee] : [];
      const moved = shop.filter((t) => t && t.platform === 'pdd');
      if (!moved.length) return;
      const pdd = Array.isArray(got[LIST_KEYS.pdd]) ? got[LIST_KEYS.pdd].slice() : [];
      const keys = new Set(pdd.map(taskKey).filter(Boolean));
      for (const t of moved) {
        const k = taskKey(t);
        if (!k || keys.has(k)) continue;
        keys.add(k);
        pdd.push(t);
      }
      await save('pdd', pdd);
      await save('shopee', shop.filter((t) => !(t && t.platform === 'pdd')));
    })().catch(() => {});
    return split;
  }

  // Answers what happened: "kept", "uploaded" or "replaced".
  async function mergeWithBackend(platform) {
    const p = platformName(platform);
    await split;
    const r = await askWorker(chrome, timing, { type: MSG.GET_TASKS, platform: p }, GET_LIMIT_MS);
    const remote = r.reply && r.reply.ok === true && Array.isArray(r.reply.tasks) ? r.reply.tasks : null;
    if (!remote) return 'kept';
    let got;
    try {
      got = await chrome.storage.local.get({ [listKey(p)]: [], [unsentKey(p)]: false });
    } catch (_) {
      return 'kept';
    }
    const local = Array.isArray(got[listKey(p)]) ? got[listKey(p)] : [];
    if (got[unsentKey(p)] === true || (remote.length === 0 && local.length > 0)) {
      await save(p, local);
      return 'uploaded';
    }
    if (remote.length === 0) return 'kept';
    await save(p, remote);
    return 'replaced';
  }

  async function pacing() {
    try {
      return readPacing((await chrome.storage.sync.get({ [PACING_KEY]: null }))[PACING_KEY]);
    } catch (_) {
      return readPacing(null);
    }
  }

  return { load, save, addTasks, updateTaskStatus, markDone, splitOldStorage, mergeWithBackend, pacing };
}

export { LIST_KEYS, UNSENT_KEYS, BODY_LIMIT, PACING_KEY, PACING_DEFAULTS, TEXT, taskKey, shopeeTask, readPacing, between, utf8Length, isPending, createTaskStore };
