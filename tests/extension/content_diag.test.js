'use strict';
// The diagnostic text when the hook or the stash is missing or broken.
const test = require('node:test');
const assert = require('node:assert/strict');
const D = require('../../extension/storefront/content-diag.js');

const element = (attrs) => ({ getAttribute: (k) => (k in attrs ? attrs[k] : null) });
const fakeDoc = (el, text) => ({ getElementById: (id) => (id === D.STASH_ID && el ? Object.assign(el, { textContent: text }) : null) });

test('a missing, empty, broken or foreign stash is told apart in the box', () => {
  const hooked = () => element({ 'data-kelo-hook': '1', 'data-kelo-diag': '{"lastError":"json.data 为空 (error=4)"}' });
  const cases = [
    { what: 'no hook', doc: fakeDoc(null, ''), noCounters: true, want: ['hook 已运行(data-kelo-hook): 否', 'stash 元素存在: 否', 'stash 解析错误: 无', 'stash 与页面匹配: 否'] },
    { what: 'no answer yet', doc: fakeDoc(hooked(), ''), want: ['hook 已运行(data-kelo-hook): 是', 'stash data JSON 长度: 0', 'lastError: json.data 为空 (error=4)'] },
    { what: 'broken text', doc: fakeDoc(hooked(), '{"shopId":'), want: ['stash 与页面匹配: 否', 'stash shopId/itemId: -/-'], error: true },
    {
      what: 'another item',
      doc: fakeDoc(hooked(), JSON.stringify({ shopId: '12', itemId: '99', data: { item: {} }, extras: [] })),
      want: ['stash shopId/itemId: 12/99', 'stash 与页面匹配: 否', 'item 字段: ', 'models 数量: 0', 'extras 数量: 0'],
    },
    {
      what: 'bad diag attribute',
      doc: fakeDoc(element({ 'data-kelo-hook': '1', 'data-kelo-diag': '{' }), ''),
      noCounters: true,
      want: ['--- hook内部 ---', '--- 数据字段(定位价格) ---', 'item 字段: (无)'],
    },
  ];
  for (const c of cases) {
    const lines = D.diagLines({ version: '1.8.103', href: 'https://shopee.tw/a-i.12.34', pageIds: { shopId: '12', itemId: '34' }, stash: D.readStashElement(c.doc) });
    for (const w of c.want) assert.ok(lines.includes(w), `${c.what}: ${w}\n${lines.join('\n')}`);
    const errorLine = lines.find((l) => l.startsWith('stash 解析错误: '));
    assert.equal(errorLine !== 'stash 解析错误: 无', Boolean(c.error), `${c.what}: ${errorLine}`);
    const hookAt = lines.indexOf('--- hook内部 ---');
    assert.equal(lines[hookAt + 1] === '--- 数据字段(定位价格) ---', Boolean(c.noCounters), c.what);
  }
});

test('at most 12 extras are listed, each with its first 40 keys', () => {
  const data = Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`k${i}`, i]));
  const extras = Array.from({ length: 20 }, (_, i) => ({ url: `/api/v4/pdp/get_price?n=${i}`, data }));
  const el = element({ 'data-kelo-hook': '1' });
  const lines = D.diagLines({ version: 'v', href: 'h', pageIds: null, stash: D.readStashElement(fakeDoc(el, JSON.stringify({ extras }))) });
  assert.ok(lines.includes('extras 数量: 20'));
  assert.equal(lines.filter((l) => l.startsWith('extras[')).length, 12);
  const keys = lines.find((l) => l.startsWith('  字段: ')).slice('  字段: '.length).split(',');
  assert.equal(keys.length, 40);
  assert.ok(lines.includes('页面 shopId/itemId: (地址中没有)'));
});
