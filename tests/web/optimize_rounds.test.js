'use strict';
// The round runs of the AI image page over a scripted desktop: filling the
// missing positions, the automatic and overwriting rounds and their
// stopping rules, pause, continue and stop, and the cleaning of size charts
// and option images through a backend restart.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openOptApp, product, settle, imgs, statusIs, statusMatches, tickAll, done } = require('./lib/opt_app.js');
const { gate } = require('./lib/editor_app.js');
const { waitFor } = require('../extension/lib/timing.js');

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
      // The frame's heartbeat asks too, every 3 s.
      desktop.on('BackendHealthy', () => app.ctl.healthy === true);
      desktop.on('ReportBackendDown', () => null);
    },
  });
  const { page, desktop } = app;
  await tickAll(app);
  await page.click('#optDemarkBtn');
  // Down for 2 s after the report: one shared wait probes every 800 ms.
  await waitFor(() => desktop.callsOf('ReportBackendDown').length === 1, { what: 'the report' });
  const probes = desktop.callsOf('BackendHealthy').length;
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(desktop.callsOf('Generate').length, 3, 'no retry before the backend is back');
  app.ctl.healthy = true;
  await statusIs(page, '去水印自动补跑已停止（仍有 1 张顽固图未去净）');
  const waited = desktop.callsOf('BackendHealthy').length - probes;
  assert.ok(waited >= 1 && waited <= 5, `${waited} probes in about 2.4 s: one wait for both items`);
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

test('fill and rounds with nothing to do say so; a fill that completes says so', async (t) => {
  const app = await openOptApp(t, {
    pageForm: true,
    products: [
      product('p1', { images: imgs('p1', 2), optimized: { cover: '', suite: ['/generated/p1_0.png', ''] } }),
      product('p2', { images: [] }),
    ],
    beforeLoad: (page, desktop) => {
      desktop.on('GenerateSuite', async ([id, slots]) => {
        const results = {};
        for (const s of slots) {
          results[String(s.slot)] = `/generated/${id}_${s.slot}.png`;
          settle(app.store.get(id), String(s.slot), results[String(s.slot)]);
        }
        return done(results);
      });
    },
  });
  const { page, desktop } = app;
  await page.selectOption('#modeSelect', '7');
  // p2 alone, previewed: no images at all.
  await app.pick('f1');
  await page.locator('[data-vid="p2"]').click();
  await page.click('#optAutoBtn');
  await app.toastText('选中的商品没有需要优化的图片');
  await page.click('#optFillBtn');
  await app.toastText('勾选的商品没有缺失的优化图');
  await tickAll(app);
  await page.click('#optFillBtn');
  await app.toastText('补全完成，缺失图已全部生成');
  assert.deepEqual(desktop.callsOf('GenerateSuite').map((c) => [c[0], c[1].map((s) => s.slot)]), [['p1', [1]]]);
  await page.click('#optFillBtn');
  await app.toastText('勾选的商品没有缺失的优化图');
  assert.equal(desktop.callsOf('GenerateSuite').length, 1);
  assert.deepEqual(app.errors, []);
});
