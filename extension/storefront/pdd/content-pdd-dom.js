// A Pinduoduo goods page read from its elements, the fallback and complement
// of the server state: title, prices, carousel and detail images, the SKU
// panel, and walking the panel's options to price each combination.
import { list, text, trimmed, mediaUrl, imagesHtml, pddGoodsLink } from './content-pdd-goods.js';

// The page roles, written from what the pages show and not checked against
// the live site; the page tests build their fixtures from this table.
const ROLES = Object.freeze({
  title: '.goods-title-text', // the selectable title element
  skuPanel: '.sku-panel',
  skuPrice: '.sku-panel-price', // current price inside the panel
  skuLinePrice: '.sku-panel-line-price',
  specGroup: '.sku-spec-title', // one per dimension; its block holds the options
  specBlock: '.sku-spec-block',
  selectedHint: '.sku-selected-hint',
  option: '[aria-label]',
  optionImage: 'img[aria-label="点击查看大图"]',
  priceBox: '.goods-price-box',
  carouselItem: '.goods-banner [data-uniqid]',
  detailContainers: Object.freeze(['.goods-detail-images', '.goods-desc-images']),
  purchaseBar: '.goods-bottom-bar',
  // list pages
  card: '[data-goods-id], [data-goodsid], [data-uniqid], .goods-item',
  goodsLink: 'a[href*="goods_id="], a[href*="/goods/"]',
});

const MAX_CAROUSEL = 9;
const PRICE_ZONE_SCREENS = 1.5;
const CLICK = Object.freeze({ maxCombinations: 200, afterClickMs: 120, openSelectorMs: 900 });
const SKIP_OPTION = /^(请选择|确定|关闭|减少数量|增加数量|当前数量)/;
const BUY_WORDS = ['立即购买', '发起拼单', '单独购买', '立刻购买', '去拼单', '去购买', '马上抢', '立即抢'];
const STOCK_TEXT = /(?:剩余|库存|仅剩|限量)\s*(\d+)\s*件/;
const TITLE_TAIL = /[\s\-_|·—]+(拼多多|pinduoduo|多多).*$/i;

function visible(win, el) {
  if (!el || !el.isConnected) return false;
  const s = win.getComputedStyle(el);
  return s.display !== 'none' && s.visibility !== 'hidden' && Number(s.opacity) > 0;
}

// "¥ 12.9元" readings (strict) or every number (lenient), positive only.
function pricesInText(t, lenient) {
  const out = [];
  const re = lenient ? /(\d+(?:\.\d+)?)/g : /[¥￥]\s*(\d+(?:\.\d+)?)\s*(?:元)?/g;
  for (const m of text(t).matchAll(re)) {
    const n = Number(m[1]);
    if (Number.isFinite(n) && n > 0) out.push(n);
  }
  return out;
}

const sortedDistinct = (nums) => [...new Set(nums)].sort((a, b) => a - b);

// The page prices in three tiers, each used only when the one before found nothing.
function readPddDomPrices(doc, win) {
  const shown = (sel, root = doc) => [...root.querySelectorAll(sel)].filter((el) => visible(win, el));
  const read = (els, lenient) => els.flatMap((el) => pricesInText(el.textContent, lenient));
  const panelEls = [...shown(ROLES.skuPrice), ...shown(ROLES.skuLinePrice)];
  let found = [...read(panelEls, false), ...read(panelEls, true)];
  if (!found.length) found = read([...shown(ROLES.skuPanel), ...shown(ROLES.priceBox)], false);
  if (!found.length) {
    const limit = win.innerHeight * PRICE_ZONE_SCREENS;
    const els = shown('[class*="price"], [class*="Price"]').filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.top <= limit;
    });
    found = read(els, false);
  }
  return sortedDistinct(found);
}

function imageOf(el) {
  const img = el.tagName === 'IMG' ? el : el.querySelector('img');
  const src = img ? img.getAttribute('src') || img.getAttribute('data-src') || '' : '';
  return mediaUrl(src.split('?')[0]);
}

const distinct = (urls) => [...new Set(urls.filter(Boolean))];

// Carousel images by their numeric data-uniqid (at most 9) and the detail images.
function readPddDomImages(doc) {
  const items = [...doc.querySelectorAll(ROLES.carouselItem)].sort((a, b) => Number(a.getAttribute('data-uniqid')) - Number(b.getAttribute('data-uniqid')));
  const main = distinct(items.map(imageOf)).slice(0, MAX_CAROUSEL);
  const detail = distinct(ROLES.detailContainers.flatMap((sel) => [...doc.querySelectorAll(`${sel} img`)].map(imageOf)));
  return { main, detail, carouselHits: items.length, detailHits: detail.length };
}

// The title element, else the document title without its site tail, else the first h1.
function readPddDomName(doc) {
  const el = doc.querySelector(ROLES.title);
  if (el && trimmed(el.textContent)) return trimmed(el.textContent);
  const t = trimmed(text(doc.title).replace(TITLE_TAIL, ''));
  if (t) return t;
  const h1 = doc.querySelector('h1');
  return h1 ? trimmed(h1.textContent) : '';
}

