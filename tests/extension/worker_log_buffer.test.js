'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const log = require('../../extension/storefront/collect-log.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

function buffer(token) {
  const timing = createFakeTiming();
  const sent = [];
  const b = log.createLogBuffer({ timing, now: () => 1700000000000 + timing.now(), send: (m) => sent.push(m), account: () => log.accountFor(token) });
  return { b, timing, sent };
}

test('the account is ext- and the djb2 hash of the token in base 36', () => {
  const cases = [
    ['', 'ext-unknown'],
    ['a', 'ext-' + (5381 * 33 + 97).toString(36)],
    // Long tokens wrap at 32 bits instead of losing precision.
    ['0123456789abcdef0123456789abcdef', 'ext-' + djb2('0123456789abcdef0123456789abcdef').toString(36)],
  ];
  for (const [token, want] of cases) assert.equal(log.accountFor(token), want);
});

function djb2(s) {
  let h = 5381n;
  for (const ch of s) h = (h * 33n + BigInt(ch.charCodeAt(0))) % 4294967296n;
  return Number(h);
}

test('30 lines go at once; fewer go 5 s after the first', async () => {
  const { b, timing, sent } = buffer('tok');
  for (let i = 0; i < 31; i++) b.addLog(i % 2 ? 'warn' : '', 'line ' + i);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].lines.length, 30);
  assert.equal(sent[0].account, log.accountFor('tok'));
  assert.deepEqual(sent[0].lines[0], { ts: 1700000000000, level: 'info', msg: 'line 0' });
  assert.equal(sent[0].lines[1].level, 'warn');
  await timing.advance(4000);
  b.addLog('info', 'late');
  await timing.advance(999);
  assert.equal(sent.length, 1, 'the 5 s run from the first buffered line');
  await timing.advance(1);
  assert.deepEqual(sent[1].lines.map((l) => l.msg), ['line 30', 'late']);
  await timing.advance(10000);
  assert.equal(sent.length, 2, 'an empty buffer sends nothing');
});

test('messages are cut to 3800 characters', () => {
  const { b, sent } = buffer('');
  b.addLog('info', 'x'.repeat(5000));
  b.addLog('info', 'y'.repeat(3800));
  b.flush();
  assert.deepEqual(sent[0].lines.map((l) => l.msg.length), [3800, 3800]);
  assert.equal(sent[0].account, 'ext-unknown');
});
