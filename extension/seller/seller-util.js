// Seller-centre page world, shared helpers: bridge requests to the extension,
// the session values of the page, the headers and time-out of every direct
// seller-centre request, and the shop id. Every wait and clock read goes
// through timing.js so tests can move time.
//
// Thread-safety: the page's single script thread only.
import * as timing from '../common/timing.js';
import { BRIDGE_TYPE, WINDOW } from '../common/messages.js';

const root = globalThis;

const BRIDGE_TIMEOUT_MS = 30000;
const BRIDGE_TIMEOUT_TEXT = '桥接超时';
// Each direct request times out: the marketplace silently drops requests it
// refuses and leaves them pending forever.
const SC_TIMEOUT_MS = 20000;
const FALLBACK_FE_VER = '21.141426';
const TRACKED_HEADERS = ['sc-fe-session', 'sc-fe-ver', 'sc-listing-sign', 'sc-listing-sign-t', 'af-ac-enc-sz-token', 'af-ac-enc-dat'];
const SIGN_HEADERS = ['sc-listing-sign', 'sc-listing-sign-t', 'af-ac-enc-sz-token', 'af-ac-enc-dat'];
const HIDDEN = '[已隐藏]';
// Bundled inline scripts are larger and never hold the shop id.
const MAX_SCRIPT_CHARS = 200000;

const now = () => timing.now();
const sleep = (ms) => timing.sleep(ms);
const after = (ms, fn) => timing.after(ms, fn);

// ---- bridge ----
let seq = 0;
const pending = new Map(); // reqId -> resolve; guarded by the page thread
let listening = false;

function listen() {
  if (listening || typeof root.addEventListener !== 'function') return;
  listening = true;
  root.addEventListener('message', (e) => {
    const d = e && e.data;
    if (!d || typeof d !== 'object' || d.source !== WINDOW.UPLOAD_REPLY) return;
    const done = pending.get(d.reqId);
    if (!done) return;
    pending.delete(d.reqId);
    done(d.result && typeof d.result === 'object' ? d.result : { ok: false, error: String(d.result) });
  });
}

// One request to the extension; always resolves, never rejects.
function bridge(type, payload) {
  listen();
  seq += 1;
  const reqId = 'r' + seq + '_' + now();
  return new Promise((resolve) => {
    const cancel = after(BRIDGE_TIMEOUT_MS, () => {
      if (!pending.has(reqId)) return;
      pending.delete(reqId);
      resolve({ ok: false, error: BRIDGE_TIMEOUT_TEXT });
    });
    pending.set(reqId, (r) => {
      cancel();
      resolve(r);
    });
    const msg = { source: WINDOW.UPLOAD, reqId, type };
    if (payload !== undefined) msg.payload = payload;
    root.postMessage(msg, root.location ? root.location.origin : '*');
  });
}

// ---- page values ----
function doc() {
  return root.document || null;
}

function cookie(name) {
  const d = doc();
  const text = d && typeof d.cookie === 'string' ? d.cookie : '';
  for (const part of text.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq).trim() !== name) continue;
    const raw = part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch (_) {
      return raw;
    }
  }
  return '';
}

const spc = () => cookie('SPC_CDS');

function storageGet(area, key) {
  try {
    const st = root[area];
    const v = st && st.getItem(key);
    return typeof v === 'string' ? v : '';
  } catch (_) {
    return '';
  }
}

// First non-empty value per tracked header the page itself sent; kept for the page's life.
const seen = {};
function noteHeader(name, value) {
  const n = String(name || '').toLowerCase();
  if (!TRACKED_HEADERS.includes(n) || seen[n]) return;
  const v = value == null ? '' : String(value);
  if (v) seen[n] = v;
}
const seenHeaderNames = () => Object.keys(seen);

function metaValue(name) {
  const d = doc();
  if (!d || typeof d.querySelector !== 'function') return '';
  const el = d.querySelector('meta[name="' + name + '"]');
  const c = el && el.getAttribute('content');
  return c ? c.trim() : '';
}

function sessionValue(name) {
  return metaValue(name) || seen[name] || storageGet('localStorage', name) || storageGet('sessionStorage', name);
}

function origin() {
  return root.location ? root.location.origin : '';
}

function baseHeaders() {
  return {
    Accept: 'application/json, text/plain, */*',
    Referer: root.location ? root.location.href : '',
    'sc-fe-session': sessionValue('sc-fe-session'),
    'sc-fe-ver': sessionValue('sc-fe-ver') || FALLBACK_FE_VER,
    locale: 'zh-Hant',
  };
}

function randomHex(n) {
  let s = '';
  for (let i = 0; i < n; i++) s += Math.floor(Math.random() * 16).toString(16);
  return s;
}

function uploadSessionId() {
  const c = root.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return 'kelo-' + now() + '-' + randomHex(12);
}

function uploadHeaders() {
  const h = baseHeaders();
  h.Origin = origin();
  h['upload-session-ID'] = uploadSessionId();
  for (const name of SIGN_HEADERS) {
    const v = sessionValue(name);
    if (v) h[name] = v;
  }
  const ri = storageGet('localStorage', 'sapri');
  const sec = storageGet('localStorage', 'sapsec');
  if (ri) h['x-sap-ri'] = ri;
  if (sec) h['x-sap-sec'] = sec;
  return h;
}

