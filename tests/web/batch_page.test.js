'use strict';
// The batch window in Chromium over a scripted backend and a fake desktop:
// opening on the selection, tabs and toggles, the apply body, emoji, the
// result window (virtual rows, closing by itself), the tools, and the
// upload page's failed items as the target.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openApp } = require('./lib/fake_desktop.js');
const { P, scripted, open, text, toastIs, ticked } = require('./lib/batch_app.js');
const { waitFor } = require('../extension/lib/timing.js');


test('opening, tabs and toggles, the apply body and its result window', async (t) => {
  const logistics = {
    '1': [{ channelId: 7, name: '黑貓', enabled: true, price: 60 }],
    '2': [{ channelId: 7, name: '黑貓 2', enabled: false }, { channelId: 0, name: '面交', enabled: true }],
  };
  const app = await open(t, {
    products: [P('1'), P('2'), P('3', { name: '<b>x</b>' })],
    answers: {
      '/api/v1/products/logistics': () => ({ logistics }),
      '/api/v1/products/batch': (body) => ({ updated: 2, failed: 1, results: body.ids.map((id) => ({ id, name: '', ok: id !== '3', error: id === '3' ? '<i>壞</i>' : '' })) }),
    },
  });
  const { page, db } = app;
  assert.equal(await text(page, '#be-count'), '已選 3 件');
  assert.equal(await text(page, '#be-apply'), '套用到 3 件');
  assert.deepEqual(await page.locator('#be-tabs [data-tab]').allTextContents(),
    ['標題', '描述', '價格', '庫存', '物流', '出貨天數', '文件夾', '上傳方式', '尺碼表', '類目', '還原', '去重', '刪低價', '違規商品', '刪圖']);
  assert.equal(await page.locator('#be-win [data-tog]').count(), 19);
  assert.equal(await text(page, '.be-help'), '切換標籤即默認開啟該分類的修改，其餘標籤一律關閉；只套用「打勾」的功能。標題最多 60 字（超出自動截斷）。');
  await page.click('#be-tabs [data-tab="物流"]');
  await waitFor(async () => (await page.locator('.be-chan-name').allTextContents()).join() === '黑貓,面交', { what: 'channel union' });

  // The title tab ticks replace; ticking cleaners then switching to price
  // leaves price alone.
  await page.click('#be-tabs [data-tab="標題"]');
  assert.deepEqual(await ticked(page), ['replace']);
  await page.check('[data-tog="cleanTailCode"]');
  await page.check('[data-tog="cleanHTML"]');
  await page.click('#be-tabs [data-tab="價格"]');
  assert.deepEqual(await ticked(page), ['price']);
  for (const [tab, hidden] of [['類目', true], ['去重', true], ['刪低價', true], ['違規商品', true], ['刪圖', true], ['還原', false], ['尺碼表', false], ['價格', false]]) {
    await page.click(`#be-tabs [data-tab="${tab}"]`);
    assert.equal(await page.locator('#be-apply').isHidden(), hidden, tab);
  }

  await page.click('#be-apply');
  await toastIs(page, '請填寫折扣係數');
  await page.fill('#be-discount', '0.9');
  await page.click('#be-apply');
  await toastIs(page, '批量编辑完成：已更新 2 件，失敗 1 件');
  const batch = db.posts.filter(([r]) => r === '/api/v1/products/batch');
  assert.deepEqual(batch.map(([, b]) => b), [{ ids: ['1', '2', '3'], price: { mode: 'multiply', value: 0.9 } }]);
  const win = page.locator('#batch-result');
  assert.equal(await win.locator('.bres-title').textContent(), '批量编辑结果');
  assert.match(await win.locator('.bres-counts').textContent(), /^成功 2 ｜ 失败 1/);
  assert.deepEqual(await win.locator('.bres-row').allTextContents(), ['✔商品1', '✔商品2', '✘<b>x</b><i>壞</i>']);
  assert.equal(await win.locator('.bres-row b, .bres-row i').count(), 0, 'names and errors are text');
  assert.equal(await page.locator('#be-win').isVisible(), true, 'the window stays open');
  // An outside click closes a window without review choices.
  await page.mouse.click(5, 5);
  await win.waitFor({ state: 'detached' });

  // Emoji go to the prefix by default, or the suffix; each ticks its field.
  await page.click('#be-tabs [data-tab="標題"]');
  assert.equal(await page.locator('.be-emoji-title').count(), 12);
  assert.match(await page.locator('.be-emoji-title').first().textContent(), /^笑臉與情緒（\d+）$/);
  await page.locator('[data-emoji="🔥"]').first().click();
  await page.check('input[name="be-emoji-to"][value="suffix"]');
  await page.locator('[data-emoji="😀"]').click();
  assert.deepEqual([await page.inputValue('#be-prefix'), await page.inputValue('#be-suffix')], ['🔥', '😀']);
  assert.deepEqual(await ticked(page), ['replace', 'prefix', 'suffix']);
  await page.locator('.be-emoji-title').first().click();
  assert.equal(await page.locator('.be-emoji-group').first().locator('.be-emoji-items').isHidden(), true, 'the group folds');

  // Dragging the head: the width stays inside, 40 px of the height.
  const box = await page.locator('#be-win').boundingBox();
  const view = page.viewportSize();
  await page.mouse.move(box.x + 60, box.y + 15);
  await page.mouse.down();
  await page.mouse.move(view.width + 500, view.height + 500, { steps: 4 });
  await page.mouse.up();
  const moved = await page.locator('#be-win').boundingBox();
  assert.deepEqual([Math.round(moved.x + moved.width), Math.round(moved.y)], [view.width, view.height - 40]);
  // The selection changing while open: count and button follow.
  await page.locator('#prod-list input[data-sel]').first().uncheck();
  assert.equal(await text(page, '#be-count'), '已選 2 件');
  assert.equal(await text(page, '#be-apply'), '套用到 2 件');
  assert.deepEqual(app.errors, []);
});

