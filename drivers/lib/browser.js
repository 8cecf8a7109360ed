'use strict';
// The one way the drivers touch the browser: attach to the running Chrome
// over its DevTools endpoint (no browser of our own), and act on a page as a
// person does, with real mouse events at an element's box.

const ELEMENT = Object.freeze({
  COLLECT: 'kelo-collect-btn',
  FOLDER: 'kelo-collect-folder',
  PROBE: 'kelo-render-probe',
  TOAST: 'kelo-collect-toast',
  RECORD: 'kelo-record-btn',
});
const NAV_TIMEOUT_MS = 45000;
// The extension answers a collect press within its own 25 s submit limit
// plus the time it reads the page.
const PRESS_OUTCOME_MS = 90000;
const POLL_MS = 100;
// The control file is read at least once a second while a press's outcome
// is awaited.
const OUTCOME_SLICE_MS = 900;
const BUTTON_WAIT_MS = 20000;

// playwright-core is loaded here, not at the start: loading it takes one to
// two seconds and 100 MB, and the state file says "running" only after it.
async function attach(endpoint) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.connectOverCDP(endpoint);
  const context = browser.contexts()[0] || (await browser.newContext());
  return { browser, context, detach: () => browser.close().catch(() => {}) };
}

// Wraps one tab. clock and random come from the run.
function createTab(page, { clock, random }) {
  const between = (a, b) => a + (b - a) * random();
  // Every call that waits on the browser, so the run's own work can be told
  // apart from it (a fake clock counts nothing).
  const on = (promise) => (clock.onBrowser ? clock.onBrowser(promise) : promise);
  const evaluate = (fn, arg) => on(page.evaluate(fn, arg));

  async function goto(url) {
    await on(page.goto(url, { waitUntil: 'domcontentloaded', timeout: NAV_TIMEOUT_MS }));
  }

  // Chrome brings the page back from its back-forward cache, which fires no
  // load events: waiting for one hung every step until the time-out. So
  // this waits for the history entry to commit, then for the document
  // itself to be parsed.
  async function back() {
    await on(page.goBack({ waitUntil: 'commit', timeout: NAV_TIMEOUT_MS })).catch(() => null);
    await until(() => evaluate(() => document.readyState !== 'loading'), NAV_TIMEOUT_MS);
  }

  async function wheel(dy) {
    await on(page.mouse.move(between(100, 300), between(200, 400)));
    await on(page.mouse.wheel(0, dy));
  }

  // The first match's box and the window's height, or null when nothing
  // matches or it has no box. Read in the page itself: a locator makes
  // Playwright inject its large selector engine into every new document,
  // which cost more than the rest of a goods step.
  // clear: the points of a grid over its middle (fractions of its width
  // and height) where the element itself takes a click, not something drawn
  // over it (the extension's own bar covers much of a small window).
  const boxOf = (selector) =>
    evaluate((sel) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) return null;
      const clear = [];
      for (let fx = 0.1; fx < 0.95; fx += 0.1) {
        for (let fy = 0.1; fy < 0.95; fy += 0.1) {
          const hit = document.elementFromPoint(r.x + r.width * fx, r.y + r.height * fy);
          if (hit && (hit === el || el.contains(hit))) clear.push([fx, fy]);
        }
      }
      return { x: r.x, y: r.y, width: r.width, height: r.height, vh: window.innerHeight, clear };
    }, selector);

  // The element's box once it is inside the window, scrolled there with the
  // wheel as a person does (the locator's own scrolling waits far longer).
  // known: its box as the caller just read it, if it did.
  async function boxInView(selector, known) {
    let box = known === undefined ? await boxOf(selector) : known;
    for (let i = 0; i < 8; i++) {
      if (!box) return null;
      if (box.y >= 0 && box.y + box.height <= box.vh) return box;
      await wheel(Math.round(box.y + box.height / 2 - box.vh / 2));
      await clock.sleep(between(150, 300));
      box = await boxOf(selector);
    }
    return box;
  }

  // Moves in a few steps from near the target, presses and releases inside
  // the element's box, a little off its centre.
  async function clickSelector(selector, known) {
    const box = await boxInView(selector, known);
    if (!box) throw new Error(`元素不可见：${selector}`);
    // A little off the middle, on a part of the element nothing covers.
    const middle = box.clear.filter(([fx, fy]) => fx > 0.25 && fx < 0.75 && fy > 0.25 && fy < 0.75);
    const spots = middle.length ? middle : box.clear;
    const [fx, fy] = spots.length ? spots[Math.floor(random() * spots.length)] : [0.5, 0.5];
    const x = box.x + box.width * (fx + between(-0.05, 0.05));
    const y = box.y + box.height * (fy + between(-0.05, 0.05));
    await on(page.mouse.move(x + between(-80, 80), y + between(-60, 60)));
    await on(page.mouse.move(x, y, { steps: 4 + Math.floor(random() * 6) }));
    await on(page.mouse.down());
    await clock.sleep(between(40, 120));
    await on(page.mouse.up());
  }

  // Once the address matches (a navigation that has reached its
  // domcontentloaded), or limitMs pass. Told by the browser's own events, so
  // nothing waits out a poll.
  const waitForUrl = (test, limitMs) =>
    on(page.waitForURL((u) => Boolean(test(u.href)), { waitUntil: 'domcontentloaded', timeout: limitMs })).catch(() => {});

  // Polls check() until it answers something truthy or limitMs pass; every
  // poll also runs onPoll (the run's control check).
  async function until(check, limitMs, onPoll) {
    const end = clock.now() + limitMs;
    for (;;) {
      const v = await check().catch(() => undefined);
      if (v) return v;
      if (clock.now() >= end) return undefined;
      if (onPoll) await onPoll();
      await clock.sleep(POLL_MS);
    }
  }

  function readProbe() {
    return evaluate((id) => {
      const el = document.getElementById(id);
      try {
        return el ? JSON.parse(el.textContent) : null;
      } catch (_) {
        return null;
      }
    }, ELEMENT.PROBE);
  }

  // The page's own text at its start, without our elements.
  const pageText = (limit) =>
    evaluate((n) => {
      let out = '';
      for (const c of document.body ? document.body.children : []) {
        if (String(c.id).startsWith('kelo-') || c.tagName === 'SCRIPT' || c.tagName === 'STYLE') continue;
        out += (c.innerText || '') + '\n';
        if (out.length >= n) break;
      }
      return out.slice(0, n);
    }, limit);

  // Puts the folder on the badge; a badge the bar redraws keeps them.
  const setFolder = (id, name) =>
    evaluate(
      ([badge, fid, fname]) => {
        const b = document.getElementById(badge);
        if (!b) return false;
        b.setAttribute('data-id', fid);
        b.setAttribute('data-name', fname);
        return true;
      },
      [ELEMENT.FOLDER, id, name],
    );

  // A button of the bar and the toast, with the button's box: what a press
  // needs, in one look.
  const barState = (id) =>
    evaluate(
      ([btn, toast]) => {
        const b = document.getElementById(btn);
        const t = document.getElementById(toast);
        const r = b ? b.getBoundingClientRect() : null;
        const box = r && (r.width !== 0 || r.height !== 0) ? { x: r.x, y: r.y, width: r.width, height: r.height, vh: window.innerHeight, clear: [] } : null;
        return { present: Boolean(b), disabled: Boolean(b && b.disabled), toast: t ? t.textContent : '', box };
      },
      [id, ELEMENT.TOAST],
    );

  // In the page: waits up to sliceMs for the press's outcome, looking every
  // 20 ms; the outcome is there once the toast text changed (or the button
  // was seen busy) and the button is free again.
  const awaitOutcome = ([btn, toast, before, busy, sliceMs]) =>
    new Promise((resolve) => {
      const end = Date.now() + sliceMs;
      let sawBusy = busy;
      const look = () => {
        const b = document.getElementById(btn);
        const t = document.getElementById(toast);
        const disabled = Boolean(b && b.disabled);
        const text = t ? t.textContent : '';
        if (disabled) sawBusy = true;
        const done = !disabled && Boolean(text) && (sawBusy || text !== before);
        if (done || Date.now() >= end) resolve({ done, toast: text, sawBusy });
        else setTimeout(look, 20);
      };
      look();
    });

  // Presses a button of the bar and answers the toast it leads to. state:
  // the bar as just read. The wait runs in slices, onPoll (the run's control
  // check) between them.
  async function pressForToast(id, onPoll, state) {
    const before = state || (await barState(id));
    await clickSelector(`#${id}`, before.box || undefined);
    const end = clock.now() + PRESS_OUTCOME_MS;
    let sawBusy = false;
    for (;;) {
      const slice = Math.max(0, Math.min(OUTCOME_SLICE_MS, end - clock.now()));
      // A page between two documents answers nothing: looked at again.
      const r = await evaluate(awaitOutcome, [id, ELEMENT.TOAST, before.toast, sawBusy, slice]).catch(() => null);
      if (r && r.done) return r.toast;
      if (r) sawBusy = r.sawBusy;
      if (clock.now() >= end) return '';
      if (onPoll) await onPoll();
      if (!r) await clock.sleep(POLL_MS);
    }
  }

  // Presses a button of the bar once it is there; without it, the probe
  // tells why (the bar drew another page kind, or none).
  async function pressBar(id, onPoll) {
    const state = await until(async () => {
      const s = await barState(id);
      return s.present ? s : undefined;
    }, BUTTON_WAIT_MS, onPoll);
    if (state) return pressForToast(id, onPoll, state);
    const probe = await readProbe().catch(() => null);
    return `找不到按钮 ${id}（${probe ? JSON.stringify(probe) : '页面没有插件的按钮栏'}）`;
  }

  const loaded = () => on(page.waitForLoadState('domcontentloaded')).catch(() => {});

  return { page, goto, back, loaded, boxOf, clickSelector, waitForUrl, pressBar, wheel, evaluate, until, readProbe, pageText, setFolder, pressForToast, url: () => page.url() };
}

// A tab for the run: an empty one the browser already has, else a new one.
// It is brought to the front: a tab in the background gets its frames, and so
// the answers to input events, only now and then.
async function openTab(context, deps) {
  const blank = context.pages().find((p) => p.url() === 'about:blank');
  const page = blank || (await context.newPage());
  await page.bringToFront().catch(() => {});
  return createTab(page, deps);
}

module.exports = { attach, createTab, openTab, ELEMENT };
