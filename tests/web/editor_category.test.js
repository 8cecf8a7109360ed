'use strict';
// The editor's category help in the built page: the column picker, the
// leaf search, "按ID填" and the AI suggestion, with the desktop's category
// methods scripted.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openEditorApp, product, gate } = require('./lib/editor_app.js');

const TREE = [
  { id: -1, name: '美妝', children: [{ id: -3, name: '臉部', children: [{ id: 100017, name: '洗面乳' }, { id: 100018, name: '卸妝' }] }] },
  { id: -2, name: '服飾', children: [{ id: 100005, name: '上衣' }, { id: -4, name: '配件', unavailable: true }] },
];
const texts = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent));

test('the column picker: located category, breadcrumb, unavailable node, leaf, search', async (t) => {
  const searches = {};
  const app = await openEditorApp(t, {
    products: [product({ attributes: { categoryId: '100017', categoryName: '美妝/臉部/洗面乳', brand: '', condition: '', attrs: {} } })],
    beforeLoad: (page, d) => {
      d.on('GetCategoryTree', TREE);
      d.on('SearchCategoryLeaves', async ([q]) => {
        if (searches[q]) await searches[q].promise;
        if (q === '壞') throw new Error('目錄未載入');
        if (q === '無') return null;
        return [{ id: 100017, path: ['美妝', '臉部', '洗面乳'] }, { id: 100018, path: ['美妝', '臉部', q] }];
      });
    },
  });
  const { page } = app;
  await app.open('p1');
  await page.locator('#ed-cat-id').waitFor();
  await page.click('button[data-act="cat-pick"]');
  await page.locator('#cat-picker').waitFor();
  assert.equal(await page.locator('#cat-picker h3').textContent(), '选择商品类目');
  // The small table says so once: three leaves of 2088 ("配件" claims children it lacks).
  assert.deepEqual(await texts(page, '#cat-picker .muted'), ['ℹ 本地類目表只收錄官方 2088 個末級類目中的 3 個，其餘類目在這裡找不到']);
  assert.equal(await page.locator('#cat-crumb').textContent(), '全部 › 美妝 › 臉部');
  assert.deepEqual(await texts(page, '.cat-col'), ['美妝 ›服飾 ›', '臉部 ›', '洗面乳卸妝']);
  assert.deepEqual(await texts(page, '.cat-node.current'), ['洗面乳']);

  await page.click('#cat-crumb a >> nth=0');
  assert.equal(await page.locator('.cat-col').count(), 1);
  await page.click('.cat-node:text("服飾")');
  assert.equal(await page.locator('#cat-crumb').textContent(), '全部 › 服飾');
  await page.click('.cat-node:text("配件")');
  await app.toastText('本地類目表缺少下一層，請搜尋其他具體類目');
  assert.equal(await page.locator('.cat-col').count(), 2);
  await page.click('.cat-node:text("上衣")');
  await app.toastText('已選類目：服飾/上衣（類目ID 100005）');
  assert.equal(await page.locator('#cat-picker').count(), 0);
  assert.deepEqual([await page.inputValue('#ed-cat-name'), await page.inputValue('#ed-cat-id')], ['服飾/上衣', '100005']);

  // Opened again at the applied category; the tree is fetched once.
  await page.click('button[data-act="cat-pick"]');
  await page.locator('#cat-picker').waitFor();
  assert.deepEqual(await texts(page, '.cat-node.current'), ['上衣']);
  assert.equal(app.desktop.callsOf('GetCategoryTree').length, 1);

  // An answer to an older query is dropped.
  searches['洗'] = gate();
  await page.fill('#cat-search', '洗');
  while (!app.desktop.callsOf('SearchCategoryLeaves').length) await new Promise((r) => setTimeout(r, 20));
  await page.fill('#cat-search', '洗面');
  await page.waitForFunction(() => document.querySelectorAll('.cat-result').length === 2);
  searches['洗'].release();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await texts(page, '.cat-result'), ['美妝 ＞ 臉部 ＞ 洗面乳（100017）', '美妝 ＞ 臉部 ＞ 洗面（100018）']);
  for (const [q, want] of [['無', '找不到類目，可換個關鍵詞或從下方逐層選。'], ['壞', '搜尋失敗：目錄未載入']]) {
    await page.fill('#cat-search', q);
    await page.waitForFunction((w) => document.querySelector('#cat-results').textContent === w, want);
  }
  await page.fill('#cat-search', '卸');
  await page.locator('.cat-result >> nth=1').click();
  await app.toastText('已選類目：美妝/臉部/卸（類目ID 100018）');
  assert.equal(await page.locator('#cat-picker').count(), 0);

  // Applied categories are saved by "保存" only.
  assert.equal(app.puts.length, 0);
  app.desktop.on('ResolveCategoryByID', { found: true, leaf: true, categoryId: 100018, name: '卸妝', path: ['美妝', '臉部', '卸妝'], fullName: '美妝/臉部/卸妝' });
  await page.click('#ed-save');
  await app.toastText('保存成功');
  assert.deepEqual(app.puts[0].attributes.categoryPath, ['美妝', '臉部', '卸妝']);
  assert.deepEqual(app.errors, []);
});

