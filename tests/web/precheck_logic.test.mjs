// The pre-check's rules under Node: whole rows and verdicts, the state rule
// in its order, one answer per requested id, the two-attempt scan, holds.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { state } from '../../web/src/frame/frame.js';
import { anyHeld, HOLD_AFTER_RESTART, HOLD_LEGACY, readHold, settleLegacyHolds, writeHold } from '../../web/src/road/precheck_holds.js';
import { actionToast, answersInOrder, checkRow, checkVerdict, hasRuleRisk, needsAIRetry, reasonLine, rowState, ruleScan, ROW_INCOMPLETE, VERDICT_INCOMPLETE } from '../../web/src/road/precheck_logic.js';
import * as view from '../../web/src/road/precheck_view.js';

const err = (message, extra = {}) => ({ level: 'error', message, ...extra });
const warn = (message, extra = {}) => ({ level: 'warn', message, ...extra });

test('a validation row is taken only when whole and consistent', () => {
  const cases = [
    ['missing row', undefined, true],
    ['ok not a boolean', { ok: 'yes', issues: [] }, true],
    ['issues not a list', { ok: true, issues: {} }, true],
    ['null issues', { ok: true, issues: null }, false],
    ['blank message', { ok: false, issues: [err('  ')] }, true],
    ['unknown level', { ok: true, issues: [{ level: 'info', message: 'x' }] }, true],
    ['ok true with an error', { ok: true, issues: [err('x')] }, true],
    ['ok false without an error', { ok: false, issues: [warn('x')] }, true],
    ['consistent failure', { ok: false, issues: [err('x'), warn('y')] }, false],
    ['unfinished on the backend', { ok: false, issues: [err('商品不存在或无权读取，本次未完成检测')] }, true],
  ];
  for (const [what, row, incomplete] of cases) {
    const got = checkRow('p1', row && { id: 'p1', name: 'n', ...row });
    assert.equal(got.incomplete, incomplete, what);
    assert.ok(Array.isArray(got.issues), what);
  }
  assert.deepEqual(checkRow('p1', { id: 'p1', ok: true, issues: [err('x')] }), {
    id: 'p1', name: 'p1', ok: false, incomplete: true, issues: [{ level: 'error', message: ROW_INCOMPLETE }],
  });
});

test('an AI verdict is whole or becomes an error', () => {
  const cases = [
    [undefined, undefined, VERDICT_INCOMPLETE],
    [{ violated: 'no', reason: 'r' }, undefined, VERDICT_INCOMPLETE],
    [{ violated: false, reason: ' ' }, undefined, VERDICT_INCOMPLETE],
    [{ violated: true, reason: 'r', word: '' }, undefined, VERDICT_INCOMPLETE],
    [undefined, '调用失败', '调用失败'],
    [{ violated: false, reason: 'r' }, undefined, undefined],
    [{ error: '超时', synced: 'true', needsHuman: 1 }, undefined, '超时'],
  ];
  for (const [v, fail, want] of cases) assert.equal(checkVerdict('a', v, fail).error, want, JSON.stringify(v));
  const kept = checkVerdict('a', { error: '超时', synced: 'true', needsHuman: true, extra: 1 });
  assert.deepEqual([kept.synced, kept.needsHuman, 'extra' in kept], [false, true, false]);
});

test('the state rule: first match wins', () => {
  const row = (extra) => ({ id: 'a', ok: true, issues: [], ...extra });
  const forbidden = err('禁售', { forbidden: true, word: 'w' });
  const cases = [
    ['incomplete first', row({ incomplete: true, ok: false, issues: [forbidden] }), null, 'missing'],
    ['forbidden wins over an unsynced AI error', row({ ok: false, issues: [forbidden] }), { error: 'e' }, 'blocked'],
    ['a forbidden warning does not block', row({ issues: [warn('w', { forbidden: true })] }), null, 'pass'],
    ['retryAI', row({ issues: [warn('再查', { retryAI: true })] }), null, 'missing'],
    ['violation before the backend knows it', row({}), { violated: true, word: 'w', reason: 'r' }, 'missing'],
    ['violation on an AI-reviewed row', row({ aiReviewed: true }), { violated: true, word: 'w', reason: 'r' }, 'pass'],
    ['unsynced error', row({ aiReviewed: true }), { error: 'e' }, 'missing'],
    ['synced error on an AI-reviewed row', row({ aiReviewed: true }), { error: 'e', synced: true }, 'pass'],
    ['synced error, not reviewed', row({}), { error: 'e', synced: true }, 'missing'],
    ['pending', row({ ok: false, issues: [err('核对', { pending: true })] }), null, 'pending'],
    ['repair', row({ ok: false, issues: [err('缺图')] }), null, 'repair'],
    ['pass', row({ issues: [warn('重复')] }), null, 'pass'],
  ];
  for (const [what, r, v, want] of cases) assert.equal(rowState(r, v), want, what);
});

