'use strict';
// AI category runs from the batch window in Chromium with a fake classifier:
// batches over three workers, rows for review, the retry, refusal while
// running, an account change, and the two fills in batches of 50.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('../extension/lib/timing.js');
const { P, open, text, toastIs } = require('./lib/batch_app.js');

const leaf = (id) => ({ categoryId: id, path: ['居家', '杯子'] });

test('AI run: batches 5, 20, 20 over three workers, rows for review, the panel, the retry', async (t) => {
  const products = Array.from({ length: 45 }, (_, i) => P(String(i + 1)));
  let inFlight = 0;
  let most = 0;
  // Each call is held until three are out (or 5 s pass, when the page never
  // sends a third), so a slow bridge cannot make them look sequential.
  let allOut;
  const three = new Promise((r) => (allOut = r));
  const app = await open(t, { products, answers: { '/api/v1/products/logistics': () => ({ logistics: {} }) } }, (d) => {
    d.on('ClassifyProductsBatch', async ([ids]) => {
      inFlight++;
      most = Math.max(most, inFlight);
      if (inFlight === 3) allOut();
      await Promise.race([three, new Promise((r) => setTimeout(r, 5000))]);
      inFlight--;
      return ids.map((id) => {
        if (id === '2') return { id, skipped: true };
        if (id === '3') return { id, needsReview: true, reviewKey: 'k3', suggestion: { id: 100005, path: ['居家', '杯子'] }, error: '待人工确认：两个叶子相近', savedCategoryName: '杯' };
        if (id === '4') return { id, needsReview: true, reviewKey: 'k4', error: '资料不足' };
        if (id === '5') return { id, error: '模型超时' };
        if (id === '6') return { id, categoryId: 0 };
        return { id, ...leaf(100005) };
      });
    });
  });
  const { page, desktop } = app;
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-ai');
  assert.equal(await page.locator('#be-win').isHidden(), true, 'the window closes first');
  await page.locator('#batch-result').waitFor();
  assert.deepEqual(desktop.callsOf('ClassifyProductsBatch').map(([ids]) => ids.length), [5, 20, 20]);
  assert.equal(most, 3);
  assert.match(await page.locator('#toast').textContent(), /^批量分类完成　成功 40 \/ 跳过 1 \/ 待确认 2 \/ 失败 2 ｜ 已核实官方名称和 ID 41 \/ 45/);
  assert.equal(await page.locator('#toast').getAttribute('class'), 'toast show err');
  assert.equal(await text(page, '#bc-label'), 'AI 分类完成　45 / 45');
  const win = page.locator('#batch-result');
  assert.equal(await text(page, '#batch-result .bres-title'), '批量 AI 分类处理明细');
  assert.match(await text(page, '#batch-result .bres-counts'), /^成功 40 \/ 跳过 1 \/ 待确认 2 \/ 失败 2 ｜ 已核实官方名称和 ID 41 \/ 45 ｜ 3 件可补查/);
  const msgs = await win.locator('.rv-row').evaluateAll((rs) => rs.map((r) => Array.from(r.querySelectorAll('.rv-msg')).map((m) => m.textContent)));
  assert.deepEqual(msgs, [
    ['分类时已保存：杯', '本次建议（待保存）：居家 ＞ 杯子（ID 100005）'],
    ['分类时已保存：未填写', '资料不足'],
    ['模型超时'],
    ['未识别出类目'],
  ]);
  assert.equal(await win.locator('[data-rv="save"]').textContent(), '一键处理所选（1）');
  assert.equal(await win.locator('[data-rv="all"]').textContent(), '全选（4）');
  // Review windows stay on outside clicks.
  await page.mouse.click(5, 5);
  assert.equal(await win.isVisible(), true);

  // Retry only the failures: same mode, earlier confirmations kept.
  desktop.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => ({ id, ...leaf(100006) })));
  await win.locator('[data-rv="retry"]').click();
  await waitFor(async () => (await win.locator('[data-rv="retry"]').count()) === 0, { what: 'the retry button gone' });
  await waitFor(async () => /^成功 42 \/ 跳过 1 \/ 待确认 2 \/ 失败 0/.test(await page.locator('#batch-result .bres-counts').textContent().catch(() => '')), { what: 'retry window' });
  assert.deepEqual(desktop.callsOf('ClassifyProductsBatch').at(-1), [['5', '6']]);
  assert.equal(await page.locator('#batch-result .rv-row').count(), 2);
  assert.equal(await page.locator('#batch-result [data-rv="save"]').textContent(), '一键处理所选（1）', 'the tick is remembered');
  assert.deepEqual(app.errors, []);
});

