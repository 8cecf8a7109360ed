// The batch window's pure rules under Node: classifier batch sizes, the
// channel union, lowest SKU prices, the banned-word and duplicate scans, the
// edit body's patches, result rows, the category run's counts line and the
// dragged window's bounds.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  bannedHits, batchSizes, belowPrice, channelUnion, chunks, clampWindow, countsLine, duplicateGroups, editBody,
  lowestSkuPrice, parseThreshold, partRows, resultRows, sendInParts, splitBatches, wordList,
} from '../../web/src/batch/batch_logic.js';

test('classifier batches: one up to 20, then a short first batch and batches of 20', () => {
  const cases = [
    [0, []], [1, [1]], [7, [7]], [20, [20]], [21, [1, 20]], [30, [10, 20]], [31, [6, 20, 5]], [40, [6, 20, 14]],
    [45, [5, 20, 20]], [60, [6, 20, 20, 14]], [61, [1, 20, 20, 20]],
  ];
  for (const [n, want] of cases) assert.deepEqual(batchSizes(n), want, String(n));
  const ids = Array.from({ length: 45 }, (_, i) => 'p' + i);
  const batches = splitBatches(ids);
  assert.deepEqual(batches.flat(), ids, 'every id once, in order');
  assert.deepEqual(chunks(ids, 20).map((c) => c.length), [20, 20, 5]);
});

test('channel union: key is a non-zero channelId, else the name; the first wins; target order', () => {
  const byId = {
    b: [{ channelId: 3, name: '黑貓', enabled: true, price: 60, coverShippingFee: false }, { channelId: 0, name: '自取', enabled: true }],
    a: [{ channelId: 3, name: '黑貓 (a)', enabled: false, price: 1 }, { channelId: 5, name: '7-11', enabled: true, price: 45 }],
    c: [{ channelId: 0, name: '自取', enabled: false }, { channelId: 0, name: '面交' }, null],
  };
  const names = channelUnion(['b', 'a', 'c', 'missing'], byId).map((c) => [c.channelId, c.name, c.enabled]);
  assert.deepEqual(names, [[3, '黑貓', true], [0, '自取', true], [5, '7-11', true], [0, '面交', false]]);
  // The failed-items target: only those items' channels.
  assert.deepEqual(channelUnion(['c'], byId).map((c) => c.name), ['自取', '面交']);
  assert.deepEqual(channelUnion(['a'], null), []);
});

test('lowest SKU price and the low-price count: minPrice, else models, else price; 0 is below', () => {
  const cases = [
    [{ minPrice: 3, models: [{ price: 1 }], price: 9 }, 3],
    [{ minPrice: 0, price: 9 }, 0],
    [{ models: [{ price: 12 }, { price: 4.5 }, { price: 'x' }], price: 9 }, 4.5],
    [{ models: [], price: 9 }, 9],
    [{ price: '7' }, 7],
    [{}, 0],
  ];
  for (const [p, want] of cases) assert.equal(lowestSkuPrice(p), want, JSON.stringify(p));
  for (const [t, want] of [['10', 10], [' 0 ', 0], ['', null], ['-1', null], ['abc', null], ['1e1', 10]]) {
    assert.equal(parseThreshold(t), want, t);
  }
  const ps = [{ id: 'z', minPrice: 0 }, { id: 'a', minPrice: 5 }, { id: 'b', minPrice: 10 }];
  assert.deepEqual(belowPrice(ps, 10).map((p) => p.id), ['z', 'a']);
  assert.deepEqual(belowPrice(ps, 0).map((p) => p.id), []);
});

test('banned words: trimmed lower-cased lines; a hit lists every word its name holds', () => {
  assert.deepEqual(wordList(' 酒 \r\n\n  Vape\n'), ['酒', 'vape']);
  const ps = [{ id: '1', name: '紅酒杯 VAPE 套裝' }, { id: '2', name: '杯子' }, { id: '3', name: '' }, { id: '4' }];
  assert.deepEqual(bannedHits(ps, wordList('酒\nvape\n杯')).map((h) => [h.p.id, h.words]), [['1', ['酒', 'vape', '杯']], ['2', ['杯']]]);
  assert.deepEqual(bannedHits(ps, []), []);
});

