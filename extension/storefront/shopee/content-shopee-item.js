// Collecting the open Shopee product page, in the extension's isolated world.
// The item answer comes from the page hook's stash (collect-hook.js); only
// when the page's own answer never comes is the item asked for once more,
// with the headers the worker saw on the page's request. The record goes to
// the worker as "SUBMIT". Every wait goes through timing.js; the storefront
// entry (content.js at the top) makes the page's collector from createShopeeItem.
import * as hosts from '../../common/hosts.js';
import * as keloTiming from '../../common/timing.js';
import { productIds } from '../content-pages.js';
import { later } from '../content-later.js';
import { MSG, PORT, PUSH } from '../../common/messages.js';
import { askWorker } from '../content-ask.js';

const STASH_ID = 'kelo-getpc-stash';
const BADGE_ID = 'kelo-collect-folder';
const PORT_NAME = PORT.COLLECT;
const PRICE_UNIT = 100000; // the storefront writes prices in units of 1/100000
// The page's own item answer usually lands within a few seconds; the price
// answers are lazy and come later still.
const WAIT = {
  stashEveryMs: 150,
  stashForMs: 10000,
  priceEveryMs: 120,
  priceForMs: 6000,
  headersEveryMs: 200,
  headersForMs: 2000,
  fallbackLimitMs: 8000,
  submitLimitMs: 25000,
};
const SHORT_NAME_CHARS = 24;
const CURRENCY_BY_SITE = { my: 'MYR', th: 'THB', id: 'IDR', sg: 'SGD', ph: 'PHP', vn: 'VND' };
const DEFAULT_CURRENCY = 'TWD';
const PARAGRAPH_BREAK = 10001; // a paragraph of this type is an empty line
const OWN_PRICE_KEYS = ['price', 'price_min', 'price_max', 'price_before_discount'];
const EXTRA_PRICE_KEYS = [...OWN_PRICE_KEYS, 'price_before'];

const T = {
  noIds: '无法从 URL 识别商品 ID',
  fallbackFailed: '二次请求 get_pc 超时或失败（可能被反爬拦截）',
  fallbackStatus: '接口请求失败 HTTP ',
  fallbackRefused: '接口返回错误（可能被反爬拦截）',
  nothing: '未采集到商品信息',
  noPrice: '价格未加载（虾皮限流，页面没出价格）',
  submitFailed: '提交失败',
  working: '⏳ 采集中…',
  done: '✅ 已采集',
  idle: '🛒 采集本商品',
};

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === undefined || v === null ? '' : String(v));
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const positive = (v) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
};
const whole = (v) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
};
const errorText = (e) => (e && e.message ? e.message : String(e));
const fail = (error) => ({ ok: false, error });

// {shopId, itemId} of a product address, or null (a short link names neither).
function pageIds(href) {
  return productIds(text(href));
}

function queryIds(url) {
  try {
    const p = new URL(text(url), 'https://x.invalid/').searchParams;
    return { shopId: p.get('shop_id') || p.get('shopid') || '', itemId: p.get('item_id') || p.get('itemid') || '' };
  } catch (_) {
    return { shopId: '', itemId: '' };
  }
}

// Whether an extra answer is about another product than ids: by its address,
// or by the ids inside its item.
function aboutOther(extra, ids) {
  const d = isObj(extra.data) ? extra.data : {};
  const item = isObj(d.item) ? d.item : d;
  const named = [queryIds(extra.url), pageIds(extra.url) || {}, { shopId: text(item.shopid ?? item.shop_id), itemId: text(item.itemid ?? item.item_id) }];
  return named.some((n) => (n.itemId && n.itemId !== ids.itemId) || (n.shopId && n.shopId !== ids.shopId));
}

// {price, models: {model id: price}} from the first extra that prices the product, or null.
function priceFromExtras(extras, ids) {
  for (const extra of list(extras)) {
    if (!isObj(extra) || aboutOther(extra, ids)) continue;
    const d = isObj(extra.data) ? extra.data : {};
    const item = isObj(d.item) ? d.item : {};
    const key = EXTRA_PRICE_KEYS.find((k) => positive(item[k]));
    const price = key ? positive(item[key]) / PRICE_UNIT : 0;
    const source = list(item.models).length ? item.models : list(d.models);
    const models = {};
    let firstModel = 0;
    for (const m of source) {
      if (!isObj(m) || !positive(m.price)) continue;
      const id = text(m.modelid ?? m.model_id);
      if (!id) continue;
      models[id] = positive(m.price) / PRICE_UNIT;
      if (!firstModel) firstModel = models[id];
    }
    if (price || firstModel) return { price: price || firstModel, models };
  }
  return null;
}

function hasOwnPrice(data) {
  const item = isObj(data) && isObj(data.item) ? data.item : {};
  return OWN_PRICE_KEYS.some((k) => positive(item[k]));
}

