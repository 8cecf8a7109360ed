'use strict';
// The PDD run over a fake site: which cards it opens and presses, what it
// counts and remembers, and how it obeys the control file and the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseFlags } = require('../../drivers/lib/flags.js');
const { pddOptions, pddJobs, runPdd } = require('../../drivers/lib/pdd_run.js');
const { loadMemory } = require('../../drivers/lib/memory.js');
const { createResults } = require('../../drivers/lib/results.js');
const { judgeToast, classifyRiskText, OUTCOME, UNPAIRED_REASON } = require('../../drivers/lib/judge.js');
const { StopRun } = require('../../drivers/lib/control.js');
const { runParts, writeCommand, randomOf } = require('./lib/fakes.js');

const OK = '✅ 采集成功（名称/价格）：手机壳 → 📁夏季';

// lists: url -> cards; pageOf(card) -> the goods id the page shows;
// toasts: goods id -> list of toast texts, one per press (last repeats);
// texts: 'list' | goods id -> page text lists (one per read, last repeats).
function fakeSite({ lists, pageOf = (c) => c.goodsId, toasts = {}, texts = {}, onPress }) {
  const calls = [];
  let where = 'list';
  const nth = {};
  const next = (key, list, fallback) => {
    if (!list || list.length === 0) return fallback;
    const i = Math.min((nth[key] = (nth[key] || 0) + 1) - 1, list.length - 1);
    return list[i];
  };
  return {
    calls,
    async openList(url) {
      calls.push(['list', url]);
      where = 'list';
      this.current = url;
    },
    async loadCards(gate) {
      await gate.wait(700); // a scroll pass
      return (lists[this.current] || []).map((c) => ({ ...c }));
    },
    async openCard(card) {
      calls.push(['open', card.goodsId]);
      where = card.goodsId;
      return pageOf(card);
    },
    async press() {
      calls.push(['press', where]);
      if (onPress) onPress(where);
      return next(`t${where}`, toasts[where], OK);
    },
    async backToList() {
      calls.push(['back']);
      where = 'list';
    },
    async pageText() {
      return next(`p${where}`, texts[where], '');
    },
  };
}

const cards = (...specs) => specs.map(([goodsId, price]) => ({ goodsId, name: `商品${goodsId}`, price, selector: `#g${goodsId}` }));
const KW = 'https://mobile.yangkeduo.com/search_result.html?search_key=%E6%89%8B%E6%9C%BA%E5%A3%B3';

function setUp(argv, site, { memoryIds = [] } = {}) {
  const r = runParts();
  const memory = loadMemory(path.join(r.dir, 'collected.json'), r.clock);
  for (const id of memoryIds) memory.remember(id);
  const options = pddOptions(parseFlags(['--mode=keyword', '--keywords=手机壳', '--item-min=4', '--item-max=4', '--collect-min=2', '--collect-max=2', ...argv]));
  const run = () => runPdd({ options, site, gate: r.gate, state: r.state, memory, results: createResults(r.dir, r.clock), random: randomOf(0) });
  const csv = () => fs.readFileSync(path.join(r.dir, 'results.csv'), 'utf8').trim().split('\n').slice(1).map((l) => l.split(',').slice(0, 4));
  return { ...r, memory, run, csv };
}

const presses = (site) => site.calls.filter((c) => c[0] === 'press').map((c) => c[1]);

test('keyword target, price bounds and memory decide which cards are pressed, and what is remembered', async () => {
  const list = cards(['100001', 12], ['100002', 3], ['100003', 0], ['100004', 20], ['100005', 15], ['100006', 99]);
  const cases = [
    // [flags, memory before, pressed, skipped, remembered after]
    [[], [], ['100001', '100002', '100003', '100004', '100005', '100006'], 0],
    [['--keyword-target=2'], [], ['100001', '100002'], 0],
    [['--keyword-target=2'], ['100001'], ['100002', '100003'], 1],
    // An unread price (0) cannot be inside the bounds; a bound of 0 is a bound.
    [['--price-min=10', '--price-max=20'], [], ['100001', '100004', '100005'], 3],
    [['--price-min=0'], [], ['100001', '100002', '100004', '100005', '100006'], 1],
    [['--price-max=12.5', '--keyword-target=1'], [], ['100001'], 0],
    [['--price-min=10', '--keyword-target=2'], ['100001'], ['100004', '100005'], 3],
  ];
  for (const [argv, before, pressed, skipped] of cases) {
    const site = fakeSite({ lists: { [KW]: list } });
    const r = setUp(argv, site, { memoryIds: before });
    await r.run();
    const what = JSON.stringify([argv, before]);
    assert.deepEqual(presses(site), pressed, what);
    const s = r.readState();
    assert.deepEqual([s.status, s.successCount, s.skippedCount || 0, s.memoryCount], ['completed', pressed.length, skipped, before.length + pressed.length], what);
    for (const id of pressed) assert.ok(r.memory.has(id), `${what}: ${id} remembered`);
    for (const row of r.csv().filter((x) => x[3] === 'skipped-price')) assert.ok(!r.memory.has(row[0]), `${what}: a price skip is not remembered`);
    r.cleanup();
  }
});