test('"按ID填" and "AI 推薦類目"', async (t) => {
  const app = await openEditorApp(t, {
    products: [product({
      name: '洗面乳 100ml', description: '<p>溫和<b>潔淨</b></p>',
      attributes: { categoryId: '5', categoryName: '舊', brand: 'ACME', condition: '', attrs: { 容量: '100ml' } },
      variations: [{ name: '款式', options: ['a', 'b', 'c', 'd', 'e', 'f'], images: [] }],
    })],
  });
  const { page, desktop } = app;
  await app.open('p1');
  await page.locator('#ed-cat-id').waitFor();
  const byId = '#ed-cat-byid';
  await page.fill('#ed-cat-id', '');
  await page.click(byId);
  await app.toastText('請先輸入類目ID');

  const held = gate();
  desktop.on('ResolveCategoryByID', async ([id]) => {
    if (id === '100017') await held.promise;
    if (id === '1') throw new Error('目錄未載入');
    return id === '100017' || id === '100018'
      ? { found: true, leaf: true, categoryId: Number(id), name: 'x', path: ['美妝', '臉部', id === '100017' ? '洗面乳' : '卸妝'], fullName: '' }
      : { found: false, leaf: false, categoryId: 0, name: '', path: null, fullName: '' };
  });
  await page.fill('#ed-cat-id', '100017');
  await page.click(byId);
  await page.waitForFunction(() => document.querySelector('#ed-cat-byid').textContent === '查詢中…');
  held.release();
  await app.toastText('已填類目：美妝/臉部/洗面乳');
  assert.equal(await page.inputValue('#ed-cat-name'), '美妝/臉部/洗面乳');
  assert.equal(await page.locator(byId).textContent(), '按ID填');
  for (const [id, want] of [['999', '類目ID「999」在本地類目樹中找不到'], ['1', '查詢失敗：目錄未載入']]) {
    await page.fill('#ed-cat-id', id);
    await page.click(byId);
    await app.toastText(want);
  }

  // AI: the draft, an answer with a path and its adoption.
  const ai = '#ed-cat-ai';
  let answer = { categoryId: 100018, path: ['美妝', '臉部', '卸妝'], raw: '' };
  const aiHeld = {};
  desktop.on('ClassifyCategory', async () => {
    if (aiHeld.g) await aiHeld.g.promise;
    if (answer instanceof Error) throw answer;
    return answer;
  });
  await page.click(ai);
  await page.waitForFunction(() => document.querySelector('#ed-cat-hint').textContent.includes('採用建議'));
  assert.deepEqual(desktop.callsOf('ClassifyCategory')[0][0], {
    title: '洗面乳 100ml', currentCategoryId: '100017', currentCategoryName: '美妝/臉部/洗面乳', incompleteObjectSpecs: true,
    attrs: { 容量: '100ml' }, hints: ['款式=a、b、c、d、e', '品牌=ACME'], description: '溫和潔淨',
  });
  assert.equal(await page.locator('#ed-cat-hint').textContent(), '美妝 ＞ 臉部 ＞ 卸妝（100018） 採用建議');
  await page.click('button[data-act="cat-adopt"]');
  await app.toastText('已選類目：美妝/臉部/卸妝（類目ID 100018）');
  assert.equal(await page.locator('#ed-cat-hint').textContent(), '已填入，點「保存」後生效。');
  assert.equal(await page.inputValue('#ed-cat-id'), '100018');

  // A suggestion for an older draft is not adopted.
  await page.click(ai);
  await page.waitForFunction(() => document.querySelector('#ed-cat-hint').textContent.includes('採用建議'));
  await page.fill('#ed-name', '洗面乳 200ml');
  await page.click('button[data-act="cat-adopt"]');
  assert.equal(await page.locator('#ed-cat-hint').textContent(), '商品資料已變更，請重新推薦。');

  aiHeld.g = gate();
  await page.click(ai);
  await page.waitForFunction(() => document.querySelector('#ed-cat-ai').textContent === '推薦中…');
  await page.fill('#ed-brand', 'Other');
  aiHeld.g.release();
  await page.waitForFunction(() => document.querySelector('#ed-cat-hint').textContent === '商品資料已變更，請重新推薦。');
  assert.equal(await page.locator(ai).textContent(), 'AI 推薦類目');
  delete aiHeld.g;

  for (const [a, want] of [
    [{ categoryId: 0, path: null, raw: '無法判斷' }, '無法判斷。可點「選類目」按名稱或 ID 搜尋。'],
    [{ categoryId: 100017, path: [], raw: '' }, '類目待確認。可點「選類目」按名稱或 ID 搜尋。'],
    [new Error('額度用完'), '推薦失敗：額度用完'],
  ]) {
    answer = a;
    await page.click(ai);
    await page.waitForFunction((w) => document.querySelector('#ed-cat-hint').textContent === w, want);
  }
  await page.fill('#ed-name', '');
  await page.click(ai);
  await app.toastText('請先填寫商品名稱');
  assert.deepEqual(app.errors, []);
});