// Algorithm of the image addresses: kept, given a scheme, or put under the site's CDN.
let cdn = { code: null, base: '' }; // the last site's CDN: a page builds thousands at once
function imageAddress(value, siteCode) {
  const v = text(value);
  if (!v) return '';
  if (v.startsWith('http')) return v;
  if (v.startsWith('//')) return 'https:' + v;
  if (cdn.code !== siteCode) cdn = { code: siteCode, base: hosts.imageCdnBase(siteCode) };
  return cdn.base + v;
}

function description(data) {
  const paragraphs = isObj(data.product_description) ? list(data.product_description.paragraph_list) : [];
  const lines = [];
  for (const p of paragraphs) {
    if (!isObj(p)) continue;
    if (p.type === PARAGRAPH_BREAK) lines.push('');
    else if (p.type === 0 || p.type === undefined || p.type === null) lines.push(text(p.text));
  }
  return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

function images(data, item, siteCode) {
  const pi = isObj(data.product_images) ? data.product_images : {};
  let src = list(pi.long_images);
  if (!src.length) src = list(pi.images);
  if (!src.length) src = list(item.images);
  if (!src.length && item.image) src = [item.image];
  return src.map((v) => imageAddress(v, siteCode)).filter(Boolean);
}

function video(data) {
  const v = isObj(data.product_images) && isObj(data.product_images.video) ? data.product_images.video : {};
  const first = list(v.formats)[0];
  if (isObj(first) && first.url) return text(first.url);
  return isObj(v.default_format) && v.default_format.url ? text(v.default_format.url) : '';
}

function category(item) {
  const chain = list(item.categories).filter(isObj);
  const leaf = chain.find((c) => c.no_sub) || chain[chain.length - 1];
  const label = (c) => trimmed(c.display_name) || trimmed(c.name);
  return {
    categoryId: leaf ? text(leaf.catid) : '',
    categoryName: leaf ? label(leaf) : '',
    categoryPath: chain.map(label).filter(Boolean),
  };
}

function attrs(item) {
  const out = {};
  for (const a of list(item.attributes)) if (isObj(a) && a.name) out[text(a.name)] = text(a.value);
  return out;
}

const noLeadingZeros = (id) => id.replace(/^0+(?=.)/, '');

// The record price and the model prices, with the extras' answer filling
// what the item answer left at 0.
function fillPrices(item, models, fromExtras) {
  const key = OWN_PRICE_KEYS.find((k) => positive(item[k]));
  let price = key ? positive(item[key]) / PRICE_UNIT : models.length ? models[0].price : 0;
  if (fromExtras) {
    if (!price) price = fromExtras.price;
    const byId = new Map();
    for (const [id, p] of Object.entries(fromExtras.models)) {
      byId.set(id, p);
      if (!byId.has(noLeadingZeros(id))) byId.set(noLeadingZeros(id), p);
    }
    for (const m of models) {
      if (m.price) continue;
      m.price = byId.get(m.sku) || byId.get(noLeadingZeros(m.sku)) || 0;
    }
    if (!price) price = (models.find((m) => m.price) || { price: 0 }).price;
  }
  return price;
}

// The record models of an answer's models; the list answers name the model id model_id.
function mapModels(models) {
  const out = [];
  for (const m of list(models)) {
    if (!isObj(m)) continue;
    const tierIndex = isObj(m.extinfo) && Array.isArray(m.extinfo.tier_index) ? m.extinfo.tier_index.map(whole) : [];
    out.push({ name: text(m.name), price: positive(m.price) / PRICE_UNIT, stock: whole(m.stock), sku: text(m.modelid ?? m.model_id), image: '', tierIndex });
  }
  return out;
}

function mapVariations(tierVariations, siteCode) {
  return list(tierVariations)
    .filter(isObj)
    .map((tv) => {
      const options = list(tv.options).map(text);
      const pics = list(tv.images);
      return { name: text(tv.name), options, images: options.map((_, i) => imageAddress(pics[i], siteCode)) };
    });
}

const siteCurrency = (siteCode) => CURRENCY_BY_SITE[siteCode] || DEFAULT_CURRENCY;

// The record's name (else its item id), cut for a toast.
function shortName(record) {
  const chars = Array.from(record.name || record.source.itemId);
  return chars.length > SHORT_NAME_CHARS ? chars.slice(0, SHORT_NAME_CHARS).join('') + '…' : chars.join('');
}

// The collection record of one item answer. ctx: {link (page address),
// host, shopId, itemId, extras (of the stash)}.
function mapShopeeItem(data, ctx) {
  const d = isObj(data) ? data : {};
  const item = isObj(d.item) ? d.item : {};
  const siteCode = hosts.siteCodeOfHost(ctx.host);
  const models = mapModels(item.models);
  const price = fillPrices(item, models, priceFromExtras(ctx.extras, ctx));
  const modelStock = models.reduce((sum, m) => sum + m.stock, 0);
  return {
    source: {
      platform: 'shopee',
      itemId: text(ctx.itemId),
      link: text(ctx.link).split('#')[0].split('?')[0],
      shopName: isObj(d.shop_detailed) ? text(d.shop_detailed.name) : '',
    },
    name: trimmed(item.title),
    description: description(d),
    price,
    currency: text(item.currency) || siteCurrency(siteCode),
    stock: modelStock || whole(item.stock),
    images: images(d, item, siteCode),
    video: video(d),
    variations: mapVariations(item.tier_variations, siteCode),
    models,
    ...category(item),
    brand: trimmed(item.brand) || trimmed(item.brand_name),
    attrs: attrs(item),
  };
}

// Where a collected product went: " → 📁folder" when the reply names it.
const whereText = (reply) => (reply && reply.folderName ? ' → 📁' + reply.folderName : '');

// "✅ 采集成功（名称/价格/图片×N/规格）：short name → 📁 folder".
function successText(record, reply) {
  let brief = '名称/价格';
  if (record.images.length) brief += '/图片×' + record.images.length;
  if (record.variations.length) brief += '/规格';
  return '✅ 采集成功（' + brief + '）：' + shortName(record) + whereText(reply);
}

// Polls check() every everyMs until it answers a value or forMs have passed (then null).
async function pollUntil(timing, everyMs, forMs, check) {
  const deadline = timing.now() + forMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (timing.now() >= deadline) return null;
    await timing.sleep(everyMs);
  }
}

