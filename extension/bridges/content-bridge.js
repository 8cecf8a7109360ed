// Seller-centre bridge: injects the listing script into the page, relays its
// window messages to the worker and reports the shop to the backend through
// heartbeats. The page's own scripts cannot reach the worker; this script
// runs in the extension's world and can.
import { BRIDGE, BRIDGE_TYPE, MSG, PORT, PUSH, WINDOW } from '../common/messages.js';

// The listing script: one file with all of the page world's modules.
const SCRIPT_ID = 'kelo-seller-upload';
const PAGE_SCRIPT = 'seller-upload.js';
const INJECT_RETRY_MS = 200;
const FIRST_HEARTBEAT_MS = 6000;
const HEARTBEAT_EVERY_MS = 120000;
// Larger inline scripts are bundles, slow to scan and never hold the ids.
const MAX_SCRIPT_CHARS = 200000;

const MEDIA_TYPES = [BRIDGE_TYPE.FETCH_IMAGE, BRIDGE_TYPE.FETCH_VIDEO];

const ID_KEYS = ['shop_id', 'shopId', 'SHOP_ID', 'shopid', 'sellerShopId'];
const NAME_KEYS = ['shop_name', 'shopName', 'SHOP_NAME', 'sellerShopName', 'shop_display_name'];
const ID_IN_SCRIPT = /["']?(?:shop_id|shopId|shopid)["']?\s*[:=]\s*["']?(\d{4,})/;
const NAME_IN_SCRIPT = /["'](?:shop_name|shopName|shop_display_name|display_name|seller_name)["']\s*[:=]\s*["']([^"'\r\n]{1,64})["']/;

function storageValue(store, key) {
  try {
    const v = store && store.getItem(key);
    return typeof v === 'string' ? v : '';
  } catch (_) {
    return '';
  }
}

function positiveDigits(v) {
  const digits = String(v || '').replace(/\D/g, '');
  return digits && Number(digits) > 0 ? digits.replace(/^0+/, '') : '';
}

function cookieMap(cookieText) {
  const out = [];
  for (const part of String(cookieText || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    out.push([part.slice(0, eq).trim(), part.slice(eq + 1).trim()]);
  }
  return out;
}

function firstInScripts(scripts, re) {
  for (const s of scripts) {
    if (s.length > MAX_SCRIPT_CHARS) continue;
    const m = re.exec(s);
    if (m) return m[1];
  }
  return '';
}

// page: {local, session (Storage-like), cookie (document.cookie), scripts
// (texts of the inline scripts in document order)}.
function shopInfo(page) {
  const cookies = cookieMap(page.cookie);
  const stores = [page.local, page.session];
  let shopId = '';
  for (const key of ID_KEYS) {
    for (const st of stores) {
      if (!shopId) shopId = positiveDigits(storageValue(st, key));
    }
  }
  for (const [name, value] of cookies) {
    const n = name.toLowerCase();
    if (!shopId && (n === 'shop_id' || n === 'shopid')) shopId = positiveDigits(value);
  }
  if (!shopId) shopId = firstInScripts(page.scripts, ID_IN_SCRIPT);
  let shopName = '';
  for (const key of NAME_KEYS) {
    for (const st of stores) {
      if (!shopName) shopName = storageValue(st, key).trim();
    }
  }
  if (!shopName) shopName = firstInScripts(page.scripts, NAME_IN_SCRIPT);
  return { shopName, shopId, loggedIn: cookies.some(([name]) => name === 'SPC_CDS') };
}

function readPage(doc, win) {
  const scripts = [];
  for (const el of doc.querySelectorAll('script:not([src])')) scripts.push(el.textContent || '');
  let local = null;
  let session = null;
  try {
    local = win.localStorage;
    session = win.sessionStorage;
  } catch (_) {
    // Storage can be refused by the page's settings; nothing is found there.
  }
  return { local, session, cookie: doc.cookie, scripts };
}

function start(win, timing) {
  const doc = win.document;
  const chromeApi = win.chrome;

  function inject() {
    if (doc.getElementById(SCRIPT_ID)) return;
    if (!doc.body) {
      timing.after(INJECT_RETRY_MS, inject);
      return;
    }
    const s = doc.createElement('script');
    s.id = SCRIPT_ID;
    s.src = chromeApi.runtime.getURL(PAGE_SCRIPT);
    s.async = false;
    doc.body.appendChild(s);
  }

  function heartbeat() {
    const info = shopInfo(readPage(doc, win));
    try {
      chromeApi.runtime.sendMessage(Object.assign({ type: MSG.PAIRING_HEARTBEAT }, info)).catch(() => {});
    } catch (_) {
      // The extension was reloaded; this page's bridge is orphaned.
    }
  }

  // Media answers come over a port in pieces (see the worker's media port).
  function viaMediaPort(type, payload) {
    return new Promise((resolve, reject) => {
      const port = chromeApi.runtime.connect({ name: PORT.MEDIA });
      const pieces = [];
      let done = false;
      port.onMessage.addListener((m) => {
        if (typeof m.piece === 'string') pieces.push(m.piece);
        if (!m.end) return;
        done = true;
        port.disconnect();
        resolve(m.end.ok ? { ok: true, dataUrl: pieces.join('') } : m.end);
      });
      port.onDisconnect.addListener(() => {
        const err = chromeApi.runtime.lastError;
        if (!done) reject(new Error((err && err.message) || 'Attempting to use a disconnected port object'));
      });
      port.postMessage({ type, payload });
    });
  }

  function post(msg) {
    win.postMessage(msg, win.location.origin);
  }

  win.addEventListener('message', (e) => {
    if (e.source !== win) return;
    const d = e.data;
    if (!d || typeof d !== 'object' || d.source !== WINDOW.UPLOAD || !d.type) return;
    const reply = (result) => post({ source: WINDOW.UPLOAD_REPLY, reqId: d.reqId, result });
    let sent;
    try {
      sent = MEDIA_TYPES.includes(d.type)
        ? viaMediaPort(d.type, d.payload)
        : chromeApi.runtime.sendMessage({ bridge: BRIDGE, type: d.type, payload: d.payload });
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.then(reply, (err) => reply({ ok: false, error: (err && err.message) || String(err) }));
  });

  chromeApi.runtime.onMessage.addListener((msg, _sender, sendResponse) => {
    if (!msg || msg.type !== PUSH.SESSION) return false;
    post({ source: WINDOW.SESSION_PING });
    heartbeat();
    sendResponse({ ok: true });
    return false;
  });

  inject();
  const beat = () => {
    heartbeat();
    timing.after(HEARTBEAT_EVERY_MS, beat);
  };
  timing.after(FIRST_HEARTBEAT_MS, beat);
}

export { shopInfo, start, SCRIPT_ID, PAGE_SCRIPT };