test('AI run: answers carrying markup are shown in the result window as text, never run', async (t) => {
  const img = '<img src=x onerror="window.__pwned=1">';
  const script = '</script><script>window.__pwned=2</script>';
  const products = [P('1'), P('2'), P('3')];
  const app = await open(t, { products, answers: { '/api/v1/products/logistics': () => ({ logistics: {} }) } }, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) =>
      ids.map((id) => {
        if (id === '1') return { id, error: img };
        if (id === '2') return { id, needsReview: true, reviewKey: 'k2', suggestion: { id: 100005, path: [script, img] }, error: script, savedCategoryName: img };
        return { id, productName: img, needsReview: true, reviewKey: 'k3', error: '资料不足' };
      }),
    );
  });
  const { page } = app;
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-ai');
  const win = page.locator('#batch-result');
  await win.waitFor();
  const msgs = (await win.locator('.rv-msg').allTextContents()).join('\n');
  for (const text of [img, script]) assert.ok(msgs.includes(text), `${text} shown as text in:\n${msgs}`);
  assert.ok((await win.textContent()).includes(img), 'the product name as text');
  assert.equal(await win.locator('.rv-row img, .rv-row script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(app.errors, []);
});

test('the 類目 tab says once how much of the official list the local table holds', async (t) => {
  const leaves = (n) => [{ id: -1, name: '居家', children: Array.from({ length: n }, (_, i) => ({ id: 100003 + i, name: '葉' + i })) }];
  for (const [tree, want] of [
    [leaves(33), ['ℹ 本地類目表只收錄官方 2088 個末級類目中的 33 個，其餘類目在這裡找不到']],
    [leaves(2088), []],
  ]) {
    const app = await open(t, { products: [P('1')] }, (d) => d.on('GetCategoryTree', tree));
    await app.page.click('#be-tabs [data-tab="類目"]');
    if (want.length) await app.page.locator('#bc-coverage:not([hidden])').waitFor();
    else await waitFor(() => app.desktop.callsOf('GetCategoryTree').length === 1, { what: 'the tree' });
    assert.deepEqual(await app.page.locator('#bc-coverage:not([hidden])').allTextContents(), want);
  }
});

test('AI run: re-classify mode, refused while running, an account change stops it', async (t) => {
  const products = Array.from({ length: 120 }, (_, i) => P(String(i + 1)));
  let release;
  const gate = new Promise((r) => (release = r));
  const app = await open(t, { products, answers: { '/api/v1/products/logistics': () => ({ logistics: {} }) } }, (d) => {
    d.on('ReclassifyProductsBatch', async ([ids]) => {
      await gate;
      return ids.map((id) => ({ id, ...leaf(100005) }));
    });
  });
  const { page, desktop } = app;
  await page.click('#be-tabs [data-tab="類目"]');
  await page.uncheck('#bc-skip');
  await page.click('#bc-ai');
  await waitFor(() => desktop.callsOf('ReclassifyProductsBatch').length === 3, { what: 'three in flight' });
  assert.equal(await text(page, '#bc-ai'), 'AI 分类进行中…');
  assert.match(await text(page, '#bc-detail'), /^正在处理，等待首批结果…/);
  await page.click('#batch-edit');
  await page.click('#bc-ai');
  await toastIs(page, '批量 AI 分类正在进行，请查看左下角进度');
  // The session ends under the run (the backend refuses the token).
  app.db.expired = true;
  await page.click('#prod-refresh');
  await page.locator('#login-form').waitFor();
  release();
  await toastIs(page, 'AI 分类中断：分类账号已切换');
  assert.equal(desktop.callsOf('ReclassifyProductsBatch').length, 3, 'no batch after the change');
  assert.match(await text(page, '#bc-label'), /^AI 分类中断/);
  await page.locator('#bc-panel').waitFor({ state: 'hidden', timeout: 9000 });
  assert.equal(await text(page, '#bc-ai'), '批量 AI 分類');
  assert.deepEqual(app.errors, []);
});