// env: {doc, location () -> {href, host, origin}, chrome, fetch, bar () -> the
// bar's calls (content.js at the top), tasks () -> the task list, timing (timing.js unless given)}.
// Single-threaded: the content script's event loop.
function createShopeeItem(env) {
  const timing = env.timing || keloTiming;
  let captured = null; // {headers: {name: value}, url} of the tab's newest item request
  let pushed = false; // a port push is newer than the start-up answer
  let started = false;

  function capture(headerList, url) {
    if (!url) return;
    const headers = {};
    for (const h of list(headerList)) if (isObj(h) && h.name) headers[text(h.name)] = text(h.value);
    captured = { headers, url: text(url) };
  }

  // Asks the worker for the headers it saw and opens the port it pushes newer ones on. Once per page.
  function startHeaderCapture() {
    if (started) return;
    started = true;
    const rt = env.chrome && env.chrome.runtime;
    if (!rt) return;
    try {
      rt.sendMessage({ type: MSG.GET_HEADERS }, (r) => {
        void rt.lastError;
        if (!pushed && r && r.ok && r.url) capture(r.headers, r.url);
      });
    } catch (_) {
      // The extension was reloaded under the page; the stash still works.
    }
    try {
      const port = rt.connect({ name: PORT_NAME });
      port.onMessage.addListener((m) => {
        if (!isObj(m) || m.type !== PUSH.ITEM_HEADERS || !isObj(m.data)) return;
        pushed = true;
        capture(m.data.requestHeaders, m.data.url);
      });
    } catch (_) {
      // As above.
    }
  }

  // The item stash as {el, text, parsed, error}; a text that does not parse counts as empty.
  function readStash() {
    const el = env.doc.getElementById(STASH_ID);
    const t = el ? el.textContent || '' : '';
    let parsed = null;
    let error = '';
    if (t) {
      try {
        const v = JSON.parse(t);
        parsed = isObj(v) ? v : null;
      } catch (e) {
        error = errorText(e);
      }
    }
    return { el, text: t, parsed, error };
  }

  function stashOf(ids) {
    const s = readStash().parsed;
    return s && s.data && s.shopId === ids.shopId && s.itemId === ids.itemId ? s : null;
  }

  function requestHeaders() {
    const h = new Headers();
    for (const [name, value] of Object.entries(captured ? captured.headers : {})) {
      try {
        h.set(name, value);
      } catch (_) {
        // A name or value fetch refuses is left out.
      }
    }
    return h;
  }

  // One request of our own, only when the page's answer never came.
  async function fallback(ids) {
    await pollUntil(timing, WAIT.headersEveryMs, WAIT.headersForMs, () => captured);
    const url = env.location().origin + '/api/v4/pdp/get_pc?shop_id=' + encodeURIComponent(ids.shopId) + '&item_id=' + encodeURIComponent(ids.itemId);
    const ctl = new AbortController();
    const cancel = timing.after(WAIT.fallbackLimitMs, () => ctl.abort());
    let res;
    let body;
    try {
      res = await env.fetch(url, { credentials: 'include', headers: requestHeaders(), signal: ctl.signal });
      if (res.ok) body = await res.json();
    } catch (_) {
      return fail(T.fallbackFailed);
    } finally {
      cancel();
    }
    if (!res.ok) return fail(T.fallbackStatus + res.status);
    if (!isObj(body) || body.error || !isObj(body.data)) {
      return fail((isObj(body) && body.error_msg) || T.fallbackRefused);
    }
    return { ok: true, data: body.data, extras: [] };
  }

  // The item answer of the product ids: {ok, data, extras} or {ok: false, error}.
  async function fetchDetailData(ids) {
    const found = await pollUntil(timing, WAIT.stashEveryMs, WAIT.stashForMs, () => stashOf(ids));
    if (!found) return fallback(ids);
    await pollUntil(timing, WAIT.priceEveryMs, WAIT.priceForMs, () => {
      const s = stashOf(ids);
      return s && (hasOwnPrice(s.data) || priceFromExtras(s.extras, ids));
    });
    const newest = stashOf(ids) || found;
    return { ok: true, data: newest.data, extras: list(newest.extras) };
  }

  function badgeTarget() {
    const bar = env.bar();
    if (bar && typeof bar.badgeTarget === 'function') return bar.badgeTarget() || {};
    const el = env.doc.getElementById(BADGE_ID);
    return el ? { id: el.getAttribute('data-id') || '', name: el.getAttribute('data-name') || '' } : {};
  }

  const ask = (msg, limitMs) => askWorker(env.chrome, timing, msg, limitMs);

  // Reads, maps and submits the open product: {ok, record, reply} or {ok: false, error}.
  async function submitCurrentDetail() {
    const loc = env.location();
    let ids = pageIds(loc.href);
    if (!ids) {
      const s = readStash().parsed;
      if (s && s.shopId && s.itemId) ids = { shopId: text(s.shopId), itemId: text(s.itemId) };
    }
    if (!ids) return fail(T.noIds);
    const read = await fetchDetailData(ids);
    if (!read.ok) return read;
    const record = mapShopeeItem(read.data, { link: loc.href, host: loc.host, shopId: ids.shopId, itemId: ids.itemId, extras: read.extras });
    const target = badgeTarget();
    if (target.id) {
      record.folderId = text(target.id);
      record.folderName = text(target.name);
    }
    if (!record.name && !record.source.itemId) return fail(T.nothing);
    if (!record.price) return fail(T.noPrice);
    const r = await ask({ type: MSG.SUBMIT, payload: record }, WAIT.submitLimitMs);
    if (r.timedOut) return fail('插件后台无响应（超时' + WAIT.submitLimitMs + 'ms）');
    if (r.error) return fail(r.error);
    if (!r.reply || !r.reply.ok) return fail((r.reply && r.reply.error) || T.submitFailed);
    return { ok: true, record, reply: r.reply };
  }

  function markTaskDone(record) {
    try {
      const tasks = env.tasks();
      if (!tasks || typeof tasks.markDone !== 'function') return;
      Promise.resolve(tasks.markDone({ platform: 'shopee', sourceId: record.source.itemId })).catch(() => {});
    } catch (_) {
      // The task list is a convenience; the product is stored already.
    }
  }

  // The collect button's action.
  async function collectSingleProduct(btn) {
    const bar = env.bar() || {};
    if (typeof bar.requireFolder === 'function' && !(await bar.requireFolder('shopee'))) return fail('');
    const label = (t) => {
      if (btn) btn.textContent = t;
    };
    if (btn) btn.disabled = true;
    label(T.working);
    let r;
    try {
      r = await submitCurrentDetail();
    } catch (e) {
      r = fail(errorText(e));
    }
    try {
      if (r.ok) {
        if (bar.showToast) bar.showToast(successText(r.record, r.reply), true);
        label(T.done);
        markTaskDone(r.record);
        if (bar.refreshCounts) bar.refreshCounts();
      } else {
        if (bar.showToast) bar.showToast('采集失败：' + r.error, false);
        label(T.idle);
        if (bar.openDiagBox) bar.openDiagBox();
      }
    } finally {
      if (btn) btn.disabled = false;
    }
    return r;
  }

  return { startHeaderCapture, readStash, pageIds, fetchDetailData, submitCurrentDetail, collectSingleProduct, captured: () => captured };
}

// bar: () -> the bar's calls, once the bar exists.
function pageEnv(win, bar) {
  return {
    doc: win.document,
    location: () => win.location,
    chrome: win.chrome,
    fetch: (url, init) => win.fetch(url, init),
    bar,
    tasks: () => later.tasks,
  };
}

export {
  list,
  text,
  positive,
  whole,
  WAIT,
  T as TEXTS,
  PRICE_UNIT,
  pageIds,
  priceFromExtras,
  imageAddress,
  mapModels,
  mapVariations,
  siteCurrency,
  shortName,
  mapShopeeItem,
  whereText,
  successText,
  createShopeeItem,
  pageEnv,
};