// The panel's dimensions: {name, options: [{label, el}]}.
function skuDimensions(doc) {
  const panel = doc.querySelector(ROLES.skuPanel);
  if (!panel) return [];
  const dims = [];
  for (const g of panel.querySelectorAll(ROLES.specGroup)) {
    const name = trimmed(text(g.textContent).split('\n')[0]);
    const block = g.closest(ROLES.specBlock) || g.parentElement;
    const seen = new Set();
    const options = [];
    for (const el of block ? block.querySelectorAll(ROLES.option) : []) {
      if (el.closest(ROLES.selectedHint)) continue;
      const label = trimmed(el.getAttribute('aria-label'));
      if (!label || SKIP_OPTION.test(label) || seen.has(label)) continue;
      seen.add(label);
      options.push({ label, el });
    }
    if (options.length) dims.push({ name, options });
  }
  return dims;
}

// One dimension alone gives one unpriced model per option.
function readPddDomSku(doc) {
  const dims = skuDimensions(doc);
  const variations = dims.map((d) => ({ name: d.name, options: d.options.map((o) => o.label), images: d.options.map(() => '') }));
  const models =
    dims.length === 1 ? dims[0].options.map((o, i) => ({ name: o.label, price: 0, stock: 0, sku: '', image: '', tierIndex: [i] })) : [];
  return { variations, models };
}

// The page record; null without a goods id in the address.
function buildPayloadFromPddDom(doc, win, ctx) {
  if (!ctx.goodsId) return null;
  const prices = readPddDomPrices(doc, win);
  const imgs = readPddDomImages(doc);
  const sku = readPddDomSku(doc);
  return {
    source: { platform: 'pdd', itemId: text(ctx.goodsId), link: pddGoodsLink(ctx.origin, ctx.goodsId, ctx.rcto), shopName: '' },
    name: readPddDomName(doc) || '拼多多商品 ' + ctx.goodsId,
    description: imagesHtml(imgs.detail),
    price: prices[0] || 0,
    currency: 'CNY',
    stock: 0,
    images: imgs.main,
    video: '',
    variations: sku.variations,
    models: sku.models,
    categoryId: '',
    categoryName: '',
    categoryPath: [],
    brand: '',
    attrs: {},
  };
}

function strictPanelPrice(doc) {
  for (const sel of [ROLES.skuPrice, ROLES.skuLinePrice]) {
    const el = doc.querySelector(sel);
    const p = el ? pricesInText(el.textContent, false)[0] : 0;
    if (p) return p;
  }
  return 0;
}

function panelImage(doc) {
  const img = doc.querySelector(`${ROLES.skuPanel} ${ROLES.optionImage}`);
  const src = img ? text(img.getAttribute('src')) : '';
  return /^(https?:)?\/\//i.test(src) ? mediaUrl(src) : '';
}

function buyButton(doc) {
  const bars = doc.querySelectorAll(ROLES.purchaseBar);
  const bar = bars[bars.length - 1];
  const inBar = bar ? bar.querySelectorAll('button, [role="button"]') : [];
  if (inBar.length) return inBar[inBar.length - 1];
  return [...doc.querySelectorAll('button, [role="button"]')].find((el) => BUY_WORDS.some((w) => text(el.textContent).includes(w))) || null;
}

// Clicks through every combination of the panel's options and reads each
// price; null when the page has no panel or no options. timing: timing.js.
async function readPddSkuClickThrough(doc, timing) {
  if (!doc.querySelector(ROLES.skuPanel)) return null;
  let dims = skuDimensions(doc);
  if (!dims.length) {
    const b = buyButton(doc);
    if (!b) return null;
    b.click();
    await timing.sleep(CLICK.openSelectorMs);
    dims = skuDimensions(doc);
    if (!dims.length) return null;
  }
  const variations = dims.map((d) => ({ name: d.name, options: d.options.map((o) => o.label), images: d.options.map(() => '') }));
  const combos = dims.reduce((n, d) => n * d.options.length, 1);
  if (combos > CLICK.maxCombinations) return { variations, models: [] };
  const models = [];
  const walk = async (depth, picked) => {
    if (depth === dims.length) {
      const price = strictPanelPrice(doc);
      const m = price > 0 ? STOCK_TEXT.exec(text((doc.querySelector(ROLES.skuPanel) || {}).textContent)) : null;
      const image = panelImage(doc);
      if (image) variations[0].images[picked[0]] = image;
      models.push({ name: picked.map((i, d) => dims[d].options[i].label).join(' / '), price, stock: m ? Number(m[1]) : 0, sku: '', image, tierIndex: picked.slice() });
      return;
    }
    for (let i = 0; i < dims[depth].options.length; i++) {
      const el = dims[depth].options[i].el;
      if (!el.hasAttribute('disabled')) {
        el.click();
        await timing.sleep(CLICK.afterClickMs);
      }
      await walk(depth + 1, [...picked, i]);
    }
  };
  await walk(0, []);
  return { variations, models: list(models) };
}

export { ROLES, MAX_CAROUSEL, CLICK, TITLE_TAIL, visible, pricesInText, readPddDomPrices, readPddDomImages, readPddDomName, skuDimensions, readPddDomSku, buildPayloadFromPddDom, readPddSkuClickThrough };
