'use strict';
// How the worker keeps the task lists in storage, under Node: a change
// writes only its own records, a fresh worker reads back the same list, a
// list stored whole is taken over, changes made during a write go out
// together, and a failed write is said and tried again, not dropped.
const test = require('node:test');
const assert = require('node:assert/strict');
const B = require('../../extension/worker/task-book.js');
const { task, createTaskEnv } = require('./lib/task_env.js');

const ids = (list) => list.map((t) => t.sourceId);
const recordKeys = (w) => Object.keys(w.set || {}).filter((k) => k.startsWith('keloShopTasks.'));

// A worker started afresh on the same storage: what it reads.
async function reread(env, platform = 'shopee') {
  const book = B.createTaskBook({ chrome: env.fake.chrome, timing: env.timing, remote: () => new Promise(() => {}) });
  return (await book.handle({ op: 'list', platform })).tasks;
}

// A stored list of `n` tasks, taken over and settled; the writes so far forgotten.
async function stored(n) {
  const env = createTaskEnv({ local: { keloShopTasks: Array.from({ length: n }, (_, i) => task(2000 + i)) } });
  await env.store.load('shopee');
  await env.timing.settle();
  env.writes.length = 0;
  return env;
}

test('a change writes its own records, the small head and the mark, nothing else', async () => {
  const cases = [
    // [what, change, records set, records removed]
    ['a status', (env) => env.store.updateTaskStatus('shopee_1001_2001', 1), 1, 0],
    ['a single collection', (env) => env.store.markDone({ platform: 'shopee', sourceId: '2002' }), 1, 0],
    ['two added', (env) => env.store.addTasks([task(3000), task(3001), task(2000)]), 2, 0],
    ['one removed', async (env) => env.store.save('shopee', (await env.store.load('shopee')).filter((t) => t.sourceId !== '2001')), 0, 1],
    ['the start of a walk', (env) => env.store.setAuto(true, ''), 200, 0],
  ];
  for (const [what, change, set, removed] of cases) {
    const env = await stored(200);
    await change(env);
    const sets = env.writes.filter((w) => w.set && 'keloShopTasks' in w.set);
    assert.equal(sets.length, 1, `${what}: one write`);
    const others = env.writes.filter((w) => w.set && !sets.includes(w));
    assert.deepEqual(others, [{ set: { keloShopTasksUnsent: false } }], `${what}: then the upload's ok clears the mark`);
    assert.equal(recordKeys(sets[0]).length, set, `${what}: records written`);
    assert.deepEqual(Object.keys(sets[0].set).filter((k) => !k.startsWith('keloShopTasks.')).sort(), ['keloShopTasks', 'keloShopTasksUnsent'], what);
    assert.ok(JSON.stringify(sets[0].set.keloShopTasks).length < 100, `${what}: the head stays small`);
    const removes = env.writes.filter((w) => w.remove).flatMap((w) => w.remove);
    assert.equal(removes.length, removed, `${what}: records removed`);
  }
  // Nothing changed, nothing written.
  const env = await stored(5);
  await env.store.save('shopee', await env.store.load('shopee'));
  await env.store.updateTaskStatus('shopee_1001_2001', 0);
  await env.store.addTasks([task(2003)]);
  assert.deepEqual(env.writes, []);
});

test('a fresh worker reads back the list as the last one held it, after any mix of changes', async () => {
  const env = await stored(6);
  await env.store.updateTaskStatus('shopee_1001_2004', 1);
  await env.store.addTasks([task(3000), task(3001)]);
  const list = await env.store.load('shopee');
  // Removed in the middle, moved to the front, one changed: only some records keep their place.
  const reordered = [list[5], ...list.slice(0, 2), { ...list[3], auto: true }, ...list.slice(6)];
  await env.store.save('shopee', reordered);
  await env.store.addTasks([task(4000)]);
  const want = await env.store.load('shopee');
  assert.deepEqual(ids(want), ['2005', '2000', '2001', '2003', '3000', '3001', '4000']);
  assert.equal(want[3].auto, true);
  assert.deepEqual(await reread(env), want);
  assert.deepEqual(env.local().keloShopTasks, want);
  const live = Object.keys(env.fake.chrome.storage.local.data).filter((k) => k.startsWith('keloShopTasks.'));
  assert.equal(live.length, want.length, 'no record left over');

  // Runs of record numbers, both ways.
  for (const seqs of [[], [1], [1, 2, 3], [1, 3, 4, 9], [5, 6, 8, 9, 10]]) assert.deepEqual(B.fromRuns(B.toRuns(seqs)), seqs);
  assert.deepEqual(B.toRuns([1, 2, 3, 7, 8]), [
    [1, 3],
    [7, 8],
  ]);
  assert.deepEqual(B.fromRuns([[3, 1], 'x', [2, 2]]), [2], 'malformed runs are skipped');
});