test('duplicates: folder plus the normalised name; empty names never group; price then updatedAt', () => {
  const P = (id, name, f, price, at) => ({ id, name, folderId: f, price, updatedAt: at });
  const groups = duplicateGroups([
    P('a', ' Cup  Blue', 'F', 10, '2024-01-01'),
    P('b', 'cup blue', 'F', 30, '2024-01-01'),
    P('c', 'CUP\tBLUE ', 'F', 10, '2024-03-01'),
    P('d', 'cup blue', 'G', 99, '2024-01-01'),
    P('e', '   ', 'F', 1, ''),
    P('f', '', 'F', 1, ''),
    P('g', '盤', '', 5, '1'),
    P('h', '盤', '', 5, '2'),
  ]);
  assert.deepEqual(groups.map((g) => [g.folderId, g.name, g.items.map((p) => p.id)]), [
    ['F', 'cup blue', ['b', 'c', 'a']],
    ['', '盤', ['h', 'g']],
  ]);
});

test('edit body: guards, and only the ticked patches', () => {
  const base = { on: {}, values: {}, logistics: [] };
  const guards = [
    [[], base, '未选择商品'],
    [['1'], { ...base, on: { price: true }, values: { discount: ' ' } }, '請填寫折扣係數'],
    [['1'], { ...base, on: { stock: true }, values: { stockMin: '1', stockMax: '' } }, '請填寫庫存隨機區間（從/到）'],
    [['1'], { ...base, on: { days: true }, values: { days: '' } }, '請填寫出貨天數'],
  ];
  for (const [ids, f, want] of guards) assert.equal(editBody(ids, f).error, want, want);

  const flagsOff = { cleanBracket: false, cleanParen: false, cleanCN: false, cleanSpace: false, cleanSymbol: false, cleanHTML: false, cleanJunk: false, cleanTailCode: false };
  const values = { find: 'a\nb', replace: 'x', prefix: ' 🔥 ', suffix: ' 尾 ', junkWords: '包郵\n', discount: '0.9', stockMin: '5', stockMax: '9', days: 'x', folderId: 'F1', publishMode: 'unlisted', description: 'new' };
  const cases = [
    ['prefix only: no find or replace, no suffix; flags all present', { prefix: true }, { title: { prefix: '🔥', ...flagsOff, junkWords: '包郵\n' } }],
    ['replace and tail code', { replace: true, cleanTailCode: true }, { title: { find: 'a\nb', replace: 'x', ...flagsOff, cleanTailCode: true, junkWords: '包郵\n' } }],
    // The title tab's cleaners are unticked by the tab switch: price alone.
    ['price alone', { price: true }, { price: { mode: 'multiply', value: 0.9 } }],
    ['stock, days unparsable, folder, publish', { stock: true, days: true, folder: true, publish: true },
      { stock: { min: 5, max: 9 }, shipping: { daysToShip: 2, preOrder: true }, folderId: 'F1', publishMode: 'unlisted' }],
    ['description and logistics', { description: true, logistics: true }, { description: 'new', logistics: [{ channelId: 1 }] }],
    ['size chart without an image clears it', { sizeChart: true }, { sizeChart: '' }],
  ];
  for (const [what, on, want] of cases) {
    const out = editBody(['1', '2'], { on, values, logistics: [{ channelId: 1 }] });
    assert.deepEqual(out.body, { ids: ['1', '2'], ...want }, what);
  }
  assert.equal(editBody(['1'], { on: { days: true }, values: { days: '7' } }).body.shipping.daysToShip, 7);
});

test('result rows: the answer, else every id a success; names from the answer, the list, the id', () => {
  const names = { a: '列表名' };
  const nameOf = (id) => names[id] || '';
  assert.deepEqual(resultRows(['a', 'b'], [], nameOf), [
    { id: 'a', name: '列表名', ok: true, error: '' }, { id: 'b', name: 'b', ok: true, error: '' }]);
  assert.deepEqual(resultRows(['a', 'b'], [{ id: 'a', name: '', ok: false, error: '商品不存在或已删除' }, { id: 'b', name: '答', ok: true }], nameOf), [
    { id: 'a', name: '列表名', ok: false, error: '商品不存在或已删除' }, { id: 'b', name: '答', ok: true, error: '' }]);
});

