// A Pinduoduo goods page's server state ("rawData") read into one collection
// record: finding the JSON in the HTML, finding the goods object in it, and
// mapping goods, SKUs, prices and media. Pure functions; the page reading
// and the order of the sources live in content-pdd-item.js.
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === undefined || v === null ? '' : String(v));
const trimmed = (v) => text(v).trim();
const firstOf = (obj, keys) => {
  for (const k of keys) if (isObj(obj) && obj[k] !== undefined && obj[k] !== null && obj[k] !== '') return obj[k];
  return undefined;
};

// A finite positive number, else 0.
function pddNum(v) {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A price: a positive number, or a text cut before a range mark and read
// from its digits and dot ("¥12.9-39.9" -> 12.9); else 0.
function pddPriceNum(v) {
  if (typeof v === 'number') return Number.isFinite(v) && v > 0 ? v : 0;
  if (typeof v !== 'string') return 0;
  const head = v.split(/[-~/]/)[0].replace(/[^\d.]/g, '');
  return head ? pddNum(head) : 0;
}

// List pages write numbers in fen and texts in yuan.
function pddListPrice(v) {
  if (typeof v === 'number') return Number.isFinite(v) && v > 0 ? v / 100 : 0;
  return pddPriceNum(v);
}

// Media addresses: http(s) kept, anything else non-empty gets "https:" in front.
function mediaUrl(v) {
  const s = trimmed(v);
  if (!s) return '';
  return /^https?:\/\//i.test(s) ? s : 'https:' + s;
}

function galleryUrl(entry) {
  if (typeof entry === 'string') return mediaUrl(entry);
  return isObj(entry) ? mediaUrl(firstOf(entry, ['url', 'thumbUrl'])) : '';
}

// A gallery address goes into an attribute of the listing's description.
const escapeAttr = (s) => text(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const imagesHtml = (urls) => urls.map((u) => `<img src="${escapeAttr(u)}">`).join('<br>');

// The goods page address: origin + goods id, with the page's _oak_rcto kept,
// both encoded (the page address is never pasted in).
function pddGoodsLink(origin, goodsId, rcto) {
  let link = text(origin) + '/goods.html?goods_id=' + encodeURIComponent(text(goodsId));
  if (rcto) link += '&_oak_rcto=' + encodeURIComponent(text(rcto));
  return link;
}

// The JSON text after "window.rawData" and "=": from the first "{" to its
// matching "}", braces inside double-quoted strings not counted. '' when none.
function extractRawData(html) {
  const s = text(html);
  let from = 0;
  for (;;) {
    const at = s.indexOf('window.rawData', from);
    if (at < 0) return '';
    from = at + 14;
    const eq = s.indexOf('=', from);
    if (eq < 0) return '';
    const open = s.indexOf('{', eq);
    if (open < 0) return '';
    // A mention without an assignment right after it ("if (window.rawData)") is passed over.
    if (/[^\s]/.test(s.slice(from, eq)) || /[^\s]/.test(s.slice(eq + 1, open))) continue;
    const close = matchingBrace(s, open);
    if (close > 0) return s.slice(open, close + 1);
    from = open + 1;
  }
}

// A string is skipped with native searches for its closing quote: most of a
// large state is text inside strings.
function matchingBrace(s, open) {
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 34) {
      i = stringEnd(s, i + 1);
      if (i < 0) return -1;
    } else if (c === 123) depth++;
    else if (c === 125 && --depth === 0) return i;
  }
  return -1;
}

// The index of the quote that closes a string starting at `from`, or -1.
function stringEnd(s, from) {
  for (let j = s.indexOf('"', from); j >= 0; j = s.indexOf('"', j + 1)) {
    let slashes = 0;
    while (s.charCodeAt(j - 1 - slashes) === 92) slashes++;
    if (slashes % 2 === 0) return j;
  }
  return -1;
}

function parseJson(t) {
  try {
    return JSON.parse(t);
  } catch (_) {
    return undefined;
  }
}

// rawData of an HTML text, parsed; null when none or broken.
function rawDataOfHtml(html) {
  const t = extractRawData(html);
  const v = t ? parseJson(t) : undefined;
  return isObj(v) ? v : null;
}

const GOODS_ID_KEYS = ['goods_id', 'goodsId', 'goodsID', 'goodsid', 'goodsIdStr', 'goods_id_str'];
const GOODS_NAME_KEYS = ['goodsName', 'goods_name', 'name'];
const GALLERY_KEYS = ['topGallery', 'detailGallery', 'videoGallery'];
const SEARCH_LIMITS = Object.freeze({ depth: 10, objects: 40000 });