test('rule risk, AI retry and the reason line', () => {
  assert.equal(hasRuleRisk({ issues: [warn('x', { word: 'w' })] }), true);
  assert.equal(hasRuleRisk({ issues: [err('本店不售的人用或宠物食饮', { field: 'category' })] }), true);
  assert.equal(hasRuleRisk({ issues: [err('本店不售', { field: 'title' })] }), false);
  assert.equal(needsAIRetry({ aiReviewed: true }, { error: 'e', synced: true }), false);
  assert.equal(needsAIRetry({ aiReviewed: false }, { violated: true }), true);
  const r = { issues: [warn('提醒'), err('缺图'), warn('再查', { retryAI: true }), err('禁售', { forbidden: true })] };
  assert.equal(reasonLine(r, null, 'blocked'), '禁售');
  assert.equal(reasonLine({ issues: r.issues.slice(0, 3) }, null, 'missing'), '再查');
  assert.equal(reasonLine({ issues: r.issues.slice(0, 2) }, null, 'repair'), '缺图');
  assert.equal(reasonLine({ issues: [] }, { reason: 'AI 理由' }, 'pass'), 'AI 理由');
  assert.equal(reasonLine({ issues: r.issues }, { error: '超时' }, 'missing'), '超时');
});

test('one answer per distinct id in request order; twice is unanswered', () => {
  const got = answersInOrder(['b', 'a', 'b', 'c'], [{ id: 'a' }, { id: 'c' }, { id: 'c' }, { id: 7 }, null, { id: 'b', n: 1 }]);
  assert.deepEqual(got.map((x) => [x.id, x.row && x.row.id]), [['b', 'b'], ['a', 'a'], ['c', undefined]]);
});

test('the rule scan: chunks of 100, one second attempt for what came back unfinished', async () => {
  const ids = Array.from({ length: 250 }, (_, i) => 'p' + i);
  const calls = [];
  const good = (id) => ({ id, name: id, ok: true, issues: null });
  const validate = async (list) => {
    calls.push(list.length);
    if (calls.length === 3) throw new Error('down'); // the whole second chunk, first attempt
    if (calls.length === 1) return list.filter((id) => id !== 'p5').map(good); // p5 missing
    return list.map(good);
  };
  const progress = [];
  const rows = await ruleScan(ids.concat(['p1']), validate, () => true, (d, t) => progress.push([d, t]));
  assert.deepEqual(calls, [100, 1, 100, 100, 50]);
  assert.equal(rows.length, 250);
  assert.deepEqual(rows.map((r) => r.id), ids);
  assert.equal(rows.filter((r) => r.incomplete).length, 0);
  assert.deepEqual(progress, [[100, 250], [200, 250], [250, 250]]);
  // Still failing on the second attempt: unfinished rows, never dropped.
  const down = await ruleScan(['x', 'y'], async () => [], () => true);
  assert.deepEqual(down.map((r) => [r.id, r.incomplete, r.issues[0].message]), [['x', true, ROW_INCOMPLETE], ['y', true, ROW_INCOMPLETE]]);
  let alive = true;
  const stopped = await ruleScan(ids, async (l) => ((alive = false), l.map(good)), () => alive);
  assert.equal(stopped, null);
});

