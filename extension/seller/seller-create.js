// Creating one listing on the seller centre: the category verified on the
// shop's live tree, the media uploaded, the body sent, and an invalid-category
// refusal answered by one second create on a newly verified leaf, reusing the
// uploaded media. Every other failure of the send is final, because a create
// whose answer was lost may still have listed the product.
import { KS as K } from './seller-page.js';
import * as timing from '../common/timing.js';
import * as media from './seller-media.js';
import * as payload from './seller-payload.js';
import * as R from './seller-run.js';
import * as U from './seller-util.js';

const root = globalThis;

const CHANNEL_LIMIT_MS = 20000; // the channel list is small; a dropped request would hang
const CREATE_LIMIT_MS = 30000; // the create request validates the whole product

const SHOP_SWITCHED = '店铺会话已切换，请重新核对商品';
const UNCONFIRMED = '刊登结果未确认，请先在卖家中心核对该商品。';
const NO_ITEM_ID = '虾皮未返回商品 ID，刊登结果未确认，请先在卖家中心核对该商品';
const NO_SESSION = '未获取到 SPC_CDS，请登录卖家中心';

function cacheGet(map, key) {
  return map instanceof Map ? map.get(key) : map[key];
}
function cacheSet(map, key, value) {
  if (map instanceof Map) value === undefined ? map.delete(key) : map.set(key, value);
  else if (value === undefined) delete map[key];
  else map[key] = value;
}

async function postJson(env, path, body, limitMs) {
  const headers = { ...env.uploadHeaders(), 'Content-Type': 'application/json' };
  const res = await env.request(media.sellerUrl(env, path), { method: 'POST', headers, body: JSON.stringify(body), credentials: 'include' }, limitMs);
  const raw = await res.text();
  let json = null;
  try {
    json = JSON.parse(raw);
  } catch (_) {
    // Left null: callers treat it as no answer.
  }
  return { status: res.status, raw, json };
}

// Official channels of a category path, cached per path in the shop context
// when non-empty. Workers listing the same path share one pending request.
function officialChannels(ctx, path, env) {
  if (!ctx.channels) ctx.channels = new Map();
  const key = path.join(',');
  const cached = cacheGet(ctx.channels, key);
  if (cached) return Promise.resolve(cached);
  const pending = (async () => {
    let list = [];
    try {
      const body = { product_id: 0, is_draft: false, shop_id: Number(ctx.shop) || 0, category_path: path, dangerous_goods: 0 };
      const r = await postJson(env, '/api/v3/listing-upload/component/get_product_channel_info', body, CHANNEL_LIMIT_MS);
      if (r.status >= 200 && r.status <= 299) list = payload.readOfficialChannels(r.json);
    } catch (_) {
      // An unreadable answer counts as no channels; the line below says so.
    }
    if (list.length) cacheSet(ctx.channels, key, list);
    else {
      cacheSet(ctx.channels, key, undefined);
      env.log('⚠️ 未拉到官方物流渠道（shop_id=' + (ctx.shop || 0) + '），刊登可能因缺物流失败');
    }
    return list;
  })();
  cacheSet(ctx.channels, key, pending);
  return pending;
}

async function resolveLogistics(ctx, path, prod, env) {
  return payload.matchLogistics(await officialChannels(ctx, path, env), prod.logistics, env.log);
}

function requestSummary(info) {
  return JSON.stringify({
    attributes: info.attributes,
    channels: info.logistics_channels.length,
    descriptionLength: info.description_info.description.length,
    categoryPath: info.category_path,
    models: info.model_list.length,
    tiers: info.std_tier_variation_list.length,
    preOrder: info.pre_order_info,
  });
}

