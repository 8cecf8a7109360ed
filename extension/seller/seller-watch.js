// Seller-centre page world: watchers over the page's own requests. One wrap
// of fetch and XHR feeds the tracked-header capture, the signature counter,
// the listing-request recorder and the shop-information reader. The page's
// requests themselves are sent exactly once and unchanged.
//
// Thread-safety: the page's single script thread only.
import * as U from './seller-util.js';
import * as timing from '../common/timing.js';

const root = globalThis;

// Recorder: the page's own listing requests, newest first, across reloads of the tab.
const CAPTURE_KEY = 'kelo-captures';
const MAX_CAPTURES = 40;
const CAPTURE_BODY_CHARS = 60000;
const CAPTURE_ANSWER_CHARS = 2000;
const LISTING_RE =
  /listing-upload|add_item|add_product|save_draft|save_item|save_product|draft|publish|item\/add|product\/add|listing\/save|item\/save|product\/save|listing\/create|create_item|create_product|submit/i;
const SHOP_INFO_RE =
  /get_shop_info|shop_info|shop_base|\bget_shop\b|account_info|get_account|seller_info|get_seller|seller_profile|get_profile|user_info|get_user|\bme\b|merchant/i;
const DEBUG_CHARS = 3000;
const MAX_DAT_SAMPLES = 3;
const MAX_DAT_URLS = 6;
const MAX_WINDOW_CANDIDATES = 40;
const MAX_CANDIDATE_NAME = 48;
const CANDIDATE_RE = /af|ac|enc|sap|sec|anti|risk|finger|bot/i;

const str = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const cut = (s, n) => str(s).slice(0, n);

// ---- recorder ----
function loadCaptures() {
  try {
    const list = JSON.parse(U.storageGet('sessionStorage', CAPTURE_KEY) || '[]');
    return Array.isArray(list) ? list.slice(0, MAX_CAPTURES) : [];
  } catch (_) {
    return [];
  }
}
let captures = loadCaptures();

function record(entry) {
  captures.unshift(entry);
  if (captures.length > MAX_CAPTURES) captures.length = MAX_CAPTURES;
  try {
    root.sessionStorage.setItem(CAPTURE_KEY, JSON.stringify(captures));
  } catch (_) {
    // Storage full or refused; the in-page list still holds them.
  }
}

// ---- signature counter ----
const probe = { reqCount: 0, datCount: 0, distinct: new Set(), samples: 0, datReqUrls: [], datUrls: [] };

function countRequest(url, headers) {
  const bare = U.stripQuery(url);
  if (!bare.includes('/api/v3/')) return;
  probe.reqCount += 1;
  const dat = headers['af-ac-enc-dat'];
  if (probe.datCount > 0 && probe.datUrls.length < MAX_DAT_URLS) probe.datUrls.push(bare);
  if (!dat) return;
  probe.datCount += 1;
  probe.distinct.add(dat);
  if (probe.samples < MAX_DAT_SAMPLES) probe.samples += 1;
  if (probe.datReqUrls.length < MAX_DAT_URLS) probe.datReqUrls.push(bare);
}

function windowCandidates() {
  const out = [];
  let names = [];
  try {
    names = Object.getOwnPropertyNames(root);
  } catch (_) {
    names = [];
  }
  for (const n of names) {
    if (out.length >= MAX_WINDOW_CANDIDATES) break;
    if (n.length > MAX_CANDIDATE_NAME || !CANDIDATE_RE.test(n)) continue;
    let t = 'unknown';
    try {
      t = typeof root[n];
    } catch (_) {
      t = 'unknown';
    }
    out.push(n + ':' + t);
  }
  return out;
}

// Every address is without its query (it carries the session); samples are hidden.
function probeReport() {
  return {
    reqCount: probe.reqCount,
    datCount: probe.datCount,
    distinctDat: probe.distinct.size,
    datSamples: new Array(probe.samples).fill(U.HIDDEN),
    datUrls: probe.datUrls.slice(),
    datReqUrls: probe.datReqUrls.slice(),
    windowCandidates: windowCandidates(),
  };
}

// ---- shop information ----
const shopSeen = { name: '', account: '', debug: '' };
const NAME_KEYS = ['shop_name', 'shopname', 'store_name', 'storename', 'display_name', 'displayname', 'shop_display_name', 'seller_name', 'sellername'];
const ACCOUNT_KEYS = ['account', 'username', 'user_name', 'shop_account'];
const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;

