'use strict';
// The real worker in chromium for page tests: a copy of the extension is
// loaded, and one of its own pages (the popup, opened in a tab) sends
// runtime messages and reads storage the way the extension's pages do.
const { launch } = require('./chromium.js');
const { copyExtension } = require('./extension-copy.js');
const { serviceWorker } = require('./worker.js');

// launchOptions: more options of lib/chromium.js launch (e.g. mapHosts).
// standIns: files written into the copy only where it lacks them (lib/extension-copy.js).
async function openExtension(launchOptions = {}, standIns = {}) {
  const ext = copyExtension(standIns);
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
  const close = async () => {
    await b.close();
    ext.remove();
  };
  return { b, dir: ext.dir, added: ext.added, context: b.context, extensionId: b.extensionId, worker, hub, openPage, send, setSync, getArea, close };
}

module.exports = { openExtension };
