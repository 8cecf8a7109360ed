// The upload page's pure rules under Node: shop labels and states, the
// session line, the progress text, failure fingerprints.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { newFailures, progressText, repairSummary, sessionLine, shopLabel, shopState, shortAge, targetShops } from '../../web/src/road/upload_logic.js';

test('shops: the label falls back account, name, id; only claimed ones of the target', () => {
  const cases = [
    [{ account: 'a', shopName: 'n', shopId: '1', status: 'online' }, '账号:a（在线）'],
    [{ shopName: 'n', shopId: '1', status: 'logged_out' }, '账号:n（已登出）'],
    [{ shopId: '1', status: 'pending' }, '账号:1（待配对）'],
    [{ status: 'weird' }, '账号:未命名店铺（离线）'],
  ];
  for (const [p, want] of cases) assert.equal(shopLabel(p), want);
  const list = [{ id: 'x', username: 'u', claimedAt: 't' }, { id: 'y', username: 'u', claimedAt: '' }, { id: 'z', username: 'v', claimedAt: 't' }];
  assert.deepEqual(targetShops(list, 'u').map((p) => p.id), ['x']);
  assert.deepEqual(shopState({ status: 'online', ageSeconds: 125 }), { text: '✓ 在线 · 2 分钟前心跳', online: true });
  assert.equal(shopState({ status: 'logged_out' }).online, false);
  assert.equal(shopState({ status: 'pending' }).text, '✗ 离线（浏览器未开或插件断开），无法上传');
  assert.deepEqual([0, 59.9, 60, 3599, 3600, 7300].map(shortAge), ['0 秒', '59 秒', '1 分钟', '59 分钟', '1 小时', '2 小时']);
});

test('session line: ready, stale, not ready', () => {
  assert.deepEqual(sessionLine({ ready: true, stale: false, ageSeconds: 5, ver: '1.2' }), { text: '会话就绪 · 5 秒前 · sc-fe-ver=1.2', ready: true });
  assert.equal(sessionLine({ ready: true, stale: false, ageSeconds: 5 }).text, '会话就绪 · 5 秒前');
  assert.equal(sessionLine({ ready: true, stale: true, ageSeconds: 400 }).ready, false);
  assert.match(sessionLine({ ready: true, stale: true, ageSeconds: 400 }).text, /^会话超时 · 6 分钟前上报/);
  assert.equal(sessionLine({ ready: false }).text, '会话未就绪：请在卖家中心页面保持登录并开启插件（插件自动上报会话）');
});

test('progress text by run state', () => {
  const now = Date.parse('2026-01-01T00:02:05Z');
  const cases = [
    [{ status: 'paused', done: 1, total: 4, elapsedSeconds: 30 }, '已暂停 1 / 4 · 已用时 30秒'],
    [{ status: 'running', done: 0, total: 2, items: [{ status: 'queued' }, { status: 'queued' }], elapsedSeconds: 3 }, '已下单，等待插件接手…（请确认卖家中心标签页已打开并保持登录） · 已用时 3秒'],
    [{ status: 'running', done: 0, total: 2, items: [{ status: 'uploading' }, { status: 'queued' }], elapsedSeconds: 61 }, '上传中… 0 / 2 · 已用时 1分1秒'],
    [{ status: 'done', done: 2, total: 2, failed: 1, startedAt: '2026-01-01T00:00:00Z' }, '已完成 2 / 2 · 失败 1 件 · 已用时 2分5秒'],
    [{ status: 'done', done: 0, total: 2, error: '插件断开', elapsedSeconds: 0 }, '插件断开 · 已用时 0秒'],
  ];
  for (const [run, want] of cases) assert.equal(progressText(run, now), want);
});

test('a failure is recorded once per fingerprint', () => {
  const seen = new Map();
  const q = [{ id: 'a', status: 'failed', updatedAt: '1', uploadError: 'e' }, { id: 'b', status: 'uploaded' }];
  assert.deepEqual(newFailures(q, seen, 's').map((p) => p.id), ['a']);
  assert.deepEqual(newFailures(q, seen, 's'), [], 'seen twice, recorded once');
  assert.deepEqual(newFailures([{ ...q[0], uploadError: 'other' }], seen, 's').map((p) => p.id), ['a']);
  assert.deepEqual(newFailures(q, seen, 'another target').map((p) => p.id), ['a']);
  assert.equal(repairSummary(3, 1), ' · 已调高 3 个规格价 · 已合并 1 件商品的规格');
  assert.equal(repairSummary(0, 0), '');
});
