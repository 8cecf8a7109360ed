'use strict';
// Pacing draws and the control file: which commands count, and how fast a
// wait, a pause or a long rest obeys them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { drawMs, restDue } = require('../../drivers/lib/pacing.js');
const { parseFlags, pair } = require('../../drivers/lib/flags.js');
const { createControlReader, StopRun } = require('../../drivers/lib/control.js');
const { runParts, writeCommand, tempDir } = require('./lib/fakes.js');

test('pacing draws stay within their pair, and a long rest falls after every n goods', () => {
  const cases = [
    // [pair, random, ms]
    [{ min: 4, max: 9 }, 0, 4000],
    [{ min: 4, max: 9 }, 0.5, 6500],
    [{ min: 4, max: 9 }, 0.9999, 9000],
    [{ min: 1, max: 1.5 }, 0.5, 1250],
    [{ min: 2, max: 2 }, 0.7, 2000],
  ];
  for (const [p, r, want] of cases) assert.equal(drawMs(p, () => r), want, JSON.stringify([p, r]));
  for (let i = 0; i < 2000; i++) {
    const ms = drawMs({ min: 30, max: 60 }, Math.random);
    assert.ok(ms >= 30000 && ms <= 60000, String(ms));
  }
  assert.deepEqual([0, 1, 14, 15, 16, 30].map((n) => restDue(n, 15)), [false, false, false, true, false, true]);
  assert.equal(restDue(5, 0), false, 'no rest count, no long rest');
});

test('pacing flags: missing or non-positive ends take the default, a reversed pair collapses to its minimum', () => {
  const cases = [
    [[], { min: 4, max: 9 }],
    [['--item-min=2', '--item-max=3'], { min: 2, max: 3 }],
    [['--item-min=0', '--item-max=-1'], { min: 4, max: 9 }],
    [['--item-min=x', '--item-max=12'], { min: 4, max: 12 }],
    [['--item-min=10', '--item-max=3'], { min: 10, max: 10 }],
    [['--item-min=1.5', '--item-max=2.5'], { min: 1.5, max: 2.5 }],
  ];
  for (const [argv, want] of cases) assert.deepEqual(pair(parseFlags(argv), 'item-min', 'item-max', 4, 9), want, argv.join(' '));
  const f = parseFlags(['--keywords=手机壳\n数据线', '--prepare', 'stray', '--store=https://x/?a=b=c']);
  assert.equal(f.get('keywords'), '手机壳\n数据线');
  assert.equal(f.get('prepare'), true);
  assert.equal(f.get('store'), 'https://x/?a=b=c', 'only the first "=" splits');
  assert.equal(f.has('stray'), false);
});

test('the control reader obeys each newer sequence once and ignores everything else', () => {
  const dir = tempDir();
  const file = path.join(dir, 'control.json');
  const r = createControlReader(dir);
  const put = (text) => fs.writeFileSync(file, text);
  const doc = (command, sequence) => `{"command":"${command}","sequence":${sequence},"source":"desktop"}`;
  const steps = [
    ['absent', null, null],
    ['first', doc('pause', '1765886400000000001'), 'pause'],
    ['same file read again', null, null],
    ['equal sequence', doc('stop', '1765886400000000001'), null],
    ['older sequence', doc('stop', '1765886400000000000'), null],
    // One nanosecond apart: equal as doubles, still newer.
    ['one ns newer', doc('continue', '1765886400000000002'), 'continue'],
    ['half written', doc('stop', '1765886400000000009').slice(0, 30), null],
    ['not an object', '[1,2]', null],
    ['unknown command', doc('reboot', '1765886400000000010'), null],
    ['no sequence', '{"command":"stop"}', null],
    ['newer after junk', doc('stop', '1765886400000000011'), 'stop'],
  ];
  for (const [what, text, want] of steps) {
    if (text !== null) put(text);
    assert.equal(r.next(), want, what);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a command written while a wait runs is obeyed within a second', async () => {
  const cases = [
    // [command written at ms, command, wait ms]
    [2300, 'stop', 600000],
    [59999, 'stop', 60000],
    [1, 'stop', 5000],
  ];
  for (const [at, command, waitMs] of cases) {
    const r = runParts();
    r.clock.at(at, () => writeCommand(r.dir, command));
    await assert.rejects(r.gate.wait(waitMs), StopRun);
    assert.ok(r.clock.elapsed() - at <= 1000, `obeyed ${r.clock.elapsed() - at} ms after it was written`);
    assert.equal(r.readState().status, 'stopped');
    r.cleanup();
  }
});

test('a pause holds waits and steps until continue, and paused time does not count toward a wait', async () => {
  const r = runParts();
  r.state.set({ status: 'running' });
  r.clock.at(3000, () => writeCommand(r.dir, 'pause'));
  let seenPaused = null;
  r.clock.at(4500, () => (seenPaused = r.readState().status));
  r.clock.at(100000, () => writeCommand(r.dir, 'continue'));
  await r.gate.wait(10000);
  assert.equal(seenPaused, 'paused');
  const e = r.clock.elapsed();
  assert.ok(e >= 107000 && e <= 108000, `waited ${e} ms: 3 s, the pause, then the 7 s left`);
  const s = r.readState();
  assert.equal(s.status, 'running');
  assert.deepEqual(r.events().map((x) => x.type), ['pause', 'continue']);
  // A second continue without a pause changes nothing; stop while paused still stops.
  writeCommand(r.dir, 'pause');
  r.clock.at(r.clock.elapsed() + 5000, () => writeCommand(r.dir, 'stop'));
  await assert.rejects(r.gate.step(), StopRun);
  r.cleanup();
});

test('a block pauses with its reason until a continue, which clears the reason', async () => {
  const r = runParts();
  r.clock.at(20000, () => writeCommand(r.dir, 'continue'));
  let during = null;
  r.clock.at(10000, () => (during = r.readState()));
  await r.gate.block('检测到「验证码」');
  assert.deepEqual([during.status, during.blockReason], ['paused', '检测到「验证码」']);
  const after = r.readState();
  assert.deepEqual([after.status, after.blockReason], ['running', '']);
  assert.ok(r.clock.elapsed() <= 21000);
  r.cleanup();
});
