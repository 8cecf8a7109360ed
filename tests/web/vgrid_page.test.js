'use strict';
// The virtual grid and its drag selection, on the AI image page over a
// folder of 50,000 products: only the rows near the view are in the page,
// scrolling brings the right ones, a drag ticks a range and gives back what
// it leaves, touches only the cards that change, scrolls at the window's
// edges, and swallows the click that ends it; a short press previews;
// "全选" over them all, and the columns after a change of width.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openOptApp } = require('./lib/opt_app.js');
const { waitFor } = require('../extension/lib/timing.js');
const { checkFling, holdImages } = require('./lib/thumb_fling.js');

const N = 50000;

// withImages: each product's thumbnail on img.test.
function library(withImages) {
  const out = [];
  for (let i = 0; i < N; i++) {
    const images = withImages ? [`https://img.test/${i}.jpg`] : [];
    out.push({ id: 'p' + i, name: '商品' + i, source: { shopName: '店' + (i % 7) }, images, optimized: { cover: '', suite: null }, folderId: 'f1' });
  }
  return out;
}

const center = async (page, id) => {
  const b = await page.locator(`[data-vid="${id}"]`).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
const ticked = (page) => page.locator('#optProductGrid .opt-card.checked').evaluateAll((els) => els.map((e) => e.getAttribute('data-vid')));
const frames = (page, n = 2) => page.evaluate((k) => new Promise((r) => {
  const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : r());
  step(k);
}), n);

test('fifty thousand products: the rows in view, scrolled and hidden', async (t) => {
  const app = await openOptApp(t, { products: library() });
  const { page } = app;
  await app.pick('f1');
  await waitFor(async () => (await app.cards()).length > 0, { what: 'cards' });
  const geo = await page.evaluate(() => {
    const g = document.querySelector('#optProductGrid');
    const row = document.querySelector('#optProductGrid .vg-row');
    return { cards: g.querySelectorAll('[data-vid]').length, cols: row.children.length, spacer: g.firstChild.offsetHeight, rowH: row.offsetHeight + 12, view: innerHeight };
  });
  assert.ok(geo.cols >= 2, JSON.stringify(geo));
  assert.equal(geo.spacer, Math.ceil(N / geo.cols) * geo.rowH, 'the spacer holds every row');
  const rowsInPage = geo.cards / geo.cols;
  assert.ok(rowsInPage <= 3 * Math.ceil(geo.view / geo.rowH) + 3, `${geo.cards} cards for a view of ${geo.view}px`);

  // Scrolled to the middle: the cards around that row, and no more.
  const mid = Math.floor(N / geo.cols / 2);
  await page.evaluate((y) => window.scrollTo(0, y), (await page.locator('#optProductGrid').evaluate((g) => g.getBoundingClientRect().top + scrollY)) + mid * geo.rowH);
  await frames(page);
  const ids = (await app.cards()).map((id) => Number(id.slice(1)));
  assert.ok(ids.includes(mid * geo.cols), 'the row at the top of the view is drawn');
  assert.ok(ids.length / geo.cols <= 3 * Math.ceil(geo.view / geo.rowH) + 4, 'still only the rows near the view');
  // The end of the list.
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
  await frames(page);
  assert.ok((await app.cards()).includes('p' + (N - 1)));

  // Hidden with its page: nothing drawn, nothing thrown; back, drawn again.
  await page.click('.tab[data-page="products"]');
  await page.setViewportSize({ width: 1100, height: 700 });
  await frames(page);
  await page.click('.tab[data-page="optimize"]');
  await page.evaluate(() => window.scrollTo(0, 0));
  await frames(page);
  assert.ok((await app.cards()).includes('p0'));
  assert.deepEqual(app.errors, []);
});

test('a fling over fifty thousand starts no thumbnail outside the view; at rest the view\'s thumbnails load', async (t) => {
  let hold;
  const app = await openOptApp(t, { products: library(true), beforeLoad: async (page) => (hold = await holdImages(page, 'img.test')) });
  const { page } = app;
  await app.pick('f1');
  await waitFor(async () => (await app.cards()).length > 0, { what: 'cards' });
  await checkFling(page, hold, '#optProductGrid', '', 2000, 20);
  assert.deepEqual(app.errors, []);
});