function goodsScore(o, goodsId) {
  const id = text(firstOf(o, GOODS_ID_KEYS));
  const name = firstOf(o, GOODS_NAME_KEYS);
  const gallery = GALLERY_KEYS.some((k) => Array.isArray(o[k])) || Boolean(o.thumbUrl || o.hdThumbUrl);
  if (!id && !(name && gallery)) return 0;
  let score = 0;
  if (id) score += goodsId && id === text(goodsId) ? 10000 : 5;
  if (name) score += 3;
  if (gallery) score += 3;
  if (Array.isArray(o.skus)) score += 2;
  return score;
}

// JSON texts inside the state are searched as well.
function embedded(v) {
  if (typeof v !== 'string') return v;
  const c = v.charCodeAt(0);
  if (c !== 123 && c !== 91) return v;
  const p = parseJson(v);
  return p && typeof p === 'object' ? p : v;
}

// Depth-first over objects and lists (at most depth 10 and 40000 objects),
// galleries not entered; the highest score wins, the first found a tie.
function findPddGoodsObject(root, goodsId, limits = SEARCH_LIMITS) {
  let best = null;
  let bestScore = 0;
  let seen = 0;
  const walk = (v, depth) => {
    v = embedded(v);
    if (!v || typeof v !== 'object' || depth > limits.depth || seen >= limits.objects) return;
    seen++;
    if (Array.isArray(v)) {
      for (const x of v) walk(x, depth + 1);
      return;
    }
    const score = goodsScore(v, goodsId);
    if (score > bestScore) {
      best = v;
      bestScore = score;
    }
    for (const k of Object.keys(v)) if (!GALLERY_KEYS.includes(k)) walk(v[k], depth + 1);
  };
  walk(root, 0);
  return best;
}

// The goods object of a rawData: the store's, else a search.
function goodsOfRawData(raw, goodsId) {
  if (!isObj(raw)) return null;
  const store = isObj(raw.store) ? raw.store : {};
  if (isObj(store.initDataObj) && isObj(store.initDataObj.goods)) return store.initDataObj.goods;
  if (isObj(store.goodsInfo)) return store.goodsInfo;
  return findPddGoodsObject(raw, goodsId);
}

const SKU_PRICE_KEYS = ['groupPrice', 'normalPrice', 'price', 'group_price', 'normal_price'];
const GOODS_PRICE_KEYS = [
  'minGroupPrice',
  'minOnSaleGroupPrice',
  'minNormalPrice',
  'maxGroupPrice',
  'min_group_price',
  'min_on_sale_group_price',
  'min_normal_price',
  'max_group_price',
  'groupPrice',
  'normalPrice',
  'price',
];

const firstPrice = (o, keys) => {
  for (const k of keys) {
    const p = pddPriceNum(o[k]);
    if (p) return p;
  }
  return 0;
};

// Variations and models of SKUs; opts.relay reads the relay's id and image spellings.
function mapPddSkus(skus, opts = {}) {
  const dims = []; // {name, options}
  const rows = [];
  for (const sku of list(skus).filter(isObj)) {
    const specs = list(sku.specs).filter(isObj).map((s) => ({ key: trimmed(s.spec_key) || '规格', value: text(s.spec_value) }));
    for (const s of specs) {
      let d = dims.find((x) => x.name === s.key);
      if (!d) dims.push((d = { name: s.key, options: [] }));
      if (!d.options.includes(s.value)) d.options.push(s.value);
    }
    rows.push({ sku, specs });
  }
  const models = rows.map(({ sku, specs }) => ({
    name: specs.map((s) => s.value).join(' / '),
    price: firstPrice(sku, SKU_PRICE_KEYS),
    stock: pddNum(sku.quantity !== undefined ? sku.quantity : sku.stock),
    sku: text(opts.relay ? firstOf(sku, ['skuId', 'id']) : firstOf(sku, ['id', 'skuId'])),
    image: mediaUrl(opts.relay ? firstOf(sku, ['thumbUrl', 'thumb_url']) : sku.thumbUrl),
    tierIndex: specs.map((s) => Math.max(0, dims.find((d) => d.name === s.key).options.indexOf(s.value))),
  }));
  return { variations: dims.map((d) => ({ name: d.name, options: d.options, images: d.options.map(() => '') })), models };
}

const firstModelPrice = (models) => (list(models).find((m) => m.price > 0) || { price: 0 }).price;

function categoryPath(goods) {
  const src = Array.isArray(goods.categoryPath) ? goods.categoryPath : list(goods.catNameList);
  return src.map((c) => trimmed(isObj(c) ? c.name : c)).filter(Boolean);
}

function categoryName(v) {
  if (isObj(v)) return trimmed(v.name);
  return trimmed(v);
}