// Sends the create request. Resolves the classified answer; a request that
// fails (time-out, network) is {ok: false, error, definite: false}.
async function postCreateProduct(info, env) {
  if (!env.session()) return { ok: false, error: NO_SESSION, definite: false, invalidCategory: false };
  let r;
  try {
    r = await postJson(env, '/api/v3/product/create_product_info', { product_info: info, is_draft: false }, CREATE_LIMIT_MS);
  } catch (e) {
    return { ok: false, error: (e && e.message) || String(e), definite: false, invalidCategory: false };
  }
  const got = payload.classifyCreateAnswer(r.status, r.json);
  if (!got.ok) {
    env.log('  ↳ 虾皮返回：' + r.raw.slice(0, 700));
    env.log('  ↳ 请求摘要：' + requestSummary(info));
    const createErr = { answer: r.raw.slice(0, 4000), request: JSON.stringify(info).slice(0, 8000) };
    K.lastCreateErr = createErr;
    got.createErr = createErr;
  }
  return got;
}

// The option-image report of the success diagnostics.
function optionImageReport(dims, models, ids, tiers, modelList, errs) {
  const cut60 = (s) => String(s || '').slice(0, 60);
  return {
    dimNames: dims.map((d) => String(d.name || '')),
    optCounts: dims.map((d) => d.options.length),
    attempted: ids.attempted,
    uploaded: ids.uploaded,
    failed: ids.failed,
    optImageIds: ids.optionIds,
    imgFetchErrs: errs.list.slice(),
    varRaw: dims.map((d) => (Array.isArray(d.images) ? d.images : []).slice(0, 3).map(cut60)),
    valueListImageIds: tiers.map((t) => t.value_list.map((v) => v.image_id || '')),
    skuImages: modelList.map((m) => m.sku_image),
    modelImageIds: ids.modelIds,
    modelRaw: models.slice(0, 3).map((m) => cut60(m && m.image)),
  };
}

function failureOf(e) {
  if (e && typeof e === 'object') return { error: String(e.error || e.message || e), noRetry: e.noRetry === true };
  return { error: String(e), noRetry: false };
}

// Calls a category/attribute function that may throw or answer a failure object.
async function attempt(fn) {
  try {
    const v = await fn();
    if (v && typeof v === 'object' && v.ok === false) return { failure: failureOf(v) };
    return { value: v };
  } catch (e) {
    return { failure: failureOf(e) };
  }
}

function sameShop(ctx, env) {
  try {
    return env.listingShop() === ctx;
  } catch (_) {
    return false;
  }
}

// The media, variations and everything else that does not depend on the
// leaf. Answers {parts} or {failure}.
async function buildMediaParts(p, videoChoice, env, errs) {
  const main = await media.uploadMainImages(p.images, env, errs);
  if (!main.ok) return { failure: { error: main.error, noRetry: false } };
  const slim = payload.slimSkuSet(p.variations, p.models);
  if (slim.note) env.log(slim.note);
  const ids = await media.uploadOptionImages(slim.dims, slim.models, env, errs);
  payload.borrowModelImages(slim.dims, slim.models, ids);
  const tiers = payload.buildTierVariationList(slim.dims, ids.optionIds);
  const built = payload.buildModelList(p, slim.dims, slim.models, ids);
  if (built.error) return { failure: { error: built.error, noRetry: false } };
  built.notes.forEach((n) => env.log(n));
  const sizeChart = await media.uploadSizeChart(p.sizeChart, env, errs);
  const video = videoChoice ? await media.uploadListingVideo(p.video, payload.listingName(p.name), env) : [];
  const report = optionImageReport(slim.dims, slim.models, ids, tiers, built.models, errs);
  return { parts: { images: main.ids, tiers, models: built.models, sizeChart, video }, report };
}

// Attributes and channels of one verified leaf. Answers {value: {attributes, logistics}} or {failure}.
async function leafParts(ctx, p, cat, env) {
  const attrs = (p.attributes && p.attributes.attrs) || {};
  const savedId = Number((p.attributes || {}).categoryId);
  const got = await attempt(() => env.resolveAttributes(cat.id, attrs, Number(cat.id) !== savedId, ctx));
  if (got.failure) return got;
  const logistics = await resolveLogistics(ctx, cat.path, p, env);
  return { value: { attributes: got.value || [], logistics } };
}

