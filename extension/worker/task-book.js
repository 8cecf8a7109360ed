// The collect-task lists, held by the worker: each platform's list lives in
// memory here and the pages ask for what they need (a count, the task of the
// open page, the next one), so no page reads or writes a whole list.
// Storage is written by change: one record per task under "<list key>.<n>"
// and, under the list key, a small head naming the live records in order as
// runs of n. A status change writes one small record; changes that come
// together go out as one write. A list stored whole (an array under the list
// key, as earlier builds kept it) is taken over on first read.
import { productIds } from '../storefront/content-pages.js';
import { within } from '../storefront/content-ask.js';

const LIST_KEYS = Object.freeze({ shopee: 'keloShopTasks', pdd: 'keloPddTasks' });
const UNSENT_KEYS = Object.freeze({ shopee: 'keloShopTasksUnsent', pdd: 'keloPddTasksUnsent' });
const FORMAT = 2;
// The backend reads at most this many bytes of a request body.
const BODY_LIMIT = 4 * 1024 * 1024;
const GET_LIMIT_MS = 8000;
const SAVE_LIMIT_MS = 60000;
const REMOVED = Symbol('removed');
const encoder = new TextEncoder();
const COMMA = encoder.encode(',');

const platformName = (platform) => (platform === 'pdd' ? 'pdd' : 'shopee');
const listKey = (platform) => LIST_KEYS[platformName(platform)];
const unsentKey = (platform) => UNSENT_KEYS[platformName(platform)];
const recordKey = (platform, seq) => listKey(platform) + '.' + seq;
const isPending = (t) => Boolean(t) && t.status === 0;
const isShopee = (t) => Boolean(t) && t.platform === 'shopee';
const autoPending = (t) => isShopee(t) && t.status === 0 && t.auto === true;
const errorText = (e) => (e && e.message ? e.message : String(e));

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

// The tasks of links sent flat, [shopId, itemId, url, ...]: a page sends a
// long list of links this way, as plain texts cost little to pass over.
function linkTasks(flat, at) {
  const out = [];
  for (let i = 0; i + 2 < flat.length; i += 3) out.push(shopeeTask({ shopId: flat[i], itemId: flat[i + 1], url: flat[i + 2] }, at));
  return out;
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

// Ascending numbers as [first, last] runs, and back.
function toRuns(seqs) {
  const runs = [];
  for (const s of seqs) {
    const last = runs[runs.length - 1];
    if (last && s === last[1] + 1) last[1] = s;
    else runs.push([s, s]);
  }
  return runs;
}

function fromRuns(runs) {
  const out = [];
  for (const r of Array.isArray(runs) ? runs : []) {
    if (!Array.isArray(r) || !Number.isInteger(r[0]) || !Number.isInteger(r[1]) || r[1] < r[0]) continue;
    for (let s = r[0]; s <= r[1]; s++) out.push(s);
  }
  return out;
}

const isHead = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v) && v.format === FORMAT;

// A platform's list as stored in an area's contents: the head's records in
// order, or an array stored whole. Missing records are skipped.
function storedList(data, platform) {
  const head = data[listKey(platform)];
  if (Array.isArray(head)) return head;
  if (!isHead(head)) return [];
  return fromRuns(head.runs)
    .map((s) => data[recordKey(platform, s)])
    .filter((t) => t !== undefined);
}

// The reply of `remote` (the worker's own "GET_TASKS"/"SAVE_TASKS"), or
// undefined when none comes within limitMs.
const withLimit = (timing, promise, limitMs) => within(timing, limitMs, undefined, (end) => Promise.resolve(promise).then(end, () => end(undefined)));

// Runs fn once the current task is over: an upload starts after the reply
// to the change that caused it has gone, since putting its body together
// takes a while on a long list.
const afterThisTask = (fn) => setTimeout(fn, 0);