test('a card whose page is another goods is not counted, pressed or remembered', async () => {
  const site = fakeSite({ lists: { [KW]: cards(['100001', 5], ['100002', 5]) }, pageOf: (c) => (c.goodsId === '100001' ? '999999' : c.goodsId) });
  const r = setUp([], site);
  await r.run();
  assert.deepEqual(presses(site), ['100002']);
  assert.ok(!r.memory.has('100001') && !r.memory.has('999999'));
  const s = r.readState();
  assert.deepEqual([s.successCount, s.failedCount || 0], [1, 0]);
  assert.deepEqual(r.csv().map((x) => [x[0], x[3]]), [['100001', 'mismatch'], ['100002', 'success']]);
  assert.deepEqual(site.calls.slice(0, 4), [['list', KW], ['open', '100001'], ['back'], ['open', '100002']]);
  r.cleanup();
});

test('the toast decides: success counts and is remembered, a failure counts as failed and is offered again later', async () => {
  const toasts = {
    100001: ['已采集，请核对：标题含敏感词'],
    100002: ['采集失败：价格未加载（拼多多页面未返回价格），已停止采集。'],
    100003: [''],
  };
  const site = fakeSite({ lists: { [KW]: cards(['100001', 5], ['100002', 5], ['100003', 5]) }, toasts });
  const r = setUp([], site);
  await r.run();
  const s = r.readState();
  assert.deepEqual([s.successCount, s.failedCount, s.memoryCount], [1, 2, 1]);
  assert.deepEqual(r.csv().map((x) => x[3]), ['success', 'failed', 'failed']);
  r.cleanup();
});

test('toast judgement table', () => {
  const cases = [
    ['✅ 采集成功（名称/价格）：x', OUTCOME.SUCCESS],
    ['  ✅ 已采集', OUTCOME.SUCCESS],
    ['已采集，请核对：价格异常', OUTCOME.SUCCESS],
    ['采集失败：未登录或登录已失效', OUTCOME.UNPAIRED],
    ['采集失败：尚未配对', OUTCOME.UNPAIRED],
    ['采集失败：价格未加载', OUTCOME.FAILED],
    ['请先选择采集目标文件夹（点上方徽章）', OUTCOME.FAILED],
    ['该功能暂未开放', OUTCOME.FAILED],
    ['采集失败：✅', OUTCOME.FAILED],
    ['', OUTCOME.FAILED],
    [undefined, OUTCOME.FAILED],
  ];
  for (const [t, want] of cases) assert.equal(judgeToast(t), want, String(t));
});

test('anti-bot texts: the first matching reason, product-page-only rules off on lists', () => {
  const cases = [
    ['请完成验证后继续', false, '验证码'],
    ['Captcha required', false, '验证码'],
    ['请拖动滑块完成拼图', false, '滑块'],
    ['拖動下方圖片以驗證', false, '滑块'],
    ['拖动这里然后很远很远很远的地方验证', false, ''],
    ['您訪問過於頻繁', false, '访问频繁'],
    ['前往 APP 查看 商品 价格', false, '账号风控(前往APP查看价格)'],
    ['请在App打开', false, '请在App打开商品'],
    ['打开拼多多App', false, '请在App打开商品'],
    ['登录后查看更多', false, '未登录'],
    ['系统繁忙，请稍后再试', false, ''],
    ['系统繁忙，请稍后再试', true, '系统繁忙'],
    ['商品已售罄，推荐以下相似商品', true, '商品已售罄(风控)'],
    ['商品已售罄，推荐以下相似商品', false, ''],
    ['手机壳 ¥12.9 已拼1万件', true, ''],
  ];
  for (const [t, product, want] of cases) assert.equal(classifyRiskText(t, { productPage: product }), want, `${t} ${product}`);
});