test('result window: 50,000 rows drawn virtually; a clean one closes itself', async (t) => {
  const rows = 50000;
  const app = await open(t, {
    products: [P('1'), P('2')],
    answers: {
      '/api/v1/products/logistics': () => ({ logistics: {} }),
      '/api/v1/products/batch': (body) => (body.ids.length === 2
        ? { updated: 2, failed: 0, results: [] }
        : { updated: 0, failed: rows, results: Array.from({ length: rows }, (_, i) => ({ id: 'x' + i, name: '品' + i, ok: false, error: '壞' })) }),
      '/api/v1/products/batch-restore': () => ({ restored: 0, failed: rows, results: Array.from({ length: rows }, (_, i) => ({ id: 'x' + i, name: '品' + i, ok: false, error: '无可还原记录' })) }),
    },
  });
  const { page } = app;
  // A clean answer lists none: every id a success; it closes after a second.
  await page.click('#be-tabs [data-tab="價格"]');
  await page.fill('#be-discount', '1');
  await page.click('#be-apply');
  await page.locator('#batch-result').waitFor();
  assert.deepEqual(await page.locator('#batch-result .bres-row').allTextContents(), ['✔商品1', '✔商品2']);
  await page.locator('#batch-result').waitFor({ state: 'detached' });

  await page.click('#be-tabs [data-tab="還原"]');
  await page.click('#bt-restore');
  await toastIs(page, '批量还原完成：成功 0，失败 50000 件（无可还原记录）');
  assert.match(app.dialogs.at(-1), /^确定将选中的 2 个商品还原到上一次保存前的状态？此操作不可撤销。$/);
  const win = page.locator('#batch-result');
  assert.match(await win.locator('.bres-counts').textContent(), /^成功 0 ｜ 失败 50000/);
  const drawn = await win.locator('.bres-row').count();
  assert.ok(drawn > 0 && drawn < 100, `rows in the page: ${drawn}`);
  await win.locator('.vscroll').evaluate((s) => (s.scrollTop = 40 * 30000));
  await waitFor(async () => (await win.locator('.bres-row').allTextContents()).includes('✘品30005无可还原记录'), { what: 'scrolled rows' });
  // No failures-free close: still open after its second.
  await page.waitForTimeout(1300);
  assert.equal(await win.isVisible(), true);
  await win.locator('[data-bres="close"]').click();
  await win.waitFor({ state: 'detached' });
});

