'use strict';
// A seller-centre page world under Node: the built listing script (the one
// file the bridge injects) run in a vm context with a manual clock behind the
// page's timers, page storage and cookies, a fetch answered by the seller
// fake, and a programmable bridge standing in for the extension (each
// request type answered by a handler, every request recorded with the clock
// time it was made at).
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { createFakeTiming } = require('./fake_timing.js');
const { createStorage } = require('./fake_window.js');
const { createSellerFake } = require('./seller_fake.js');
const { EXTENSION_DIR } = require('./extension-copy.js');
const { PAGE_SCRIPT } = require('../../../extension/bridges/content-bridge.js');

const SCRIPT = fs.readFileSync(path.join(EXTENSION_DIR, PAGE_SCRIPT), 'utf8');

function createElement(tag) {
  const el = {
    tagName: tag.toUpperCase(),
    style: {},
    children: [],
    textContent: '',
    attrs: {},
    appendChild: (c) => el.children.push(c),
    getAttribute: (k) => (k in el.attrs ? el.attrs[k] : null),
  };
  return el;
}

// opts: {host, cookie, local, session, scripts (inline texts), metas {name: content},
// fake (a seller fake), bridge {type: (payload, page) => result; undefined never answers},
// start (the script starts the page's timers, as on a real page; without it a
// test calls the run directly)}.
function createSellerPage(opts = {}) {
  const host = opts.host || 'seller.shopee.tw';
  const timing = createFakeTiming();
  const fake = opts.fake || createSellerFake();
  const listeners = { message: [], focus: [] };
  const docListeners = [];
  const elements = [];
  const body = createElement('body');
  body.appendChild = (c) => {
    body.children.push(c);
    elements.push(c);
  };
  const metas = opts.metas || {};
  const document = {
    cookie: opts.cookie || '',
    body,
    visibilityState: 'visible',
    createElement,
    getElementById: (id) => elements.find((e) => e.id === id) || null,
    querySelector: (sel) => {
      const m = /^meta\[name="(.+)"\]$/.exec(sel);
      return m && m[1] in metas ? { getAttribute: () => metas[m[1]] } : null;
    },
    querySelectorAll: () => (opts.scripts || []).map((t) => ({ textContent: t })),
    addEventListener: (type, fn) => docListeners.push([type, fn]),
  };
  const requests = []; // bridge requests {type, payload, at}
  const timers = new Map(); // page timer id -> cancel
  let timerSeq = 0;
  const handlers = Object.assign(
    {
      GET_RUN_CMD: () => ({ ok: true, start: false }),
      PULL_QUEUE: () => ({ ok: true, queue: [], counts: {}, conc: 3 }),
      CLAIM: () => ({ ok: true, claimed: 1 }),
      REPORT: () => ({ ok: true }),
      PUT_SESSION: () => ({ ok: true }),
      PAIRING_INFO: () => ({ ok: true }),
      FAILURE_DUMP: () => ({ ok: true }),
      SIG_DUMP: () => ({ ok: true }),
      FETCH_IMAGE: (p) => ({ ok: true, dataUrl: p.url }),
    },
    opts.bridge || {},
  );
  const ctx = {
    location: { origin: 'https://' + host, hostname: host, href: 'https://' + host + '/portal/product/list' },
    document,
    localStorage: createStorage(opts.local),
    sessionStorage: createStorage(opts.session),
    // The page's own clock and timers are the manual ones.
    Date: class extends Date {
      static now() {
        return timing.now();
      }
    },
    setTimeout: (fn, ms) => {
      const id = ++timerSeq;
      timers.set(id, timing.after(ms, () => timers.delete(id) && fn()));
      return id;
    },
    clearTimeout: (id) => {
      const cancel = timers.get(id);
      timers.delete(id);
      if (cancel) cancel();
    },
    fetch: (url, init) => fake.fetch(url, init),
    AbortController,
    Response,
    DOMException,
    URL,
    TextEncoder,
    Blob,
    FormData,
    File,
    atob,
    btoa,
    crypto: { randomUUID: () => 'uuid-' + requests.length },
    console,
    addEventListener: (type, fn) => (listeners[type] || (listeners[type] = [])).push(fn),
    postMessage(data) {
      // Delivered asynchronously, as window messages are.
      setImmediate(() => {
        const e = { data, source: win, origin: ctx.location.origin };
        for (const fn of listeners.message) fn(e);
        if (!data || data.source !== 'kelo-upload') return;
        // Copied into this realm, so tests compare them with deepEqual.
        const payload = data.payload === undefined ? undefined : JSON.parse(JSON.stringify(data.payload));
        requests.push({ type: data.type, payload, at: timing.now() });
        const h = handlers[data.type];
        if (!h) return;
        Promise.resolve(h(data.payload || {}, page)).then((result) => {
          if (result === undefined) return; // never answered
          const reply = { data: { source: 'kelo-upload-bridge', reqId: data.reqId, result }, source: win };
          setImmediate(() => listeners.message.forEach((fn) => fn(reply)));
        });
      });
    },
  };
  ctx.self = ctx;
  vm.createContext(ctx);
  // The page's own global as its scripts see it (event sources compare to it).
  const win = vm.runInContext('globalThis', ctx);
  // The script starts its timers on a seller centre's host only; a page
  // without them gets its address once the script has run.
  const address = ctx.location;
  if (!opts.start) ctx.location = { ...address, hostname: '' };
  const load = () => vm.runInContext(SCRIPT, ctx, { filename: PAGE_SCRIPT });
  const globalsBefore = new Set(Object.keys(ctx));
  load();
  const globalsAdded = Object.keys(ctx).filter((k) => !globalsBefore.has(k));
  ctx.location = address;
  const KS = ctx.KeloSeller;
  const page = {
    ctx,
    KS,
    // A value of the page's realm as a plain value of this one.
    plain: (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v))),
    timing,
    fake,
    requests,
    handlers,
    of: (type) => requests.filter((r) => r.type === type),
    lines: () => KS.logLines().map((l) => l.replace(/^\[[^\]]*\] /, '')),
    setCookie: (text) => (document.cookie = text),
    fire: (type) => (listeners[type] || []).forEach((fn) => fn({ source: win })),
    fireDocument: (type) => docListeners.filter(([t]) => t === type).forEach(([, fn]) => fn()),
    // The bridge injects the script once; this runs it a second time on the same page.
    loadAgain: load,
    // The page globals the script made (the world's one namespace, nothing else).
    globalsAdded,
    elements,
  };
  return page;
}

module.exports = { createSellerPage };
