'use strict';
// A window for the bridge scripts under Node: message events, postMessage
// records, storage objects and a document with just what the bridges use.
const { createFakeChrome } = require('./fake_chrome.js');

function createStorage(items) {
  const m = new Map(Object.entries(items || {}));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

function createDocument(opts) {
  const elements = [];
  const doc = {
    body: opts.noBody ? null : { appendChild: (el) => elements.push(el) },
    cookie: opts.cookie || '',
    createElement: (tag) => ({ tagName: tag.toUpperCase() }),
    getElementById: (id) => elements.find((e) => e.id === id) || null,
    querySelectorAll: () => (opts.scripts || []).map((t) => ({ textContent: t })),
    elements,
  };
  return doc;
}

// opts: {origin, local, session, cookie, scripts, noBody, chrome options}.
function createFakeWindow(opts) {
  const o = opts || {};
  const listeners = [];
  const posted = [];
  const fake = createFakeChrome(o.chromeOpts);
  const win = {
    chrome: fake.chrome,
    location: { origin: o.origin || 'http://127.0.0.1:8099' },
    localStorage: createStorage(o.local),
    sessionStorage: createStorage(o.session),
    document: createDocument(o),
    addEventListener: (type, fn) => type === 'message' && listeners.push(fn),
    postMessage: (data, targetOrigin) => posted.push({ data, targetOrigin }),
  };
  // Delivers a window message; source defaults to this window.
  win.deliver = (data, from) => {
    const f = from || {};
    const e = { data, origin: f.origin || win.location.origin, source: 'source' in f ? f.source : win };
    for (const fn of listeners) fn(e);
  };
  return { win, fake, posted };
}

module.exports = { createFakeWindow, createStorage };