test('tools: n-th image, low price with its live count, banned words, duplicates', async (t) => {
  const app = await open(t, {
    products: [
      P('1', { name: '紅酒杯', price: 30, minPrice: 0 }), P('2', { name: ' 紅酒杯 ', price: 50, minPrice: 50 }),
      P('3', { name: '盤子', price: 5 }), P('4', { name: '其他', f: '', price: 1 }),
    ],
    answers: {
      '/api/v1/products/logistics': () => ({ logistics: {} }),
      '/api/v1/products/batch': (body) => ({ updated: 2, failed: 1, results: body.ids.map((id) => ({ id, ok: id !== '3', error: id === '3' ? '图片不足 2 张' : '' })) }),
      '/api/v1/products/batch-delete-below-price': (body, db) => {
        const gone = body.ids.filter((id) => db.products.find((p) => p.id === id).minPrice < body.below);
        db.products = db.products.filter((p) => !gone.includes(p.id));
        return { deleted: gone.length, failed: 0, deletedIds: gone };
      },
    },
  });
  const { page, db } = app;
  await page.click('#be-tabs [data-tab="刪圖"]');
  for (const bad of ['', '0', '1.5']) {
    await page.fill('#bt-img-n', bad);
    await page.click('#bt-img-del');
    await toastIs(page, '請填寫要刪除的圖片序號（第幾張，從 1 開始）');
  }
  await page.fill('#bt-img-n', '2');
  await page.click('#bt-img-del');
  await toastIs(page, '删除完成：已更新 2 件，失败 1 件');
  assert.equal(app.dialogs.at(-1), '確定刪除勾選 3 件商品主圖的第 2 張圖片？刪除後直接保存（可到「還原」標籤還原）。');
  assert.deepEqual(db.posts.at(-1), ['/api/v1/products/batch', { ids: ['1', '2', '3'], removeImageIndex: 2 }]);
  assert.equal(await text(page, '#batch-result .bres-title'), '删除第 2 张图结果');
  await page.locator('#batch-result [data-bres="close"]').click();

  // Duplicates within the folder: the higher price kept by default.
  await page.click('#be-tabs [data-tab="去重"]');
  await page.click('#bt-dup-scan');
  assert.match(await text(page, '#bt-dup-out'), /^掃描範圍：勾選商品（3 件）將保留 1 件、刪除 1 件重複商品/);
  assert.equal(await page.locator('#bt-dup-out input[type=radio]:checked').inputValue(), '2');

  // Banned words over the folder's scope; the text is stored as typed.
  await page.click('#be-tabs [data-tab="違規商品"]');
  assert.equal((await page.inputValue('#bt-ban-words')).split('\n').length, 63);
  await page.fill('#bt-ban-words', '盤\n 酒 \n');
  assert.equal(await page.evaluate(() => localStorage.getItem('keloBannedWords')), '盤\n 酒 \n');
  await page.click('#bt-ban-scan');
  assert.deepEqual(await page.locator('#bt-ban-out .bt-hit').allTextContents(), ['紅酒杯命中：酒', ' 紅酒杯 命中：酒', '盤子命中：盤']);
  assert.match(await text(page, '#bt-ban-out'), /^掃描範圍：當前文件夾（不含子文件夾） 3 件將刪除 3 件違規商品/);
  await page.fill('#bt-ban-words', '');
  await page.click('#bt-ban-scan');
  await toastIs(page, '請先填寫違規關鍵詞（每行一個）');

  // Low price: a lowest SKU price of 0 counts.
  await page.click('#be-tabs [data-tab="刪低價"]');
  await page.fill('#bt-low', '0');
  assert.equal(await text(page, '#bt-low-hint'), '將刪除 0 件');
  await page.click('#bt-low-del');
  await toastIs(page, '勾選商品中沒有「最低 SKU 價格低於 0」的商品');
  await page.fill('#bt-low', '20');
  assert.equal(await text(page, '#bt-low-hint'), '將刪除 2 件');
  await page.click('#bt-low-del');
  await toastIs(page, '已刪除 2 件低價商品（移入回收站）');
  assert.equal(app.dialogs.at(-1), '確定刪除勾選商品中「最低 SKU 價格低於 20 元」的 2 件商品？將移入回收站，可找回。');
  await waitFor(async () => (await text(page, '#be-count')) === '已選 1 件', { what: 'deleted ids leave the selection' });
  assert.deepEqual(app.errors, []);
});