function readShopAnswer(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch (_) {
    return;
  }
  shopSeen.debug = cut(text, DEBUG_CHARS);
  let name = '';
  let cjkName = '';
  let account = '';
  const walk = (v, depth) => {
    if (!v || typeof v !== 'object' || depth > 12) return;
    for (const [k, val] of Object.entries(v)) {
      if (typeof val === 'string') {
        const t = val.trim();
        if (!t || t.length > 64) continue;
        const key = k.toLowerCase();
        if (!name && NAME_KEYS.includes(key)) name = t;
        if (!cjkName && (key === 'name' || key === 'title') && CJK.test(t)) cjkName = t;
        if (!account && ACCOUNT_KEYS.includes(key) && !/^\d+$/.test(t)) account = t;
      } else walk(val, depth + 1);
    }
  };
  walk(data, 0);
  if (name || cjkName) shopSeen.name = name || cjkName;
  if (account) shopSeen.account = account;
}

// ---- the wraps ----
function headersOf(h) {
  const out = {};
  if (!h) return out;
  if (typeof h.forEach === 'function' && typeof h.get === 'function') h.forEach((v, k) => (out[k.toLowerCase()] = str(v)));
  else if (Array.isArray(h)) for (const [k, v] of h) out[str(k).toLowerCase()] = str(v);
  else if (typeof h === 'object') for (const [k, v] of Object.entries(h)) out[k.toLowerCase()] = str(v);
  return out;
}

function seenRequest(url, headers) {
  for (const [k, v] of Object.entries(headers)) U.noteHeader(k, v);
  countRequest(url, headers);
}

function bodyText(b) {
  return typeof b === 'string' ? cut(b, CAPTURE_BODY_CHARS) : b == null ? '' : '[' + (b.constructor ? b.constructor.name : typeof b) + ']';
}

function localTime() {
  return timing.localTimeText();
}

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  const origFetch = typeof root.fetch === 'function' ? root.fetch : null;
  if (origFetch) {
    root.fetch = function (input, init) {
      const url = typeof input === 'string' ? input : input && input.url ? input.url : str(input);
      const method = (init && init.method) || (input && input.method) || 'GET';
      const headers = headersOf((init && init.headers) || (input && input.headers));
      seenRequest(url, headers);
      const p = origFetch.apply(this, arguments);
      const listing = LISTING_RE.test(url);
      const shopInfo = SHOP_INFO_RE.test(U.stripQuery(url));
      if (listing || shopInfo) {
        p.then((res) => {
          res
            .clone()
            .text()
            .then((text) => {
              if (shopInfo) readShopAnswer(text);
              if (listing) {
                record({ method, url, body: bodyText(init && init.body), status: res.status, answer: cut(text, CAPTURE_ANSWER_CHARS), at: localTime() });
              }
            })
            .catch(() => {});
        }).catch(() => {});
      }
      return p;
    };
  }
  const XHR = root.XMLHttpRequest;
  if (XHR && XHR.prototype) {
    const open = XHR.prototype.open;
    const setHeader = XHR.prototype.setRequestHeader;
    const send = XHR.prototype.send;
    XHR.prototype.open = function (method, url) {
      this.__kelo = { method: str(method), url: str(url), headers: {} };
      return open.apply(this, arguments);
    };
    XHR.prototype.setRequestHeader = function (k, v) {
      if (this.__kelo) this.__kelo.headers[str(k).toLowerCase()] = str(v);
      return setHeader.apply(this, arguments);
    };
    XHR.prototype.send = function (body) {
      const m = this.__kelo;
      if (m) {
        seenRequest(m.url, m.headers);
        const listing = LISTING_RE.test(m.url);
        const shopInfo = SHOP_INFO_RE.test(U.stripQuery(m.url));
        if (listing || shopInfo) {
          this.addEventListener('loadend', () => {
            let text = '';
            try {
              text = typeof this.responseText === 'string' ? this.responseText : '';
            } catch (_) {
              text = '';
            }
            if (shopInfo) readShopAnswer(text);
            if (listing) record({ method: m.method, url: m.url, body: bodyText(body), status: this.status, answer: cut(text, CAPTURE_ANSWER_CHARS), at: localTime() });
          });
        }
      }
      return send.apply(this, arguments);
    };
  }
}

const captureList = () => captures.slice();
const probeCounts = () => ({ reqCount: probe.reqCount, datCount: probe.datCount, datSamples: new Array(probe.samples).fill(U.HIDDEN), datReqUrls: probe.datReqUrls.slice() });
const shopSeenNow = () => Object.assign({}, shopSeen);

export { MAX_CAPTURES, install as installWatchers, captureList as captures, probeReport, probeCounts, readShopAnswer, shopSeenNow as shopSeen };
