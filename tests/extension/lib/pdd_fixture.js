'use strict';
// Pinduoduo pages built from the extension's ROLES table: goods pages with
// their own rawData and the re-fetched copy, SKU panels that price each
// option combination, carousels, and goods states.
const { ROLES } = require('../../../extension/storefront/pdd/content-pdd-dom.js');

const cls = (sel) => sel.replace(/^\./, '');
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
// A JSON text safe inside a script element.
const scriptJson = (v) => JSON.stringify(v).replace(/</g, '\\u003c');

// A goods object of the store; over changes it.
function goodsState(over = {}) {
  const g = {
    goodsID: 700001,
    goodsName: ' 加厚手机壳 防摔 ',
    catID: 9813,
    catName: '手机壳',
    categoryPath: [{ name: '手机配件' }, ' 手机壳 ', ''],
    minGroupPrice: '12.9',
    quantity: 50,
    topGallery: [{ url: '//img.pdd.test/top1.jpg' }, 'https://img.pdd.test/top2.jpg'],
    detailGallery: [{ url: 'https://img.pdd.test/d1.jpg?a=1&b="x"' }, { url: '//img.pdd.test/d2.jpg' }],
    videoGallery: [{ video_url: '//v.pdd.test/v.mp4' }],
    goodsProperty: [
      { key: '品牌', values: ['无品牌'] },
      { key: '材质', values: ['硅胶', 'TPU'] },
      { name: '适用型号', value: ' X20 ' },
      { value: '无名' },
    ],
    skus: [
      { id: 501, specs: [{ spec_key: '颜色', spec_value: '黑' }, { spec_key: '型号', spec_value: 'A' }], groupPrice: '12.9', quantity: 3, thumbUrl: '//img.pdd.test/s1.jpg' },
      { id: 502, specs: [{ spec_key: '颜色', spec_value: '白' }, { spec_key: '型号', spec_value: 'A' }], groupPrice: '0', normalPrice: '15.5', quantity: 4 },
      { skuId: 503, specs: [{ spec_key: '颜色', spec_value: '黑' }, { spec_key: '型号', spec_value: 'B' }], price: 13, stock: 2 },
    ],
  };
  return Object.assign(g, over);
}

// The re-fetched copy's rawData: the store, with braces inside its strings.
const storeRaw = (goods, mallName = '小米店铺') => ({
  store: { initDataObj: { goods, mall: { mallName } }, note: 'a "}" and a {brace} in a string' },
});

// The page's own copy as its scripts have rewritten it: no store.
const ownRaw = (goods) => ({ data: { goods: { goodsName: goods ? goods.goodsName : '' } }, csrFallback: true, fallbackData: {} });

// opts: {raw (the page's own rawData or null), title, name (title element
// text), prices (["¥9.9"] in the price box), carousel ([[uniqid, src]]),
// details ([src]), sku ({dims: [{name, options}], prices: {"黑 / A": 11}}),
// buyBar (bool), body (more markup), script (more page script), docTitle}.
function goodsPage(opts = {}) {
  const raw = opts.raw === undefined ? null : opts.raw;
  const parts = [];
  if (raw) parts.push(`<script>window.rawData = ${scriptJson(raw)};</script>`);
  if (opts.name) parts.push(`<div class="${cls(ROLES.title)}">${esc(opts.name)}</div>`);
  if (opts.prices) parts.push(`<div class="${cls(ROLES.priceBox)}">${opts.prices.map(esc).join(' ')}</div>`);
  if (opts.carousel) {
    const [banner, item] = ROLES.carouselItem.split(' ');
    const attr = item.replace(/^\[|\]$/g, '');
    const items = opts.carousel.map(([id, src]) => `<div ${attr}="${id}"><img src="${esc(src)}"></div>`).join('');
    parts.push(`<div class="${cls(banner)}">${items}</div>`);
  }
  if (opts.details) parts.push(`<div class="${cls(ROLES.detailContainers[0])}">${opts.details.map((s) => `<img src="${esc(s)}">`).join('')}</div>`);
  if (opts.sku) parts.push(skuPanel(opts.sku));
  if (opts.buyBar) parts.push(`<div class="${cls(ROLES.purchaseBar)}"><button>收藏</button><button>发起拼单</button></div>`);
  if (opts.body) parts.push(opts.body);
  const script = opts.script ? `<script>${opts.script}</script>` : '';
  const title = esc(opts.docTitle || '拼多多商品详情 - 拼多多');
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${parts.join('\n')}${script}</body></html>`;
}

// A SKU panel whose price element shows the price of the chosen combination.
function skuPanel({ dims, prices = {}, stock = 7 }) {
  const blocks = dims
    .map(
      (d, di) =>
        `<div class="${cls(ROLES.specBlock)}"><div class="${cls(ROLES.specGroup)}">${esc(d.name)}</div>` +
        d.options.map((o) => `<span role="button" data-dim="${di}" aria-label="${esc(o)}">${esc(o)}</span>`).join('') +
        '</div>',
    )
    .join('');
  const script = `
    (() => {
      const prices = ${scriptJson(prices)};
      const picked = [];
      document.querySelectorAll('${ROLES.skuPanel} [data-dim]').forEach((el) => el.addEventListener('click', () => {
        picked[Number(el.dataset.dim)] = el.getAttribute('aria-label');
        const p = prices[picked.join(' / ')];
        document.querySelector('${ROLES.skuPrice}').textContent = p ? '¥' + p : '';
      }));
    })();`;
  return (
    `<div class="${cls(ROLES.skuPanel)}"><div class="${cls(ROLES.selectedHint)}"><span aria-label="请选择 规格">请选择</span></div>` +
    `<div class="${cls(ROLES.skuPrice)}"></div><div>库存 ${stock} 件</div>${blocks}</div><script>${script}</script>`
  );
}

module.exports = { ROLES, goodsState, storeRaw, ownRaw, goodsPage, skuPanel, scriptJson };
