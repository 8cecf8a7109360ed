'use strict';
// The generation runs of the AI image page over a scripted desktop: what
// each run confirms, asks Generate and GenerateSuite for, shows while it
// runs and records at its end; the points check; the rounds and their
// stopping rules; pause, continue and stop; the cleaning of size charts
// and option images with the recovery from a backend restart; one position
// of the preview; the concurrency bounds.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openOptApp, product, settle } = require('./lib/opt_app.js');
const { gate } = require('./lib/editor_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const imgs = (id, n) => Array.from({ length: n }, (_, i) => `https://img.test/${id}-${i}.jpg`);
const statusIs = (page, want) => page.waitForFunction((w) => {
  const s = document.querySelector('#optStatus').textContent;
  return w instanceof RegExp ? false : s === w || s.startsWith(w + ' · 诊断编号');
}, want);
const statusMatches = (page, re) => waitFor(async () => re.test(await page.locator('#optStatus').textContent()), { what: String(re) });

async function tickAll(app, folder = 'f1') {
  await app.pick(folder);
  await app.page.click('#optSelectAll');
}

const done = (results) => ({ status: 'done', results, errors: {}, error: '' });

test('covers of three products: confirm, calls, live badge, log, result and the balance', async (t) => {
  const gates = [gate(), gate(), gate()];
  const app = await openOptApp(t, {
    balance: { isLedger: true, points: 100, pointsPerImage: 2 },
    products: [
      product('p1', { images: imgs('p1', 2) }),
      product('p2', { images: imgs('p2', 1), optimized: { cover: '/generated/p2_cover.png', suite: null } }),
      product('p3', { images: imgs('p3', 3) }),
    ],
    beforeLoad: (page, desktop) => {
      let n = 0;
      desktop.on('Generate', async ([id, , , slot]) => {
        await gates[n++].promise;
        settle(app.store.get(id), slot, `/generated/${id}_cover.png`);
        return done({ cover: `/generated/${id}_cover.png` });
      });
    },
  });
  const { page, desktop, ctl } = app;
  await tickAll(app);
  const balanceCalls = () => desktop.callsOf('ApiRequest').filter((c) => c[1] === '/api/v1/ai/balance').length;
  const before = balanceCalls();
  const thumbBefore = await page.locator('[data-vid="p2"] img').getAttribute('src');
  await page.click('#genCoverBtn');
  await waitFor(() => desktop.callsOf('Generate').length === 3, { what: 'three calls at once' });
  assert.deepEqual(app.dialogs, ['将生成 3 件商品的主图（共 3 张，预计消耗 6 积分），部分商品已有封面会被覆盖，是否开始？']);
  for (const [id, prompt, refs, slot, conc] of desktop.callsOf('Generate')) {
    assert.deepEqual([refs, slot, conc], [app.store.get(id).images, 'cover', 20], id);
    assert.match(prompt, /1:1/);
    assert.match(prompt, /最高优先级/);
  }
  await waitFor(async () => (await page.locator('#optLiveConc').textContent()) === '⚡ 并发 3/20 · 已出图 0/3 张', { what: 'the badge' });
  assert.equal(await page.locator('#genSuiteBtn').isDisabled(), true);
  assert.equal(await page.locator('#optStopBtn').isVisible(), true);
  gates[0].release();
  await waitFor(async () => (await page.locator('#optLiveConc').textContent()) === '⚡ 并发 2/20 · 已出图 1/3 张', { what: 'one done' });
  gates[1].release();
  gates[2].release();
  await statusMatches(page, /^主图完成 3\/3 · 诊断编号 [0-9a-f]{32}$/);
  const log = (await app.log()).split('\n');
  assert.equal(log[0], '开始生成主图，共 3 件商品（并发 20）…');
  assert.deepEqual(log.slice(1, 4), ['  ↻ 进度 1/3  成功 1  失败 0', '  ↻ 进度 2/3  成功 2  失败 0', '  ↻ 进度 3/3  成功 3  失败 0']);
  assert.equal(log[4], await page.locator('#optStatus').textContent());
  await waitFor(async () => (await page.locator('#optLiveConc').isHidden()), { what: 'the badge hidden' });
  assert.equal(await page.locator('#optStopBtn').isHidden(), true);
  assert.equal(await page.locator('#genSuiteBtn').isDisabled(), false);
  // The cards show the new covers, with a raised version in the address.
  await waitFor(async () => (await page.locator('#optProductGrid .opt-badge:text-is("✓")').count()) === 3, { what: 'three ticks' });
  const thumbAfter = await page.locator('[data-vid="p2"] img').getAttribute('src');
  assert.match(thumbAfter, /^http:\/\/localhost:9000\/generated\/p2_cover\.png\?w=320&v=\d+$/);
  assert.notEqual(thumbAfter, thumbBefore);
  assert.ok(balanceCalls() >= before + 1, 'the check; the end refreshes the panel when the settings page has one');
  assert.deepEqual(app.errors, []);

  // Low points: nothing starts.
  ctl.balance = { isLedger: true, points: 3, pointsPerImage: 2 };
  await page.click('#genCoverBtn');
  await app.toastText('积分不足：当前 3 积分，本次生成 3 张需 6 积分，请先充值');
  assert.equal(desktop.callsOf('Generate').length, 3);
  assert.equal(app.dialogs.length, 1);
  // A balance that cannot be read skips the check; a refused confirm starts nothing.
  ctl.balance = null;
  app.confirmAnswer(false);
  await page.click('#genCoverBtn');
  await waitFor(() => app.dialogs.length === 2, { what: 'the confirm' });
  assert.equal(app.dialogs[1], '将生成 3 件商品的主图（共 3 张），部分商品已有封面会被覆盖，是否开始？');
  assert.equal(desktop.callsOf('Generate').length, 3);
});

test('no target: no folder, nothing ticked or previewed', async (t) => {
  const app = await openOptApp(t, { products: [product('p1')] });
  const { page, desktop } = app;
  for (const btn of ['#genCoverBtn', '#genSuiteBtn', '#optFillBtn', '#optAutoBtn', '#optOverwriteBtn', '#optDemarkBtn']) {
    await app.pick('');
    await page.click(btn);
    await app.toastText('请先在左侧选择文件夹');
    await app.pick('f1');
    await page.click(btn);
    await app.toastText('请先勾选或选择商品');
  }
  assert.equal(desktop.callsOf('Generate').length + desktop.callsOf('GenerateSuite').length, 0);
  assert.deepEqual(app.dialogs, []);
});

test('suites: positions, the cover-style flag, failed positions in the panel and the preview, a refused product', async (t) => {
  const app = await openOptApp(t, {
    balance: { isLedger: false, points: 0, pointsPerImage: 1 },
    products: [
      product('p1', { name: '六图商品', images: imgs('p1', 6) }),
      product('p2', { name: '太多图', images: imgs('p2', 22) }),
    ],
    beforeLoad: (page, desktop) => {
      desktop.on('GenerateSuite', async ([id, slots]) => {
        if (id === 'p2') throw new Error('套图最多 21 张');
        const results = {};
        for (const s of slots) {
          if (s.slot === 2 || s.slot === 5) continue;
          results[String(s.slot)] = `/generated/${id}_${s.slot}.png`;
          settle(app.store.get(id), String(s.slot), results[String(s.slot)]);
        }
        return { status: 'done', results, errors: { 2: '中转站超时', 5: '中转站超时' }, error: '中转站超时' };
      });
    },
  });
  const { page, desktop } = app;
  await app.pick('f1');
  await page.selectOption('#modeSelect', '6');
  await page.locator('[data-vid="p1"] .opt-name').click();
  await page.locator('#optResult .opt-cur').waitFor();
  await page.locator('[data-vid="p1"] .opt-tick').click();
  await page.locator('[data-vid="p2"] .opt-tick').click();
  await page.click('#genSuiteBtn');
  await statusMatches(page, /^套图完成 0\/2（2 失败） · 诊断编号 [0-9a-f]{32}$/);
  assert.deepEqual(app.dialogs, ['将生成 2 件商品的套图（共 28 张，预计消耗 28 积分），是否开始？']);
  const calls = desktop.callsOf('GenerateSuite');
  const p1 = calls.find((c) => c[0] === 'p1');
  assert.deepEqual(p1[1].map((s) => s.slot), [0, 1, 2, 3, 4, 5]);
  assert.deepEqual(p1[1][3].refs, [imgs('p1', 6)[3]], 'the differential suite: position 3 sees its own image');
  assert.deepEqual(p1[1][0].refs, imgs('p1', 6));
  assert.deepEqual([p1[2], p1[3]], [20, false]);
  // Panel: two records, the suite one with its positions counted from 1.
  assert.equal(await page.locator('#optFailPanel .opt-fail-head').textContent(), '失败 3 张（点上方「自动补跑」重试）');
  const rows = await page.locator('#optFailPanel .opt-fail-row').evaluateAll((els) => els.map((e) => [e.textContent, e.title]));
  assert.deepEqual(rows.sort(), [['六图商品 套图 · 槽位 3,6', '中转站超时'], ['太多图 套图', '套图最多 21 张']]);
  await waitFor(async () => /^套图生成失败：(中转站超时|套图最多 21 张) · 诊断编号/.test(await page.locator('#toast').textContent()), { what: 'the toast' });
  // The preview marks the failed positions with their "▶".
  await waitFor(async () => (await page.locator('#optResult .opt-slot.failed').count()) === 2, { what: 'failed positions' });
  assert.deepEqual(await page.locator('#optResult .opt-slot.failed span').allTextContents(), ['图3 失败', '图6 失败']);
  assert.equal(await page.locator('#optResult .opt-slot.failed button').first().getAttribute('title'), '生成该槽位');
  assert.equal(await page.locator('[data-vid="p1"] .opt-badge.prog').textContent(), '4/6');

  // The preview's "▶" on position 3: one Generate, then a failure of it.
  desktop.on('Generate', async ([id, , , slot]) => {
    if (desktop.callsOf('Generate').length > 1) return { status: 'failed', results: {}, errors: { [slot]: '余额不足' }, error: '余额不足' };
    settle(app.store.get(id), slot, `/generated/${id}_${slot}.png`);
    return done({ [slot]: `/generated/${id}_${slot}.png` });
  });
  await page.locator('#optResult [data-regen="2"]').click();
  await waitFor(async () => (await app.log()).endsWith('  图3 生成成功'), { what: 'one position' });
  const [id, prompt, refs, slot] = desktop.callsOf('Generate')[0];
  assert.deepEqual([id, refs, slot], ['p1', [imgs('p1', 6)[2]], '2']);
  assert.match(prompt, /副图/);
  await waitFor(async () => (await page.locator('#optResult .opt-slot.failed span').allTextContents()).join() === '图6 失败', { what: 'mark cleared' });
  await page.locator('#optResult [data-regen="5"]').click();
  await app.toastText('第 6 张生成失败：余额不足');
  assert.equal(await page.locator('#optStatus').textContent(), '重新生成第 6 张…');
  assert.ok((await app.log()).endsWith('  图6 生成失败：余额不足'));

  // A cover style's suite run asks for position 0 alone, flagged cover-only.
  await page.selectOption('#modeSelect', '0');
  await page.click('#optSelectAll');
  assert.equal(await page.locator('#optSelCount').textContent(), '', 'both were ticked: "取消全选"');
  await page.locator('[data-vid="p1"] .opt-tick').click();
  await page.click('#genSuiteBtn');
  await waitFor(() => desktop.callsOf('GenerateSuite').length === 3, { what: 'the cover-style call' });
  const last = desktop.callsOf('GenerateSuite')[2];
  assert.deepEqual([last[0], last[1].map((s) => s.slot), last[3]], ['p1', [0], true]);
  assert.equal(app.dialogs.at(-1), '将生成 1 件商品的套图（共 1 张，预计消耗 1 积分），部分商品已有套图会被覆盖，是否开始？');
  assert.deepEqual(app.errors, []);
});

test('filling missing images, the automatic rounds and the overwriting rounds', async (t) => {
  // p3's position 1 never succeeds.
  const app = await openOptApp(t, {
    pageForm: true,
    products: [
      product('p1', { images: imgs('p1', 3), optimized: { cover: 'c', suite: ['', '/generated/p1_1.png', ''] } }),
      product('p2', { images: imgs('p2', 2), optimized: { cover: '', suite: ['/generated/p2_0.png', '/generated/p2_1.png'] } }),
      product('p3', { images: imgs('p3', 2) }),
    ],
    beforeLoad: (page, desktop) => {
      desktop.on('GenerateSuite', async ([id, slots]) => {
        const results = {};
        for (const s of slots) {
          if (id === 'p3' && s.slot === 1 && !app.ctl.healP3) continue;
          results[String(s.slot)] = `/generated/${id}_${s.slot}.png`;
          settle(app.store.get(id), String(s.slot), results[String(s.slot)]);
        }
        return done(results);
      });
    },
  });
  const { page, desktop } = app;
  await page.selectOption('#modeSelect', '7');
  await tickAll(app);
  // Fill: p1 misses 0 (a cover does not count here) and 2; p3 both.
  await page.click('#optFillBtn');
  await statusMatches(page, /^补全缺图完成 1\/2（1 失败） · 诊断编号/);
  assert.deepEqual(app.dialogs, ['检测到 2 件商品缺 4 张优化图，只补跑这 4 张？']);
  const fills = desktop.callsOf('GenerateSuite').map((c) => [c[0], c[1].map((s) => s.slot)]).sort();
  assert.deepEqual(fills, [['p1', [0, 2]], ['p3', [0, 1]]]);
  assert.equal(await page.locator('#optFailPanel .opt-fail-row').textContent(), '商品p3 套图 · 槽位 2');

  // Automatic rounds: 7 images → threshold 1; p3's one missing image stays
  // missing, but 1 ≤ 1 ends it at once.
  await page.click('#optAutoBtn');
  await statusIs(page, '自动补跑完成');
  await app.toastText('自动补跑完成');
  assert.equal(app.dialogs[1], '将自动优化 3 件商品的缺图（共 7 张），\n每轮自动补跑，直到缺图 ≤ 1 张（初始的 0.5%）为止。是否开始？');
  assert.deepEqual((await app.log()).split('\n'), ['自动补跑开始：3 件 / 共 7 张，阈值 1 张（0.5%）', '— 第 1 轮：缺图 1 张', '✓ 缺图 1 ≤ 阈值 1，自动补跑完成']);
  assert.equal(desktop.callsOf('GenerateSuite').length, 2, 'nothing run');

  // Overwriting: round 1 every position (p3 position 1 fails, 1 > threshold? no: 1 ≤ 1).
  app.ctl.healP3 = false;
  await page.click('#optOverwriteBtn');
  await statusIs(page, '覆盖补跑完成');
  assert.equal(app.dialogs[2], '将覆盖重跑 3 件商品的套图（含封面，共 7 张），\n已生成的图会被新图覆盖，失败自动补跑到 ≤ 1 张（初始的 0.5%）为止。是否开始？');
  const log = (await app.log()).split('\n');
  assert.equal(log[0], '覆盖补跑开始：3 件 / 共 7 张，阈值 1 张（0.5%）');
  assert.deepEqual(log.filter((l) => l.startsWith('—') || l.startsWith('✓') || l.startsWith('✗')), ['— 第 1 轮：失败 1 张', '✓ 失败 1 ≤ 阈值 1，覆盖补跑完成']);
  const round1 = desktop.callsOf('GenerateSuite').slice(2).map((c) => [c[0], c[1].map((s) => s.slot)]).sort();
  assert.deepEqual(round1, [['p1', [0, 1, 2]], ['p2', [0, 1]], ['p3', [0, 1]]]);
  assert.deepEqual(app.errors, []);
});

test('rounds that stop shrinking end; the overwriting round reruns only what failed', async (t) => {
  // Every product of 100 images with one position that always fails, and
  // another that fails only the first time.
  const many = ['p1', 'p2', 'p3'].map((id) => product(id, { images: imgs(id, 100) }));
  const seen = new Map();
  const app = await openOptApp(t, {
    products: many,
    beforeLoad: (page, desktop) => {
      desktop.on('GenerateSuite', async ([id, slots]) => {
        const results = {};
        for (const s of slots) {
          const key = id + ':' + s.slot;
          seen.set(key, (seen.get(key) || 0) + 1);
          if (s.slot === 7 || (s.slot === 8 && seen.get(key) === 1)) continue;
          results[String(s.slot)] = `/generated/${id}_${s.slot}.png`;
          settle(app.store.get(id), String(s.slot), results[String(s.slot)]);
        }
        return done(results);
      });
    },
  });
  const { page, desktop } = app;
  await page.selectOption('#modeSelect', '8');
  await tickAll(app);
  // 300 images → threshold 2; round 1 fails 6, round 2 reruns those 6 and fails 3, round 3 fails 3 again.
  await page.click('#optOverwriteBtn');
  await statusIs(page, '覆盖补跑完成');
  const marks = (await app.log()).split('\n').filter((l) => /^[—✓✗]/.test(l));
  assert.deepEqual(marks, ['— 第 1 轮：失败 6 张', '— 第 2 轮：失败 3 张', '— 第 3 轮：失败 3 张', '✗ 本轮失败没有减少（剩 3 张多为反复失败的图），自动停止']);
  const rounds = desktop.callsOf('GenerateSuite').map((c) => c[1].map((s) => s.slot));
  assert.deepEqual(rounds.slice(3).map((r) => r.join()), ['7,8', '7,8', '7,8', '7', '7', '7']);
  // The automatic round: 3 missing, threshold 2, and the next round misses as many.
  await page.click('#optAutoBtn');
  await statusIs(page, '自动补跑完成');
  const auto = (await app.log()).split('\n').filter((l) => /^[—✓✗]/.test(l));
  assert.deepEqual(auto, ['— 第 1 轮：缺图 3 张', '— 第 2 轮：缺图 3 张', '✗ 本轮缺图没有减少（剩 3 张多为反复失败的图），自动停止']);
  assert.deepEqual(desktop.callsOf('GenerateSuite').slice(9).map((c) => c[1].map((s) => s.slot).join()), ['7', '7', '7']);
});

test('pause, continue and stop', async (t) => {
  const gates = [];
  const app = await openOptApp(t, {
    products: ['p1', 'p2', 'p3', 'p4'].map((id) => product(id)),
    beforeLoad: (page, desktop) => {
      desktop.on('Generate', async ([id]) => {
        const g = gate();
        gates.push(g);
        await g.promise;
        if (app.ctl.throwNext) throw new Error('连接中断');
        settle(app.store.get(id), 'cover', `/generated/${id}_cover.png`);
        return done({ cover: `/generated/${id}_cover.png` });
      });
    },
  });
  const { page, desktop } = app;
  await page.fill('#optConcurrency', '1');
  await page.dispatchEvent('#optConcurrency', 'change');
  await tickAll(app);
  await page.click('#genCoverBtn');
  await waitFor(() => gates.length === 1, { what: 'first call' });
  await page.click('#optPauseBtn');
  assert.equal(await page.locator('#optStatus').textContent(), '⏸ 已暂停（在途任务完成后停止取新任务）…');
  assert.equal(await page.locator('#optPauseBtn').textContent(), '▶ 继续');
  gates[0].release();
  await statusIs(page, '⏸ 已暂停（完成 1/4，剩 3 件）');
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(desktop.callsOf('Generate').length, 1, 'no new work while paused');
  await page.click('#optPauseBtn');
  await waitFor(() => gates.length === 2, { what: 'continued' });
  assert.ok((await app.log()).includes('▶ 继续生成，剩 3 件…'));
  assert.notEqual(desktop.callsOf('Generate')[1][0], desktop.callsOf('Generate')[0][0], 'only the rest');
  // Stop while the second is out; it throws afterwards and is not counted.
  await page.click('#optStopBtn');
  assert.equal(await page.locator('#optStatus').textContent(), '■ 正在停止（取消在途任务）…');
  assert.equal(await page.locator('#optPauseBtn').isHidden(), true);
  app.ctl.throwNext = true;
  gates[1].release();
  await statusMatches(page, /^已停止（完成 1\/4） · 诊断编号/);
  assert.equal(desktop.callsOf('Generate').length, 2);
  assert.equal(await page.locator('#optFailPanel').textContent(), '');
  assert.ok((await app.log()).includes('■ 已请求停止'));
});

test('cleaning size charts and option images, through a backend restart', async (t) => {
  let healthy = 0;
  const app = await openOptApp(t, {
    balance: { isLedger: true, points: 50, pointsPerImage: 5 },
    products: [
      product('p1', {
        name: '尺码商品', sizeChart: '/generated/p1_size.png', skuImageCount: 3,
        variations: [{ name: '色', options: ['红', '蓝'], images: ['https://img.test/r.jpg', 'https://img.test/r.jpg'] }],
        models: [{ name: '红', image: 'https://img.test/m.jpg' }],
      }),
      product('p2', { skuImageCount: 1, skuDemarked: true }),
    ],
    beforeLoad: (page, desktop) => {
      desktop.on('Generate', async ([id, , refs, slot]) => {
        const first = desktop.callsOf('Generate').filter((c) => c[3] === slot).length === 1;
        if (first && slot !== 'sku-0') throw new Error('无法连接服务器（127.0.0.1:8099）：请检查网络或服务器地址');
        if (slot === 'sku-0') return { status: 'failed', results: {}, errors: { [slot]: '图被拒' }, error: '图被拒' };
        settle(app.store.get(id), slot, `/generated/${id}_${slot}.png`);
        return done({ [slot]: `/generated/${id}_${slot}.png` });
      });
      desktop.on('BackendHealthy', () => ++healthy >= 2);
      desktop.on('ReportBackendDown', () => null);
    },
  });
  const { page, desktop } = app;
  await tickAll(app);
  await page.click('#optDemarkBtn');
  await statusIs(page, '去水印自动补跑已停止（仍有 1 张顽固图未去净）');
  await app.toastText('仍有 1 张顽固图未去净');
  assert.deepEqual(app.dialogs, ['将给 1 件商品去水印（当前还有 规格图 1 张，SKU图 2 张，共 3 张，预计消耗 15 积分）。\n自动循环补跑，直到全部去完或某轮没进展为止。是否开始？']);
  const calls = desktop.callsOf('Generate');
  // One item per image, the shared address once; the two transport
  // failures retried once each after one shared wait.
  assert.deepEqual(calls.map((c) => c[3]).sort(), ['sizechart', 'sizechart', 'sku-0', 'sku-0', 'var-0-0', 'var-0-0']);
  const chart = calls.find((c) => c[3] === 'sizechart');
  assert.deepEqual(chart[2], ['/generated/p1_size.png']);
  assert.match(chart[1], /^这是一张尺码表/);
  assert.match(calls.find((c) => c[3] === 'var-0-0')[1], /^这是一张规格选项小图/);
  assert.equal(desktop.callsOf('ReportBackendDown').length, 1);
  assert.equal(desktop.callsOf('BackendHealthy').length, 2, 'one wait shared by both items');
  assert.equal(await page.locator('#optPauseBtn').isHidden(), true);
  const log = (await app.log()).split('\n');
  assert.equal(log[0], '去水印自动补跑：正在扫描还没去水印的图…');
  assert.equal(log[1], '去水印自动补跑开始：1 件 / 待去 3 张');
  assert.ok(log.includes('  ✗ 尺码商品 SKU图失败：图被拒'));
  assert.deepEqual(log.filter((l) => /^[—✓✗]/.test(l)), ['— 第 1 轮结束：还剩 1 张待去水印', '— 第 2 轮结束：还剩 1 张待去水印', '✗ 本轮待去张数没有减少（剩 1 张多为反复失败的图），自动停止']);
  assert.ok(!desktop.callsOf('ApiRequest').some((c) => c[1] === '/api/v1/products/p2'), 'an entry marked cleaned is not loaded');

  // Once everything is clean there is nothing to do.
  app.store.get('p1').skuDemarkedSlots.push('sku-0');
  await page.click('#optDemarkBtn');
  await app.toastText('选中的商品都已经去过水印，没有需要去水印的图');
  assert.equal(app.dialogs.length, 1);
});

test('the concurrency a member may set, and the administrator', async (t) => {
  const member = await openOptApp(t, {
    me: { maxConc: 0 },
    beforeLoad: (page) => page.addInitScript(() => localStorage.setItem('keloOptConc', '50')),
  });
  const input = member.page.locator('#optConcurrency');
  assert.equal(await input.inputValue(), '30');
  assert.equal(await input.getAttribute('title'), '同时生成几张图（1~30，真正打到中转站的并发，改完立即生效）');
  for (const [typed, shown] of [['0', '1'], ['12', '12'], ['99', '30']]) {
    await input.fill(typed);
    await input.dispatchEvent('change');
    assert.equal(await input.inputValue(), shown, typed);
  }
  assert.equal(await member.page.evaluate(() => localStorage.getItem('keloOptConc')), '30');
  const admin = await openOptApp(t, { me: { isAdmin: true, maxConc: 3 } });
  assert.equal(await admin.page.locator('#optConcurrency').inputValue(), '20');
  assert.equal(await admin.page.locator('#optConcurrency').getAttribute('max'), '500');
});