test('fills: batches of 50 one after another, failures and not-found rows in the window', async (t) => {
  const products = Array.from({ length: 120 }, (_, i) => P(String(i + 1)));
  const app = await open(t, { products, answers: { '/api/v1/products/logistics': () => ({ logistics: {} }) } }, (d) => {
    d.on('FillCategoryNamesByOwnID', ([ids]) => ids.map((id) => (id === '7' ? { id, error: '類目ID不在表中' } : { id })));
    d.on('FillCategoryIDsByName', ([ids]) => {
      if (ids[0] === '51') throw new Error('斷線');
      return ids.map((id) => (id === '1' ? { id, skipped: true } : id === '2' ? { id, notFound: true } : id === '3' ? { id } : { id, categoryId: 5 }));
    });
  });
  const { page, desktop } = app;
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-fill-path');
  await toastIs(page, '批量補類目完成：成功 119，失败 1');
  assert.match(app.dialogs.at(-1), /^將按每件商品自帶的類目ID反查完整路徑並填上/);
  assert.deepEqual(desktop.callsOf('FillCategoryNamesByOwnID').map(([ids]) => ids.length), [50, 50, 20]);
  assert.equal(await text(page, '#batch-result .bres-title'), '批量補類目失败明细（共 1 件）');
  assert.deepEqual(await page.locator('#batch-result .bres-row').allTextContents(), ['✘商品7類目ID不在表中']);
  await page.locator('#batch-result [data-bres="close"]').click();

  await page.click('#batch-edit');
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-fill-id');
  await toastIs(page, '批量補類目ID完成：成功 67，跳过 1，表里无此类目 1，失败 51');
  assert.equal(await text(page, '#batch-result .bres-title'), '批量補類目ID：失败 51 ｜ 表里无此类目 1 件');
  assert.match(await text(page, '#batch-result .bres-counts'), /^成功 0 ｜ 失败 51 ｜ 表外 1/);
  const first = await page.locator('#batch-result .bres-row').first().textContent();
  assert.equal(first, '✘商品3未解析到類目ID');
  assert.deepEqual(app.errors, []);
});