test('the upload page\'s failed items: the window works on them, channels from those items only', async (t) => {
  const queue = [
    { id: 'q1', name: '失敗一', status: 'failed', uploadError: '類目屬性缺失' },
    { id: 'q2', name: '排隊', status: 'ready' },
    { id: 'q3', name: '失敗二', status: 'failed', uploadError: '圖片過小' },
  ];
  const logistics = { q1: [{ channelId: 3, name: '黑貓' }], q3: [{ channelId: 3, name: '黑貓' }, { channelId: 0, name: '面交' }], q2: [{ channelId: 9, name: '郵局' }] };
  let db;
  const app = await openApp({
    beforeLoad: async (page, d) => {
      db = scripted(d, {
        products: [P('1'), ...queue.map((q) => P(q.id, { name: q.name }))],
        answers: {
          '/api/v1/products/logistics': (body) => ({ logistics: Object.fromEntries(body.ids.map((id) => [id, logistics[id]])) }),
          '/api/v1/products/batch': (body) => ({ updated: body.ids.length, failed: 0, results: [] }),
        },
      });
      const base = d.scripts.ApiRequest;
      d.on('ApiRequest', (args, desk) => (args[1].startsWith('/api/v1/upload/queue')
        ? { status: 200, data: { queue, counts: { failed: 2, ready: 1 } } } : base(args, desk)));
    },
  });
  t.after(() => app.close());
  const { page } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.click('.tab[data-page="upload"]');
  await page.locator('#up-queue [data-qid="q3"]').waitFor();
  await page.click('#up-q-fix');
  await page.locator('#be-win').waitFor();
  assert.equal(await text(page, '#be-count'), '已選 2 件（失敗項）');
  assert.equal(await text(page, '#be-apply'), '套用到 2 件');
  assert.deepEqual(db.posts.find(([r]) => r === '/api/v1/products/logistics')[1], { ids: ['q1', 'q3'] });
  await page.click('#be-tabs [data-tab="物流"]');
  await waitFor(async () => (await page.locator('.be-chan-name').allTextContents()).join() === '黑貓,面交', { what: 'their channels' });
  await page.click('#be-apply');
  await toastIs(page, '批量编辑完成：已更新 2 件');
  const sent = db.posts.find(([r]) => r === '/api/v1/products/batch')[1];
  assert.deepEqual([sent.ids, sent.logistics.map((c) => c.name)], [['q1', 'q3'], ['黑貓', '面交']]);
  assert.deepEqual(app.errors, []);
});

