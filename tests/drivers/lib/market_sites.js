'use strict';
// The marketplace pages the drivers walk, as request handlers for the local
// HTTPS fixture (tests/extension/lib/https-fixture.js): the PDD mobile site's
// search lists and goods pages the extension collects, and a Shopee shop
// whose lists tell sales and whose product pages load the answers the
// extension reads. Shared by the driver tests and the desktop's window cases.
const F = require('../../extension/lib/pdd_fixture.js');
const { itemData } = require('../../extension/lib/shopee_fixture.js');

const PDD_HOST = 'mobile.yangkeduo.com';
const SHOPEE_HOST = 'shopee.tw';

const html = (res, body) => res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
const json = (res, body) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));

const card = (id, i) =>
  `<a class="card" href="/goods.html?goods_id=${id}" style="display:block;height:420px;margin:8px;background:#eee">` +
  `<span class="goods-price">¥${10 + i}.9</span> 商品 ${id}</a>`;

// Two cards at first, the others once the list is scrolled to its end, as
// the site's endless list does. Every click on a card is told to
// "/clicked", with whether it was a trusted (real) event.
function pddListPage(ids) {
  const first = ids.slice(0, 2).map(card).join('');
  const more = JSON.stringify(ids.slice(2).map((id, i) => card(id, i + 2)).join(''));
  return `<!doctype html><html><head><meta charset="utf-8"><title>搜索</title></head><body><div id="list">${first}</div>
<script>
  let added = false;
  addEventListener('scroll', () => {
    if (added || scrollY + innerHeight < document.documentElement.scrollHeight - 100) return;
    added = true;
    setTimeout(() => document.getElementById('list').insertAdjacentHTML('beforeend', ${more}), 300);
  });
  document.addEventListener('click', (e) => {
    const a = e.target.closest('a');
    if (a) navigator.sendBeacon('/clicked?trusted=' + e.isTrusted + '&href=' + encodeURIComponent(a.getAttribute('href')));
  }, true);
</script></body></html>`;
}

// A goods page carrying its store in rawData, which the extension collects.
const pddGoodsName = (id) => `手机壳 ${id}`;
const pddGoodsPage = (id) => F.goodsPage({ raw: F.storeRaw(F.goodsState({ goodsID: Number(id), goodsName: pddGoodsName(id) })) });
const PDD_VERIFY_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>验证</title></head><body><h2>请完成安全验证</h2><p>验证码</p></body></html>';

// lists: {keyword: [goods id]}; redirect: {goods id: the goods it leads
// to}; verify: goods ids whose page asks for a captcha.
function pddSite({ lists, redirect = {}, verify = [] }) {
  const asks = new Set(verify);
  return (req, res) => {
    const u = new URL(req.url, `https://${PDD_HOST}`);
    if (u.pathname === '/search_result.html') return html(res, pddListPage(lists[u.searchParams.get('search_key')] || []));
    if (u.pathname === '/goods.html') {
      const id = u.searchParams.get('goods_id') || '';
      if (redirect[id]) return res.writeHead(302, { Location: `/goods.html?goods_id=${redirect[id]}` }).end();
      return html(res, asks.has(id) ? PDD_VERIFY_PAGE : pddGoodsPage(id));
    }
    res.writeHead(u.pathname === '/clicked' ? 204 : 404).end();
  };
}

const shopeeItem = (id) =>
  itemData((d) => {
    d.item.itemid = Number(id);
    d.item.title = `保溫杯 ${id}`;
  });
const page = (title, script) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body><h1>${title}</h1><script>${script}</script></body></html>`;

// shop: its id; lists: {sort: [[item id, sold]]} as the shop's list answers
// tell them; verify: item ids whose page first sends the browser to a
// captcha, until passVerify(). Answers {handler, passVerify}.
function shopeeSite({ shop = '1001', lists, verify = [] }) {
  const asks = new Set(verify);
  const productPage = new RegExp(`-i\\.${shop}\\.(\\d+)$`);
  const handler = (req, res) => {
    const u = new URL(req.url, `https://${SHOPEE_HOST}`);
    if (u.pathname === '/api/v4/pdp/get_pc') return json(res, { data: shopeeItem(u.searchParams.get('item_id')), error: null });
    if (u.pathname === '/api/v4/pdp/get_price') return json(res, { data: { item: { price_min: 29900000 } } });
    if (u.pathname === '/api/v4/shop/search_items') {
      const rows = lists[u.searchParams.get('sort_by')] || [];
      return json(res, { data: { items: rows.map(([itemid, sold]) => ({ item_basic: { itemid: Number(itemid), shopid: Number(shop), name: `保溫杯 ${itemid}`, historical_sold: sold } })) } });
    }
    if (u.pathname === `/shop/${shop}`) return html(res, page('小店', `fetch('/api/v4/shop/search_items?shopid=${shop}&sort_by=${u.searchParams.get('sortBy')}');`));
    if (u.pathname.startsWith('/verify/')) return html(res, page('请完成验证', ''));
    const m = productPage.exec(u.pathname);
    if (m && asks.has(m[1])) return res.writeHead(302, { Location: '/verify/captcha?anti_bot_tracking_id=1' }).end();
    if (m) {
      const item = `shop_id=${shop}&item_id=${m[1]}`;
      return html(res, page(`保溫杯 ${m[1]}`, `fetch('/api/v4/pdp/get_pc?${item}').then(() => { const x = new XMLHttpRequest(); x.open('GET', '/api/v4/pdp/get_price?${item}'); x.send(); });`));
    }
    res.writeHead(404).end();
  };
  return { handler, passVerify: () => asks.clear() };
}

module.exports = { PDD_HOST, SHOPEE_HOST, pddSite, pddGoodsName, shopeeSite };
