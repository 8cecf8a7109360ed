// Seller-centre page world: what the backend learns of the page besides the
// listings. The session push, the shop behind the pairing (name, account,
// id) and the diagnostics of listings and of the page's signatures; no
// header value, signature or session leaves the page in them.
//
// Thread-safety: the page's single script thread only.
import { BRIDGE_TYPE } from '../common/messages.js';
import * as U from './seller-util.js';
import * as W from './seller-watch.js';

const root = globalThis;

const NAME_CHARS = 120;
const CREATE_ANSWER_CHARS = 4000;
const CREATE_REQUEST_CHARS = 8000;
const SHOP_INFO_TIMEOUT_MS = 15000;
const SHOP_INFO_PATHS = ['/api/v2/shop/get_shop_info/', '/api/v2/shop/get_shop_base_info/', '/api/v2/seller/get_account_info/', '/api/v2/seller/get_profile/'];

const str = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

// ---- shop name and account ----
const EMPTY = ['null', 'undefined', '[object Object]'];
const clean = (v) => {
  if (typeof v !== 'string' && typeof v !== 'number') return '';
  const t = String(v).trim();
  return EMPTY.includes(t) ? '' : t;
};
const NAME_GLOBALS = ['shop_name', 'shopName', 'SHOP_NAME', 'store_name', 'storeName', 'STORE_NAME', 'seller_name', 'sellerName', 'shop_display_name'];
const NAME_MEMBERS = ['shop_name', 'shopName', 'name', 'display_name', 'displayName'];
const NAME_OBJECTS = ['__INITIAL_STATE__', '__NEXT_DATA__', 'SHOP_INFO', 'SHOPEE_CONFIG', 'seller', 'store'];
const NAME_STORAGE = ['shop_name', 'shopName', 'SHOP_NAME', 'store_name', 'storeName', 'seller_name', 'sellerName'];
const NAME_IN_SCRIPT = /["'](?:shop_name|shopName|shop_display_name|store_name|seller_name|display_name)["']\s*:\s*["']([^"'\r\n]{1,64})["']/;
const ACCOUNT_KEYS = ['account', 'username', 'user_name', 'shop_account', 'seller_name', 'sellerName'];

function global(k) {
  try {
    return root[k];
  } catch (_) {
    return undefined;
  }
}

function fromStorage(keys, ok) {
  for (const area of ['localStorage', 'sessionStorage']) {
    for (const k of keys) {
      const v = clean(U.storageGet(area, k));
      if (v && ok(v)) return v;
    }
  }
  return '';
}

function getShopName() {
  const seen = W.shopSeen().name;
  if (clean(seen)) return clean(seen);
  for (const k of NAME_GLOBALS) {
    const v = clean(global(k));
    if (v) return v;
  }
  for (const k of NAME_OBJECTS) {
    const o = global(k);
    if (!o || typeof o !== 'object') continue;
    for (const holder of [o, o.shop, o.store]) {
      if (!holder || typeof holder !== 'object') continue;
      for (const m of NAME_MEMBERS) {
        const v = clean(holder[m]);
        if (v) return v;
      }
    }
  }
  const s = fromStorage(NAME_STORAGE, () => true);
  if (s) return s;
  for (const text of U.inlineScripts()) {
    const m = NAME_IN_SCRIPT.exec(text);
    if (m && clean(m[1])) return clean(m[1]);
  }
  return '';
}

function getShopAccount() {
  const notDigits = (v) => !/^\d+$/.test(v);
  const seen = clean(W.shopSeen().account);
  if (seen && notDigits(seen)) return seen;
  for (const k of ACCOUNT_KEYS) {
    const v = clean(global(k));
    if (v && notDigits(v)) return v;
  }
  return fromStorage(ACCOUNT_KEYS, notDigits);
}

// ---- session and pairing ----
let pushedSig = null;

function sessionRecord() {
  const id = U.getShopId();
  return {
    base: root.location ? root.location.origin : '',
    spc: U.spc(),
    scFeSession: U.sessionValue('sc-fe-session'),
    scFeVer: U.sessionValue('sc-fe-ver'),
    shopId: id ? String(id) : '',
  };
}

async function pushSession(force) {
  const s = sessionRecord();
  if (!s.spc) return false;
  const sig = [s.spc, s.scFeSession, s.scFeVer, s.shopId].join('|');
  if (sig === pushedSig && !force) return false;
  const r = await U.bridge(BRIDGE_TYPE.PUT_SESSION, { session: s });
  if (r && r.ok) pushedSig = sig;
  return Boolean(r && r.ok);
}

function pairingInfo() {
  const id = U.getShopId();
  const info = {
    shopName: getShopName(),
    account: getShopAccount(),
    shopId: id ? String(id) : '',
    loggedIn: Boolean(U.spc()),
    debug: W.shopSeen().debug,
  };
  U.bridge(BRIDGE_TYPE.PAIRING_INFO, info); // nothing awaited
  return info;
}

async function readShopInfo() {
  if (!U.spc()) return;
  for (const p of SHOP_INFO_PATHS) {
    try {
      const res = await U.scFetch(p, { headers: U.baseHeaders(), timeoutMs: SHOP_INFO_TIMEOUT_MS });
      W.readShopAnswer(await res.text());
    } catch (_) {
      // A shop-information read is a hint only.
    }
  }
}

// ---- diagnostics ----
function hiddenMap(names) {
  const out = {};
  for (const n of names) out[n] = U.HIDDEN;
  return out;
}

function productBrief(p) {
  return { id: str(p && p.id), name: str(p && p.name).slice(0, NAME_CHARS) };
}

function lastReqBrief() {
  const r = U.lastRequest();
  if (!r) return null;
  return { url: U.stripQuery(r.url), method: r.method, headers: hiddenMap(r.headers || []), bodySize: r.bodySize, at: r.at };
}

function createErrBrief(e) {
  if (!e) return null;
  return { answer: str(e.answer).slice(0, CREATE_ANSWER_CHARS), request: str(e.request).slice(0, CREATE_REQUEST_CHARS) };
}

// failure: {error, category, createErr, imgFetchErrs} as listOneProduct answers it.
function dumpUploadFailure(product, step, failure) {
  const f = failure || {};
  const probe = W.probeCounts();
  const d = {
    product: productBrief(product),
    step,
    error: str(f.error),
    category: f.category || null,
    lastReq: lastReqBrief(),
    createErr: createErrBrief(f.createErr),
    imgFetchErrs: Array.isArray(f.imgFetchErrs) ? f.imgFetchErrs : [],
    seenHeaders: hiddenMap(U.seenHeaderNames()),
    hasSpc: Boolean(U.spc()),
    sapri: Boolean(U.storageGet('localStorage', 'sapri')),
    sapsec: Boolean(U.storageGet('localStorage', 'sapsec')),
    probe: { reqCount: probe.reqCount, datCount: probe.datCount, datSamples: probe.datSamples, datReqUrls: probe.datReqUrls.map(U.stripQuery) },
  };
  return U.bridge(BRIDGE_TYPE.FAILURE_DUMP, { msg: JSON.stringify(d) });
}

function dumpUploadSuccess(product, itemId, optImage) {
  const d = { product: productBrief(product), itemId: str(itemId), optImage: optImage || null };
  return U.bridge(BRIDGE_TYPE.FAILURE_DUMP, { msg: '【成功诊断】' + JSON.stringify(d) });
}

let sigSent = '';
function sigReport() {
  const r = W.probeReport();
  r.datUrls = r.datUrls.map(U.stripQuery);
  r.datReqUrls = r.datReqUrls.map(U.stripQuery);
  const text = JSON.stringify(r);
  if (text === sigSent) return false;
  sigSent = text;
  U.bridge(BRIDGE_TYPE.SIG_DUMP, { msg: text });
  return true;
}

export { getShopName, getShopAccount, sessionRecord, pushSession, pairingInfo, readShopInfo, dumpUploadFailure, dumpUploadSuccess, sigReport };