// deps: {chrome, timing, remote (msg) -> reply promise, defer (fn): how an
// upload is started after a change, afterThisTask unless given}.
function createTaskBook(deps) {
  const { chrome, timing } = deps;
  const defer = deps.defer || afterThisTask;
  const books = {};

  // One platform's list: entries {seq, task, json (its text), bytes, enc
  // (its UTF-8, made at the first upload), ids (of its address, found once)}
  // in order, the writer queue and the uploader. The upload's body is put
  // together from the records' bytes, so an upload encodes only what changed;
  // handed over as a Blob, it does not hold up the worker while it is sent.
  function createList(p) {
    let entries = [];
    let keySet = null; // taskKey of every entry, made at the first add after the list was set
    let next = 1;
    let bytes = 0; // sum of the entries' encoded sizes
    let loaded = null;
    let queued = null; // {items: Map key -> value | REMOVED, done: Promise, resolve}
    let writing = false;
    let retry = new Map(); // items of a failed write, sent with the next one
    let generation = 0;
    let uploading = null;
    let starting = null; // an upload asked for and not started yet
    let uploadAgain = false;
    let lastUpload = false;

    const make = (seq, task) => {
      const json = JSON.stringify(task === undefined ? null : task);
      return { seq, task, json, bytes: utf8Length(json), enc: null, ids: undefined };
    };
    const entry = (task) => {
      const e = make(next++, task);
      bytes += e.bytes;
      return e;
    };
    // The bytes of JSON.stringify({platform, tasks}).
    function body() {
      const parts = [encoder.encode('{"platform":' + JSON.stringify(p) + ',"tasks":[')];
      for (const [i, e] of entries.entries()) {
        if (i) parts.push(COMMA);
        parts.push(e.enc || (e.enc = encoder.encode(e.json)));
      }
      parts.push(encoder.encode(']}'));
      let n = 0;
      for (const x of parts) n += x.length;
      const out = new Uint8Array(n);
      let at = 0;
      for (const x of parts) {
        out.set(x, at);
        at += x.length;
      }
      return new Blob([out], { type: 'application/json' });
    }
    // The head's runs, kept for the entries array they were made of: an add
    // only appends (seqs ascending) and an edit keeps each seq, so only the
    // appended entries are read again; any other change makes a new array.
    let runsOf = { list: null, length: 0, runs: [] };
    function head() {
      if (runsOf.list !== entries || runsOf.length > entries.length) runsOf = { list: entries, length: 0, runs: [] };
      const { runs } = runsOf;
      for (let i = runsOf.length; i < entries.length; i++) {
        const s = entries[i].seq;
        const last = runs[runs.length - 1];
        if (last && s === last[1] + 1) last[1] = s;
        else runs.push([s, s]);
      }
      runsOf.length = entries.length;
      // A copy: a queued write must not see later appends.
      return { format: FORMAT, runs: runs.map((r) => [r[0], r[1]]), next };
    }
    const bodyBytes = () => utf8Length(JSON.stringify({ platform: p, tasks: [] })) + bytes + Math.max(0, entries.length - 1);

    async function pump() {
      writing = true;
      while (queued) {
        const batch = queued;
        queued = null;
        const items = new Map([...retry, ...batch.items]);
        retry = new Map();
        const sets = {};
        const removes = [];
        for (const [k, v] of items) {
          if (v === REMOVED) removes.push(k);
          else sets[k] = v;
        }
        let result = { saved: true };
        try {
          // The head goes first: a record it no longer names is only left over.
          if (Object.keys(sets).length) await chrome.storage.local.set(sets);
          if (removes.length) await chrome.storage.local.remove(removes);
        } catch (e) {
          result = { saved: false, error: errorText(e) };
          for (const [k, v] of items) if (!(queued && queued.items.has(k))) retry.set(k, v);
        }
        batch.resolve(result);
      }
      writing = false;
    }

    // Queues items for the next write; answers that write's outcome.
    function write(items) {
      if (!queued) {
        let resolve;
        const done = new Promise((r) => (resolve = r));
        queued = { items: new Map(), done, resolve };
      }
      for (const [k, v] of Object.entries(items)) queued.items.set(k, v);
      const done = queued.done;
      if (!writing) pump();
      return done;
    }

    // A failed read throws: an empty list in its place would overwrite the stored one.
    async function load() {
      const stored = (await chrome.storage.local.get(listKey(p)))[listKey(p)];
      entries = [];
      keySet = null;
      bytes = 0;
      next = 1;
      if (isHead(stored)) {
        const seqs = fromRuns(stored.runs);
        next = Math.max(Number.isInteger(stored.next) ? stored.next : 1, (seqs[seqs.length - 1] || 0) + 1);
        const data = seqs.length ? await chrome.storage.local.get(seqs.map((s) => recordKey(p, s))) : {};
        for (const s of seqs) {
          const t = data[recordKey(p, s)];
          if (t === undefined) continue;
          const e = make(s, t);
          bytes += e.bytes;
          entries.push(e);
        }
        return;
      }
      // An array stored whole, or nothing: every record is written anew, and
      // records no head names any more are dropped.
      const prefix = listKey(p) + '.';
      const leftOver = Object.keys(await chrome.storage.local.get(null)).filter((k) => k.startsWith(prefix));
      entries = (Array.isArray(stored) ? stored : []).map(entry);
      keySet = null;
      if (!Array.isArray(stored) && !leftOver.length) return;
      const items = Object.fromEntries(leftOver.map((k) => [k, REMOVED]));
      for (const e of entries) items[recordKey(p, e.seq)] = e.task;
      items[listKey(p)] = head();
      const r = await write(items);
      if (!r.saved) console.warn('task list not taken over:', r.error);
    }

    const ready = () => {
      if (!loaded) loaded = load().catch((e) => {
        loaded = null;
        throw e;
      });
      return loaded;
    };

    // Another writer put a whole list (or nothing) under the key: read again.
    function forget() {
      loaded = null;
    }

    // Uploads the newest list, one upload at a time; only an ok of the
    // newest clears the not-yet-uploaded mark.
    function upload() {
      if (uploading) {
        uploadAgain = true;
        return uploading;
      }
      uploading = (async () => {
        let ok = false;
        do {
          uploadAgain = false;
          const gen = generation;
          if (bodyBytes() > BODY_LIMIT) {
            ok = false;
            break;
          }
          const tasks = entries.map((e) => e.task);
          const r = await withLimit(timing, deps.remote({ type: 'SAVE_TASKS', platform: p, tasks, body: body() }), SAVE_LIMIT_MS);
          ok = Boolean(r && r.ok === true) && gen === generation;
          if (ok) ok = (await write({ [unsentKey(p)]: false })).saved && gen === generation;
        } while (uploadAgain);
        uploading = null;
        lastUpload = ok;
        return ok;
      })();
      return uploading;
    }

    // After a change in memory: writes `items` with the head and the mark,
    // then uploads. Answers the write's outcome and, above the cap, its size.
    async function commit(items) {
      generation++;
      const r = await write({ ...items, [listKey(p)]: head(), [unsentKey(p)]: true });
      const out = { saved: r.saved };
      if (!r.saved) out.error = r.error;
      const note = sizeNote();
      if (!note.tooLarge && r.saved && !starting) {
        let start;
        starting = new Promise((resolve) => (start = resolve));
        defer(() => {
          starting = null;
          start(upload());
        });
      }
      return { ...out, ...note };
    }

    // Above the backend's cap nothing is sent; the reply says so.
    function sizeNote() {
      const size = bodyBytes();
      return size > BODY_LIMIT ? { tooLarge: { count: entries.length, bytes: size } } : {};
    }

    // Changes the tasks change() answers a patch for (null: unchanged).
    async function edit(change) {
      await ready();
      const items = {};
      for (const [i, e] of entries.entries()) {
        const patch = e.task && typeof e.task === 'object' ? change(e.task) : null;
        if (!patch) continue;
        bytes -= e.bytes;
        const changed = make(e.seq, { ...e.task, ...patch });
        bytes += changed.bytes;
        entries[i] = changed;
        if (keySet && taskKey(changed.task) !== taskKey(e.task)) keySet = null;
        items[recordKey(p, e.seq)] = changed.task;
      }
      if (!Object.keys(items).length) return { changed: false, saved: true };
      // A field change keeps the order: the head is written all the same, it is small.
      return { changed: true, ...(await commit(items)) };
    }

    async function add(tasks) {
      await ready();
      if (!keySet) {
        keySet = new Set();
        for (const e of entries) {
          const k = taskKey(e.task);
          if (k) keySet.add(k);
        }
      }
      const keys = keySet;
      const items = {};
      let addedCount = 0;
      for (const t of Array.isArray(tasks) ? tasks : []) {
        const k = taskKey(t);
        if (!k || keys.has(k)) continue;
        keys.add(k);
        const e = entry(t);
        entries.push(e);
        items[recordKey(p, e.seq)] = t;
        addedCount++;
      }
      const out = addedCount ? await commit(items) : { saved: true };
      let total = 0;
      for (const e of entries) if (isPending(e.task)) total++;
      return { ...out, addedCount, total };
    }

    // The whole list becomes `tasks`: records whose text is unchanged and
    // that stay in order keep their number and are not written again.
    async function replace(tasks) {
      await ready();
      const list = Array.isArray(tasks) ? tasks : [];
      const pool = new Map();
      for (const e of entries) {
        if (!pool.has(e.json)) pool.set(e.json, []);
        pool.get(e.json).push(e);
      }
      const items = {};
      const kept = [];
      let last = 0;
      let same = list.length === entries.length;
      for (const [i, t] of list.entries()) {
        const candidates = pool.get(JSON.stringify(t === undefined ? null : t));
        const old = candidates && candidates.length && candidates[0].seq > last ? candidates.shift() : null;
        if (old) {
          kept.push(old);
          last = old.seq;
          if (entries[i] !== old) same = false;
          continue;
        }
        same = false;
        const e = entry(t);
        kept.push(e);
        last = e.seq;
        items[recordKey(p, e.seq)] = t;
      }
      if (same) return { saved: true, ...sizeNote() };
      const live = new Set(kept);
      for (const e of entries) {
        if (live.has(e)) continue;
        bytes -= e.bytes;
        items[recordKey(p, e.seq)] = REMOVED;
      }
      entries = kept;
      keySet = null;
      return commit(items);
    }

    const tasks = async () => (await ready(), entries.map((e) => e.task));
    // The list written and uploaded again as it is.
    const resave = async () => (await ready(), commit({}));
    // The outcome of the upload under way, else of the last one.
    const settled = () => starting || uploading || Promise.resolve(lastUpload);

    // The first task naming the product of a page address.
    async function find(href) {
      await ready();
      const page = productIds(href);
      if (!page) return null;
      for (const e of entries) {
        if (!isShopee(e.task)) continue;
        if (e.ids === undefined) e.ids = productIds(e.task.url);
        if (e.ids && e.ids.shopId === page.shopId && e.ids.itemId === page.itemId) return e.task;
      }
      return null;
    }

    return { ready, forget, edit, add, replace, resave, tasks, settled, find, generation: () => generation, list: () => entries.map((e) => e.task) };
  }

  const book = (platform) => {
    const p = platformName(platform);
    return (books[p] = books[p] || createList(p));
  };

  const setStatus = (t, status) => (t.status === status ? null : { status, updateTime: timing.now() });

  // Old storage kept Pinduoduo tasks in the Shopee list.
  async function split() {
    const shop = await book('shopee').tasks();
    const moved = shop.filter((t) => t && t.platform === 'pdd');
    if (!moved.length) return { ok: true };
    const pdd = (await book('pdd').tasks()).slice();
    const keys = new Set(pdd.map(taskKey).filter(Boolean));
    for (const t of moved) {
      const k = taskKey(t);
      if (!k || keys.has(k)) continue;
      keys.add(k);
      pdd.push(t);
    }
    const a = await book('pdd').replace(pdd);
    const b = await book('shopee').replace(shop.filter((t) => !(t && t.platform === 'pdd')));
    return { ok: true, saved: a.saved && b.saved };
  }

  // Answers what happened: "kept", "uploaded" or "replaced".
  async function merge(p) {
    await book(p).ready();
    const before = book(p).generation();
    const r = await withLimit(timing, deps.remote({ type: 'GET_TASKS', platform: p }), GET_LIMIT_MS);
    const remote = r && r.ok === true && Array.isArray(r.tasks) ? r.tasks : null;
    if (!remote) return { ok: true, outcome: 'kept' };
    const local = await book(p).tasks();
    let unsent = false;
    try {
      unsent = (await chrome.storage.local.get({ [unsentKey(p)]: false }))[unsentKey(p)] === true;
    } catch (_) {
      return { ok: true, outcome: 'kept' };
    }
    // A change made here while the backend's list was on its way is newer
    // than that list (its own upload may even have cleared the mark): keep it.
    if (book(p).generation() !== before) return { ok: true, outcome: 'kept' };
    if (unsent || (remote.length === 0 && local.length > 0)) return { ok: true, outcome: 'uploaded', ...(await book(p).resave()) };
    if (remote.length === 0) return { ok: true, outcome: 'kept' };
    // An equal list writes nothing: it came from there.
    return { ok: true, outcome: 'replaced', ...(await book(p).replace(remote)) };
  }

  // Every reply of an operation; a failed storage read answers its error.
  const handle = (msg) => run(msg).catch((e) => ({ ok: false, error: errorText(e) }));

  async function run(msg) {
    const m = msg && typeof msg === 'object' ? msg : {};
    const p = platformName(m.platform);
    const l = book(p);
    switch (m.op) {
      case 'list':
        return { ok: true, tasks: await l.tasks() };
      case 'counts': {
        const list = await l.tasks();
        let pending = 0;
        let done = 0;
        for (const t of list) {
          if (t && t.status === 0) pending++;
          else if (t && t.status === 1) done++;
        }
        return { ok: true, pending, done };
      }
      case 'replace':
        return { ok: true, ...(await l.replace(m.tasks)) };
      case 'add': {
        const tasks = Array.isArray(m.links) ? linkTasks(m.links, Number.isFinite(m.at) ? m.at : timing.now()) : m.tasks;
        return { ok: true, ...(await l.add(tasks)) };
      }
      case 'status': {
        const id = m.id;
        return { ok: true, ...(await l.edit((t) => (t.id === id ? setStatus(t, m.status) : null))) };
      }
      case 'markDone': {
        const sourceId = String(m.sourceId || '');
        if (!sourceId) return { ok: true, changed: false, saved: true };
        return { ok: true, ...(await l.edit((t) => (String(t.sourceId) === sourceId ? setStatus(t, 1) : null))) };
      }
      case 'auto': {
        if (m.on !== true) return { ok: true, ...(await l.edit((t) => (t.auto ? { auto: false } : null))) };
        const r = await l.edit((t) => (isShopee(t) && t.status === 0 && t.auto !== true ? { auto: true } : null));
        const pending = l.list().filter((t) => isShopee(t) && t.status === 0);
        const first = pending[0];
        return { ok: true, ...r, count: pending.length, firstUrl: first ? first.url : '', matches: pending.some((t) => matchesPage(t, m.href)) };
      }
      case 'find':
        return { ok: true, task: await l.find(m.href) };
      case 'next': {
        const list = await l.tasks();
        const anyAuto = list.some((t) => isShopee(t) && t.auto === true);
        const at = list.findIndex((t) => t && t.id === m.id);
        const platform = m.taskPlatform || 'shopee';
        let next = null;
        for (let i = at + 1; i < list.length && !next; i++) if (autoPending(list[i]) && list[i].platform === platform) next = list[i];
        return { ok: true, anyAuto, next };
      }
      case 'running':
        return { ok: true, running: (await l.tasks()).some(autoPending) };
      case 'split':
        return split();
      case 'merge':
        return merge(p);
      case 'synced':
        return { ok: true, uploaded: await l.settled() };
      default:
        return { ok: false, error: 'unknown task operation: ' + m.op };
    }
  }

  // A whole list (or nothing) put under a list key by someone else.
  function onStorageChange(changes, area) {
    if (area !== 'local') return;
    for (const p of Object.keys(LIST_KEYS)) {
      const c = changes[listKey(p)];
      if (c && !isHead(c.newValue) && books[p]) books[p].forget();
    }
  }
  try {
    chrome.storage.onChanged.addListener(onStorageChange);
  } catch (_) {
    // No change events (a bare test stand-in): nothing else writes there.
  }

  return { handle, onStorageChange };
}

// Whether a task names the product of the page address, in either address form.
function matchesPage(task, href) {
  if (!isShopee(task)) return false;
  const a = productIds(task.url);
  const b = productIds(href);
  return Boolean(a && b) && a.shopId === b.shopId && a.itemId === b.itemId;
}

export { LIST_KEYS, UNSENT_KEYS, BODY_LIMIT, FORMAT, shopeeTask, taskKey, utf8Length, isPending, autoPending, matchesPage, toRuns, fromRuns, storedList, recordKey, createTaskBook };
