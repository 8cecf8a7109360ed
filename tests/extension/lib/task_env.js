'use strict';
// A storefront page's task list and walk under Node: fake storage, the
// worker's task book answering the page's task messages, the worker's
// backend messages scripted, a manual clock, a document for the progress and
// start buttons, and the bar's calls recorded.
const { createFakeChrome } = require('./fake_chrome.js');
const { createFakeTiming } = require('./fake_timing.js');
const { createDocument } = require('./fake_dom.js');
const { createTaskStore } = require('../../../extension/storefront/tasks/content-task-store.js');
const { createTaskWalk } = require('../../../extension/storefront/tasks/content-task-walk.js');
const { createTaskBook, storedList, LIST_KEYS } = require('../../../extension/worker/task-book.js');

const SHOP = '1001';
const productUrl = (itemId, shop = SHOP) => `https://shopee.tw/%E5%95%86%E5%93%81-i.${shop}.${itemId}?sp_atk=t`;
const task = (itemId, over = {}) => ({
  id: `shopee_${SHOP}_${itemId}`,
  platform: 'shopee',
  sourceId: String(itemId),
  shopId: SHOP,
  url: productUrl(itemId),
  auto: false,
  status: 0,
  createTime: 1,
  updateTime: 1,
  ...over,
});
const collected = (name = '保溫杯') => ({ ok: true, record: { name, source: { itemId: '1' }, images: [], variations: [] }, reply: { ok: true } });

// opts: {href, local, sync, replies (msg) -> reply (or its promise) or
// undefined for none, collect () -> a collection outcome, random, folder
// (false refuses)}. `sent` holds the messages other than the task book's:
// the book's own "GET_TASKS"/"SAVE_TASKS" and the page's others.
function createTaskEnv(opts = {}) {
  const timing = createFakeTiming();
  const fake = createFakeChrome({ local: opts.local, sync: opts.sync });
  const sent = [];
  const replies = opts.replies || ((msg) => (msg.type === 'GET_TASKS' ? { ok: true, tasks: [] } : { ok: true }));
  // Every write of the local area, in order: {set} or {remove}.
  const writes = [];
  const area = fake.chrome.storage.local;
  const set = area.set.bind(area);
  const remove = area.remove.bind(area);
  area.set = async (items) => (writes.push({ set: JSON.parse(JSON.stringify(items)) }), set(items));
  area.remove = async (keys) => (writes.push({ remove: [].concat(keys) }), remove(keys));
  const copy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const answer = (msg) => {
    // The task book's upload body is a Blob: kept as it is.
    sent.push(msg.body === undefined ? copy(msg) : { ...copy(msg), body: msg.body });
    const r = replies(msg);
    return r === undefined ? new Promise(() => {}) : Promise.resolve(r);
  };
  // Uploads start at once, as the clock here does not run by itself.
  const book = createTaskBook({ chrome: fake.chrome, timing, remote: answer, defer: (fn) => fn() });
  // Messages are copies on both ways, as between a page and the worker.
  fake.chrome.runtime.sendMessage = (msg, cb) => {
    if (msg.type === 'KELO_TASKS') book.handle(copy(msg)).then((r) => cb(copy(r)));
    else answer(msg).then(cb);
  };
  const toasts = [];
  const logs = [];
  const replaced = [];
  let diagOpened = 0;
  const collects = [];
  const win = { location: { href: opts.href || 'https://shopee.tw/bestshop', replace: (u) => replaced.push(u) } };
  const doc = createDocument();
  const bar = {
    showToast: (text, ok) => toasts.push([text, ok]),
    requireFolder: async () => opts.folder !== false,
    refreshCounts: () => {},
    openDiagBox: () => diagOpened++,
  };
  const store = createTaskStore({ chrome: fake.chrome, timing, addLog: (level, line) => logs.push([level, line]), showToast: bar.showToast });
  const item = {
    submitCurrentDetail: async () => {
      collects.push(timing.now());
      return opts.collect ? opts.collect(collects.length) : collected();
    },
  };
  const walk = createTaskWalk({ chrome: fake.chrome, timing, doc, win, store, item, bar: () => bar, random: opts.random || (() => 0.5) });
  // The local area with each task list read back from how it is stored,
  // under its key (the records beside it left out).
  const local = () => {
    const data = fake.chrome.storage.local.data;
    const keys = Object.values(LIST_KEYS);
    const out = {};
    for (const [k, v] of Object.entries(data)) if (!keys.some((key) => k.startsWith(key + '.'))) out[k] = v;
    for (const [p, key] of Object.entries(LIST_KEYS)) if (key in data) out[key] = storedList(data, p);
    return out;
  };
  const progress = () => {
    const b = doc.getElementById('kelo-progress-btn');
    return b ? b.textContent : null;
  };
  const imageBlock = () => sent.filter((m) => m.type === 'SET_IMAGE_BLOCK').map((m) => m.enabled);
  return { timing, fake, book, writes, sent, toasts, logs, replaced, collects, win, doc, store, walk, local, progress, imageBlock, diagOpened: () => diagOpened };
}

module.exports = { SHOP, productUrl, task, collected, createTaskEnv };
