// The collection panels' lines, logs, run configuration and buttons under Node.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromeLine, cookieLine, logChanged, logTime, pddButtons, pddConfig, pddLogLines, shopeeLogLines, statusLine } from '../../web/src/collection/collection_logic.js';

test('chrome and status lines', () => {
  for (const [st, want] of [
    [null, '未知'],
    [{ chromeFound: false, running: false, endpoint: '' }, '未找到 Chrome（请先安装 Google Chrome）'],
    [{ chromeFound: true, running: true, endpoint: 'http://127.0.0.1:9333' }, '运行中 · http://127.0.0.1:9333'],
    [{ chromeFound: true, running: false, endpoint: 'http://127.0.0.1:9333' }, '未启动 · http://127.0.0.1:9333'],
  ]) assert.equal(chromeLine(st), want, JSON.stringify(st));
  const full = { nodeRun: true, status: 'running', phase: '搜索', successCount: 3, failedCount: 1, skippedCount: 2, taskCount: 7, blockReason: '验证码', lastMessage: '已采集 连衣裙' };
  assert.equal(statusLine(full, false), '驱动器运行中 · 状态 running · 搜索 · 完成 3 · 失败 1 · 跳过 2 ⚠ 验证码\n最近：已采集 连衣裙');
  assert.equal(statusLine(full, true), '驱动器运行中 · 状态 running · 搜索 · 完成 3 · 失败 1 · 跳过 2 · 任务 7 ⚠ 验证码\n最近：已采集 连衣裙');
  assert.equal(statusLine({ nodeRun: false }, true), '驱动器未运行 · 状态 idle · 完成 0 · 失败 0 · 跳过 0 · 任务 0');
});

test('logs: local times, an unparsable time cut from its text, levels and marks, hidden diagnostics', () => {
  const at = new Date(2026, 11, 16, 9, 5, 7).toISOString();
  assert.equal(logTime(at), '09:05:07');
  assert.equal(logTime('2026-12-16T25:61:00+08:00'), '25:61:00');
  assert.equal(logTime('yesterday'), '');
  assert.deepEqual(pddLogLines([{ at, level: 'warn', message: '慢一点' }, { at, message: '开始' }]), ['[09:05:07] [WARN] 慢一点', '[09:05:07] [INFO] 开始']);
  const logs = [
    { at, level: 'success', message: '已采集 1 件' },
    { at, level: 'warn', message: '页面慢' },
    { at, level: 'error', message: '打不开' },
    { at, level: 'debug', message: '翻页' },
    { at, level: 'info', message: '诊断：节点' },
    { at, level: 'info', message: '祖先链 div>div' },
    { at, level: 'info', message: 'current url https://x' },
    { at, level: 'info', message: 'DUMP of page' },
  ];
  assert.deepEqual(shopeeLogLines(logs), ['[09:05:07] ✔ 已采集 1 件', '[09:05:07] ⚠ 页面慢', '[09:05:07] ✖ 打不开', '[09:05:07] ℹ 翻页']);
  const prev = { n: 2, last: 'b' };
  assert.deepEqual([logChanged(null, []), logChanged(prev, ['a', 'b']), logChanged(prev, ['a', 'c']), logChanged(prev, ['a', 'b', 'c'])], [true, false, true, true]);
});

test('run configuration: required fields, pacing left out when empty or 0, prices with 0 kept', () => {
  const base = { mode: 'keyword', keywords: ' 连衣裙\n凉鞋 \n', keywordTarget: '20', itemMin: '4', itemMax: '9', collectMin: '2', collectMax: '5', restMin: '30', restMax: '60', restEvery: '5', priceMin: '', priceMax: '' };
  assert.deepEqual(pddConfig(base).config, { mode: 'keyword', keywords: '连衣裙\n凉鞋', keywordTarget: 20, itemMin: 4, itemMax: 9, collectMin: 2, collectMax: 5, restMin: 30, restMax: 60, restEvery: 5 });
  assert.deepEqual(pddConfig({ ...base, itemMin: '', restEvery: '0', keywordTarget: '', priceMin: '0', priceMax: '35.5' }).config,
    { mode: 'keyword', keywords: '连衣裙\n凉鞋', itemMax: 9, collectMin: 2, collectMax: 5, restMin: 30, restMax: 60, priceMin: 0, priceMax: 35.5 });
  assert.deepEqual(pddConfig({ ...base, keywords: ' \n ' }), { err: '请先填搜索关键词' });
  assert.deepEqual(pddConfig({ ...base, mode: 'store', store: '  ' }), { err: '请先填店铺链接' });
  const store = pddConfig({ ...base, mode: 'store', store: ' https://mobile.example/mall?id=1 ' }).config;
  assert.equal(store.store, 'https://mobile.example/mall?id=1');
  assert.ok(!('keywords' in store) && !('keywordTarget' in store));
});

test('buttons by the driver state; the cookie line', () => {
  for (const [st, want] of [
    [null, { start: true, pause: false, resume: false, stop: false }],
    [{ nodeRun: false, status: 'paused' }, { start: true, pause: false, resume: false, stop: false }],
    [{ nodeRun: true, status: 'running' }, { start: false, pause: true, resume: false, stop: true }],
    [{ nodeRun: true, status: 'paused' }, { start: false, pause: false, resume: true, stop: true }],
  ]) assert.deepEqual(pddButtons(st), want, JSON.stringify(st));
  const savedAt = new Date(2026, 2, 7, 8, 4).getTime();
  assert.equal(cookieLine({ hasCookie: true, savedAt }), '✅ 已导入Cookie · 导入于 3-07 08:04');
  assert.equal(cookieLine({ hasCookie: true, savedAt: 0 }), '✅ 已导入Cookie');
  assert.equal(cookieLine({ hasCookie: false }), '未导入（可选，手动登录专用 Chrome 也行）');
});