// Cards whose product has a broken thumbnail, a good one or none, in a
// pattern that does not repeat with the columns (a card moved to another
// row shows another kind); every fifth watermarked (a badge of its own).
function mixedLibrary(n) {
  const kinds = ['bad', 'ok', 'none'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const kind = kinds[(i + Math.floor(i / 11)) % 3];
    out.push({ id: 'p' + i, name: '商品' + i, source: { shopName: '店' }, images: kind === 'none' ? [] : [`https://img.test/${kind}-${i}.jpg`], optimized: { cover: '', suite: null }, folderId: 'f1', watermarked: i % 5 === 0 });
  }
  return out;
}

// What each card in the page shows against its product: the cards are one
// consecutive run of the list in document order, each in its own row and
// column, with its own name, tick, badge and thumbnail (its address held,
// set in view).
const CARD_FAULTS = (ticks) => {
  const grid = document.querySelector('#optProductGrid');
  const cards = [...grid.querySelectorAll('[data-vid]')];
  const row = grid.querySelector('.vg-row');
  const cols = row.children.length;
  const rowH = row.offsetHeight + 12;
  const top = grid.getBoundingClientRect().top;
  const out = [];
  const first = Number(cards[0].getAttribute('data-vid').slice(1));
  cards.forEach((card, k) => {
    const i = first + k;
    const where = 'card ' + k + ' (p' + i + ')';
    if (card.getAttribute('data-vid') !== 'p' + i) out.push(where + ' is ' + card.getAttribute('data-vid'));
    const y = Math.round(card.getBoundingClientRect().top - top);
    if (y !== Math.floor(i / cols) * rowH) out.push(where + ' at y ' + y);
    if (card.querySelector('.opt-name').textContent !== '商品' + i || card.title !== '商品' + i) out.push(where + ' named ' + card.querySelector('.opt-name').textContent);
    if (card.classList.contains('checked') !== ticks.includes('p' + i)) out.push(where + ' tick ' + card.className);
    if ([...card.querySelectorAll('.opt-badge')].some((b) => b.textContent === '加水印') !== (i % 5 === 0)) out.push(where + ' badges');
    const img = card.querySelector('.opt-thumb img');
    const kind = ['bad', 'ok', 'none'][(i + Math.floor(i / 11)) % 3];
    if (kind === 'none') {
      if (img || !card.querySelector('.opt-noimg')) out.push(where + ' has an image');
    } else {
      const url = `https://img.test/${kind}-${i}.jpg`;
      const shown = top + y < innerHeight && top + y + rowH > 0;
      const src = img && img.getAttribute('src');
      if (!img || img.getAttribute('data-src') !== url) out.push(where + ' holds ' + (img && img.getAttribute('data-src')));
      else if (shown ? src !== url : src !== null && src !== url) out.push(where + ' src ' + src);
      else if (kind === 'ok' && img.style.display === 'none') out.push(where + ' good image hidden');
    }
  });
  return out;
};

test('scrolled by small steps, rows and jumps both ways: every card shows its own product', async (t) => {
  const app = await openOptApp(t, {
    products: mixedLibrary(3000),
    pageForm: true,
    beforeLoad: (page) => page.route('https://img.test/bad-*', (route) => route.fulfill({ status: 404, body: '' })),
  });
  const { page } = app;
  await app.pick('f1');
  await waitFor(async () => (await app.cards()).length > 0, { what: 'cards' });
  await page.locator('[data-vid="p1"] .opt-tick').click();
  await page.locator('[data-vid="p5"] .opt-tick').click();
  const ticks = ['p1', 'p5'];
  const rowH = await page.evaluate(() => document.querySelector('#optProductGrid .vg-row').offsetHeight + 12);
  const view = page.viewportSize().height;
  const steps = [['half a row down', rowH / 2], ['a row down', rowH], ['three rows down', 3 * rowH], ['two views down', 2 * view], ['two rows up', -2 * rowH], ['a view up', -view], ['to the end', 1e7], ['back to the top', -1e7]];
  for (const [what, dy] of steps) {
    await page.evaluate((d) => window.scrollBy(0, d), dy);
    await frames(page);
    assert.deepEqual(await page.evaluate(CARD_FAULTS, ticks), [], what);
  }
  // The broken thumbnails of the cards now in the page are hidden by the
  // page's error handler, and only those.
  await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#optProductGrid img[src*="/bad-"]')].every((i) => i.style.display === 'none')), { what: 'broken thumbnails hidden' });
  await page.evaluate(() => window.scrollBy(0, 2 * innerHeight));
  await frames(page);
  assert.deepEqual(await page.evaluate(CARD_FAULTS, ticks), [], 'after the broken ones were hidden');
  // An error left over from an address a card has dropped can fire after the
  // card took its next product: it hides neither a thumbnail that loaded nor
  // one still waiting for its address.
  const hidden = await page.evaluate(async () => {
    const imgs = [...document.querySelectorAll('#optProductGrid img[data-src*="/ok-"]')];
    await Promise.all(imgs.filter((i) => i.hasAttribute('src')).map((i) => i.decode().catch(() => {})));
    imgs.forEach((i) => i.dispatchEvent(new Event('error')));
    return imgs.filter((i) => i.style.display === 'none').map((i) => i.getAttribute('data-src'));
  });
  assert.deepEqual(hidden, []);
  assert.deepEqual(await page.evaluate(CARD_FAULTS, ticks), [], 'after errors of dropped addresses');
  assert.deepEqual(app.errors, []);
});

