// Collecting the open Pinduoduo goods page. The sources in order of trust:
// the page fetched again (its rawData still holds the store the page's own
// scripts have rewritten away), the page's own rawData, then its elements.
// SKUs the sources leave unpriced are completed through the backend's relay,
// else by clicking through the SKU panel. The record goes to the worker as
// "SUBMIT", which files it into the stored Pinduoduo folder.
import * as keloTiming from '../../common/timing.js';
import { MSG } from '../../common/messages.js';
import { askWorker } from '../content-ask.js';
import { successText } from '../shopee/content-shopee-item.js';
import * as G from './content-pdd-goods.js';
import * as D from './content-pdd-dom.js';

const RAW_ID = '__PDD_RAWDATA__';
const WAIT = Object.freeze({ latePriceMs: 2500, submitMs: 25000, cookieMs: 5000, relayMs: 25000 });
const DELISTED = 5;

const T = Object.freeze({
  delisted: '商品已下架（拼多多 status=5）',
  noGoods: '拼多多商品数据里没有 goods（可能已下架）',
  noId: '无法从商品数据识别商品 ID',
  noPrice: '价格未加载（拼多多页面未返回价格），已停止采集。',
  submitFailed: '提交失败',
  working: '⏳ 采集中…',
  done: '✅ 已采集',
  idle: '🛒 采集本商品',
  checkIt: '已采集，请核对：',
  noPriceInRange: '已设价格范围，但此商品未读到价格，跳过',
  belowMin: (p, min) => `价格 ${p} 低于最低价 ${min}，跳过`,
  aboveMax: (p, max) => `价格 ${p} 高于最高价 ${max}，跳过`,
});

const errorText = (e) => (e && e.message ? e.message : String(e));
const fail = (error) => ({ ok: false, error });
const skip = (error) => ({ ok: false, skip: true, error });

class Delisted extends Error {}

// The address's members: {origin, goodsId, rcto, pageFrom, referPageSn}.
function addressOf(href) {
  let u;
  try {
    u = new URL(href);
  } catch (_) {
    return { origin: '', goodsId: '', rcto: '', pageFrom: 0, referPageSn: '' };
  }
  const q = u.searchParams;
  const pageFrom = parseInt(q.get('page_from') || '', 10);
  return {
    origin: u.origin,
    goodsId: q.get('goods_id') || q.get('goodsId') || '',
    rcto: q.get('_oak_rcto') || '',
    pageFrom: Number.isFinite(pageFrom) ? pageFrom : 0,
    referPageSn: q.get('refer_page_sn') || '',
  };
}

