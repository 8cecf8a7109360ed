'use strict';
// The PDD mobile site in a real tab: list cards, goods pages, the collect
// button of the extension.
const { ELEMENT } = require('./browser.js');
const { drawMs } = require('./pacing.js');

const SCROLL_PASSES = 60;
const FIND_PASSES = 30;

// In the page: every rendered goods card {goodsId, name, price, selector}.
function readCards() {
  const out = [];
  const seen = new Set();
  const priceOf = (el) => {
    const own = el.querySelector('[class*="price"], [class*="Price"]');
    for (const t of [own ? own.textContent : '', el.innerText || '']) {
      const m = /[¥￥]\s*(\d+(?:\.\d+)?)/.exec(t) || (own && t === own.textContent ? /(\d+(?:\.\d+)?)/.exec(t) : null);
      if (m) return Number(m[1]);
    }
    return 0;
  };
  for (const el of document.querySelectorAll('a[href*="goods_id="], [data-goods-id], [data-goodsid]')) {
    const link = el.matches('a') ? el : el.querySelector('a[href*="goods_id="]');
    const href = link ? link.getAttribute('href') || '' : '';
    const m = /goods_id=(\d{6,})/.exec(href);
    const id = m ? m[1] : el.getAttribute('data-goods-id') || el.getAttribute('data-goodsid') || '';
    if (!/^\d{6,}$/.test(id) || seen.has(id)) continue;
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    if (r.width <= 24 || r.height <= 24 || st.display === 'none' || st.visibility === 'hidden' || Number(st.opacity) === 0) continue;
    seen.add(id);
    const selector = m ? `a[href$="goods_id=${id}"], a[href*="goods_id=${id}&"]` : `[data-goods-id="${id}"], [data-goodsid="${id}"]`;
    out.push({ goodsId: id, name: (el.innerText || '').replace(/\s+/g, ' ').trim().slice(0, 200), price: priceOf(el), selector });
  }
  return out;
}

const atBottom = () => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 40;
const viewHeight = () => window.innerHeight;

function createPddSite(tab, { random, clock }) {
  const goodsIdOf = (url) => {
    try {
      const u = new URL(url);
      return u.pathname.endsWith('/goods.html') ? u.searchParams.get('goods_id') || '' : '';
    } catch (_) {
      return '';
    }
  };

  let listUrl = '';

  async function openList(url) {
    listUrl = url;
    await tab.goto(url);
  }

  // Scrolls like a person until no new card comes: at the bottom one more
  // look after a pause, elsewhere three passes without growth.
  async function loadCards(gate) {
    const cards = new Map();
    const take = async () => {
      for (const c of await tab.evaluate(readCards)) if (!cards.has(c.goodsId)) cards.set(c.goodsId, c);
      return cards.size;
    };
    await take();
    let still = 0;
    for (let pass = 0; pass < SCROLL_PASSES; pass++) {
      const before = cards.size;
      await tab.wheel(Math.round((await tab.evaluate(viewHeight)) * 0.7));
      await gate.wait(drawMs({ min: 0.5, max: 1 }, random));
      await take();
      if (await tab.evaluate(atBottom)) {
        await gate.wait(drawMs({ min: 0.7, max: 1.4 }, random));
        const had = cards.size;
        if ((await take()) === had) break;
        still = 0;
        continue;
      }
      still = cards.size > before ? 0 : still + 1;
      if (still >= 3) break;
    }
    return [...cards.values()];
  }

  // The card's box; it may sit further down a list that reloaded after
  // going back. null when it never shows.
  async function findCard(card) {
    for (let pass = 0; pass < FIND_PASSES; pass++) {
      const box = await tab.boxOf(card.selector);
      if (box) return box;
      await tab.wheel(Math.round((await tab.evaluate(viewHeight)) * 0.7));
      await clock.sleep(400);
    }
    return null;
  }

  async function openCard(card) {
    const box = await findCard(card);
    if (!box) return '';
    const from = tab.url();
    await tab.clickSelector(card.selector, box);
    await tab.waitForUrl((u) => u !== from && goodsIdOf(u), 30000);
    return goodsIdOf(tab.url());
  }

  const press = (onPoll) => tab.pressBar(ELEMENT.COLLECT, onPoll);

  async function backToList() {
    await tab.back();
    if (!tab.url().includes('search_result') && listUrl && goodsIdOf(tab.url())) await tab.goto(listUrl);
  }

  return { openList, loadCards, openCard, press, backToList, pageText: (n) => tab.pageText(n) };
}

module.exports = { createPddSite, readCards };