test('a list stored whole is taken over on first read, and again when someone stores one', async () => {
  const old = [task(2002, { status: 1 }), task(3003)];
  const pdd = [{ id: 'pdd_7', platform: 'pdd', sourceId: '7', url: 'https://mobile.yangkeduo.com/goods.html?goods_id=7', status: 0 }];
  // Records of an earlier head that the whole list no longer names are dropped.
  const env = createTaskEnv({ local: { keloShopTasks: old, keloPddTasks: pdd, 'keloShopTasks.9': task(9009) } });
  assert.deepEqual(await env.store.load('shopee'), old);
  assert.deepEqual(await env.store.load('pdd'), pdd);
  await env.timing.settle();
  const data = env.fake.chrome.storage.local.data;
  assert.equal(Array.isArray(data.keloShopTasks), false, 'the whole list is gone');
  assert.equal(data.keloShopTasks.format, B.FORMAT);
  assert.equal('keloShopTasks.9' in data, false);
  assert.deepEqual(await reread(env), old);
  assert.deepEqual(await reread(env, 'pdd'), pdd);

  // Another writer stores a whole list (an older build, a test): it is read anew.
  const other = [task(5005)];
  await env.fake.chrome.storage.local.set({ keloShopTasks: other });
  env.book.onStorageChange({ keloShopTasks: { newValue: other } }, 'local');
  assert.deepEqual(await env.store.load('shopee'), other);
  await env.fake.chrome.storage.local.remove('keloShopTasks');
  env.book.onStorageChange({ keloShopTasks: {} }, 'local');
  assert.deepEqual(await env.store.load('shopee'), [], 'the list removed is empty');
  // Its own writes do not make it read again.
  await env.store.addTasks([task(6006)]);
  const area = env.fake.chrome.storage.local;
  const get = area.get;
  let reads = 0;
  area.get = (keys) => (reads++, get.call(area, keys));
  env.book.onStorageChange({ keloShopTasks: { newValue: area.data.keloShopTasks } }, 'local');
  assert.deepEqual(ids(await env.store.load('shopee')), ['6006']);
  assert.equal(reads, 0, 'answered from memory');
});

test('changes made while a write is under way go out together in the next one', async () => {
  const env = await stored(10);
  const area = env.fake.chrome.storage.local;
  const set = area.set;
  const gates = [];
  area.set = (items) => new Promise((resolve) => gates.push(() => resolve(set(items))));
  const changes = [2000, 2001, 2002, 2003].map((id) => env.store.updateTaskStatus(`shopee_1001_${id}`, 1));
  await env.timing.settle();
  assert.equal(gates.length, 1, 'the first change is being written');
  gates.shift()();
  await env.timing.settle();
  assert.equal(gates.length, 1, 'the other three in one write');
  gates.shift()();
  assert.deepEqual(await Promise.all(changes), [true, true, true, true]);
  assert.deepEqual(
    env.writes.map((w) => recordKeys(w).length),
    [1, 3],
  );
  assert.deepEqual((await reread(env)).map((t) => t.status).slice(0, 5), [1, 1, 1, 1, 0]);
});

test('a failed write is said in the page and tried again with the next change, not dropped', async () => {
  const env = await stored(3);
  const area = env.fake.chrome.storage.local;
  const set = area.set;
  area.set = async () => {
    throw new Error('QUOTA_BYTES quota exceeded');
  };
  assert.equal(await env.store.updateTaskStatus('shopee_1001_2000', 1), true, 'changed in memory');
  assert.deepEqual(env.toasts, [['任务保存失败：QUOTA_BYTES quota exceeded', false]]);
  assert.deepEqual(
    env.logs.filter(([level]) => level === 'warn').map(([, line]) => line),
    ['[任务保存] 写入失败：QUOTA_BYTES quota exceeded'],
  );
  assert.deepEqual((await env.store.load('shopee')).map((t) => t.status), [1, 0, 0], 'the page still sees it');
  assert.equal(env.sent.filter((m) => m.type === 'SAVE_TASKS').length, 0, 'nothing uploaded that is not stored');
  const saved = await env.store.save('shopee', [task(9009)]);
  assert.equal(saved.saved, false, 'a whole-list save answers that it was not written');

  area.set = set;
  await env.store.addTasks([task(7007)]);
  assert.deepEqual(
    (await reread(env)).map((t) => [t.sourceId, t.status]),
    [
      ['9009', 0],
      ['7007', 0],
    ],
    'the failed whole-list save was written with the next change',
  );
});

