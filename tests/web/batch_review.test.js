'use strict';
// The category review window in Chromium with a fake classifier and a
// scripted backend: look-ups in groups of 20 and what each reply makes of a
// row, saving while a new result window waits, the hand-pick search with
// stale answers dropped, and the editor opened with the pending suggestion.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openApp } = require('./lib/fake_desktop.js');
const { waitFor } = require('../extension/lib/timing.js');
const { openWindow } = require('./lib/batch_app.js');

const P = (id) => ({
  id, name: '商品' + id, owner: 'ann', folderId: 'F', price: 10, minPrice: 10, currency: 'TWD', status: 'collected',
  source: { platform: 'shopee', shopName: '', itemId: 'i' + id }, shipping: { daysToShip: 2 }, updatedAt: '',
});
const NODE = (id) => ({ id, path: ['居家生活', '傢俱', '其他' + id] });

function held() {
  let release;
  const promise = new Promise((r) => (release = r));
  return { promise, release };
}

async function open(t, n, setup) {
  const products = Array.from({ length: n }, (_, i) => P(String(i + 1)));
  const db = { saves: [], saveGate: null, saveAnswer: null };
  const app = await openApp({
    beforeLoad: async (page, d) => {
      Object.assign(d.config, { token: 'tok', username: 'ann' });
      d.on('ApiRequest', async ([method, route, body]) => {
        if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false, maxConc: 2 } };
        if (route.startsWith('/api/v1/products?view=page')) return { status: 200, data: { version: '', products } };
        if (route === '/api/v1/folders') return { status: 200, data: [{ id: 'F', owner: 'ann', name: '杯子', parentId: '' }] };
        if (route === '/api/v1/products/reviewed-categories') {
          db.saves.push(body.items);
          if (db.saveGate) await db.saveGate.promise;
          const answer = db.saveAnswer || ((item) => ({ id: item.id, ok: true }));
          return { status: 200, data: { results: body.items.map(answer) } };
        }
        const m = route.match(/^\/api\/v1\/products\/([^/?]+)$/);
        if (m && method === 'GET') return { status: 200, data: { ...P(m[1]), attributes: {}, images: [] } };
        if (route === '/api/v1/products/logistics') return { status: 200, data: { logistics: {} } };
        return { status: 200, data: [] };
      });
      setup(d);
    },
  });
  app.db = db;
  await openWindow(t, app);
  const { page } = app;
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-ai');
  await page.locator('#batch-result [data-rv="all"]').waitFor();
  return app;
}

const rowText = (page, name) => page.locator('#batch-result .rv-row', { hasText: new RegExp('^.?' + name + '(?!\\d)') }).textContent();
const toastIs = (page, t) => page.waitForFunction((x) => document.querySelector('#toast')?.textContent.startsWith(x), t);