test('AI run: a batch that throws, the phases recorded, the warning toast after a retry; fills: the progress line, refused while running, one refresh', async (t) => {
  const products = Array.from({ length: 120 }, (_, i) => P(String(i + 1)));
  const fillGate = {};
  fillGate.promise = new Promise((r) => (fillGate.release = r));
  const answers = {
    '/api/v1/products/logistics': () => ({ logistics: {} }),
    // The parts of the diagnostic run, acknowledged as the backend does.
    '/api/v1/diagnostics/report': (b) => ({ ok: true, snapshot: b.snapshot, part: b.part, received: b.rows.length }),
  };
  const app = await open(t, { products, answers }, (d) => {
    d.on('ClassifyProductsBatch', ([ids]) => {
      if (ids.includes('1')) throw new Error('模型斷線');
      return ids.map((id) => (id === '30'
        ? { id, needsReview: true, reviewKey: 'k30', suggestion: { id: 100005, path: ['居家', '杯子'] }, error: '待人工确认：相近' }
        : { id, ...leaf(100005) }));
    });
    d.on('FillCategoryNamesByOwnID', async ([ids]) => {
      if (ids[0] === '51') await fillGate.promise;
      return ids.map((id) => ({ id }));
    });
  });
  const { page, desktop } = app;
  const listReads = () => desktop.callsOf('ApiRequest').filter(([, r]) => r.startsWith('/api/v1/products?view=page')).length;
  const diag = () => app.db.posts.filter(([r]) => r === '/api/v1/diagnostics/report').map(([, b]) => b);

  // Nothing ticked (under the open window): refused before anything starts.
  await page.locator('#select-all').dispatchEvent('click');
  await page.click('#be-tabs [data-tab="類目"]');
  await page.click('#bc-ai');
  await toastIs(page, '请先勾选商品');
  assert.equal(desktop.callsOf('ClassifyProductsBatch').length, 0);

  await page.click('#select-all');
  await page.click('#batch-edit');
  let reads = listReads();
  await page.click('#bc-ai');
  await page.locator('#batch-result [data-rv="retry"]').waitFor();
  assert.deepEqual(desktop.callsOf('ClassifyProductsBatch').map(([ids]) => ids.length), [6, 20, 20, 20, 20, 20, 14]);
  await toastIs(page, '批量分类完成　成功 113 / 跳过 0 / 待确认 1 / 失败 6');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'toast show err');
  const failed = await page.locator('#batch-result .rv-row', { hasText: '模型斷線' }).count();
  assert.equal(failed, 6, 'every id of the thrown batch is a failure with its message');
  await waitFor(() => diag().some((b) => b.phase === 'end'), { what: 'the run recorded' });
  const started = diag().find((b) => b.phase === 'start');
  const run = diag().filter((b) => b.run === started.run);
  // Only phases the backend's report route takes: it refuses any other part whole.
  assert.deepEqual([...new Set(run.map((b) => b.phase))], ['start', 'result', 'end']);
  assert.ok(run.some((b) => b.phase === 'start' && /^开始处理分类子批 \d+ 件$/.test(b.summary)), 'each batch recorded as it starts');
  assert.match(run.find((b) => b.phase === 'start').summary, /^本轮 120 件，跳过已有类目=true$/);
  assert.equal(run.filter((b) => b.phase === 'result' && /^批次调用未完成，耗时 \d+ms$/.test(b.summary)).length, 1);
  const thrownFrom = run[0].run;
  await waitFor(async () => listReads() - reads === 1, { what: 'the list refreshed at the end' });

  // The retry answers clean: only the confirmation is left, in warning style.
  desktop.on('ClassifyProductsBatch', ([ids]) => ids.map((id) => ({ id, ...leaf(100005) })));
  await page.locator('#batch-result [data-rv="retry"]').click();
  await toastIs(page, '批量分类完成　成功 119 / 跳过 0 / 待确认 1 / 失败 0');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'toast show warn');
  await waitFor(() => diag().some((b) => b.phase === 'start' && b.summary.includes('，重试来源 ' + thrownFrom)), { what: 'the retry names its source' });
  await page.locator('#batch-result [data-bres="close"]').click();
  await page.locator('#batch-result').waitFor({ state: 'detached' });

  // A fill: its progress in the selection line, a second start refused.
  await page.click('#batch-edit');
  await page.click('#be-tabs [data-tab="類目"]');
  reads = listReads();
  await page.click('#bc-fill-path');
  await waitFor(async () => (await page.locator('#sel-line').textContent()) === '補類目中 50/120（成功 50 / 失败 0）', { what: 'the progress line' });
  await page.click('#batch-edit');
  await page.click('#bc-fill-path');
  await toastIs(page, '批量補類目正在进行');
  assert.equal(desktop.callsOf('FillCategoryNamesByOwnID').length, 2);
  fillGate.release();
  await toastIs(page, '批量補類目完成：成功 120，失败 0');
  assert.equal(await page.locator('#batch-result').count(), 0, 'no window when nothing failed');
  await waitFor(async () => listReads() - reads === 1, { what: 'one refresh at the end' });
  assert.deepEqual(app.errors, []);
});
