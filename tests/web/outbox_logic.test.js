'use strict';
// The report outbox over an in-memory IndexedDB: parts, keys, order,
// acknowledgements, retries, sessions, and the database that does not open.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { IDBFactory, IDBKeyRange } = require('fake-indexeddb');

const OUTBOX_SRC = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'precheck-reports.js'), 'utf8');
const plain = (v) => JSON.parse(JSON.stringify(v));

// A controllable clock: timers run only when the test says so.
function fakeTimers() {
  const timers = new Map();
  let next = 1;
  return {
    setTimeout: (fn, ms) => {
      timers.set(next, { fn, ms });
      return next++;
    },
    clearTimeout: (id) => timers.delete(id),
    pending: () => [...timers.values()].map((t) => t.ms),
    runAll: () => {
      const due = [...timers.entries()];
      timers.clear();
      for (const [, t] of due) t.fn();
    },
  };
}

function outboxModule({ indexedDB = new IDBFactory(), timers = fakeTimers(), Date = globalThis.Date } = {}) {
  const ctx = vm.createContext({
    console, crypto: globalThis.crypto, Promise, Map, Date, JSON, Array, Math, Object, Uint8Array, String,
    indexedDB, IDBKeyRange, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout,
    module: { exports: {} },
  });
  vm.runInContext(OUTBOX_SRC, ctx, { filename: 'precheck-reports.js' });
  return { mod: ctx.module.exports, timers, indexedDB };
}

const settle = () => new Promise((r) => setTimeout(r, 30));
async function until(check) {
  for (let i = 0; i < 200 && !check(); i++) await settle();
  assert.ok(check(), 'condition never held');
}

// A backend stand-in that acknowledges like the real one (or as told).
function receiver() {
  const got = [];
  return {
    got,
    ack: (b) => ({ ok: true, snapshot: b.snapshot, part: b.part, received: (b.rows || []).length }),
    send(body) {
      got.push(plain(body));
      return Promise.resolve(this.answer ? this.answer(body) : this.ack(body));
    },
  };
}

const stateRule = (row) => (row.ok ? 'pass' : 'repair');

test('masking of report texts', () => {
  const { mod } = outboxModule();
  const rows = [
    ['见 https://x.test/a?b=1 和「http://y.test/」', '见 [链接] 和「[链接]」'],
    ['Authorization: Bearer abc.def', '[已隐藏]'],
    ['bearer abc123 tail', '[已隐藏] tail'],
    ['token=abc next', '[已隐藏] next'],
    ['api_key: k1, apikey=k2, api-key=k3', '[已隐藏], [已隐藏], [已隐藏]'],
    ['cookie=SPC=1;password=hunter2', '[已隐藏];[已隐藏]'],
    ['key sk-abcdefghij12 end', 'key [已隐藏] end'],
    ['short sk-abc stays', 'short sk-abc stays'],
    ['普通文字', '普通文字'],
  ];
  for (const [input, want] of rows) assert.equal(mod.maskReportText(input), want, input);
  // Cuts count code points and bytes, never halving a pair or a character.
  const cuts = [
    [mod.maskReportText('一二三四五', 3), '一二三'],
    [mod.cutChars('😀😀😀', 2), '😀😀'],
    [mod.cutChars('a😀', 2), 'a😀'],
    [mod.cutBytes('一二三', 7), '一二'],
    [mod.cutBytes('一二', 6), '一二'],
    [mod.cutBytes('ab😀c', 5), 'ab'],
  ];
  for (const [got, want] of cuts) assert.equal(got, want);
});

test('masking of diagnostic texts', async () => {
  await import('./lib/node_window.mjs');
  const { maskDiagText } = await import('../../web/src/frame/diagnostics.js');
  const rows = [
    ['GET https://seller.test/api?SPC_CDS=abc', 'GET [链接]'],
    ['Cookie: SPC_EC=1; a=2\nnext line', '[已隐藏]\nnext line'],
    ['set-cookie: x=1', '[已隐藏]'],
    ['{"token":"abc","ok":1}', '{"token":"[已隐藏]","ok":1}'],
    ["refresh_token='r1' access_token=a2", "refresh_token='[已隐藏]' access_token=[已隐藏]"],
    ['SPC_CDS=abc-def&x=1', 'SPC_CDS=[已隐藏]&x=1'],
    ['password: p w', 'password: [已隐藏] w'],
    ['Bearer abc', '[已隐藏]'],
    ['sk-abcdefgh', '[已隐藏]'],
    ['sk-abcdefg', 'sk-abcdefg'],
  ];
  for (const [input, want] of rows) assert.equal(maskDiagText(input), want, input);
  // Limits count code points; a text without any of the words is kept whole.
  const cut = [['😀😀😀', 2, '😀😀'], ['😀😀', 2, '😀😀'], ['商品名稱 12', 5, '商品名稱 '], ['商品名稱', 4, '商品名稱'], ['BEARER abc ok', 0, '[已隐藏] ok'], [null, 5, ''], [12, 0, '12']];
  for (const [input, limit, want] of cut) assert.equal(maskDiagText(input, limit), want, String(input));
});