test('look-ups in groups of 20: each reply makes a choice, a stale row, a missing reply or a hand-pick row', async (t) => {
  const gate = held();
  const app = await open(t, 25, (d) => {
    // Every product needs a person, without a suggestion.
    d.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => ({ id, needsReview: true, reviewKey: 'k' + id, error: '需要人工' })));
    d.on('PrepareBulkCategoryChoices', async ([inputs]) => {
      if (inputs[0].id !== '1') throw new Error('分类服务忙');
      await gate.promise;
      return inputs.map(({ id, reviewKey }) => {
        if (id === '2') return { id, reviewKey: 'changed', node: NODE(2), reason: '' };
        if (id === '3') return { id: 'other', reviewKey, node: NODE(3), reason: '' };
        if (id === '4') return { id, reviewKey, reason: '名稱太短' };
        if (id === '5') return { id, reviewKey, node: { id: 0, path: [] }, reason: '' };
        if (id === '6') return { id, reviewKey, stale: true, reason: '' };
        return { id, reviewKey, node: NODE(Number(id)), reason: '按名稱補查' };
      });
    });
  });
  const { page, desktop, db } = app;
  const win = page.locator('#batch-result');
  assert.match(await win.locator('.bres-counts').textContent(), / ｜ 25 件可补查 · 诊断编号 /);
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（0）', 'rows without a choice start unticked');
  await win.locator('[data-rv="all"]').click();
  assert.equal(await win.locator('[data-rv="all"]').textContent(), '取消全选');
  await win.locator('[data-rv="save"]').click();
  await waitFor(async () => (await win.locator('[data-rv="save"]').textContent()) === '补查类目 1–20 / 25', { what: 'look-up label' });
  // Saving: the window cannot be closed.
  await win.locator('[data-bres="close"]').click();
  assert.equal(await win.isVisible(), true);
  gate.release();
  await toastIs(page, '本次已处理 15 件，另有 10 件请看明细中的原因');
  assert.deepEqual(desktop.callsOf('PrepareBulkCategoryChoices').map(([inputs]) => inputs.length), [20, 5]);
  assert.deepEqual(desktop.callsOf('PrepareBulkCategoryChoices')[0][0][0], { id: '1', reviewKey: 'k1' });
  assert.equal(db.saves.length, 1, 'the resolved rows in one part');
  assert.deepEqual(db.saves[0].map((i) => i.id), ['1', '7', '8', '9', '10', '11', '12', '13', '14', '15', '16', '17', '18', '19', '20']);
  assert.deepEqual(db.saves[0][0], { id: '1', categoryId: 1, path: NODE(1).path, reviewKey: 'k1', reclassify: false });

  assert.match(await rowText(page, '商品2'), /商品资料已变化，请重新分类/);
  assert.match(await rowText(page, '商品3'), /未收到该商品的补查结果，可重试/);
  assert.match(await rowText(page, '商品4'), /名稱太短/);
  assert.match(await rowText(page, '商品5'), /资料不足，仍需核对/);
  assert.match(await rowText(page, '商品6'), /商品资料已变化，请重新分类/);
  assert.match(await rowText(page, '商品21'), /补查失败，可重试：分类服务忙/);
  assert.match(await rowText(page, '商品1'), /^⚠商品1已保存类目　居家生活 ＞ 傢俱 ＞ 其他1（ID 1）　按名稱補查/);
  // Stale rows are no longer offered (nor searched); the rest keep the search.
  assert.equal(await page.locator('#batch-result input[data-rv-tick]').count(), 8);
  assert.equal(await page.locator('#batch-result [data-rv-q]').count(), 8);
  assert.match(await win.locator('.bres-counts').textContent(), /^成功 15 \/ 跳过 0 \/ 待确认 10 \/ 失败 0 ｜ 已核实官方名称和 ID 15 \/ 25 ｜ 8 件仍需核对/);
  const names = await win.locator('.rv-row .bres-name').allTextContents();
  assert.deepEqual(names.slice(-15), db.saves[0].map((i) => '商品' + i.id), 'saved rows sink');
  assert.deepEqual(app.errors, []);
});

test('a save answer marked stale unticks for good; a result window waits while one saves', async (t) => {
  const app = await open(t, 3, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => ({ id, needsReview: true, reviewKey: 'k' + id, suggestion: NODE(9), error: '待人工确认：相近', officialPair: id === '1', savedCategoryName: '舊', savedCategoryId: '77' })));
    d.on('FillCategoryNamesByOwnID', ([ids]) => ids.map((id) => ({ id, error: '壞' })));
  });
  const { page, db } = app;
  const win = page.locator('#batch-result');
  assert.deepEqual(await win.locator('.rv-row').first().locator('.rv-msg').allTextContents(),
    ['已配对的原类目：舊（ID 77）', '本次建议（待保存）：居家生活 ＞ 傢俱 ＞ 其他9（ID 9）']);
  db.saveGate = held();
  db.saveAnswer = (item) => (item.id === '2' ? { id: '2', ok: false, stale: true, error: '商品资料或类目已变更，请重新核对' } : { id: item.id, ok: true });
  await win.locator('[data-rv="save"]').click();
  await waitFor(() => db.saves.length === 1, { what: 'save sent' });
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '处理中…');
  // A fill ending now cannot replace the saving window.
  await page.click('#batch-edit');
  await page.locator('#bc-fill-path').dispatchEvent('click');
  await toastIs(page, '批量補類目完成：成功 0，失败 3');
  assert.equal(await win.locator('.bres-title').textContent(), '批量 AI 分类处理明细');
  db.saveGate.release();
  await toastIs(page, '本次已处理 2 件，另有 1 件请看明细中的原因');
  assert.match(await rowText(page, '商品2'), /商品资料或类目已变更，请重新核对/);
  assert.equal(await page.locator('#batch-result input[data-rv-tick]').count(), 0);
  assert.equal(await win.locator('[data-rv="save"]').count(), 0, 'the stale row stays out of later saves');
  // Nothing reviewable is left: an outside click closes it now.
  await page.mouse.click(5, 5);
  await win.waitFor({ state: 'detached' });
});

