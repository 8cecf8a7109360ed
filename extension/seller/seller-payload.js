// The pieces of the seller-centre create request, all pure: variations
// fitted to the marketplace's limits, prices, shipping, logistics matching,
// the body in the member order the marketplace's own editor sends, and the
// refusal classes of its answer. seller-create.js sends it.
import * as media from './seller-media.js';

const MAX_SKUS = 99; // the marketplace refuses more model combinations
const NAME_UNITS = 120; // listing name cap, in UTF-16 code units
const OPTION_UNITS = 20; // tier and option name cap, in UTF-16 code units
const PRICE_RATIO = 5; // the marketplace refuses models further apart
const MAX_DAYS_PRE_ORDER = 10;

const PRICE_INVALID = '规格价格无效，请核对价格';
const PRICE_MISSING = '缺少有效售价，请填写规格价格';
const NO_DESCRIPTION = '商品详情请见图片';
const INVALID_CATEGORY = /^(?:類別無效|类目无效|类别无效|invalid category)(?:$|[\s。.!，,])/i;

// The first n UTF-16 code units, one fewer when the cut would split a pair.
function cutUnits(text, n) {
  const s = String(text == null ? '' : text);
  if (s.length <= n) return s;
  const c = s.charCodeAt(n - 1);
  return s.slice(0, c >= 0xd800 && c <= 0xdbff ? n - 1 : n);
}

// The name without the trailing failure mark the backend appends.
function cleanName(name) {
  return String(name == null ? '' : name)
    .replace(/【上传失败：[^】]*】\s*$/, '')
    .trim();
}

function listingName(name) {
  return cutUnits(cleanName(name), NAME_UNITS);
}

function product(list) {
  return list.reduce((a, b) => a * b, 1);
}

// Variations that take part: those with options.
function optionDims(variations) {
  return (Array.isArray(variations) ? variations : []).filter((v) => v && Array.isArray(v.options) && v.options.length > 0);
}

// A list position spread over the option counts, last dimension fastest.
function decompose(index, counts) {
  const pos = new Array(counts.length);
  for (let d = counts.length - 1; d >= 0; d--) {
    pos[d] = index % counts[d];
    index = Math.floor(index / counts[d]);
  }
  return pos;
}

function tierOf(model, counts) {
  const t = model && model.tierIndex;
  return Array.isArray(t) && t.length === counts.length ? t.map((x) => Number(x)) : null;
}

// Cuts options off the largest dimension until at most 99 combinations are
// left. Resolves {dims, models, note}; note is the log line, "" when nothing
// was cut. Kept models get their positions written as tierIndex.
function slimSkuSet(variations, models) {
  const dims = optionDims(variations);
  const list = Array.isArray(models) ? models : [];
  const before = dims.map((d) => d.options.length);
  const total = product(before);
  if (total <= MAX_SKUS) return { dims, models: list, note: '' };
  const after = before.slice();
  while (product(after) > MAX_SKUS && after.some((c) => c > 1)) {
    let top = 0;
    for (let d = 1; d < after.length; d++) if (after[d] > after[top]) top = d;
    after[top]--;
  }
  const cut = dims.map((d, i) => ({
    ...d,
    options: d.options.slice(0, after[i]),
    images: Array.isArray(d.images) ? d.images.slice(0, after[i]) : d.images,
  }));
  const kept = [];
  // Checked in place: a large set keeps few models, so only those are copied.
  list.forEach((m, i) => {
    const t = m && m.tierIndex;
    const direct = Array.isArray(t) && t.length === before.length;
    let rest = i;
    for (let d = before.length - 1; d >= 0; d--) {
      const p = direct ? Number(t[d]) : rest % before[d];
      rest = Math.floor(rest / before[d]);
      if (!(p < after[d])) return;
    }
    kept.push({ ...m, tierIndex: direct ? t.map((x) => Number(x)) : decompose(i, before) });
  });
  const note =
    '⚠️ 规格 ' + before.join('×') + '=' + total + ' 超虾皮 SKU 上限 ' + MAX_SKUS + '，已精简为 ' + after.join('×') + '（保留 ' + kept.length + ' 个 SKU）';
  return { dims: cut, models: kept, note };
}

