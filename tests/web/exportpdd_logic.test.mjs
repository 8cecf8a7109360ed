// The cloud library export page's texts and ticks under Node.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { errorsText, importToast, librarySiteUrl, pullBar, pullToast, refreshBar, repullConfirm, unpulledIds } from '../../web/src/collection/exportpdd_logic.js';

test('progress bars: known and unknown sizes, pull counts with the message', () => {
  const refresh = [
    [{ current: 0, total: -1 }, 15, '同步中… 已接收 0 B'],
    [{ current: 5 * 1024 * 1024, total: -1 }, 15, '同步中… 已接收 5.0 MB'],
    [{ current: 512, total: 0 }, 15, '同步中… 已接收 512 B'],
    [{ current: 1023, total: 2048 }, 49, '49% · 1023 B / 2.0 KB'],
    [{ current: 2048, total: 2048 }, 100, '100% · 2.0 KB / 2.0 KB'],
    [{ current: 3000, total: 2048 }, 100, '100% · 2.9 KB / 2.0 KB'],
  ];
  for (const [pr, pct, text] of refresh) assert.deepEqual(refreshBar(pr), { pct, text }, JSON.stringify(pr));
  const pull = [
    [{ current: 0, total: 0, message: '' }, 0, '0% · 0/0'],
    [{ current: 1, total: 3, message: '保温杯' }, 33, '33% · 1/3 · 保温杯'],
    [{ current: 3, total: 3 }, 100, '100% · 3/3'],
  ];
  for (const [pr, pct, text] of pull) assert.deepEqual(pullBar(pr), { pct, text }, JSON.stringify(pr));
});

test('ticks and confirms: the unpulled rows, the repull question naming n and k', () => {
  const list = [{ source: { itemId: 'a' } }, { source: { itemId: 'b' } }, { name: '无编号' }, { source: { itemId: 'c' } }];
  const pulled = new Set(['a', 'c']);
  assert.deepEqual(unpulledIds(list, pulled), ['b']);
  assert.equal(repullConfirm(new Set(['a', 'b', 'c']), pulled), '选中的 3 件里有 2 件已拉取过，重复拉取会重新下载图片并可能覆盖已编辑的内容。仍要拉取吗？');
  assert.equal(repullConfirm(new Set(['b']), pulled), '');
});

test('outcome texts of a pull and an import; the library site address', () => {
  const pulls = [
    [{ pulled: 3 }, 3, { text: '已拉取 3 件', type: 'ok' }],
    [{ pulled: 1, errors: '图片超过 10 MB；下载图片 HTTP 404' }, 3, { text: '已拉取 1 件，未拉取 2 件。图片超过 10 MB；下载图片 HTTP 404', type: 'warn' }],
    [{ pulled: 0 }, 2, { text: '已拉取 0 件，未拉取 2 件。请刷新采集库后重试', type: 'warn' }],
  ];
  for (const [r, n, want] of pulls) assert.deepEqual(pullToast(r, n), want, JSON.stringify(r));
  assert.deepEqual(importToast({ imported: 2, updated: 1, failed: 0 }), { text: '新增 2 件，更新 1 件', type: 'ok' });
  assert.deepEqual(importToast({ imported: 0, updated: 0, failed: 4 }), { text: '新增 0 件，更新 0 件，失败 4 件', type: 'warn' });
  assert.deepEqual([errorsText(['a', 'b']), errorsText('x'), errorsText(undefined)], ['a；b', 'x', '']);
  assert.equal(librarySiteUrl('https://cloud.example/', '小 王&1'), 'https://cloud.example/dovra-data?account=%E5%B0%8F%20%E7%8E%8B%261');
});