// Lists one product. Resolves {ok: true, itemId, optImage, imgFetchErrs} or
// {ok: false, error, noRetry, category: {savedId, submitted}, imgFetchErrs, createErr}.
async function listOneProduct(p, videoChoice, ctx, env) {
  env = env || pageEnv();
  const errs = media.fetchErrors();
  const savedId = Number((p.attributes || {}).categoryId) || 0;
  let submitted = null;
  let createErr;
  const fail = (f) => ({ ok: false, error: f.error, noRetry: f.noRetry === true, category: { savedId, submitted }, imgFetchErrs: errs.list.slice(), createErr });

  if (!sameShop(ctx, env)) return fail({ error: SHOP_SWITCHED, noRetry: true });
  let cat = await attempt(() => env.resolveListingCategory(ctx, p));
  if (cat.failure) return fail(cat.failure);
  cat = cat.value;
  submitted = cat.path;
  let leaf = await leafParts(ctx, p, cat, env);
  if (leaf.failure) return fail(leaf.failure);
  const mediaParts = await buildMediaParts(p, videoChoice, env, errs);
  if (mediaParts.failure) return fail(mediaParts.failure);
  const maxPurchase = Math.trunc(Number(p.maxPurchase));
  if (maxPurchase > 0) env.log('⚠️ 限购 ' + maxPurchase + ' 件未写入刊登，请在卖家中心手动设置');

  const send = async () => {
    if (!sameShop(ctx, env)) return { ok: false, error: SHOP_SWITCHED, definite: true };
    try {
      const info = payload.assembleProductInfo(p, { ...mediaParts.parts, path: cat.path, ...leaf.value });
      const r = await postCreateProduct(info, env);
      if (r.createErr) createErr = r.createErr;
      return r;
    } catch (e) {
      // Whatever broke, the request may be out: never a plain retry.
      return { ok: false, error: (e && e.message) || String(e), definite: false };
    }
  };
  // Every failure of a send is final: the listing may exist already.
  const sendFailure = (r) => ({ error: r.definite ? r.error : UNCONFIRMED + r.error, noRetry: true });

  let r = await send();
  if (!r.ok && r.invalidCategory) {
    const refusal = r.error;
    env.rejectListingPath(ctx, cat.path);
    const again = await attempt(() => env.resolveListingCategory(ctx, p));
    if (again.failure) return fail({ error: refusal + '；' + again.failure.error, noRetry: true });
    cat = again.value;
    submitted = cat.path;
    leaf = await leafParts(ctx, p, cat, env);
    if (leaf.failure) return fail({ error: refusal + '；' + leaf.failure.error, noRetry: true });
    r = await send();
  }
  if (!r.ok) return fail(sendFailure(r));
  if (!r.itemId) return fail({ error: NO_ITEM_ID, noRetry: true });
  return { ok: true, itemId: r.itemId, optImage: mediaParts.report, imgFetchErrs: errs.list.slice() };
}

// The page's env: the request, bridge and session helpers of seller-util.js,
// the shop and category functions of seller-shop.js, seller-category.js and
// seller-attrs.js, those looked up on the page's namespace when called (a
// page test may stand in for them).
function pageEnv() {
  return {
    origin: root.location.origin,
    session: () => U.spcSession() || '',
    uploadHeaders: () => U.uploadHeaders(),
    request: (url, init, limitMs) => U.sellerFetch(url, init, limitMs),
    bridge: (type, body) => U.bridgeRequest(type, body),
    fetchDirect: (url, limitMs) => {
      const ctl = new AbortController();
      const cancel = timing.after(limitMs, () => ctl.abort());
      return fetch(url, { credentials: 'omit', signal: ctl.signal }).finally(cancel);
    },
    log: (text) => R.log(text),
    listingShop: () => K.listingShop(),
    resolveListingCategory: (ctx, p) => K.resolveListingCategory(ctx, p),
    resolveAttributes: (leaf, attrs, strict, ctx) => K.resolveAttributes(leaf, attrs, strict, ctx),
    rejectListingPath: (ctx, path) => K.rejectListingPath(ctx, path),
  };
}

export { resolveLogistics, postCreateProduct, listOneProduct, pageEnv };