test('deletions one by one with a refusal counted, one list refresh each; empty scans; failed calls; the run id copied', async (t) => {
  const app = await open(t, {
    products: [
      P('1', { name: '紅酒杯', price: 30 }), P('2', { name: '紅酒杯', price: 50 }),
      P('3', { name: '盤子', at: '2024-02-01' }), P('4', { name: '  盤子 ', at: '2024-01-01' }),
      P('5', { name: '酒壺' }), P('6', { name: '' }), P('7', { name: '' }),
    ],
    answers: {
      '/api/v1/products/logistics': () => ({ status: 500, data: { error: '物流讀取失敗' } }),
      '/api/v1/products/batch': () => ({ status: 500, data: { error: '存檔失敗' } }),
    },
  });
  const { page, db, desktop } = app;
  const listReads = () => desktop.callsOf('ApiRequest').filter(([, r]) => r.startsWith('/api/v1/products?view=page')).length;
  // A failed channel fetch leaves the list empty and says nothing.
  await page.click('#be-tabs [data-tab="物流"]');
  assert.equal(await text(page, '#be-logistics'), '目標商品沒有物流渠道');
  assert.equal(await page.locator('#toast.show').count(), 0);
  await page.click('#be-apply');
  await toastIs(page, '批量编辑失败：存檔失敗');
  assert.equal(await text(page, '#be-apply'), '套用到 7 件');

  // The button's texts while deleting, as the page shows them.
  await page.evaluate(() => {
    window.__labels = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        const b = c.target.closest && c.target.closest('#bt-dup-del, #bt-ban-del');
        if (b) window.__labels.push(b.textContent);
      }
    }).observe(document.querySelector('#be-win'), { subtree: true, childList: true, characterData: true });
  });
  await page.click('#be-tabs [data-tab="去重"]');
  await page.click('#bt-dup-scan');
  assert.deepEqual(await page.locator('.bt-group-head').allTextContents(), ['紅酒杯（2 件重複） 杯子', '盤子（2 件重複） 杯子']);
  await page.locator('#bt-dup-out input[type=radio][value="1"]').check();
  db.refuseDelete = ['2'];
  let reads = listReads();
  await page.click('#bt-dup-del');
  await toastIs(page, '去重完成：刪除 1，失敗 1');
  assert.equal(app.dialogs.at(-1), '確定將 2 件重複商品移入回收站？可在回收站找回。');
  assert.deepEqual(db.posts.filter(([r]) => r === 'DELETE').map(([, id]) => id), ['2', '4']);
  assert.deepEqual(await page.evaluate(() => window.__labels.filter((l) => l.startsWith('刪除中'))), ['刪除中 1/2…', '刪除中 2/2…']);
  assert.equal(await text(page, '#bt-dup-out'), '');
  await waitFor(async () => (await text(page, '#be-count')) === '已選 6 件', { what: 'the deleted one leaves the selection' });
  assert.equal(listReads() - reads, 1, 'one refresh at the end');
  await page.click('#bt-dup-scan');
  assert.match(await text(page, '#bt-dup-out'), /^掃描範圍：勾選商品（6 件）將保留 1 件、刪除 1 件重複商品/, 'the refused one is still there');

  await page.click('#be-tabs [data-tab="違規商品"]');
  await page.fill('#bt-ban-words', '不存在');
  await page.click('#bt-ban-scan');
  await toastIs(page, '未發現違規商品');
  assert.equal(await text(page, '#bt-ban-out'), '掃描範圍：當前文件夾（不含子文件夾） 6 件未發現名稱含違規關鍵詞的商品。');
  await page.fill('#bt-ban-words', '酒');
  await page.click('#bt-ban-scan');
  await page.evaluate(() => (window.__labels = []));
  reads = listReads();
  db.refuseDelete = [];
  await page.click('#bt-ban-del');
  await toastIs(page, '違規商品刪除完成：成功 3');
  assert.equal(app.dialogs.at(-1), '確定將 3 件違規商品移入回收站？可在回收站找回。');
  assert.deepEqual(await page.evaluate(() => window.__labels.filter((l) => l.startsWith('刪除中'))), ['刪除中 1/3…', '刪除中 2/3…', '刪除中 3/3…']);
  assert.equal(listReads() - reads, 1, 'one refresh at the end');
  assert.equal(await text(page, '#bt-ban-out'), '');
  await page.click('#be-tabs [data-tab="去重"]');
  await page.click('#bt-dup-scan');
  assert.equal(await text(page, '#bt-dup-out'), '掃描範圍：勾選商品（3 件）未發現名稱重複的商品。');

  // A copy the page may not make is not reported as made.
  await page.click('#be-tabs [data-tab="刪圖"]');
  await page.fill('#bt-img-n', '1');
  await page.click('#bt-img-del');
  await toastIs(page, '删除第 1 张图失败：存檔失敗');
  await page.click('#be-tabs [data-tab="還原"]');
  db.answers['/api/v1/products/batch-restore'] = (body) => ({ restored: 0, failed: 1, results: [{ id: body.ids[0], ok: false, error: '无可还原记录' }] });
  await page.click('#bt-restore');
  const win = page.locator('#batch-result');
  const run = (await win.locator('.bres-counts').textContent()).match(/诊断编号 ([0-9a-f]{32})/)[1];
  await page.evaluate(() => (navigator.clipboard.writeText = () => Promise.reject(new Error('denied'))));
  await win.locator('[data-bres="copy"]').click();
  await toastIs(page, '请手动复制');
  await page.evaluate(() => delete navigator.clipboard.writeText);
  await app.browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await win.locator('[data-bres="copy"]').click();
  await toastIs(page, '诊断编号已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '批量还原结果 · 诊断编号 ' + run);

  // A stored empty word list stays empty after a reload.
  await win.locator('[data-bres="close"]').click();
  await page.click('#be-tabs [data-tab="違規商品"]');
  await page.fill('#bt-ban-words', '');
  await page.reload();
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.locator('.ftree-node', { hasText: '杯子' }).click();
  await page.waitForFunction(() => !document.querySelector('#select-all').disabled);
  await page.click('#select-all');
  await page.click('#batch-edit');
  await page.click('#be-tabs [data-tab="違規商品"]');
  assert.equal(await page.inputValue('#bt-ban-words'), '');
  assert.deepEqual(app.errors, []);
});