function checkedRows(nPass, nRepair) {
  const rows = [];
  for (let i = 0; i < nPass; i++) rows.push({ id: `p${i}`, name: `ok ${i}`, ok: true, issues: [] });
  for (let i = 0; i < nRepair; i++) {
    rows.push({
      id: `r${i}`, name: `token=abc 商品 ${i}`, ok: false, reportCategory: '保健', reportCategoryId: '100005',
      issues: [
        { level: 'warn', field: 'title', message: '标题偏短' },
        { level: 'error', field: 'price', message: '缺少价格 https://x.test/p' },
      ],
    });
  }
  return rows;
}

test('a pre-check round: counts, problem rows only, parts of 20, masked fields', async () => {
  const { mod } = outboxModule();
  const r = receiver();
  const updates = [];
  const box = mod.createPrecheckReports(() => ['http://s', 'ann'], (b) => r.send(b), (...a) => updates.push(a), 'db1');
  const run = box.id();
  assert.match(run, /^[0-9a-f]{32}$/);
  const verdicts = { r0: { violated: true, word: '刀', reason: 'x', needsHuman: false } };
  box.save(run, 'rules', checkedRows(41, 4), verdicts, stateRule, 'v470');
  await until(() => r.got.length === 1);
  const [part] = r.got;
  assert.deepEqual(
    { counts: part.counts, total: part.total, part: part.part, parts: part.parts, n: part.rows.length, account: part.account },
    { counts: { pass: 41, blocked: 0, repair: 4, pending: 0, missing: 0 }, total: 45, part: 1, parts: 1, n: 4, account: 'ann' },
  );
  const row = part.rows[0];
  assert.equal(row.name, '[已隐藏] 商品 0');
  assert.deepEqual(row.issues.map((i) => i.level), ['error', 'warn'], 'errors first');
  assert.equal(row.issues[0].message, '缺少价格 [链接]');
  assert.deepEqual(row.ai, { field: '', word: '刀', level: 'blocked', message: 'x' });
  assert.equal(part.rows[1].ai, null);
  await until(() => updates.some((u) => u[3] === 'sent'));
  assert.deepEqual(updates.map((u) => [u[1], u[3]]), [['正在上传问题记录…', 'saved'], ['问题记录已上传 · 批次 ' + run, 'sent']]);

  // All pass: one part without rows. 45 problems: parts of 20, 20, 5.
  box.save(box.id(), 'rules', checkedRows(3, 0), {}, stateRule, 'v470');
  await until(() => r.got.length === 2);
  assert.deepEqual([r.got[1].parts, r.got[1].rows], [1, []]);
  box.save(box.id(), 'ai', checkedRows(0, 45), {}, stateRule, 'v470');
  await until(() => r.got.length === 5);
  assert.deepEqual(r.got.slice(2).map((p) => [p.part, p.parts, p.rows.length]), [[1, 3, 20], [2, 3, 20], [3, 3, 5]]);
  assert.equal(new Set(r.got.slice(2).map((p) => p.snapshot)).size, 1);
});

test('bounds the backend enforces hold for any input', async () => {
  const { mod } = outboxModule();
  const r = receiver();
  const box = mod.createPrecheckReports(() => ['s', 'ann'], (b) => r.send(b), () => {}, 'db-bounds');
  const many = Array.from({ length: 45 }, (_, i) => ({ level: 'error', message: `m${i}` }));
  const rows = [
    { id: 'x'.repeat(600), ok: false, issues: many },
    { id: 'dup', ok: false, issues: [] },
    { id: 'dup', ok: false, issues: [] },
    { id: '', ok: false },
  ];
  box.save(box.id(), 'rules', rows, {}, stateRule, 'v470-with-a-long-suffix');
  await until(() => r.got.length === 1);
  const [p] = r.got;
  assert.equal(p.total, 2);
  assert.equal(p.rows.length, 2);
  assert.equal(Buffer.byteLength(p.rows[0].id), 512);
  assert.deepEqual([p.rows[0].issues.length, p.rows[0].omitted], [40, 5]);
  assert.ok(Buffer.byteLength(p.version) <= 16);
  assert.equal(box.save(box.id(), 'rules', [], {}, stateRule, 'v'), null, 'nothing without rows');
});

test('a short receipt keeps the part; it goes again after 30 s, in key order', async () => {
  const { mod, timers } = outboxModule();
  const r = receiver();
  r.answer = (b) => ({ ...r.ack(b), received: r.ack(b).received - 1 });
  const updates = [];
  const box = mod.createPrecheckReports(() => ['s', 'ann'], (b) => r.send(b), (...a) => updates.push(a), 'db-retry');
  box.save(box.id(), 'rules', checkedRows(0, 25), {}, stateRule, 'v470');
  await until(() => updates.some((u) => u[3] === 'failed'));
  assert.equal(r.got.length, 1, 'nothing after a failure until the retry');
  assert.equal(updates.find((u) => u[3] === 'failed')[1], '问题记录待上传，联网后自动重试');
  assert.deepEqual(timers.pending(), [30000]);
  r.answer = null;
  timers.runAll();
  await until(() => r.got.length === 3);
  assert.deepEqual(r.got.map((p) => p.part), [1, 1, 2]);
});

