// Storefront hook, in the page's own world at document start. It wraps the
// page's fetch and XMLHttpRequest and copies the marketplace's own item and
// list answers into two hidden elements, so the extension never repeats the
// item request (its anti-bot signature is accepted once). The page always
// gets its answers untouched; the hook's own failures only land in the
// diagnostics. The entry (collect-hook.js at the top) installs it on the page.

const ITEM_STASH_ID = 'kelo-getpc-stash';
const LIST_STASH_ID = 'kelo-list-stash';
const MAX_EXTRAS = 30; // oldest dropped first; enough for every price answer of one page
const EXTRA_URL_CHARS = 200;
// Diagnostic caps: enough to tell what the page requested, small enough to read.
const CAP = {
  getPcUrls: [3, 160],
  priceUrls: [6, 160],
  listUrls: [6, 180],
  listShapes: 4,
  allUrls: [80, 200],
  windowKeys: 20,
  windowScan: 300,
};
const WINDOW_KEYS_AFTER_MS = 1200; // the page's own start-up scripts have run by then
const EMBEDDED_STATE = [
  '__INITIAL_STATE__',
  '__NEXT_DATA__',
  '__NUXT__',
  '__PRELOADED_STATE__',
  '__APOLLO_STATE__',
  '__DATA__',
  '__STORE__',
];
const STATE_NAME = /state|data|product|store|shopee|pdp/i;
const WATCHED_URL = /\/api\/|price|promo|voucher|flash|model/i;