test('"套用" and "還原" over more than a part: parts of 1000 one after another, a failing part stops the rest and fails its ids', async (t) => {
  const products = Array.from({ length: 2300 }, (_, i) => P(String(i + 1)));
  const app = await open(t, {
    products,
    answers: {
      '/api/v1/products/logistics': () => ({ logistics: {} }),
      '/api/v1/products/batch': (body) => (body.ids.includes('1001')
        ? { status: 500, data: { error: '写入失败' } }
        : { updated: body.ids.length, failed: 0, results: [] }),
    },
  });
  const { page, db } = app;
  assert.equal(await text(page, '#be-apply'), '套用到 2300 件');
  await page.click('#be-tabs [data-tab="價格"]');
  await page.fill('#be-discount', '0.9');
  await page.click('#be-apply');
  await toastIs(page, '批量编辑完成：已更新 1000 件，失敗 1300 件');
  const sent = db.posts.filter(([r]) => r === '/api/v1/products/batch').map(([, b]) => b.ids.length);
  assert.deepEqual(sent, [1000, 1000], 'the third part is never sent');
  assert.match(await text(page, '#batch-result .bres-counts'), /^成功 1000 ｜ 失败 1300/);
  // The failed part's and the unsent ids carry the error, after the first
  // part's rows (the window draws only the rows in view).
  assert.equal(await page.locator('#batch-result .bres-row').first().textContent(), '✔商品1');
  await page.locator('#batch-result .bres-body .vscroll').evaluate((b) => { b.scrollTop = b.scrollHeight; });
  await page.locator('#batch-result .bres-row', { hasText: '商品2300写入失败' }).waitFor();
  assert.equal(await text(page, '#be-apply'), '套用到 2300 件', 'the button comes back');

  // Every part answered: one success toast, three parts.
  db.posts.length = 0;
  db.answers['/api/v1/products/batch'] = (body) => ({ updated: body.ids.length, failed: 0, results: [] });
  await page.evaluate(() => document.querySelector('#batch-result [data-bres="close"]')?.click());
  await page.click('#be-apply');
  await toastIs(page, '批量编辑完成：已更新 2300 件');
  assert.deepEqual(db.posts.filter(([r]) => r === '/api/v1/products/batch').map(([, b]) => b.ids.length), [1000, 1000, 300]);

  // "還原" goes in the same parts and counts what the route calls restored.
  db.answers['/api/v1/products/batch-restore'] = (body) => ({ restored: body.ids.length, failed: 0, results: [] });
  await page.evaluate(() => document.querySelector('#batch-result [data-bres="close"]')?.click());
  await page.click('#be-tabs [data-tab="還原"]');
  await page.click('#bt-restore');
  await toastIs(page, '批量还原完成：成功 2300');
  assert.deepEqual(db.posts.filter(([r]) => r === '/api/v1/products/batch-restore').map(([, b]) => b.ids.length), [1000, 1000, 300]);
  assert.equal(await text(page, '#bt-restore'), '還原勾選商品', 'the button gets its label back');
});