test('全选 over fifty thousand: the cards in view and those scrolled to; the columns after each change of width', async (t) => {
  const app = await openOptApp(t, { products: library() });
  const { page } = app;
  await app.pick('f1');
  const sel = page.locator('#optSelCount');
  const all = page.locator('#optSelectAll');
  const shown = () => page.evaluate(() => [...document.querySelectorAll('#optProductGrid [data-vid]')].map((e) => e.classList.contains('checked')));
  const scrollToRow = (row) => page.evaluate((r) => {
    const g = document.querySelector('#optProductGrid');
    window.scrollTo(0, g.getBoundingClientRect().top + scrollY + r * (g.querySelector('.vg-row').offsetHeight + 12));
  }, row);
  await all.click();
  assert.deepEqual([await sel.textContent(), await all.textContent()], ['已勾选 50000 件', '取消全选']);
  assert.ok((await shown()).every(Boolean));
  await scrollToRow(3000);
  await frames(page);
  const there = await app.cards();
  assert.ok(!there.includes('p0') && (await shown()).every(Boolean), 'cards scrolled to are ticked');
  await page.locator(`[data-vid="${there[there.length - 1]}"] .opt-tick`).click();
  assert.deepEqual([await sel.textContent(), await all.textContent()], ['已勾选 49999 件', '全选']);
  assert.equal((await shown()).filter((on) => !on).length, 1);
  await all.click();
  assert.deepEqual([await sel.textContent(), await all.textContent()], ['已勾选 50000 件', '取消全选']);
  assert.ok((await shown()).every(Boolean));
  await all.click();
  assert.deepEqual([await sel.textContent(), await all.textContent()], ['', '全选']);
  assert.ok(!(await shown()).some(Boolean));
  await page.evaluate(() => window.scrollTo(0, 0));
  await frames(page);
  assert.ok(!(await shown()).some(Boolean), 'nor those scrolled back to');

  // A new width, from the window or from the splitter, gives the columns
  // that fit it, with the spacer holding every row.
  const geo = () => page.evaluate(() => {
    const g = document.querySelector('#optProductGrid');
    const row = g.querySelector('.vg-row');
    return { fit: Math.max(1, Math.floor((g.clientWidth + 12) / (140 + 12))), cols: row.children.length, spacer: g.firstChild.offsetHeight, rowH: row.offsetHeight + 12 };
  });
  const splitter = async (dx) => {
    const box = await page.locator('#optSplitter').boundingBox();
    const y = box.y + 200;
    await page.mouse.move(box.x + box.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + dx, y, { steps: 4 });
    await page.mouse.up();
  };
  const changes = [
    ['a wider window', () => page.setViewportSize({ width: 1700, height: 800 })],
    ['a narrower window', () => page.setViewportSize({ width: 1000, height: 800 })],
    ['the side panel dragged narrower', () => splitter(-250)],
    ['the side panel dragged wider', () => splitter(150)],
  ];
  let before = await geo();
  for (const [what, change] of changes) {
    await change();
    await waitFor(async () => {
      const g = await geo();
      return g.cols === g.fit && g.spacer === Math.ceil(N / g.cols) * g.rowH;
    }, { what });
    const now = await geo();
    assert.notEqual(now.fit, before.fit, what + ' changes the columns');
    before = now;
  }
  assert.deepEqual(app.errors, []);
});

