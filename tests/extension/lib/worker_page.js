'use strict';
// The real worker in chromium for page tests: a copy of the extension is
// loaded, and one of its own pages (the popup, opened in a tab) sends
// runtime messages and reads storage the way the extension's pages do.
const { launch } = require('./chromium.js');
const { copyExtension } = require('./extension-copy.js');
const { serviceWorker } = require('./worker.js');
const { LIST_KEYS, storedList } = require('../../../extension/worker/task-book.js');

// launchOptions: more options of lib/chromium.js launch (e.g. mapHosts).
async function openExtension(launchOptions = {}) {
  const ext = copyExtension();
  const b = await launch({ ...launchOptions, extensionDir: ext.dir });
  const worker = await serviceWorker(b.context, b.extensionId);
  const pageUrl = `chrome-extension://${b.extensionId}/popup.html`;
  const openPage = async () => {
    const p = await b.context.newPage();
    await p.goto(pageUrl);
    return p;
  };
  const hub = await openPage();
  const send = (msg, from = hub) => from.evaluate((m) => chrome.runtime.sendMessage(m), msg);
  const setSync = (items) => hub.evaluate((i) => chrome.storage.sync.set(i), items);
  const getArea = (area, keys = null) => hub.evaluate(([a, k]) => chrome.storage[a].get(k), [area, keys]);
  // Local keys (names, or names with defaults) as getArea answers them,
  // each task list read back from how it is stored.
  const getLocal = async (keys) => {
    const data = await getArea('local', null);
    const defaults = Array.isArray(keys) ? Object.fromEntries(keys.map((k) => [k, undefined])) : keys;
    const out = {};
    for (const [k, def] of Object.entries(defaults)) {
      const p = Object.keys(LIST_KEYS).find((name) => LIST_KEYS[name] === k);
      if (p) out[k] = storedList(data, p);
      else if (k in data) out[k] = data[k];
      else if (def !== undefined) out[k] = def;
    }
    return out;
  };
  const close = async () => {
    await b.close();
    ext.remove();
  };
  return { b, context: b.context, extensionId: b.extensionId, worker, hub, openPage, send, setSync, getArea, getLocal, close };
}

module.exports = { openExtension };