// optionIds: per dimension, per option, the media id or "".
function buildTierVariationList(dims, optionIds) {
  if (!dims.length) return [{ id: 0, custom_value: '', value_list: [{ id: 0, custom_value: '' }] }];
  return dims.map((d, di) => {
    const used = new Set();
    const values = d.options.map((opt, oi) => {
      const full = String(opt == null ? '' : opt);
      let name = cutUnits(full, OPTION_UNITS);
      if (used.has(name)) {
        const n = String(oi + 1);
        name = cutUnits(full, OPTION_UNITS - n.length - 1) + '-' + n;
      }
      used.add(name);
      const v = { id: 0, custom_value: name };
      const img = optionIds && optionIds[di] && optionIds[di][oi];
      if (img) v.image_id = media.bareImageId(img);
      return v;
    });
    return { id: 0, custom_value: cutUnits(d.name, OPTION_UNITS), value_list: values, group_id: '0' };
  });
}

// A whole-number price text, rounded half up; not a number or negative: "0".
function normPrice(v) {
  const n = typeof v === 'number' ? v : Number(String(v == null ? '' : v).trim());
  if (Number.isNaN(n) || n < 0) return '0';
  return String(Math.round(n));
}

function wholeStock(v) {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// Raises every price below the highest / 5 (rounded up). Answers {prices} or {error}.
function clampPrices(prices) {
  const nums = [];
  for (const p of prices) {
    if (!/^\d+$/.test(p) || !Number.isSafeInteger(Number(p))) return { error: PRICE_INVALID };
    nums.push(Number(p));
  }
  const top = Math.max(0, ...nums);
  if (!(top > 0)) return { error: PRICE_MISSING };
  const floor = Math.ceil(top / PRICE_RATIO);
  return { prices: nums.map((n) => String(n < floor ? floor : n)) };
}

function modelEntry(tierIndex, isDefault, price, stock, skuImage) {
  return {
    id: 0,
    tier_index: tierIndex,
    is_default: isDefault,
    gtin_code: '',
    confirm_empty_gtin: false,
    sku: '',
    price,
    stock_setting_list: [{ sellable_stock: stock }],
    sku_image: skuImage || '',
  };
}

// The model list. ids: {optionIds, modelIds} as from uploadOptionImages.
// Answers {models, notes} or {error}.
function buildModelList(prod, dims, models, ids) {
  const optionIds = (ids && ids.optionIds) || [];
  const modelIds = (ids && ids.modelIds) || [];
  const counts = dims.map((d) => d.options.length);
  const imageDim = optionIds.findIndex((list) => Array.isArray(list) && list.some(Boolean));
  const optionImage = (pos) => (imageDim >= 0 ? media.bareImageId(optionIds[imageDim][pos[imageDim]] || '') : '');
  const list = Array.isArray(models) ? models : [];
  const notes = [];
  let out;
  if (!dims.length) {
    const src = list.length ? list[0] : prod;
    out = [modelEntry([0], true, normPrice(src.price), wholeStock(src.stock), '')];
  } else if (list.length !== product(counts)) {
    out = [];
    const total = product(counts);
    const price = normPrice(prod.price);
    const stock = wholeStock(prod.stock);
    for (let i = 0; i < total; i++) {
      const pos = decompose(i, counts);
      out.push(modelEntry(pos, i === 0, price, stock, dims.length === 2 ? optionImage(pos) : ''));
    }
  } else {
    out = list.map((m, i) => {
      let pos = tierOf(m, counts) || (dims.length === 1 ? [i] : decompose(i, counts));
      pos = pos.map((p, d) => Math.min(Math.max(Number.isInteger(p) ? p : 0, 0), counts[d] - 1));
      const sku = dims.length === 2 ? (modelIds[i] ? media.bareImageId(modelIds[i]) : optionImage(pos)) : '';
      return modelEntry(pos, false, normPrice(m && m.price), wholeStock(m && m.stock), sku);
    });
  }
  const clamped = clampPrices(out.map((m) => m.price));
  if (clamped.error) return { error: clamped.error };
  out.forEach((m, i) => (m.price = clamped.prices[i]));
  if (out.length > MAX_SKUS) {
    notes.push('⚠️ SKU 数量 ' + out.length + ' 超过 ' + MAX_SKUS + '，已截断到前 ' + MAX_SKUS + ' 个，建议精简规格');
    out = out.slice(0, MAX_SKUS);
  }
  return { models: out, notes };
}

// With one dimension an option without an image takes the image of a model
// pointing at it. Changes optionIds in place.
function borrowModelImages(dims, models, ids) {
  if (dims.length !== 1) return;
  const opts = ids.optionIds[0];
  (models || []).forEach((m, i) => {
    const t = m && Array.isArray(m.tierIndex) && m.tierIndex.length === 1 ? Number(m.tierIndex[0]) : i;
    if (Number.isInteger(t) && t >= 0 && t < opts.length && !opts[t] && ids.modelIds[i]) opts[t] = ids.modelIds[i];
  });
}

function textLength(s) {
  return [...s].length;
}

function listingDescription(description, name) {
  const d = String(description == null ? '' : description).trim();
  if (textLength(d) >= 3) return d;
  const n = String(name == null ? '' : name).trim();
  if (textLength(n) >= 3) return n;
  return NO_DESCRIPTION;
}

function preOrderInfo(shipping) {
  const s = shipping || {};
  let pre = s.preOrder === true;
  const m = /\d+/.exec(String(s.daysToShip == null ? '' : s.daysToShip));
  let days = m ? Number(m[0]) : 0;
  if (days >= 2) pre = true;
  if (days < 1) days = pre ? MAX_DAYS_PRE_ORDER : 1;
  if (pre && days > MAX_DAYS_PRE_ORDER) days = MAX_DAYS_PRE_ORDER;
  return { pre_order: pre, days_to_ship: days };
}

function channelKey(name) {
  return String(name == null ? '' : name)
    .toLowerCase()
    .replace(/[\s\-_·・.．()（）【】[\]]/g, '');
}

function wholeNumber(v) {
  const n = Number(v);
  return v !== '' && v != null && Number.isInteger(n) ? n : null;
}

// Official channels from the channel answer.
function readOfficialChannels(answer) {
  const list = answer && answer.data && Array.isArray(answer.data.list) ? answer.data.list : [];
  const seen = new Set();
  const out = [];
  for (const c of list) {
    const id = wholeNumber(c && c.channel_id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const price = Number(c.price) > 0 ? c.price : c.default_price != null ? c.default_price : 0;
    out.push({
      id,
      sizeId: wholeNumber(c.size_id) || 0,
      price: normPrice(price),
      cover: c.cover_shipping_fee === true,
      name: String(c.channel_name || c.logistics_channel_name || c.name || '').trim(),
    });
  }
  return out;
}

function findOfficial(official, pc) {
  const id = wholeNumber(pc.channelId);
  if (id) {
    const byId = official.find((o) => o.id === id);
    if (byId) return byId;
  }
  const key = channelKey(pc.name);
  if (!key) return null;
  return official.find((o) => channelKey(o.name) === key) || official.find((o) => {
    const k = channelKey(o.name);
    return k && (k.includes(key) || key.includes(k));
  }) || null;
}

// logistics_channels of the request from the official channels and the
// product's own. log receives the warning lines.
function matchLogistics(official, productChannels, log) {
  const own = (Array.isArray(productChannels) ? productChannels : []).filter((c) => c && c.enabled !== false);
  const out = [];
  const used = new Set();
  for (const pc of own) {
    const o = findOfficial(official, pc);
    if (!o) {
      const label = String(pc.name || '').trim() || '#' + pc.channelId;
      log('⚠️ 未匹配到官方物流渠道「' + label + '」已忽略。官方可用：' + official.map((x) => x.name).join('、'));
      continue;
    }
    if (used.has(o.id)) continue;
    used.add(o.id);
    const price = Number(pc.price) > 0 ? pc.price : o.price;
    out.push({ size: 0, price: normPrice(price), cover_shipping_fee: pc.coverShippingFee === true, enabled: true, channelid: o.id, sizeid: o.sizeId });
  }
  if (out.length) return out;
  if (own.length) log('⚠️ 商品配置的物流渠道均未匹配到官方渠道，已回退「官方渠道全开」');
  return official.map((o) => ({ size: 0, price: o.price, cover_shipping_fee: o.cover, enabled: true, channelid: o.id, sizeid: o.sizeId }));
}

// Reads the create answer: {ok, itemId} or {ok: false, error, definite, invalidCategory, market}.
function classifyCreateAnswer(status, json) {
  const okStatus = status >= 200 && status <= 299;
  const code = json && json.code != null ? Number(json.code) : 0;
  if (okStatus && json && code === 0) {
    const id = json.data && json.data.product_id != null ? String(json.data.product_id).trim() : '';
    return { ok: true, itemId: id };
  }
  const market = String((json && (json.user_message || json.msg || json.message)) || '').slice(0, 200);
  const definite = okStatus && code !== 0;
  return {
    ok: false,
    error: 'HTTP ' + status + ' · ' + (market || '未知错误'),
    definite,
    invalidCategory: definite && INVALID_CATEGORY.test(market),
    market,
  };
}

function bodyText(v) {
  return v == null ? '' : String(v);
}

// A product without a weight stores unit 0, which the marketplace reads as
// no unit: 0 and a missing unit both mean kilograms (1).
function weightUnit(unit) {
  return unit == null || unit === '' || Number(unit) === 0 ? 1 : unit;
}

// product_info in the marketplace's member order.
function assembleProductInfo(p, parts) {
  const w = p.weight || {};
  const dim = p.dimension || {};
  const a = p.attributes || {};
  return {
    name: listingName(p.name),
    enable_model_level_dts: false,
    category_path: parts.path,
    weight: { value: bodyText(w.value), unit: weightUnit(w.unit) },
    condition: String(a.condition || '').toLowerCase() === 'used' ? 2 : 1,
    parent_sku: '',
    brand_id: 0,
    attributes: parts.attributes,
    images: parts.images,
    long_images: [],
    gallery_image_list: [],
    std_tier_variation_list: parts.tiers,
    size_chart_info: { size_chart: parts.sizeChart || '' },
    video_list: parts.video || [],
    description_info: {
      description: JSON.stringify({ field_list: [{ type: 0, value: listingDescription(p.description, listingName(p.name)) }] }),
      description_type: 'json',
    },
    dimension: { width: bodyText(dim.width), height: bodyText(dim.height), length: bodyText(dim.length) },
    pre_order_info: preOrderInfo(p.shipping),
    wholesale_list: [],
    unlisted: p.publishMode === 'unlisted',
    installment_tenures: {},
    tax_setting: { tw_tax_setting: { tax_type: 0 } },
    // A positive limit here would force buyers to take at least that many.
    min_purchase_limit: 1,
    dangerous_goods: 0,
    logistics_channels: parts.logistics,
    model_list: parts.models,
    authorised_brand_id: 0,
    scheduled_publish_time: 0,
  };
}

export { cutUnits, cleanName, listingName, slimSkuSet, buildTierVariationList, normPrice, clampPrices, buildModelList, borrowModelImages, listingDescription, preOrderInfo, channelKey, readOfficialChannels, matchLogistics, classifyCreateAnswer, assembleProductInfo };
