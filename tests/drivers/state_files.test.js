'use strict';
// The files a run writes in its state folder: state.json (whole, atomic,
// newest 200 log lines, ordered times), events.jsonl, the lock and the memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createState, MAX_LOGS } = require('../../drivers/lib/state.js');
const { localTime } = require('../../drivers/lib/files.js');
const { acquireLock } = require('../../drivers/lib/lock.js');
const { loadMemory, FOLD_AFTER_LINES } = require('../../drivers/lib/memory.js');
const { manualClock, tempDir, runParts } = require('./lib/fakes.js');

test('the log keeps the newest 200 lines, each level known, and updatedAt moves forward in text order', () => {
  const r = runParts();
  let lastAt = '';
  for (let i = 0; i < 450; i++) {
    r.state.log(i % 2 ? 'success' : 'bogus', `line ${i}`);
    const s = r.readState();
    assert.ok(s.updatedAt > lastAt || i === 0, `${s.updatedAt} after ${lastAt}`);
    lastAt = s.updatedAt;
    r.clock.sleep(i % 7 === 0 ? 999 : 1);
  }
  const s = r.readState();
  assert.equal(s.logs.length, MAX_LOGS);
  assert.equal(s.logs[0].message, 'line 250');
  assert.equal(s.logs[MAX_LOGS - 1].message, 'line 449');
  assert.equal(s.lastMessage, 'line 449');
  assert.deepEqual([...new Set(s.logs.map((l) => l.level))].sort(), ['info', 'success']);
  r.cleanup();
});

test('times are RFC 3339 with the local offset and fixed widths', () => {
  const re = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$/;
  const times = [0, 999, 1000, 59999, 86399999, Date.UTC(2026, 11, 31, 23, 59, 59, 9)];
  const texts = times.map((t) => localTime(Date.UTC(2026, 0, 1) + t));
  for (const t of texts) assert.match(t, re);
  assert.deepEqual([...texts].sort(), texts, 'text order is time order');
  const parsed = texts.map((t) => Date.parse(t));
  assert.deepEqual(parsed, times.map((t) => Date.UTC(2026, 0, 1) + t), 'the text names the same instant');
});

test('a reader polling state.json never sees half a file while it is rewritten', async () => {
  const r = runParts();
  r.state.set({ status: 'running', items: 'x'.repeat(200000) });
  // Another process, as the desktop is, reads as fast as it can.
  const reader = spawn(process.execPath, ['-e', `
    const fs = require('fs'); let bad = 0, reads = 0; const end = Date.now() + 1500;
    while (Date.now() < end) { let t; try { t = fs.readFileSync(process.argv[1], 'utf8'); } catch (_) { continue; }
      reads++; try { JSON.parse(t); } catch (_) { bad++; } }
    process.stdout.write(JSON.stringify({ bad, reads }));`, r.state.file]);
  let out = '';
  reader.stdout.on('data', (d) => (out += d));
  const done = new Promise((resolve) => reader.on('exit', resolve));
  const end = Date.now() + 1200;
  let writes = 0;
  while (Date.now() < end) {
    r.state.log('info', `step ${writes++}`);
    if (writes % 20 === 0) await new Promise((res) => setImmediate(res));
  }
  await done;
  const { bad, reads } = JSON.parse(out);
  assert.ok(reads > 0 && writes > 0);
  assert.equal(bad, 0, `${bad} torn reads of ${reads}`);
  assert.deepEqual(fs.readdirSync(r.dir).filter((f) => f.endsWith('.tmp')), [], 'no temporary file left');
  r.cleanup();
});

test('events.jsonl gets one JSON object a line, appended', () => {
  const r = runParts();
  r.state.event('start', { pid: 1 });
  r.state.event('press', { goodsId: '123456', outcome: 'success', note: 'line\nbreak' });
  const lines = fs.readFileSync(path.join(r.dir, 'events.jsonl'), 'utf8').split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[2], '');
  assert.deepEqual(r.events().map((e) => [e.type, e.goodsId]), [['start', undefined], ['press', '123456']]);
  r.cleanup();
});

test('events carry the real clock running totals: its sleeps and its waits on the browser, each counted once', async () => {
  const { clock } = require('../../drivers/lib/clock.js');
  const r = runParts({ clock });
  // The real clock's module over a time that moves only when a browser call
  // answers, so the totals are exact whatever the machine's load.
  const realDate = Date.now;
  const realPerf = performance.now;
  let now = 1_000_000;
  Date.now = () => now;
  performance.now = () => now;
  try {
    r.state.event('open');
    await clock.sleep(30);
    const answer = (ms, fail) =>
      new Promise((resolve, reject) =>
        setTimeout(() => {
          now += ms;
          if (fail) reject(new Error('gone'));
          else resolve('v');
        }, 1));
    assert.equal(await clock.onBrowser(answer(40)), 'v');
    await assert.rejects(clock.onBrowser(answer(20, true)), /gone/);
    r.state.event('back');
  } finally {
    Date.now = realDate;
    performance.now = realPerf;
  }
  const [a, b] = r.events();
  assert.equal(b.slept - a.slept, 30, 'a browser wait is no sleep');
  assert.equal(b.browser - a.browser, 60);
  assert.equal(b.ms - a.ms, 60);
  r.cleanup();
});

