// The shop bindings' pure rules under Node: the redraw signature, the row
// texts and the two number boxes.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { heartbeatAge, pairingSignature, readMemberConc, readPairConc, refreshReport, shopTitle, statusBadge, versionLabel } from '../../web/src/settings/pairings_logic.js';
import { maskToken } from '../../web/src/settings/settings.js';

test('signature: only what a row shows changes it', () => {
  const p = { id: 'a', status: 'online', shopName: 's', account: 'acc', tag: '', version: '1.0', loggedIn: true, uploadConc: 0, lastSeen: 1, ageSeconds: 5, updatedAt: 'x' };
  const base = pairingSignature([p], '1.0');
  assert.equal(pairingSignature([{ ...p, lastSeen: 2, ageSeconds: 9, updatedAt: 'y' }], '1.0'), base);
  for (const change of [{ status: 'offline' }, { shopName: 't' }, { account: 'b' }, { tag: '采集用店' }, { version: '1.1' }, { loggedIn: false }, { uploadConc: 2 }]) {
    assert.notEqual(pairingSignature([{ ...p, ...change }], '1.0'), base, JSON.stringify(change));
  }
  assert.notEqual(pairingSignature([p], '1.1'), base);
  assert.notEqual(pairingSignature([], '1.0'), base);
});

test('row texts: name, badge, age, version', () => {
  for (const [p, want] of [[{ shopName: 'a', account: 'b' }, 'a'], [{ account: 'b' }, 'b'], [{ shopName: '', account: '' }, '（未识别，待自动读取）'], [null, '（未识别，待自动读取）']]) {
    assert.equal(shopTitle(p), want);
  }
  assert.deepEqual(['online', 'logged_out', 'offline', 'pending', 'odd', ''].map((s) => statusBadge(s).text), ['在线', '登录过期', '掉线', '待配对', 'odd', '未知']);
  const ages = [['pending', 30, ''], ['online', undefined, '刚刚'], ['online', 0, '刚刚'], ['online', 59.9, '59 秒前'], ['online', 60, '1 分钟前'], ['offline', 3599, '59 分钟前'], ['offline', 7300, '2 小时前']];
  for (const [s, a, want] of ages) assert.equal(heartbeatAge(s, a), want, `${s} ${a}`);
  assert.deepEqual(versionLabel('1.0', '1.0'), { text: 'v1.0', stale: false });
  assert.deepEqual(versionLabel('1.0', '1.2'), { text: '需更新 v1.0 → v1.2', stale: true });
  assert.deepEqual(versionLabel('', '1.2'), { text: '需更新 → v1.2', stale: true });
  assert.deepEqual(versionLabel('1.0', ''), { text: 'v1.0', stale: false });
});

test('number boxes: a binding 1 to 5 or empty, a member 0 to 500 capped', () => {
  for (const [t, want] of [['', { send: 0 }], [' 3 ', { send: 3 }], ['1', { send: 1 }], ['5', { send: 5 }], ['0', { bad: true }], ['7', { bad: true }], ['2.5', { bad: true }], ['x', { bad: true }]]) {
    assert.deepEqual(readPairConc(t), want, t);
  }
  for (const [t, want] of [['', { send: 0 }], ['0', { send: 0 }], ['30', { send: 30 }], ['600', { send: 500 }], ['-1', { clear: true }], ['abc', { clear: true }]]) {
    assert.deepEqual(readMemberConc(t), want, t);
  }
});

test('refresh report and the masked token', () => {
  assert.deepEqual(refreshReport([{ status: 'online' }, { status: 'offline' }, { status: 'logged_out' }, { status: 'pending' }], '1.4'), {
    text: '已刷新：我的店铺 4 家，其中 2 家失效（登录过期/掉线），插件最新 v1.4',
    broken: 2,
  });
  assert.equal(refreshReport([], '').text, '已刷新：我的店铺 0 家，全部在线');
  const t = 'abcdef0123456789';
  assert.equal(maskToken(t), 'abcd••••••6789');
  assert.equal(maskToken(''), '');
});