test('an anti-bot page pauses the run with its reason; continue goes on once the page is clear', async () => {
  const site = fakeSite({
    lists: { [KW]: cards(['100001', 5]) },
    texts: { 100001: ['请完成安全验证 验证码', '请完成安全验证 验证码', '手机壳详情'] },
  });
  const r = setUp([], site);
  const seen = [];
  r.clock.at(30000, () => seen.push(r.readState()));
  r.clock.at(40000, () => writeCommand(r.dir, 'continue'));
  r.clock.at(60000, () => seen.push(r.readState()));
  r.clock.at(70000, () => writeCommand(r.dir, 'continue'));
  await r.run();
  assert.deepEqual([seen[0].status, seen[0].blockReason], ['paused', '检测到「验证码」，请在专用 Chrome 里人工处理后点继续']);
  assert.equal(seen[1].status, 'paused', 'still blocked after the first continue: the page still asks');
  assert.deepEqual(presses(site), ['100001'], 'pressed once, after the page was clear');
  assert.ok(r.clock.elapsed() >= 70000);
  assert.equal(r.readState().status, 'completed');
  r.cleanup();
});

test('a pairing refusal pauses with its reason and the same goods is pressed again after continue', async () => {
  const site = fakeSite({ lists: { [KW]: cards(['100001', 5], ['100002', 5]) }, toasts: { 100001: ['采集失败：未登录或登录已失效', OK] } });
  const r = setUp([], site);
  let during = null;
  r.clock.at(20000, () => (during = r.readState()));
  r.clock.at(25000, () => writeCommand(r.dir, 'continue'));
  await r.run();
  assert.deepEqual([during.status, during.blockReason], ['paused', UNPAIRED_REASON]);
  assert.deepEqual(presses(site), ['100001', '100001', '100002']);
  const s = r.readState();
  assert.deepEqual([s.successCount, s.failedCount || 0, s.status, s.blockReason], [2, 0, 'completed', '']);
  r.cleanup();
});

test('stop during a long rest ends the run without another click', async () => {
  const list = cards(['100001', 5], ['100002', 5], ['100003', 5], ['100004', 5]);
  const site = fakeSite({ lists: { [KW]: list } });
  const r = setUp(['--rest-every=2', '--rest-min=600', '--rest-max=600'], site);
  // Two goods take about 2 * (2 s collect) + 4 s item wait; the rest starts then.
  let pressesAtStop = -1;
  r.clock.at(120000, () => {
    pressesAtStop = presses(site).length;
    writeCommand(r.dir, 'stop');
  });
  await assert.rejects(r.run(), StopRun);
  assert.equal(pressesAtStop, 2, 'the stop came inside the long rest');
  assert.deepEqual(presses(site), ['100001', '100002']);
  assert.equal(site.calls.filter((c) => c[0] === 'open').length, 2, 'no card opened after the stop');
  assert.ok(r.clock.elapsed() <= 121000);
  assert.equal(r.readState().status, 'stopped');
  r.cleanup();
});

test('the pace: item waits between goods, a long rest after every rest-every, collect waits before each press', async () => {
  const list = cards(['100001', 5], ['100002', 5], ['100003', 5], ['100004', 5], ['100005', 5]);
  const site = fakeSite({ lists: { [KW]: list } });
  const r = setUp(['--rest-every=2', '--rest-min=30', '--rest-max=30'], site);
  await r.run();
  // Sleeps are cut to one second each; add them up between the presses.
  const s = r.clock.sleeps.reduce((a, b) => a + b, 0);
  // 700 ms scroll + 5 collect waits of 2 s + waits before goods 2..5: 4, 30 (after 2), 4, 30 (after 4).
  assert.equal(s, 700 + 5 * 2000 + 4000 + 30000 + 4000 + 30000);
  assert.ok(r.clock.sleeps.every((ms) => ms <= 1000), 'no sleep longer than a second: control is read at least once a second');
  r.cleanup();
});

test('jobs: one keyword a line, blank lines dropped; store mode takes the link', () => {
  const o = (argv) => pddOptions(parseFlags(argv));
  assert.deepEqual(pddJobs(o(['--keywords=手机壳\r\n\n  数据线  \n'])).map((j) => [j.label, j.url]), [
    ['手机壳', KW],
    ['数据线', 'https://mobile.yangkeduo.com/search_result.html?search_key=%E6%95%B0%E6%8D%AE%E7%BA%BF'],
  ]);
  assert.deepEqual(pddJobs(o(['--mode=store', '--store=https://mobile.yangkeduo.com/mall_page.html?mall_id=1'])), [
    { type: 'store', label: 'https://mobile.yangkeduo.com/mall_page.html?mall_id=1', url: 'https://mobile.yangkeduo.com/mall_page.html?mall_id=1' },
  ]);
  const d = o([]);
  assert.deepEqual([d.item, d.collect, d.rest, d.restEvery, d.target, d.priceMin, d.priceMax], [
    { min: 4, max: 9 }, { min: 2, max: 5 }, { min: 30, max: 60 }, 15, 0, null, null,
  ]);
});
