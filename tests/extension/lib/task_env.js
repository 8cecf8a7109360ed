'use strict';
// A storefront page's task list and walk under Node: fake storage and
// worker messages, a manual clock, a document for the progress and start
// buttons, and the bar's calls recorded.
const { createFakeChrome } = require('./fake_chrome.js');
const { createFakeTiming } = require('./fake_timing.js');
const { createDocument } = require('./fake_dom.js');
const { createTaskStore } = require('../../../extension/content-task-store.js');
const { createTaskWalk } = require('../../../extension/content-task-walk.js');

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

// opts: {href, local, sync, replies (msg) -> reply or undefined for none,
// collect () -> a collection outcome, random, folder (false refuses)}.
function createTaskEnv(opts = {}) {
  const timing = createFakeTiming();
  const fake = createFakeChrome({ local: opts.local, sync: opts.sync });
  const sent = [];
  const replies = opts.replies || ((msg) => (msg.type === 'GET_TASKS' ? { ok: true, tasks: [] } : { ok: true }));
  fake.chrome.runtime.sendMessage = (msg, cb) => {
    sent.push(JSON.parse(JSON.stringify(msg)));
    const r = replies(msg);
    if (r !== undefined) Promise.resolve().then(() => cb(r));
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
  const local = () => fake.chrome.storage.local.data;
  const progress = () => {
    const b = doc.getElementById('kelo-progress-btn');
    return b ? b.textContent : null;
  };
  const imageBlock = () => sent.filter((m) => m.type === 'SET_IMAGE_BLOCK').map((m) => m.enabled);
  return { timing, fake, sent, toasts, logs, replaced, collects, win, doc, store, walk, local, progress, imageBlock, diagOpened: () => diagOpened };
}

module.exports = { SHOP, productUrl, task, collected, createTaskEnv };