test('the lock: a living holder keeps the folder, a dead or torn one is taken over', () => {
  const cases = [
    // [what is there, alive(pid), taken]
    ['nothing', null, () => true, true],
    ['a living other pid', { pid: 4242, startedAt: 'x' }, () => true, false],
    ['a dead pid', { pid: 4242, startedAt: 'x' }, () => false, true],
    ['a torn file', '{"pid":42', () => true, true],
    ['our own pid from before', { pid: 777, startedAt: 'x' }, () => true, true],
  ];
  for (const [what, there, alive, taken] of cases) {
    const dir = tempDir();
    const file = path.join(dir, 'active.lock.json');
    if (there !== null) fs.writeFileSync(file, typeof there === 'string' ? there : JSON.stringify(there));
    const got = acquireLock(dir, { pid: 777, now: Date.UTC(2026, 0, 1), alive });
    assert.equal(got.ok, taken, what);
    const held = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (taken) {
      assert.equal(held.pid, 777, what);
      assert.match(held.startedAt, /^2026-01-0[12]T/);
      got.release();
      assert.equal(fs.existsSync(file), false, `${what}: released`);
    } else {
      assert.equal(held.pid, 4242, `${what}: untouched`);
      assert.equal(got.holder.pid, 4242);
    }
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')), [], what);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the lock against a real process: held while it lives, taken once it is gone', async () => {
  const dir = tempDir();
  const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)']);
  await new Promise((r) => child.once('spawn', r));
  fs.writeFileSync(path.join(dir, 'active.lock.json'), JSON.stringify({ pid: child.pid, startedAt: 'x' }));
  assert.equal(acquireLock(dir).ok, false);
  child.kill('SIGKILL');
  await new Promise((r) => child.once('exit', r));
  const got = acquireLock(dir);
  assert.equal(got.ok, true);
  got.release();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a release leaves a lock that another driver took over in place', () => {
  const dir = tempDir();
  const got = acquireLock(dir, { pid: 777 });
  fs.writeFileSync(path.join(dir, 'active.lock.json'), JSON.stringify({ pid: 888 }));
  got.release();
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'active.lock.json'), 'utf8')).pid, 888);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the memory file keeps its other keys and entries, counts each key once, and survives a reload', () => {
  const dir = tempDir();
  const file = path.join(dir, 'collected.json');
  const clock = manualClock();
  const cases = [
    ['absent', null, 0],
    ['not JSON', '{"entries":', 0],
    ['entries not an object', '{"entries":[1,2],"v":1}', 0],
    ['two entries', '{"entries":{"111111":{"lastSuccessfulAt":"a"},"222222":{}},"other":{"x":1}}', 2],
  ];
  for (const [what, content, count] of cases) {
    fs.rmSync(file, { force: true });
    fs.rmSync(`${file}.journal`, { force: true });
    if (content !== null) fs.writeFileSync(file, content);
    const m = loadMemory(file, clock);
    assert.equal(m.count(), count, what);
    m.remember('333333');
    m.remember('333333', { note: 'again' });
    assert.equal(m.count(), count + 1, `${what}: one key counts once`);
    const again = loadMemory(file, clock);
    assert.equal(again.count(), count + 1, what);
    assert.ok(again.has('333333'));
    assert.equal(again.doc().entries['333333'].note, 'again');
    assert.equal(again.doc().entries["333333"].lastSuccessfulAt, localTime(clock.now()));
    if (what === 'two entries') {
      assert.deepEqual(again.doc().other, { x: 1 });
      assert.equal(again.doc().entries['111111'].lastSuccessfulAt, 'a');
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
});


test('a state started from an old one keeps its keys and log', () => {
  const dir = tempDir();
  const clock = manualClock();
  const s = createState({ dir, clock, initial: { successCount: 3, logs: [{ at: 'a', level: 'info', message: 'old' }], shopUrl: 'u' } });
  s.add('successCount');
  s.log('info', 'new');
  const read = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
  assert.equal(read.successCount, 4);
  assert.deepEqual(read.logs.map((l) => l.message), ['old', 'new']);
  assert.equal(read.shopUrl, 'u');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('memory entries live in the journal until folded; a torn last line is dropped and the next entry survives the next kill', () => {
  const dir = tempDir();
  const file = path.join(dir, 'collected.json');
  const journal = `${file}.journal`;
  const clock = manualClock();
  fs.writeFileSync(file, '{"entries":{"111111":{"lastSuccessfulAt":"a"}},"keep":true}');
  const m = loadMemory(file, clock);
  m.remember('222222');
  m.remember('333333');
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).entries['222222'], undefined, 'not rewritten per entry');
  assert.equal(fs.readFileSync(journal, 'utf8').trim().split('\n').length, 2);
  // A driver killed in the middle of a line.
  fs.appendFileSync(journal, '{"key":"444444","entry":{"lastSucc');
  const again = loadMemory(file, clock);
  assert.deepEqual(Object.keys(again.doc().entries).sort(), ['111111', '222222', '333333']);
  assert.equal(again.count(), 3);
  // Killed again after one more entry: it must not have joined the torn line.
  again.remember('555555');
  const third = loadMemory(file, clock);
  assert.deepEqual(Object.keys(third.doc().entries).sort(), ['111111', '222222', '333333', '555555']);
  assert.equal(third.doc().keep, true);
  third.flush();
  assert.equal(fs.existsSync(journal), false);
  const onDisk = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual([Object.keys(onDisk.entries).length, onDisk.keep], [4, true]);
  // A long run folds on its own.
  for (let i = 0; i < FOLD_AFTER_LINES; i++) third.remember(String(600000 + i));
  assert.equal(fs.existsSync(journal), false);
  assert.equal(Object.keys(JSON.parse(fs.readFileSync(file, 'utf8')).entries).length, 4 + FOLD_AFTER_LINES);
  fs.rmSync(dir, { recursive: true, force: true });
});