// Item endpoint only as a whole path segment: "/get_pc_more" is another answer.
const ITEM_PATTERN = /\/api\/v4\/pdp\/get_pc(?=$|[/?#])/i;
const LIST_PATTERNS = [
  '/api/v4/search/search_items',
  '/api/v4/shop/search_items',
  '/api/v4/shop/get_shop_item_list',
  '/api/v4/shop/rcmd_items',
  '/api/v4/recommend/recommend',
];
const EXTRA_PATTERN = /\/get_price|\/api\/v4\/pdp\/|\/api\/v4\/item\/[^/?#]*price/i;

// 'item', 'list', 'extra' or '' for an address (any form, any case).
function addressKind(url) {
  const u = String(url || '');
  if (ITEM_PATTERN.test(u)) return 'item';
  const lower = u.toLowerCase();
  if (LIST_PATTERNS.some((p) => lower.includes(p))) return 'list';
  if (EXTRA_PATTERN.test(u)) return 'extra';
  return '';
}

function queryParam(params, names) {
  for (const n of names) {
    const v = params.get(n);
    if (v) return v;
  }
  return '';
}

// {shopId, itemId} from the query of an address (either may be ''), URL-decoded.
function idsFromQuery(url) {
  let params;
  try {
    params = new URL(String(url), 'https://x.invalid/').searchParams;
  } catch (_) {
    return { shopId: '', itemId: '' };
  }
  return { shopId: queryParam(params, ['shop_id', 'shopid']), itemId: queryParam(params, ['item_id', 'itemid']) };
}

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const firstOf = (o, keys) => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null && o[k] !== '') return o[k];
  return undefined;
};

// The element array of a list answer, or null.
function listArray(json) {
  const base = isObj(json) && json.data !== undefined && json.data !== null ? json.data : json;
  if (Array.isArray(base)) return base;
  if (!isObj(base)) return null;
  for (const k of ['items', 'item', 'list', 'recommendations']) if (Array.isArray(base[k])) return base[k];
  return null;
}

function listRecord(el) {
  if (!isObj(el)) return null;
  if (isObj(el.item_basic)) return el.item_basic;
  if (isObj(el.item)) return el.item;
  return el;
}

// The list items of an answer, each with text ids; elements without both ids are left out.
function listItemsOf(json) {
  const arr = listArray(json);
  if (!arr) return [];
  const out = [];
  for (const el of arr) {
    const r = listRecord(el);
    if (!r) continue;
    const itemId = firstOf(r, ['itemid', 'item_id', 'itemId']);
    const shopId = firstOf(r, ['shopid', 'shop_id', 'shopId']);
    if (itemId === undefined || shopId === undefined) continue;
    out.push({
      itemId: String(itemId),
      shopId: String(shopId),
      name: typeof r.name === 'string' ? r.name.trim() : '',
      price: r.price || r.price_min || 0,
      priceMin: r.price_min,
      priceMax: r.price_max,
      image: r.image,
      images: r.images,
      stock: r.stock !== undefined ? r.stock : r.normal_stock,
      sold: r.historical_sold !== undefined ? r.historical_sold : r.sold,
      tierVariations: r.tier_variations,
      models: r.models,
      shopName: r.shop_name,
      currency: r.currency,
    });
  }
  return out;
}

function stripHost(url) {
  const u = String(url || '');
  try {
    const p = new URL(u, 'https://x.invalid/');
    return p.pathname + p.search + p.hash;
  } catch (_) {
    return u;
  }
}

const keysOf = (o, n) => (isObj(o) ? Object.keys(o).slice(0, n).join(',') : '');

// What a list answer that yielded no item looked like, for the diagnostics.
function listShape(url, json) {
  try {
    const path = stripHost(url).split(/[?#]/)[0];
    const arr = listArray(json);
    const first = arr && arr.length ? arr[0] : null;
    const inner = isObj(first) ? (isObj(first.item_basic) ? first.item_basic : first.item) : null;
    const parts = [
      'top:' + keysOf(json, 6),
      'data:' + keysOf(isObj(json) ? json.data : null, 8),
      'item[0]:' + keysOf(first, 8),
      'inner:' + keysOf(inner, 10),
    ];
    return path + ' → ' + parts.join(' | ');
  } catch (_) {
    return 'shape解析失败';
  }
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

function urlOf(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input.url === 'string') return input.url;
  return String(input);
}

function pushCapped(list, value, max, chars) {
  if (list.length < max) list.push(String(value).slice(0, chars));
}

function hiddenDiv(doc, id, attr) {
  const el = doc.createElement('div');
  el.id = id;
  el.setAttribute(attr, '1');
  el.style.display = 'none';
  (doc.documentElement || doc.body).appendChild(el);
  return el;
}

// The stash and diagnostics of one page. Single-threaded: the page's event loop.
function createStash(doc) {
  const itemEl = hiddenDiv(doc, ITEM_STASH_ID, 'data-kelo-hook');
  const listEl = hiddenDiv(doc, LIST_STASH_ID, 'data-kelo-list-hook');
  const item = { shopId: '', itemId: '', data: null, extras: [] };
  // The list stash's text is spread over text nodes: a head with the count,
  // one node per item and the closing tail. A list answer then touches only
  // the nodes of its own items, so a rewrite costs the same at 3,000 items
  // as at 30, and the element's text stays one JSON value for its readers.
  const listHead = doc.createTextNode('');
  const listTail = doc.createTextNode(']}');
  listEl.appendChild(listHead);
  listEl.appendChild(listTail);
  const listItems = new Map(); // itemId -> its text node
  let firstListNode = null;
  const diag = {
    fetchHooked: false,
    getPcSeen: 0,
    getPcUrls: [],
    priceSeen: 0,
    priceUrls: [],
    listSeen: 0,
    listUrls: [],
    listCount: 0,
    listShapes: [],
    allUrls: [],
    dataCaptured: 0,
    lastError: '',
    windowKeys: [],
  };
  const seenUrls = new Set();

  const writeDiag = () => itemEl.setAttribute('data-kelo-diag', JSON.stringify(diag));
  const writeItem = () => {
    itemEl.textContent = item.data === null && item.extras.length === 0 ? '' : JSON.stringify(item);
  };
  // A later answer replaces the item but keeps its place; the first item has no comma.
  function putListItem(it) {
    const node = listItems.get(it.itemId);
    const json = JSON.stringify(it);
    if (node) {
      node.data = (node === firstListNode ? '' : ',') + json;
      return;
    }
    const added = doc.createTextNode((listItems.size ? ',' : '') + json);
    listEl.insertBefore(added, listTail);
    if (!listItems.size) firstListNode = added;
    listItems.set(it.itemId, added);
  }
  const writeListCount = () => {
    listHead.data = '{"count":' + listItems.size + ',"items":[';
  };

  function note(text) {
    if (!diag.lastError) diag.lastError = text;
    writeDiag();
  }

  function seeRequest(url) {
    if (!WATCHED_URL.test(url)) return;
    const short = stripHost(url).slice(0, CAP.allUrls[1]);
    if (seenUrls.has(short) || diag.allUrls.length >= CAP.allUrls[0]) return;
    seenUrls.add(short);
    diag.allUrls.push(short);
    writeDiag();
  }

  function storeItem(url, json) {
    diag.getPcSeen++;
    pushCapped(diag.getPcUrls, url, ...CAP.getPcUrls);
    if (json === null || json === undefined) return note('响应为空');
    if (!isObj(json) || json.data === undefined || json.data === null) {
      return note('json.data 为空 (error=' + (isObj(json) ? json.error : undefined) + ')');
    }
    const ids = idsFromQuery(url);
    if (!ids.shopId || !ids.itemId) return note('URL 解析不到 shopid/itemid');
    item.shopId = ids.shopId;
    item.itemId = ids.itemId;
    item.data = json.data;
    diag.dataCaptured++;
    writeItem();
    writeDiag();
  }

  function storeExtra(url, json) {
    if (!isObj(json) || !('data' in json)) return;
    diag.priceSeen++;
    pushCapped(diag.priceUrls, url, ...CAP.priceUrls);
    item.extras.push({ url: String(url).slice(0, EXTRA_URL_CHARS), data: json.data });
    if (item.extras.length > MAX_EXTRAS) item.extras.splice(0, item.extras.length - MAX_EXTRAS);
    writeItem();
    writeDiag();
  }

  function storeList(url, json) {
    diag.listSeen++;
    const items = listItemsOf(json);
    if (items.length === 0) {
      pushCapped(diag.listUrls, url, ...CAP.listUrls);
      if (diag.listShapes.length < CAP.listShapes) diag.listShapes.push(listShape(url, json));
    } else {
      for (const it of items) putListItem(it);
      diag.listCount = listItems.size;
      writeListCount();
    }
    writeDiag();
  }

  function store(kind, url, json) {
    if (kind === 'item') storeItem(url, json);
    else if (kind === 'list') storeList(url, json);
    else if (kind === 'extra') storeExtra(url, json);
  }

  writeDiag();
  writeListCount();
  return { store, note, seeRequest, diag, writeDiag, item, listItems };
}

function keyCount(v) {
  try {
    return v && typeof v === 'object' ? Object.keys(v).length : 0;
  } catch (_) {
    return 0;
  }
}

// Names of page globals that may hold embedded state.
function windowKeys(win) {
  const out = [];
  for (const name of EMBEDDED_STATE) {
    try {
      if (win[name] !== undefined && win[name] !== null) out.push(name + ':' + keyCount(win[name]));
    } catch (_) {
      // A throwing getter tells nothing.
    }
  }
  let names = [];
  try {
    names = Object.keys(win).slice(0, CAP.windowScan);
  } catch (_) {
    names = [];
  }
  for (const name of names) {
    if (out.length >= CAP.windowKeys) break;
    if (EMBEDDED_STATE.includes(name) || !STATE_NAME.test(name)) continue;
    try {
      const v = win[name];
      const type = v === null ? 'null' : typeof v;
      out.push(name + '(' + type + (type === 'object' ? ':' + keyCount(v) : '') + ')');
    } catch (_) {
      out.push(name + '(?)');
    }
  }
  return out.slice(0, CAP.windowKeys);
}

function hookFetch(win, stash) {
  const pageFetch = win.fetch;
  if (typeof pageFetch !== 'function') {
    stash.note('window.fetch 不存在');
    return;
  }
  stash.diag.fetchHooked = true;
  stash.writeDiag();
  win.fetch = function (input) {
    const url = urlOf(input);
    stash.seeRequest(url);
    // Called on the window, as a bare fetch() would be; a detached call stays legal.
    const answer = pageFetch.apply(win, arguments);
    const kind = addressKind(url);
    if (!kind) return answer;
    Promise.resolve(answer).then(
      (res) => {
        let copy;
        try {
          copy = res.clone();
        } catch (e) {
          stash.note('clone失败:' + errorText(e));
          return;
        }
        copy.json().then(
          (json) => stash.store(kind, url, json),
          (e) => stash.note('json解析失败:' + errorText(e)),
        );
      },
      (e) => stash.note('fetch请求失败:' + errorText(e)),
    );
    return answer;
  };
}

function hookXhr(win, stash) {
  const Xhr = win.XMLHttpRequest;
  if (typeof Xhr !== 'function' || !Xhr.prototype) return;
  const proto = Xhr.prototype;
  const pageOpen = proto.open;
  const pageSend = proto.send;
  const urls = new WeakMap(); // request -> the address its open() named
  proto.open = function (method, url) {
    urls.set(this, String(url));
    return pageOpen.apply(this, arguments);
  };
  proto.send = function () {
    const url = urls.get(this) || '';
    stash.seeRequest(url);
    const kind = addressKind(url);
    if (kind) {
      const xhr = this;
      xhr.addEventListener('load', () => {
        try {
          const json = xhr.responseType === 'json' ? xhr.response : JSON.parse(xhr.responseText);
          stash.store(kind, url, json);
        } catch (e) {
          stash.note('xhr解析失败:' + errorText(e));
        }
      });
    }
    return pageSend.apply(this, arguments);
  };
}

// Installs the hook on a window once; answers the page's stash (or null when it ran already).
function install(win) {
  if (win.__keloGetPcHookLoaded) return null;
  win.__keloGetPcHookLoaded = true;
  const stash = createStash(win.document);
  hookFetch(win, stash);
  hookXhr(win, stash);
  const later = typeof win.setTimeout === 'function' ? win.setTimeout.bind(win) : null;
  if (later) {
    later(() => {
      stash.diag.windowKeys = windowKeys(win);
      stash.writeDiag();
    }, WINDOW_KEYS_AFTER_MS);
  }
  return stash;
}

export { ITEM_STASH_ID, LIST_STASH_ID, MAX_EXTRAS, addressKind, idsFromQuery, listItemsOf, listShape, windowKeys, createStash, install };