test('batch calls in parts: every id once, in order, counts summed; a failing part stops the rest and fails them', async () => {
  const ids = Array.from({ length: 2501 }, (_, i) => 'p' + i);
  const nameOf = (id) => '名' + id;
  // part sizes sent for a list of n ids at a part size of 1000
  for (const [n, want] of [[1, [1]], [1000, [1000]], [1001, [1000, 1]], [2501, [1000, 1000, 501]]]) {
    const sizes = [];
    const seen = [];
    const r = await sendInParts({
      ids: ids.slice(0, n), size: 1000, nameOf, count: 'restored',
      send: async (part) => { sizes.push(part.length); seen.push(...part); return { restored: part.length, failed: 0, results: [] }; },
    });
    assert.deepEqual(sizes, want, String(n));
    assert.deepEqual(seen, ids.slice(0, n));
    assert.deepEqual([r.done, r.rows.length, r.error], [n, n, null]);
    assert.deepEqual(partRows(r, nameOf, String), { done: n, rows: r.rows, failed: 0 });
  }
  // The second part throws: the first part's rows stand, the third part is
  // never sent, and the unconfirmed ids fail with the error's text.
  const progress = [];
  let calls = 0;
  const boom = new Error('无法连接服务器');
  const r = await sendInParts({
    ids, size: 1000, nameOf, onPart: (d, n) => progress.push([d, n]),
    send: async (part) => {
      if (++calls === 2) throw boom;
      return { updated: 999, failed: 1, results: part.map((id, i) => ({ id, ok: i > 0, error: i > 0 ? '' : '壞' })) };
    },
  });
  assert.equal(calls, 2);
  assert.equal(r.error, boom);
  assert.deepEqual([r.done, r.failed, r.rows.length], [999, 1, 1000]);
  assert.deepEqual(r.unsent, ids.slice(1000));
  assert.deepEqual(progress, [[1000, 2501]]);
  const out = partRows(r, nameOf, (e) => e.message);
  assert.deepEqual([out.done, out.failed, out.rows.length], [999, 1502, 2501]);
  assert.deepEqual(out.rows[0], { id: 'p0', name: '名p0', ok: false, error: '壞' });
  assert.deepEqual(out.rows[2500], { id: 'p2500', name: '名p2500', ok: false, error: '无法连接服务器' });
  // Nothing confirmed: the error itself, as one call would have failed.
  const none = await sendInParts({ ids, size: 1000, nameOf, send: async () => { throw boom; } });
  assert.throws(() => partRows(none, nameOf, String), (e) => e === boom);
});

test('counts line: saved rows count as successes, stale rows are not verified', () => {
  const rows = [
    { warn: true, ok: true, officialPair: true },
    { warn: true, ok: true, saved: true },
    { warn: true, ok: true, saved: true, stale: true },
    { ok: false, retryId: 'x' },
    { ok: false, saved: true },
    { warn: true, ok: true, stale: true, officialPair: true },
  ];
  assert.equal(countsLine({ ok: 4, skip: 2, rows }), '成功 7 / 跳过 2 / 待确认 2 / 失败 1 ｜ 已核实官方名称和 ID 9 / 12');
  assert.equal(countsLine({ ok: 0, skip: 0, rows: [] }), '成功 0 / 跳过 0 / 待确认 0 / 失败 0 ｜ 已核实官方名称和 ID 0 / 0');
});

test('a dragged window keeps its width inside and 40 px of its height', () => {
  const cases = [
    [[100, 100], [100, 100]], [[-50, -20], [0, 0]], [[900, 700], [400, 560]], [[399, 559], [399, 559]],
  ];
  for (const [[l, t], want] of cases) assert.deepEqual(Object.values(clampWindow(l, t, 600, 1000, 600)), want, `${l},${t}`);
});