test('holds: memory first, the stored mark after a restart, legacy marks settled', () => {
  state.serverUrl = 'http://127.0.0.1:8099';
  state.username = 'u';
  const key = (id) => 'keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'u', id]);
  writeHold('a', { id: 'a', error: '超时' });
  assert.equal(readHold('a').error, '超时');
  assert.equal(localStorage.getItem(key('a')), 'unsynced');
  localStorage.setItem(key('b'), 'unsynced');
  localStorage.setItem(key('c'), '1');
  assert.equal(readHold('b').error, HOLD_AFTER_RESTART);
  assert.equal(readHold('c').error, HOLD_LEGACY);
  assert.equal(anyHeld(['z', 'b']), true);
  settleLegacyHolds([{ id: 'b', aiReviewed: true }, { id: 'c', aiReviewed: true }, { id: 'a', aiReviewed: true }]);
  assert.deepEqual([!!readHold('a'), !!readHold('b'), !!readHold('c')], [true, true, false]);
  writeHold('a', null);
  assert.equal(localStorage.getItem(key('a')), null);
  assert.equal(anyHeld(['a', 'c']), false);
  state.username = 'other';
  assert.equal(readHold('b'), null, 'another user has holds of their own');
});

test('the action toast: parts only when non-zero', () => {
  assert.equal(actionToast('trash', { done: 3 }), '已移入回收站 3 件');
  assert.equal(actionToast('approve', { done: 50, changed: 2, failed: 50, left: 20, error: '连接失败' }), '已通过风险核对 50 件，状态变化或不可用 2 件，未收到确认 50 件，尚未处理 20 件。连接失败');
});

test('the tabs are grouped once per change of the results or the verdicts, not per look', () => {
  const row = (id, extra = {}) => ({ id, name: id, ok: true, issues: [], ...extra });
  let results = [
    row('a'),
    row('b', { ok: false, issues: [err('x', { pending: true })], actionKey: 'kb' }),
    row('c', { incomplete: true, ok: false }),
  ];
  const verdicts = new view.Verdicts();
  const ids = (v) => Object.fromEntries(Object.entries(v.groups).map(([tab, rows]) => [tab, rows.map((r) => r.id)]));
  const look = () => view.resultView(results, verdicts);
  const runs = () => view.groupings;

  const first = runs();
  const v1 = look();
  // Tab switches and page turns look again with nothing changed.
  for (let i = 0; i < 5; i++) assert.equal(look(), v1);
  assert.equal(runs() - first, 1);
  assert.deepEqual(ids(v1), { blocked: [], pending: ['b'], repair: [], missing: ['c'], pass: ['a'] });
  assert.deepEqual([v1.done, v1.retryRules, v1.retryAI, v1.actionable.pending.map((r) => r.id)], [2, 1, [], ['b']]);

  // Each change between two looks is seen at the next one, then kept again.
  const changes = [
    ['a verdict', () => verdicts.set('a', { id: 'a', violated: true }), { missing: ['a', 'c'], pass: [] }, ['a']],
    ['a verdict dropped', () => verdicts.delete('a'), { missing: ['c'], pass: ['a'] }, []],
    ['a product removed', () => (results = results.filter((r) => r.id !== 'c')), { missing: [], pass: ['a'] }, []],
    ['rows appended in place', () => results.push(row('d', { retryAI: true, issues: [warn('y', { retryAI: true })] })), { missing: ['d'], pass: ['a'] }, ['d']],
    ['a rescan replacing a row', () => (results = results.map((r) => (r.id === 'd' ? row('d') : r))), { missing: [], pass: ['a', 'd'] }, []],
    ['every verdict cleared', () => { verdicts.set('a', { id: 'a', error: 'e' }); verdicts.clear(); }, { missing: [], pass: ['a', 'd'] }, []],
  ];
  for (const [what, change, tabs, retryAI] of changes) {
    const before = runs();
    change();
    const v = look();
    assert.equal(runs() - before, 1, what);
    for (const [tab, want] of Object.entries(tabs)) assert.deepEqual(ids(v)[tab], want, what + ': ' + tab);
    assert.deepEqual(v.retryAI, retryAI, what);
    assert.equal(look(), v, what);
    assert.equal(runs() - before, 1, what);
  }
  // A new round starts with new verdicts over the same rows.
  const before = runs();
  const fresh = new view.Verdicts([['a', { id: 'a', violated: true }]]);
  assert.deepEqual(ids(view.resultView(results, fresh)).missing, ['a']);
  assert.equal(runs() - before, 1);
});
