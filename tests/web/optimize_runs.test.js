'use strict';
// The generation runs of the AI image page over a scripted desktop: what
// the cover and suite runs confirm, ask Generate and GenerateSuite for,
// show while they run and record at their end; the points check; one
// position of the preview; the concurrency bounds. The rounds, pause and
// stop and the cleaning runs are in optimize_rounds.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openOptApp, product, settle, imgs, statusMatches, tickAll, done } = require('./lib/opt_app.js');
const { gate } = require('./lib/editor_app.js');
const { waitFor } = require('../extension/lib/timing.js');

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
  // While the others run, the finished product's card is drawn again, ticked
  // as it was; the others are left as they are.
  await waitFor(async () => (await page.locator('[data-vid="p1"] .opt-badge:text-is("✓")').count()) === 1, { what: 'p1 drawn with its cover' });
  assert.equal(await page.locator('[data-vid="p1"]').evaluate((e) => e.classList.contains('checked')), true);
  assert.equal(await page.locator('[data-vid="p2"] img').getAttribute('src'), thumbBefore);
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
