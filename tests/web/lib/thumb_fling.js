'use strict';
const assert = require('node:assert/strict');
// A fast scroll over a virtual list, timed by the page's own frames, and the
// thumbnails' state around it. The window keeps every image load it started
// queued, so a fling must leave no load under way outside the view, and once
// the list rests the thumbnails in view must carry their addresses.

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// Runs in the page: [list, scroller ('' = the window), dy, n]. Moves the
// scroller dy pixels a frame for n frames; after each frame, notes every
// thumbnail outside the view with a load under way (an address set, the
// image not there). Answers those notes.
const FLING = ([list, scroller, dy, n]) => new Promise((resolve) => {
  const box = scroller ? document.querySelector(scroller) : null;
  const offscreen = [];
  let i = 0;
  const step = () => {
    const v = box ? box.getBoundingClientRect() : { top: 0, bottom: innerHeight };
    document.querySelectorAll(list + ' img').forEach((img) => {
      const r = img.getBoundingClientRect();
      const shown = r.top < v.bottom && r.bottom > v.top;
      if (!shown && img.getAttribute('src') && !img.complete) offscreen.push({ frame: i, src: img.getAttribute('src') });
    });
    if (i++ >= n) return resolve(offscreen);
    if (box) box.scrollTop += dy;
    else window.scrollBy(0, dy);
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});

// Runs in the page: [list, scroller]. The thumbnails in view: the address
// each holds (data-src) and the one it has set (src).
const IN_VIEW = ([list, scroller]) => {
  const box = scroller ? document.querySelector(scroller) : null;
  const v = box ? box.getBoundingClientRect() : { top: 0, bottom: innerHeight };
  return [...document.querySelectorAll(list + ' img')]
    .filter((img) => {
      const r = img.getBoundingClientRect();
      return r.top < v.bottom && r.bottom > v.top;
    })
    .map((img) => ({ held: img.getAttribute('data-src'), src: img.getAttribute('src') }));
};

const frames = (page, n) => page.evaluate((k) => new Promise((r) => {
  const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : r());
  step(k);
}), n);

// Holds every request for host's images unanswered, so a load once started
// stays under way; asked() lists them, release() answers them all.
async function holdImages(page, host) {
  const held = [];
  await page.route(`https://${host}/**`, (route) => held.push(route));
  return {
    asked: () => held.map((r) => r.request().url()),
    release: () => Promise.all(held.map((r) => r.fulfill({ status: 200, contentType: 'image/png', body: PNG }).catch(() => {}))),
  };
}

// At rest from the top, flung n frames of dy, at rest again. Asserts that
// the fling left no load under way outside the view (but those of the view
// it started from), that the thumbnails in view at rest carry their
// addresses, and that no image was asked for that was never in view at rest.
async function checkFling(page, hold, list, scroller, dy, n) {
  await frames(page, 3);
  const before = await page.evaluate(IN_VIEW, [list, scroller]);
  const started = new Set(before.map((t) => t.held));
  const offscreen = (await page.evaluate(FLING, [list, scroller, dy, n])).filter((o) => !started.has(o.src));
  await frames(page, 3);
  const after = await page.evaluate(IN_VIEW, [list, scroller]);
  const rest = new Set(before.concat(after).map((t) => t.held));
  assert.deepEqual(offscreen.map((o) => 'frame ' + o.frame + ': ' + o.src), [], 'loads under way outside the view during the fling');
  assert.ok(after.length > 0, 'thumbnails in view at rest');
  assert.deepEqual(before.concat(after).filter((t) => t.src !== t.held).map((t) => t.held), [], 'thumbnails in view at rest without their address');
  assert.deepEqual(hold.asked().filter((u) => !rest.has(u)), [], 'images asked for that were never in view at rest');
  await hold.release();
}

module.exports = { checkFling, holdImages };