test('records made within one millisecond go out in the order they were made', async () => {
  // A clock that stands still: every record is made at the same instant.
  const at = Date.UTC(2026, 11, 17, 8, 0, 0, 123);
  class StillDate extends Date {
    constructor(...a) {
      super(...(a.length ? a : [at]));
    }
    static now() {
      return at;
    }
  }
  const { mod } = outboxModule({ Date: StillDate });
  const r = receiver();
  const box = mod.createPrecheckReports(() => ['s', 'ann'], (b) => r.send(b), () => {}, 'db-still');
  const run = box.id();
  const made = [];
  for (let i = 0; i < 8; i++) made.push(box.save(run, 'rules', checkedRows(0, 1 + i), {}, stateRule, 'v470'));
  await until(() => r.got.length === 8);
  assert.deepEqual(r.got.map((b) => b.snapshot), made);
  // The times stay those of the instant, a millisecond apart at most per record.
  assert.deepEqual(r.got.map((b) => Date.parse(b.at) - at), [0, 1, 2, 3, 4, 5, 6, 7]);
});

test('parts survive a restart; another user\'s parts stay unsent until they sign in', async () => {
  const indexedDB = new IDBFactory();
  let user = 'ann';
  const down = { send: () => Promise.reject(new Error('offline')) };
  const first = outboxModule({ indexedDB }).mod.createPrecheckReports(() => ['s', user], (b) => down.send(b), () => {}, 'db-s');
  first.save(first.id(), 'rules', checkedRows(0, 3), {}, stateRule, 'v470');
  await settle();
  user = 'bob';
  first.save(first.id(), 'rules', checkedRows(0, 2), {}, stateRule, 'v470');
  await settle();

  // A new page over the same database, signed in as bob: only bob's part goes.
  const r = receiver();
  const again = outboxModule({ indexedDB }).mod.createPrecheckReports(() => ['s', user], (b) => r.send(b), () => {}, 'db-s');
  await again.flush();
  await until(() => r.got.length === 1);
  await settle();
  assert.deepEqual(r.got.map((p) => [p.account, p.rows.length]), [['bob', 2]]);
  user = 'ann';
  await again.flush();
  await until(() => r.got.length === 2);
  assert.deepEqual(r.got[1].account, 'ann');
  user = '';
  assert.equal(await again.flush(), undefined, 'nothing without a user');
});

test('without a database the parts wait in memory and say so', async () => {
  const broken = { open: () => { throw new Error('denied'); } };
  const { mod, timers } = outboxModule({ indexedDB: broken });
  let online = false;
  const r = receiver();
  const updates = [];
  const box = mod.createPrecheckReports(() => ['s', 'ann'],
    (b) => (online ? r.send(b) : Promise.reject(new Error('offline'))), (...a) => updates.push(a), 'db-x');
  box.save(box.id(), 'rules', checkedRows(1, 1), {}, stateRule, 'v470');
  await until(() => updates.some((u) => u[3] === 'failed'));
  assert.equal(updates.find((u) => u[3] === 'failed')[1], '问题记录未保存，请保持软件打开，正在重试');
  online = true;
  timers.runAll();
  await until(() => r.got.length === 1);
});

test('a record of many parts is stored whole across its put slices; one the database refuses stays whole in memory', async () => {
  const indexedDB = new IDBFactory();
  const offline = () => Promise.reject(new Error('offline'));
  const { mod } = outboxModule({ indexedDB });
  const box = mod.createPrecheckReports(() => ['s', 'ann'], offline, () => {}, 'db-slices');
  box.save(box.id(), 'rules', checkedRows(0, 1230), {}, stateRule, 'v470');
  await settle();
  // A part that cannot be stored, among 60: none of the record may be kept
  // in the database beside the copy in memory.
  const scope = JSON.stringify(['s', 'ann']);
  const entries = Array.from({ length: 60 }, (_, i) => ({
    scope,
    key: JSON.stringify([scope, '2026-12-17T00:00:00.000Z', 'refused', String(i + 1).padStart(6, '0')]),
    body: { snapshot: 'refused', part: i + 1, parts: 60, rows: [{ id: 'x' + i }], ...(i === 40 ? { bad: () => {} } : {}) },
  }));
  await box.enqueue(entries);

  // A new page over the same database: the 62 stored parts come in key order.
  const r = receiver();
  const again = outboxModule({ indexedDB }).mod.createPrecheckReports(() => ['s', 'ann'], (b) => r.send(b), () => {}, 'db-slices');
  await again.flush();
  await until(() => r.got.length === 62);
  await settle();
  assert.equal(r.got.length, 62);
  assert.deepEqual(r.got.map((p) => p.part), Array.from({ length: 62 }, (_, i) => i + 1));
  assert.equal(new Set(r.got.map((p) => p.snapshot)).size, 1, 'the refused record left nothing stored');
});