function sourceAttributes(goods) {
  const path = categoryPath(goods);
  const id = firstOf(goods, ['catID', 'catId', 'cat_id']);
  const name = categoryName(firstOf(goods, ['categoryName', 'catName', 'cat_name']));
  return { categoryId: id === undefined ? '' : text(id), categoryName: name || path.join(' / '), categoryPath: path };
}

const NO_BRAND = ['无品牌', '无注册商标'];

function brandAndAttrs(goods) {
  let brand = '';
  const attrs = {};
  for (const p of list(goods.goodsProperty).filter(isObj)) {
    const key = trimmed(firstOf(p, ['key', 'name']));
    if (!key) continue;
    const value = Array.isArray(p.values) ? p.values.map(text).join(',') : trimmed(p.value !== undefined ? p.value : p.values);
    if (key === '品牌') {
      if (value && !NO_BRAND.includes(value)) brand = value;
      continue;
    }
    attrs[key] = value;
  }
  return { brand, attrs };
}

// The mall beside the goods in the store, else one inside the goods.
function mallOfRawData(raw) {
  const init = isObj(raw) && isObj(raw.store) && isObj(raw.store.initDataObj) ? raw.store.initDataObj : {};
  return isObj(init.mall) ? init.mall : null;
}

function mallName(goods, mall) {
  const m = isObj(mall) ? mall : isObj(goods.mall) ? goods.mall : {};
  return trimmed(m.mallName !== undefined ? m.mallName : goods.mallName);
}

// The record of a goods object. ctx: {origin, goodsId (from the address), rcto, mall}.
function recordFromGoods(goods, ctx) {
  const g = isObj(goods) ? goods : {};
  const itemId = text(firstOf(g, ['goodsID', 'goods_id']) ?? '');
  const { variations, models } = mapPddSkus(g.skus);
  const stock = models.reduce((s, m) => s + m.stock, 0) || pddNum(g.quantity);
  let images = list(g.topGallery).map(galleryUrl).filter(Boolean);
  if (!images.length) images = [mediaUrl(firstOf(g, ['thumbUrl', 'hdThumbUrl']))].filter(Boolean);
  const video = list(g.videoGallery)[0];
  const { brand, attrs } = brandAndAttrs(g);
  return {
    source: { platform: 'pdd', itemId, link: pddGoodsLink(ctx.origin, itemId || ctx.goodsId, ctx.rcto), shopName: mallName(g, ctx.mall) },
    sourceAttributes: sourceAttributes(g),
    name: trimmed(firstOf(g, ['goodsName', 'name'])),
    description: imagesHtml(list(g.detailGallery).map(galleryUrl).filter(Boolean)),
    price: firstPrice(g, GOODS_PRICE_KEYS) || firstModelPrice(models),
    currency: 'CNY',
    stock,
    images,
    video: isObj(video) ? mediaUrl(firstOf(video, ['video_url', 'url'])) : '',
    variations,
    models,
    categoryId: '',
    categoryName: '',
    categoryPath: [],
    brand,
    attrs,
  };
}

// The state record fills its gaps from the page record; either alone serves.
function mergePddPayload(state, page) {
  if (!state) return page || null;
  if (!page) return state;
  const out = { ...state };
  if (!out.price) out.price = page.price;
  if (!list(out.images).length) out.images = page.images;
  if (!out.description) out.description = page.description;
  if (!out.name) out.name = page.name;
  if (!list(out.models).length) {
    out.variations = page.variations;
    out.models = page.models;
  }
  return out;
}

// Whether the SKUs still need completing: none, none named, or several and none priced.
function needsSkus(record) {
  const models = list(record && record.models);
  if (!models.length || !models.some((m) => trimmed(m.name))) return true;
  return models.length > 1 && !models.some((m) => m.price > 0);
}

// Completed SKUs replace the record's; a record price of 0 takes the first priced model.
function withSkus(record, skus) {
  const out = { ...record, variations: skus.variations, models: skus.models };
  if (!out.price) out.price = firstModelPrice(skus.models);
  return out;
}

export {
  isObj,
  list,
  text,
  trimmed,
  pddNum,
  pddPriceNum,
  pddListPrice,
  mediaUrl,
  galleryUrl,
  escapeAttr,
  imagesHtml,
  pddGoodsLink,
  extractRawData,
  parseJson,
  rawDataOfHtml,
  GOODS_ID_KEYS,
  GALLERY_KEYS,
  SEARCH_LIMITS,
  goodsScore,
  findPddGoodsObject,
  goodsOfRawData,
  mallOfRawData,
  mapPddSkus,
  firstModelPrice,
  recordFromGoods,
  mergePddPayload,
  needsSkus,
  withSkus,
};
