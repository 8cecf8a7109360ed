'use strict';
// Loads front-end source files (web/src/) into one vm context, as the joined
// app.js would run them, with just enough of a browser for their top level.
// For pure functions; anything that needs a real DOM is a page test.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SRC = path.join(__dirname, '..', '..', '..', 'web', 'src');

function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

// extra: globals to define before the files run (e.g. a fake keloApp).
function loadSrc(files, extra = {}) {
  const listeners = {};
  const win = {
    localStorage: memoryStorage(),
    addEventListener: (name, fn) => (listeners[name] = listeners[name] || []).push(fn),
    postMessage: () => {},
  };
  const doc = {
    addEventListener: () => {},
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
  };
  const ctx = vm.createContext({
    console,
    URL,
    Promise,
    Set,
    Map,
    setTimeout,
    clearTimeout,
    encodeURIComponent,
    JSON,
    Date,
    document: doc,
    ...extra,
  });
  Object.assign(ctx, win);
  ctx.window = ctx;
  for (const f of files) vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  ctx.__listeners = listeners;
  return ctx;
}

module.exports = { loadSrc, SRC };