function scQuery() {
  return 'SPC_CDS=' + encodeURIComponent(spc()) + '&SPC_CDS_VER=2';
}

// An address without its query or fragment: seller-centre addresses carry the session.
function stripQuery(url) {
  const s = String(url || '');
  const cut = s.search(/[?#]/);
  return cut < 0 ? s : s.slice(0, cut);
}

// ---- direct seller-centre requests ----
// The page's own fetch, taken before the page watchers wrap it, so the
// script's requests are not counted as the page's.
const pageFetch = typeof root.fetch === 'function' ? root.fetch.bind(root) : null;
let lastReq = null;

function bodySize(body) {
  if (body == null) return 0;
  if (typeof body === 'string') return body.length;
  if (typeof body.size === 'number') return body.size;
  if (typeof body.byteLength === 'number') return body.byteLength;
  return 0;
}

function timeoutText(url, headers, ms) {
  return '请求超时(' + Math.round(ms / 1000) + 's)：' + stripQuery(url) + ' | headers:' + Object.keys(headers || {}).join(',');
}

// path: "/api/v3/…" (the query is added) or a whole address. Resolves the
// Response; rejects with the network error or the time-out text.
async function scFetch(path, opts) {
  const o = opts || {};
  const url = /^https?:/.test(path) ? path : origin() + path + (path.includes('?') ? '&' : '?') + scQuery();
  const headers = o.headers || baseHeaders();
  const ms = o.timeoutMs || SC_TIMEOUT_MS;
  const init = { method: o.method || 'GET', headers, credentials: 'include' };
  if (o.body !== undefined) init.body = o.body;
  lastReq = { url: stripQuery(url), method: init.method, headers: Object.keys(headers), bodySize: bodySize(o.body), at: new Date(now()).toISOString() };
  const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
  if (ctrl) init.signal = ctrl.signal;
  let timedOut = false;
  let cancel = () => {};
  const timer = new Promise((_, reject) => {
    cancel = after(ms, () => {
      timedOut = true;
      if (ctrl) ctrl.abort();
      reject(new Error(timeoutText(url, headers, ms)));
    });
  });
  try {
    return await Promise.race([pageFetch(url, init), timer]);
  } catch (err) {
    if (timedOut) throw new Error(timeoutText(url, headers, ms));
    throw err;
  } finally {
    cancel();
  }
}

// The same with fetch's arguments, as the listing modules call it: (url,
// {method, headers, body}, time limit in ms).
function sellerFetch(url, init, limitMs) {
  const i = init || {};
  return scFetch(url, { method: i.method, headers: i.headers, body: i.body, timeoutMs: limitMs });
}

// POST of a JSON body with the base headers; resolves {status, ok, data, text}.
async function scPostJson(path, body, opts) {
  const o = opts || {};
  const headers = Object.assign(o.headers || baseHeaders(), { 'Content-Type': 'application/json' });
  const res = await scFetch(path, { method: 'POST', headers, body: JSON.stringify(body), timeoutMs: o.timeoutMs });
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (_) {
    data = null;
  }
  return { status: res.status, ok: res.ok, data, text };
}

// ---- shop id ----
const ID_GLOBALS = ['shop_id', 'shopId', 'SHOP_ID', '__shop_id__', '__SHOP_ID__', '__shopId'];
const ID_STORAGE = ['shop_id', 'shopId', 'SHOP_ID', 'shopid', 'sellerShopId'];
const ID_IN_SCRIPT = /(?:shop_id|shopId|shopid)["']?\s*[:=]\s*["']?(\d{4,})/;

function positive(v) {
  if (v == null || typeof v === 'object' || typeof v === 'function') return 0;
  const digits = String(v).replace(/\D/g, '');
  const n = digits ? Number(digits) : 0;
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
}

function inlineScripts() {
  const d = doc();
  if (!d || typeof d.querySelectorAll !== 'function') return [];
  return Array.from(d.querySelectorAll('script:not([src])'), (el) => el.textContent || '');
}

function getShopId() {
  for (const k of ID_GLOBALS) {
    let v;
    try {
      v = root[k];
    } catch (_) {
      v = undefined;
    }
    const n = positive(v);
    if (n) return n;
  }
  for (const area of ['localStorage', 'sessionStorage']) {
    for (const k of ID_STORAGE) {
      const n = positive(storageGet(area, k));
      if (n) return n;
    }
  }
  for (const k of ['shop_id', 'shopid']) {
    const n = positive(cookie(k));
    if (n) return n;
  }
  for (const s of inlineScripts()) {
    if (s.length > MAX_SCRIPT_CHARS) continue;
    const m = ID_IN_SCRIPT.exec(s);
    if (m) return positive(m[1]);
  }
  return 0;
}

const lastRequest = () => lastReq;

export {
  HIDDEN,
  TRACKED_HEADERS,
  now,
  sleep,
  after,
  bridge,
  bridge as bridgeRequest,
  cookie,
  spc,
  spc as spcSession,
  storageGet,
  noteHeader,
  seenHeaderNames,
  sessionValue,
  baseHeaders,
  uploadHeaders,
  scQuery,
  stripQuery,
  scFetch,
  sellerFetch,
  scPostJson,
  lastRequest,
  getShopId,
  positive,
  inlineScripts,
  timeoutText,
};