test('drag selection: a range, back to the baseline, one card touched per step, edge scrolling, the ending click', async (t) => {
  const app = await openOptApp(t, { products: library() });
  const { page } = app;
  // Under "全部" nothing can be dragged into ticks.
  await waitFor(async () => (await app.cards()).length > 0, { what: 'cards' });
  let a = await center(page, 'p0');
  let b = await center(page, 'p3');
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await ticked(page), []);

  await app.pick('f1');
  await page.locator('[data-vid="p3"] .opt-tick').click();
  assert.deepEqual(await ticked(page), ['p3']);
  // Press on p0 (unticked), drag across p1..p3: all four ticked.
  a = await center(page, 'p0');
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  for (const id of ['p1', 'p2', 'p3']) {
    const c = await center(page, id);
    await page.mouse.move(c.x, c.y, { steps: 3 });
  }
  assert.deepEqual(await ticked(page), ['p0', 'p1', 'p2', 'p3']);
  assert.equal(await page.locator('#optSelCount').textContent(), '已勾选 4 件');
  // One more card: only that card changes, and nothing is redrawn.
  await page.evaluate(() => {
    window.__mut = { cls: 0, list: 0 };
    new MutationObserver((ms) => ms.forEach((m) => (m.type === 'attributes' ? window.__mut.cls++ : window.__mut.list++)))
      .observe(document.querySelector('#optProductGrid'), { attributes: true, attributeFilter: ['class'], childList: true, subtree: true });
  });
  const p4 = await center(page, 'p4');
  await page.mouse.move(p4.x, p4.y, { steps: 2 });
  await frames(page, 1);
  assert.deepEqual(await page.evaluate(() => window.__mut), { cls: 1, list: 0 });
  // Back to p1: p2 and p4 untick, p3 keeps its tick from before the drag.
  const p1 = await center(page, 'p1');
  await page.mouse.move(p1.x, p1.y, { steps: 3 });
  assert.deepEqual(await ticked(page), ['p0', 'p1', 'p3']);
  await page.mouse.up();
  await frames(page, 1);
  assert.equal(await page.locator('#optResult').innerHTML(), '', 'the click ending a drag previews nothing');
  assert.equal(await page.locator('#optSelCount').textContent(), '已勾选 3 件');

  // A press and release within 5 px previews and ticks nothing.
  const p5 = await center(page, 'p5');
  await page.mouse.move(p5.x, p5.y);
  await page.mouse.down();
  await page.mouse.move(p5.x + 4, p5.y + 4);
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('#optResult .opt-cur')?.textContent === '当前商品：商品5');
  assert.deepEqual(await ticked(page), ['p0', 'p1', 'p3']);

  // From a ticked card the drag unticks.
  const p0 = await center(page, 'p0');
  await page.mouse.move(p0.x, p0.y);
  await page.mouse.down();
  await page.mouse.move(p1.x, p1.y, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await ticked(page), ['p3']);

  // Held at the bottom edge the page scrolls and the range follows it.
  const view = page.viewportSize();
  const start = await page.evaluate(() => scrollY);
  await page.mouse.move(p0.x, p0.y);
  await page.mouse.down();
  await page.mouse.move(p0.x, view.height - 45, { steps: 3 });
  await page.mouse.move(p0.x, view.height - 2, { steps: 2 });
  await waitFor(async () => (await page.evaluate(() => scrollY)) > start + 1500, { what: 'scrolled down', timeoutMs: 30000 });
  await page.mouse.up();
  // The range reaches the row under the pointer, far below the first view.
  const { scrolled, rowH, cols } = await page.evaluate(() => ({ scrolled: scrollY, rowH: document.querySelector('.vg-row').offsetHeight + 12, cols: document.querySelector('.vg-row').children.length }));
  const count = Number((await page.locator('#optSelCount').textContent()).match(/\d+/)[0]);
  assert.ok(count >= cols * Math.floor((scrolled - start) / rowH), `${count} ticked after scrolling ${scrolled - start}px`);
  // And at the top edge it scrolls back up.
  const low = await page.evaluate(() => scrollY);
  const mid = await page.evaluate(([x, y]) => {
    const card = document.elementFromPoint(x, y).closest('[data-vid]');
    const r = card.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, [p0.x, view.height / 2]);
  await page.mouse.move(mid.x, mid.y);
  await page.mouse.down();
  await page.mouse.move(mid.x, 30, { steps: 4 });
  await waitFor(async () => (await page.evaluate(() => scrollY)) < low - 200, { what: 'scrolled up' });
  await page.mouse.up();
  assert.deepEqual(app.errors, []);
});

