'use strict';
// Storefront list pages built from the extension's own table of structural
// roles (ROLES of content-shop.js), so a changed selector changes the
// fixtures with it. A page's script asks for its list answer the way the
// storefront does, so the page hook fills the list stash.
const { ROLES } = require('../../../extension/storefront/shopee/content-shop.js');

// The attribute text that makes an element match a simple selector (".a" or '[k="v"]').
function mark(selector) {
  if (selector.startsWith('.')) return `class="${selector.slice(1)}"`;
  const m = /^\[([\w-]+)="([^"]*)"\]$/.exec(selector);
  if (!m) throw new Error('not a simple selector: ' + selector);
  return `${m[1]}="${m[2]}"`;
}

// A product card; its link keeps a query and a fragment, as the site writes them.
const card = (shopId, itemId) =>
  `<div ${mark(ROLES.card)}><a href="/%E5%95%86%E5%93%81${itemId}-i.${shopId}.${itemId}?sp_atk=tok${itemId}&xptdk=x#reviews">商品${itemId}</a></div>`;

// The list answer's elements for item ids, shaped as the marketplace's.
function listAnswer(shopId, itemIds, over) {
  const items = itemIds.map((id) => {
    const basic = {
      itemid: id,
      shopid: shopId,
      name: `商品${id}`,
      price: 19900000,
      price_min: 19900000,
      price_max: 19900000,
      image: `img${id}`,
      images: [`img${id}`, `img${id}b`],
      stock: 5,
      shop_name: '好店',
      currency: 'TWD',
    };
    if (over) over(basic);
    return { item_basic: basic };
  });
  return { error: 0, data: { items } };
}

// The page's request for its list answer; page numbers start at 1.
const askListScript = (shopId, page) => `fetch('/api/v4/shop/search_items?shopid=${shopId}&page=${page}&limit=30');`;

// A shop page: the all-products section with its cards and pager, and a
// featured block elsewhere. next: 'script' (swaps to `nextPage` in the
// page), 'load' (full page load of ?page=nextPage), 'disabled' or 'none'.
function shopPage({ shopId, ids, featured = [], next = 'none', nextPage = 0, nextIds = [], script = '' }) {
  const nextButton =
    next === 'none'
      ? ''
      : `<div ${mark(ROLES.pager)}><button ${mark(ROLES.next)} ${next === 'disabled' ? 'aria-disabled="true"' : ''} id="fixture-next">›</button></div>`;
  const swap =
    next === 'script'
      ? `document.getElementById('fixture-next').onclick = () => {
           history.pushState({}, '', '?page=${nextPage}');
           document.getElementById('fixture-cards').innerHTML = ${JSON.stringify(nextIds.map((id) => card(shopId, id)).join(''))};
           ${askListScript(shopId, nextPage)}
           const b = document.getElementById('fixture-next');
           b.onclick = () => location.assign('?page=${nextPage + 1}');
         };`
      : next === 'load'
        ? `document.getElementById('fixture-next').onclick = () => location.assign('?page=${nextPage}');`
        : '';
  const featuredBlock = featured.length ? `<div ${mark(ROLES.featured)}>${featured.map((id) => card(shopId, id)).join('')}</div>` : '';
  return `<!doctype html><html><head><meta charset="utf-8"><title>店铺</title></head><body>
${featuredBlock}
<div ${mark(ROLES.allProducts)}><div id="fixture-cards">${ids.map((id) => card(shopId, id)).join('')}</div>${nextButton}</div>
<script>${script}${swap}</script></body></html>`;
}

module.exports = { mark, card, listAnswer, askListScript, shopPage };