test("the upload's body, put together from the records' bytes, is the list's JSON text", async () => {
  const pdd = (id) => ({ id: 'pdd_' + id, platform: 'pdd', sourceId: id, url: 'https://mobile.yangkeduo.com/goods.html?goods_id=' + id, status: 0 });
  const cases = [
    // [what, platform, changes]
    ['added', 'shopee', (env) => env.store.addTasks([task(2002), task(3003, { url: 'https://shopee.tw/保溫杯-"引號"-i.1001.3003' })])],
    ['a status changed', 'shopee', (env) => env.store.updateTaskStatus('shopee_1001_2001', 1)],
    ['emptied', 'shopee', (env) => env.store.save('shopee', [])],
    ['another platform', 'pdd', (env) => env.store.addTasks([pdd('7'), pdd('8')], 'pdd')],
    [
      'changed after an upload',
      'shopee',
      async (env) => {
        await env.store.addTasks([task(5005)]);
        await env.timing.settle();
        await env.store.updateTaskStatus('shopee_1001_5005', 1);
      },
    ],
  ];
  for (const [what, platform, change] of cases) {
    const env = await stored(3);
    await change(env);
    await env.timing.settle();
    const sent = env.sent.filter((m) => m.type === 'SAVE_TASKS');
    assert.ok(sent.length >= 1, what);
    for (const m of sent) assert.equal(await m.body.text(), JSON.stringify({ platform, tasks: m.tasks }), what);
    assert.deepEqual(sent.at(-1).tasks, await env.store.load(platform), what);
    if (what === 'changed after an upload') assert.equal(sent.at(-1).tasks.at(-1).status, 1, 'the changed record is encoded anew');
  }
});

test('a failed read is not taken for an empty list: nothing is answered from it or written over it', async () => {
  const env = createTaskEnv({ local: { keloShopTasks: [task(2002), task(3003)] } });
  await env.store.load('shopee');
  await env.timing.settle();
  const area = env.fake.chrome.storage.local;
  const get = area.get;
  area.get = async () => {
    throw new Error('IO error');
  };
  // A fresh worker whose first read fails.
  const book = B.createTaskBook({ chrome: env.fake.chrome, timing: env.timing, remote: () => new Promise(() => {}) });
  assert.deepEqual(await book.handle({ op: 'list', platform: 'shopee' }), { ok: false, error: 'IO error' });
  assert.equal((await book.handle({ op: 'add', platform: 'shopee', tasks: [task(4004)] })).ok, false);
  area.get = get;
  assert.deepEqual(ids((await book.handle({ op: 'list', platform: 'shopee' })).tasks), ['2002', '3003']);
  assert.deepEqual(ids(await reread(env)), ['2002', '3003'], 'the stored list is whole');
});

test('the upload starts after the change has answered, and the upload outcome waits for it', async () => {
  const env = await stored(3);
  const later = [];
  const uploads = [];
  const remote = (msg) => (uploads.push(msg), Promise.resolve({ ok: true }));
  const book = B.createTaskBook({ chrome: env.fake.chrome, timing: env.timing, remote, defer: (fn) => later.push(fn) });
  const added = await book.handle({ op: 'add', platform: 'shopee', tasks: [task(4004)] });
  assert.equal(added.addedCount, 1);
  await book.handle({ op: 'status', platform: 'shopee', id: 'shopee_1001_2001', status: 1 });
  assert.deepEqual(uploads, [], 'nothing sent while the changes answer');
  assert.equal(later.length, 1, 'one upload for the changes made before it starts');
  let synced = null;
  book.handle({ op: 'synced', platform: 'shopee' }).then((r) => (synced = r));
  await env.timing.settle();
  assert.equal(synced, null, 'the outcome is not the last upload of before');
  later.shift()();
  await env.timing.settle();
  assert.deepEqual(synced, { ok: true, uploaded: true });
  assert.deepEqual(uploads.at(-1).tasks.map((t) => [t.sourceId, t.status]), [['2000', 0], ['2001', 1], ['2002', 0], ['4004', 0]]);
});