// A cookie of the page's own cookie text, or ''.
function pageCookie(cookieText, name) {
  for (const part of G.text(cookieText).split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return '';
}

const cookieNames = (cookieText) =>
  G.text(cookieText)
    .split(';')
    .map((p) => p.split('=')[0].trim())
    .filter(Boolean);

// Skip signals of the price range: {lo, hi} in yuan, null for no bound.
function priceSkip(price, range) {
  const r = range || {};
  const bound = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
  const lo = bound(r.priceMin);
  const hi = bound(r.priceMax);
  if (lo === null && hi === null) return '';
  if (!price) return T.noPriceInRange;
  if (lo !== null && price < lo) return T.belowMin(price, lo);
  if (hi !== null && price > hi) return T.aboveMax(price, hi);
  return '';
}

// env: {doc, win, chrome, fetch, timing, bar () -> the bar's calls, openDiag ()}.
// Single-threaded: the content script's event loop.
function createPddItem(env) {
  const timing = env.timing || keloTiming;
  const { doc, win } = env;
  const ask = (msg, ms) => askWorker(env.chrome, timing, msg, ms);
  const last = { fetch: null, relay: null }; // what the diagnostics tell

  // The state record of one rawData; throws Delisted for status 5.
  function stateRecord(raw, addr) {
    const goods = G.goodsOfRawData(raw, addr.goodsId);
    if (!goods) return null;
    if (Number(goods.status) === DELISTED) throw new Delisted(T.delisted);
    return G.recordFromGoods(goods, { ...addr, mall: G.mallOfRawData(raw) });
  }

  // The goods page fetched again: {raw} or {error}.
  async function readPddGoodsInfoByFetch(addr) {
    try {
      const res = await env.fetch(G.pddGoodsLink(addr.origin, addr.goodsId, addr.rcto), { credentials: 'same-origin', redirect: 'follow' });
      if (!res.ok) return (last.fetch = { error: 'HTTP ' + res.status });
      const raw = G.rawDataOfHtml(await res.text());
      return (last.fetch = raw ? { raw } : { error: '页面里没有 rawData' });
    } catch (e) {
      return (last.fetch = { error: errorText(e) });
    }
  }

  // The page's own rawData: the element's text when it parses, else the body HTML.
  function ownRawData() {
    const el = doc.getElementById(RAW_ID);
    const parsed = el ? G.parseJson(el.textContent) : undefined;
    if (G.isObj(parsed)) return parsed;
    return G.rawDataOfHtml(doc.body ? doc.body.innerHTML : '');
  }

  async function readState(addr) {
    const fetched = await readPddGoodsInfoByFetch(addr);
    if (fetched.raw) {
      const r = stateRecord(fetched.raw, addr);
      if (r) return r;
    }
    const own = ownRawData();
    return own ? stateRecord(own, addr) : null;
  }

  async function accessToken(addr) {
    const own = pageCookie(doc.cookie, 'PDDAccessToken');
    if (own) return own;
    const r = await ask({ type: MSG.GET_COOKIE, name: 'PDDAccessToken', url: addr.origin + '/' }, WAIT.cookieMs);
    return r.reply && r.reply.ok ? G.text(r.reply.value) : '';
  }

  // SKUs through the backend's relay, or null.
  async function readPddSkuFromBackend(addr) {
    const d = (last.relay = { step: 'start', hasUid: false, hasToken: false, hasGoodsId: Boolean(addr.goodsId), cookieNames: cookieNames(doc.cookie) });
    try {
      const pdduid = pageCookie(doc.cookie, 'pdd_user_id');
      const token = await accessToken(addr);
      d.hasUid = Boolean(pdduid);
      d.hasToken = Boolean(token);
      if (!pdduid || !token) return (d.step = 'no-cookie'), null;
      if (!addr.goodsId) return (d.step = 'no-goodsid'), null;
      const msg = { type: MSG.PDD_GOODS_INFO, goodsId: addr.goodsId, pdduid, accesstoken: token, pageFrom: addr.pageFrom, referPageSn: addr.referPageSn };
      const r = await ask(msg, WAIT.relayMs);
      const reply = r.reply || {};
      d.replyOk = reply.ok === true;
      d.error = reply.error || r.error || (r.timedOut ? 'timeout' : '');
      const data = G.isObj(reply.data) ? reply.data : null;
      if (!reply.ok || !data) return (d.step = 'bad-resp'), null;
      d.dataKeys = Object.keys(data).slice(0, 40);
      d.galleries = ['gallery', 'top_gallery', 'topGallery', 'detail_gallery', 'detailGallery'].map((k) => `${k}=${G.list(data[k]).length}`);
      const skus = Array.isArray(data.sku) ? data.sku : G.isObj(data.goods) ? G.list(data.goods.skus) : [];
      d.thumbTails = skus.slice(0, 8).map((s) => G.text(G.isObj(s) ? s.thumbUrl || s.thumb_url : '').slice(-34));
      d.step = 'ok';
      const mapped = G.mapPddSkus(skus, { relay: true });
      return mapped.models.length ? mapped : null;
    } catch (e) {
      d.step = 'throw';
      d.error = errorText(e);
      return null;
    }
  }

  async function completeSkus(record, addr) {
    const relayed = await readPddSkuFromBackend(addr);
    if (relayed) record = G.withSkus(record, relayed);
    if (!G.needsSkus(record)) return record;
    const clicked = await D.readPddSkuClickThrough(doc, timing);
    if (clicked && clicked.models.length) return G.withSkus(record, clicked);
    if (clicked && !G.list(record.models).length) return { ...record, variations: clicked.variations };
    return record;
  }

  // A price still 0: the page prices a little later, else the page's rawData again.
  async function latePrice(record, addr) {
    await timing.sleep(WAIT.latePriceMs);
    const low = D.readPddDomPrices(doc, win)[0] || 0;
    if (low) return { ...record, price: low, models: record.models.map((m) => (m.price ? m : { ...m, price: low })) };
    const own = ownRawData();
    const again = own ? stateRecord(own, addr) : null;
    return again && again.price ? again : record;
  }

  // The record of the open page: {ok, record} or {ok: false, error}.
  async function readCurrentPddDetail() {
    const addr = addressOf(win.location.href);
    let record;
    try {
      const state = await readState(addr);
      record = G.mergePddPayload(state, D.buildPayloadFromPddDom(doc, win, addr));
      if (record && G.needsSkus(record)) record = await completeSkus(record, addr);
      if (!record) return fail(T.noGoods);
      if (!record.source.itemId) return fail(T.noId);
      if (!record.price) record = await latePrice(record, addr);
    } catch (e) {
      return fail(errorText(e));
    }
    return { ok: true, record };
  }

  // Reads and submits the open product: {ok, payload, resp}, or {ok: false,
  // error} with `skip` set for a price outside the range.
  async function submitCurrentPddDetail(allowNoPrice, priceFilter) {
    const read = await readCurrentPddDetail();
    if (!read.ok) return read;
    const payload = read.record;
    const skipped = priceSkip(payload.price, priceFilter);
    if (skipped) return { ...skip(skipped), payload };
    if (!payload.price && !allowNoPrice) return fail(T.noPrice);
    const r = await ask({ type: MSG.SUBMIT, payload }, WAIT.submitMs);
    if (r.timedOut) return fail('插件后台无响应（超时' + WAIT.submitMs + 'ms）');
    if (r.error) return fail(r.error);
    if (!r.reply || !r.reply.ok) return fail((r.reply && r.reply.error) || T.submitFailed);
    return { ok: true, payload, resp: r.reply };
  }

  // The collect button's action.
  async function collectPddSingleProduct(btn) {
    const bar = env.bar() || {};
    const toast = (t, ok) => bar.showToast && bar.showToast(t, ok);
    if (typeof bar.requireFolder === 'function' && !(await bar.requireFolder('pdd'))) return fail('');
    if (btn) {
      btn.disabled = true;
      btn.textContent = T.working;
    }
    let r;
    try {
      r = await submitCurrentPddDetail(false, null);
    } catch (e) {
      r = fail(errorText(e));
    }
    try {
      if (r.ok) {
        const issue = G.list(r.resp.collectionIssues).find((i) => G.isObj(i) && i.level === 'error');
        if (issue) toast(T.checkIt + G.text(issue.message), false);
        else toast(successText(r.payload, r.resp), true);
        if (btn) btn.textContent = T.done;
      } else {
        toast('采集失败：' + r.error, false);
        if (btn) btn.textContent = T.idle;
        if (env.openDiag) env.openDiag();
      }
    } finally {
      if (btn) btn.disabled = false;
    }
    return r;
  }

  return { readPddGoodsInfoByFetch, ownRawData, readPddSkuFromBackend, readCurrentPddDetail, submitCurrentPddDetail, collectPddSingleProduct, addressOf, last };
}

export { RAW_ID, WAIT, T as TEXTS, addressOf, pageCookie, cookieNames, priceSkip, createPddItem };