test('the watermark grid scrolls in its own box: rows follow the box, the window stays, a drag at its edges scrolls it', async (t) => {
  let hold;
  const small = ['s0', 's1', 's2'].map((id) => ({ id, name: id, source: {}, images: [], optimized: { cover: '', suite: null }, folderId: 'f2' }));
  const app = await openOptApp(t, {
    products: library(true).concat(small),
    folders: [{ id: 'f1', name: '夏季', parentId: '' }, { id: 'f2', name: '三件', parentId: '' }],
    beforeLoad: async (page) => (hold = await holdImages(page, 'img.test')),
  });
  const { page } = app;
  await page.click('.tab[data-page="watermark"]');
  await page.locator('#wmFolderTree [data-pick="f1"]').click();
  const cards = () => page.locator('#wmProductGrid [data-vid]').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-vid').slice(1))));
  await waitFor(async () => (await cards()).length > 0, { what: 'cards' });
  const geo = await page.evaluate(() => {
    const g = document.querySelector('#wmProductGrid');
    const row = g.querySelector('.vg-row');
    return { box: g.clientHeight, cols: row.children.length, rowH: row.offsetHeight + 12, view: innerHeight };
  });
  assert.ok(geo.box > 2 * geo.rowH && geo.box < geo.view, JSON.stringify(geo));

  // A fling of the box starts no thumbnail outside it.
  await checkFling(page, hold, '#wmProductGrid', '#wmProductGrid', 2000, 20);

  // The box scrolled to the middle: the row at its top drawn, only rows near it.
  const mid = Math.floor(N / geo.cols / 2);
  await page.evaluate((y) => (document.querySelector('#wmProductGrid').scrollTop = y), mid * geo.rowH);
  await frames(page);
  let ids = await cards();
  assert.ok(ids.includes(mid * geo.cols), 'the row at the box\'s top is drawn');
  assert.ok(ids.length / geo.cols <= 3 * Math.ceil(geo.box / geo.rowH) + 4, `${ids.length} cards for a box of ${geo.box}px`);
  assert.equal(await page.evaluate(() => scrollY), 0);
  await page.evaluate(() => (document.querySelector('#wmProductGrid').scrollTop = 0));
  await frames(page);

  // Pressed on a thumbnail (the browser's own drag of the image must not
  // cancel the range) and held at the box's bottom edge: the box scrolls
  // and the range follows.
  await page.evaluate(() => (document.querySelector('#wmProductGrid').scrollTop = 0));
  await frames(page);
  const edge = await page.locator('#wmProductGrid').boundingBox();
  const b = await page.locator('#wmProductGrid [data-vid="p0"]').boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, edge.y + edge.height - 30, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, edge.y + edge.height - 2, { steps: 2 });
  const boxTop = () => page.evaluate(() => document.querySelector('#wmProductGrid').scrollTop);
  await waitFor(async () => (await boxTop()) > 1500, { what: 'the box scrolled down', timeoutMs: 30000 });
  await page.mouse.up();
  const scrolled = await boxTop();
  const count = Number((await page.locator('#wmSelCount').textContent()).match(/\d+/)[0]);
  assert.ok(count >= geo.cols * Math.floor(scrolled / geo.rowH), `${count} ticked after the box scrolled ${scrolled}px`);
  assert.equal(await page.evaluate(() => scrollY), 0, 'the window did not scroll');
  // And at its top edge it scrolls back up.
  const low = await boxTop();
  const x = b.x + b.width / 2;
  const y = edge.y + edge.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, edge.y + 5, { steps: 4 });
  await waitFor(async () => (await boxTop()) < low - 200, { what: 'the box scrolled up' });
  await page.mouse.up();
  ids = await cards();
  assert.ok(ids.length > 0);

  // From deep in the box to a folder of three: its cards in the same draw,
  // before the engine brings the box's scroll back.
  await page.evaluate(() => (document.querySelector('#wmProductGrid').scrollTop = 400000));
  await frames(page);
  const drawn = await page.evaluate(() => {
    document.querySelector('#wmFolderTree [data-pick="f2"]').click();
    return [...document.querySelectorAll('#wmProductGrid [data-vid]')].map((e) => e.getAttribute('data-vid'));
  });
  assert.deepEqual(drawn, ['s0', 's1', 's2']);
  assert.deepEqual(app.errors, []);
});
