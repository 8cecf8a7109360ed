// A Pinduoduo search or shop list's products: from the page state, from
// the visible cards, and scrolling the list until every card has loaded.
import { isObj, list, text, trimmed, mediaUrl, pddListPrice, parseJson, GOODS_ID_KEYS, GALLERY_KEYS } from './content-pdd-goods.js';
import { ROLES } from './content-pdd-dom.js';

const STATE_LIMITS = Object.freeze({ depth: 8, objects: 30000 });
const FIBER_LIMITS = Object.freeze({ depth: 9, objects: 4000, keys: 160 });
const FIBER_SKIP = ['_owner', 'ownerDocument', 'parentNode'];
const FIBER_ID_KEYS = ['goodsId', 'goodsID', 'goods_id', 'goodsid', 'rec_goods_id'];
const LIST_NAME = /goodsList|goods_list|goodsSet|goods_set/i;
const SCROLL = Object.freeze({ passes: 60, step: 0.7, waitMin: 500, waitMax: 1000, bottomPx: 40, bottomMin: 700, bottomMax: 1400, stillPasses: 3 });
const MIN_BOX_PX = 24;
const NAME_CHARS = 200;
const ID_IN_LINK = /(?:goods_id=|\/goods\/)(\d{6,})/;

const pick = (o, keys) => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null && o[k] !== '') return o[k];
  return undefined;
};

const item = (itemId, name, link, image, price, salesTip) => ({
  itemId: text(itemId),
  name: trimmed(name),
  link: text(link),
  image: mediaUrl(image),
  price: pddListPrice(price),
  salesTip: text(salesTip),
});

const hasGoodsId = (o) => isObj(o) && GOODS_ID_KEYS.some((k) => o[k] !== undefined && o[k] !== null && o[k] !== '');
const goodsOf = (el) => (hasGoodsId(el) ? el : isObj(el) && hasGoodsId(el.data) ? el.data : null);

function fromAny(g) {
  return item(
    pick(g, GOODS_ID_KEYS),
    pick(g, ['goods_name', 'goodsName', 'name']),
    pick(g, ['link_url', 'linkUrl', 'url']),
    pick(g, ['thumb_url', 'hd_thumb_url', 'thumbUrl', 'hdThumbUrl', 'image_url', 'imageUrl']),
    pick(g, ['min_on_sale_group_price', 'display_price', 'price', 'minOnSaleGroupPrice', 'normalPrice', 'groupPrice', 'min_normal_price']),
    pick(g, ['sales_tip', 'salesTip']),
  );
}

function dropRepeats(items) {
  const seen = new Set();
  return items.filter((i) => i.itemId && !seen.has(i.itemId) && seen.add(i.itemId));
}

// The best list of goods anywhere in the state: by name, goods count and length.
function searchGoodsList(root) {
  let best = null;
  let bestScore = 0;
  let seen = 0;
  const walk = (v, depth, name) => {
    if (typeof v === 'string' && (v[0] === '{' || v[0] === '[')) v = parseJson(v);
    if (!v || typeof v !== 'object' || depth > STATE_LIMITS.depth || seen >= STATE_LIMITS.objects) return;
    seen++;
    if (Array.isArray(v)) {
      const goods = v.slice(0, 8).filter((x) => goodsOf(x)).length;
      if (goods >= 2) {
        const score = (LIST_NAME.test(name) ? 1000 : 0) + 10 * goods + v.length;
        if (score > bestScore) {
          best = v;
          bestScore = score;
        }
      }
      for (const x of v) walk(x, depth + 1, name);
      return;
    }
    for (const k of Object.keys(v)) if (!GALLERY_KEYS.includes(k)) walk(v[k], depth + 1, k);
  };
  walk(root, 0, '');
  return best;
}

// Items of the page state: the search page's list, the shop's goods, else the best list found.
function getPddListItems(raw) {
  if (!isObj(raw)) return [];
  const search = isObj(raw.stores) && isObj(raw.stores.store) && isObj(raw.stores.store.mainListProps) ? raw.stores.store.mainListProps.goodsList : null;
  if (Array.isArray(search)) {
    return dropRepeats(
      search
        .map((el) => (isObj(el) && isObj(el.data) ? el.data : el))
        .filter((g) => isObj(g) && g.goods_id)
        .map((g) => item(g.goods_id, g.goods_name, g.link_url, g.thumb_url || g.hd_thumb_url, g.min_on_sale_group_price ?? g.display_price, g.sales_tip)),
    );
  }
  const store = isObj(raw.store) ? raw.store : {};
  let shop = isObj(store.goodsSet) ? Object.values(store.goodsSet) : null;
  if (!shop && isObj(store.categorizedRcListMap)) shop = Object.values(store.categorizedRcListMap).flatMap(list);
  if (shop) {
    return dropRepeats(
      shop.filter((g) => isObj(g) && g.goodsId).map((g) => item(g.goodsId, g.goodsName, g.linkUrl, g.thumbUrl || g.hdThumbUrl, g.price ?? g.normalPrice, g.salesTip)),
    );
  }
  const found = searchGoodsList(raw);
  return found ? dropRepeats(found.map(goodsOf).filter(Boolean).map(fromAny)) : [];
}