test('hand-pick: empty query, stale answers dropped, a choice ticks the row; the editor shows the suggestion', async (t) => {
  const slow = held();
  const app = await open(t, 2, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => (id === '1'
      ? { id, needsReview: true, reviewKey: 'k1', error: '看不出類目' }
      : { id, needsReview: true, reviewKey: 'k2', suggestion: NODE(5), error: '待人工确认：相近' })));
    d.on('SearchCategoryLeaves', async ([q]) => {
      if (q === '慢') {
        await slow.promise;
        return [NODE(66)];
      }
      if (q === '無') return [];
      if (q === '壞') throw new Error('x');
      return [NODE(11), { id: 0, path: ['根'] }, NODE(12)];
    });
  });
  const { page, desktop } = app;
  const win = page.locator('#batch-result');
  const q = win.locator('[data-rv-q]');
  const first = () => win.locator('[data-rv-choose] option').first().textContent();
  await win.locator('[data-rv-search]').click();
  assert.equal(await first(), '请输入类目名称或 ID');
  assert.equal(desktop.callsOf('SearchCategoryLeaves').length, 0);
  for (const [query, want] of [['無', '没找到，试试上一级类目名称'], ['壞', '查询失败，请重试']]) {
    await q.fill(query);
    await win.locator('[data-rv-search]').click();
    await waitFor(async () => (await first()) === want, { what: want });
  }
  await q.fill('慢');
  await win.locator('[data-rv-search]').click();
  assert.equal(await win.locator('[data-rv-search]').textContent(), '查询中…');
  await q.fill('櫃');
  await q.press('Enter');
  await waitFor(async () => (await first()) === '选择与实物相符的类目', { what: 'results' });
  slow.release();
  await page.waitForTimeout(200);
  assert.deepEqual(await win.locator('[data-rv-choose] option').allTextContents(),
    ['选择与实物相符的类目', '居家生活 ＞ 傢俱 ＞ 其他11（ID 11）', '居家生活 ＞ 傢俱 ＞ 其他12（ID 12）'], 'the slower answer is dropped');
  await win.locator('[data-rv-choose]').selectOption('1');
  assert.match(await rowText(page, '商品1'), /所选类目（待保存）：居家生活 ＞ 傢俱 ＞ 其他12（ID 12）/);
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（2）');
  await win.locator('[data-rv-choose]').selectOption('');
  assert.doesNotMatch(await rowText(page, '商品1'), /所选类目/);

  // The editor: the pending suggestion in its category line; the window
  // waits on its own page.
  await win.locator('.rv-row', { hasText: '商品2' }).locator('[data-rv-edit]').click();
  await page.waitForFunction(() => document.querySelector('#ed-cat-hint')?.textContent === '本次待确认建议：居家生活 ＞ 傢俱 ＞ 其他5（ID 5）');
  assert.equal(await win.isHidden(), true);
  await page.click('.tab[data-page="products"]');
  assert.equal(await win.isVisible(), true);
  assert.deepEqual(app.errors, []);
});

test('a save answer missing a row leaves it ticked to retry; a save that breaks off marks every ticked row', async (t) => {
  const app = await open(t, 3, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => ({ id, needsReview: true, reviewKey: 'k' + id, suggestion: NODE(9), error: '待人工确认：相近' })));
  });
  const { page, db } = app;
  const win = page.locator('#batch-result');
  db.saveAnswer = (item) => (item.id === '2' ? null : { id: item.id, ok: true });
  await win.locator('[data-rv="save"]').click();
  await toastIs(page, '本次已处理 2 件，另有 1 件请看明细中的原因');
  assert.match(await rowText(page, '商品2'), /未收到保存结果，可重试/);
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（1）', 'still ticked');

  db.saveAnswer = () => {
    throw new Error('連線中斷');
  };
  await win.locator('[data-rv="save"]').click();
  await toastIs(page, '本次已处理 0 件，另有 1 件请看明细中的原因');
  assert.match(await rowText(page, '商品2'), /未能确认保存结果，可重试：.*連線中斷/);
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（1）');
  db.saveAnswer = null;
  await win.locator('[data-rv="save"]').click();
  await toastIs(page, '本次已处理 1 件');
  assert.deepEqual(db.saves.map((items) => items.map((i) => i.id)), [['1', '2', '3'], ['2'], ['2']]);
  assert.deepEqual(app.errors, []);
});
