'use strict';
// The Shopee storefront in a real tab, and the local backend's page where
// the extension takes its login.
const { ELEMENT } = require('./browser.js');

const PROBE_WAIT_MS = 30000;
const STASH_WAIT_MS = 15000;
const CONFIG_WAIT_MS = 15000;
const NEXT_PAGE_SELECTORS = [
  'button.shopee-icon-button--right:not([disabled])',
  '.shopee-mini-page-controller__next-btn:not([disabled])',
  '[aria-label="next page"]:not([disabled])',
];

function createShopeeSite(tab, { context }) {
  const fresh = async (since) => {
    const p = await tab.readProbe();
    return p && p.at >= since && p.href === tab.url() ? p : undefined;
  };

  async function probeAfter(since) {
    return (await tab.until(() => fresh(since), PROBE_WAIT_MS)) || (await tab.readProbe().catch(() => null));
  }

  // Posts the login from the backend page itself, the only window and origin
  // its bridge listens to, and waits for the bridge's answer.
  async function configure(backendUrl, token) {
    const origin = new URL(backendUrl).origin;
    const page = await context.newPage();
    try {
      await page.goto(`${origin}/`, { waitUntil: 'domcontentloaded', timeout: 30000 });
      return await page.evaluate(
        ([url, tok, limit]) =>
          new Promise((resolve) => {
            const msg = { source: 'kelo-erp-config', backendUrl: url, token: tok };
            let timer = null;
            const stop = (ok) => {
              clearInterval(timer);
              window.removeEventListener('message', onMessage);
              resolve(ok);
            };
            const onMessage = (e) => {
              if (e.source === window && e.data && e.data.source === 'kelo-erp-config-done') stop(true);
            };
            window.addEventListener('message', onMessage);
            // The bridge may start after this page: post again until it answers.
            const post = () => window.postMessage(msg, location.origin);
            post();
            timer = setInterval(post, 500);
            setTimeout(() => stop(false), limit);
          }),
        [origin, token, CONFIG_WAIT_MS],
      );
    } finally {
      await page.close().catch(() => {});
      await tab.page.bringToFront().catch(() => {});
    }
  }

  const plantCookies = (cookies) => context.addCookies(cookies);

  async function open(url) {
    const since = Date.now();
    await tab.goto(url);
    return probeAfter(since);
  }

  // The item ids and sales of the list answers the shop page received.
  async function scanSales(url, gate) {
    await tab.goto(url);
    const items =
      (await tab.until(
        () =>
          tab.evaluate(() => {
            const el = document.getElementById('kelo-list-stash');
            try {
              const d = el ? JSON.parse(el.textContent) : null;
              return d && d.count > 0 ? d.items : null;
            } catch (_) {
              return null;
            }
          }),
        STASH_WAIT_MS,
        () => gate.step(),
      )) || [];
    return new Map(items.map((it) => [String(it.itemId), Number(it.sold) || 0]));
  }

  // After a verification the site may have left the product: go back to it.
  async function reopenIfLeft(url) {
    const p = await tab.readProbe().catch(() => null);
    if (p && p.detail && !p.verify) return p;
    return open(url);
  }

  const press = (onPoll) => tab.pressBar(ELEMENT.COLLECT, onPoll);

  // A page without the record button answers no toast.
  async function recordPage(onPoll) {
    const toast = await tab.pressBar(ELEMENT.RECORD, onPoll);
    return toast.startsWith('找不到按钮') ? '' : toast;
  }

  async function nextPage() {
    for (const sel of NEXT_PAGE_SELECTORS) {
      if (await tab.evaluate((s) => Boolean(document.querySelector(s)), sel)) {
        await tab.clickSelector(sel);
        await tab.loaded();
        return true;
      }
    }
    return false;
  }

  return {
    configure,
    plantCookies,
    scanSales,
    openProduct: open,
    openShop: open,
    reopenIfLeft,
    setFolder: (id, name) => tab.setFolder(id, name),
    press,
    recordPage,
    nextPage,
  };
}

module.exports = { createShopeeSite };