// A goods id in the framework's property records of an element.
function fiberGoodsId(el) {
  const key = el ? Object.keys(el).find((k) => k.startsWith('__reactFiber$')) : null;
  const fiber = key ? el[key] : null;
  if (!fiber) return '';
  let seen = 0;
  const walk = (v, depth) => {
    if (!v || typeof v !== 'object' || depth > FIBER_LIMITS.depth || seen >= FIBER_LIMITS.objects) {
      if (typeof v === 'string') {
        const m = ID_IN_LINK.exec(v);
        if (m) return m[1];
      }
      return '';
    }
    seen++;
    const keys = Object.keys(v).slice(0, FIBER_LIMITS.keys);
    for (const k of FIBER_ID_KEYS) {
      if (keys.includes(k) && /^\d{6,}$/.test(text(v[k]))) return text(v[k]);
    }
    for (const k of keys) {
      if (FIBER_SKIP.includes(k)) continue;
      const id = walk(v[k], depth + 1);
      if (id) return id;
    }
    return '';
  };
  return walk(fiber.memoizedProps, 0) || walk(fiber.pendingProps, 0);
}

function candidateId(el) {
  const link = el.tagName === 'A' ? el : el.querySelector('a[href]');
  const href = link ? text(link.getAttribute('href')) : '';
  const m = ID_IN_LINK.exec(href);
  if (m) return { id: m[1], href };
  const data = text(el.getAttribute('data-goods-id') || el.getAttribute('data-goodsid'));
  if (/^\d{6,}$/.test(data)) return { id: data, href };
  for (const x of [el, el.firstElementChild, el.parentElement]) {
    const id = fiberGoodsId(x);
    if (id) return { id, href };
  }
  return { id: '', href };
}

function shownInWindow(win, el) {
  if (!el.isConnected) return false;
  const s = win.getComputedStyle(el);
  if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
  const r = el.getBoundingClientRect();
  return r.width > MIN_BOX_PX && r.height > MIN_BOX_PX && r.bottom > 0 && r.top < win.innerHeight && r.right > 0 && r.left < win.innerWidth;
}

function absolute(href, origin) {
  if (/^https?:\/\//i.test(href)) return href;
  if (href.startsWith('//')) return 'https:' + href;
  if (href.startsWith('/')) return origin + href;
  return origin + '/' + href;
}

// The visible cards and goods links of the window, one item per goods id.
function getPddListItemsFromDom(doc, win) {
  const origin = win.location.origin;
  const out = [];
  const seen = new Set();
  for (const el of doc.querySelectorAll(`${ROLES.card}, ${ROLES.goodsLink}`)) {
    if (!shownInWindow(win, el)) continue;
    const { id, href } = candidateId(el);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const name = text(el.getAttribute('aria-label') || el.textContent).replace(/[\u200b-\u200d\ufeff]/g, '').replace(/\s+/g, ' ').trim().slice(0, NAME_CHARS);
    const img = el.tagName === 'IMG' ? el : el.querySelector('img');
    out.push({
      itemId: id,
      name,
      link: href ? absolute(href, origin) : origin + '/goods.html?goods_id=' + id,
      image: mediaUrl(img ? img.getAttribute('src') || img.getAttribute('data-src') : ''),
      price: 0,
      salesTip: '',
    });
  }
  return out;
}

const between = (random, lo, hi) => lo + random() * (hi - lo);

// Scrolls until every card has loaded; answers the items by goods id, first seen first.
// deps: {doc, win, timing, random, stateItems () -> items}.
async function autoScrollPddList(deps) {
  const { doc, win, timing } = deps;
  const random = deps.random || Math.random;
  const origin = win.location.origin;
  const items = new Map();
  const add = (list) => {
    for (const it of list) {
      if (!it.itemId || items.has(it.itemId)) continue;
      items.set(it.itemId, it.link ? it : { ...it, link: origin + '/goods.html?goods_id=' + it.itemId });
    }
  };
  add(deps.stateItems());
  add(getPddListItemsFromDom(doc, win));
  let still = 0;
  let passes = 0;
  for (; passes < SCROLL.passes; passes++) {
    const before = items.size;
    win.scrollBy(0, win.innerHeight * SCROLL.step);
    await timing.sleep(between(random, SCROLL.waitMin, SCROLL.waitMax));
    add(getPddListItemsFromDom(doc, win));
    still = items.size > before ? 0 : still + 1;
    const atBottom = win.innerHeight + win.scrollY >= doc.documentElement.scrollHeight - SCROLL.bottomPx;
    if (atBottom) {
      const had = items.size;
      await timing.sleep(between(random, SCROLL.bottomMin, SCROLL.bottomMax));
      add(getPddListItemsFromDom(doc, win));
      if (items.size === had) break;
    } else if (still >= SCROLL.stillPasses) break;
  }
  return { items: [...items.values()], passes: passes + 1 };
}

export { STATE_LIMITS, FIBER_LIMITS, SCROLL, getPddListItems, fiberGoodsId, getPddListItemsFromDom, absolute, autoScrollPddList };
