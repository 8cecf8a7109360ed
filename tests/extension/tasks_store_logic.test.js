'use strict';
// The task lists under Node: keys and adding, the merge with the backend's
// copy (with the not-yet-uploaded mark), the body cap, splitting old
// storage, single collections and the pacing read.
const test = require('node:test');
const assert = require('node:assert/strict');
const T = require('../../extension/storefront/tasks/content-task-store.js');
const { task, createTaskEnv } = require('./lib/task_env.js');

const S = 1000;
const saves = (env) => env.sent.filter((m) => m.type === 'SAVE_TASKS');
const ids = (list) => list.map((t) => t.sourceId);

test('one task per product: the key is shop and item, else the Pinduoduo id, else the address', async () => {
  const cases = [
    [{ platform: 'shopee', shopId: '1', sourceId: '2', url: 'u' }, 'shopee:1_2'],
    [{ platform: 'shopee', sourceId: '2', url: 'https://x/a' }, 'url:https://x/a'],
    [{ platform: 'pdd', sourceId: '9', url: 'u' }, 'pdd:9'],
    [{ platform: 'pdd', url: 'u' }, 'url:u'],
    [{ platform: 'shopee' }, null],
    [null, null],
  ];
  for (const [t, want] of cases) assert.equal(T.taskKey(t), want, JSON.stringify(t));

  const env = createTaskEnv({ local: { keloShopTasks: [task(2002)] } });
  const again = { ...task(2002), id: 'other', url: 'https://shopee.tw/product/1001/2002' };
  const r = await env.store.addTasks([again, task(3003), task(3003), { platform: 'shopee' }]);
  assert.deepEqual(r, { total: 2, addedCount: 1 });
  assert.deepEqual(ids(env.local().keloShopTasks), ['2002', '3003']);
  assert.equal(saves(env).length, 1);
  assert.deepEqual(await env.store.addTasks([task(2002)]), { total: 2, addedCount: 0 });
  assert.equal(saves(env).length, 1, 'nothing added, nothing saved');
});

test('a recorded link becomes a pending task with the typed members only, without its fragment', () => {
  const t = T.shopeeTask({ shopId: '1001', itemId: '2002', url: 'https://shopee.tw/a-i.1001.2002?sp_atk=x#reviews' }, 1700000000000);
  assert.deepEqual(t, {
    id: 'shopee_1001_2002',
    platform: 'shopee',
    sourceId: '2002',
    shopId: '1001',
    url: 'https://shopee.tw/a-i.1001.2002?sp_atk=x',
    auto: false,
    status: 0,
    createTime: 1700000000000,
    updateTime: 1700000000000,
  });
});

test('links recorded flat are stored as the same tasks their records would be', async () => {
  const url = (i) => `https://shopee.tw/%E4%BF%9D-i.1001.${i}?sp_atk=a&xptdk=b`;
  const links = [
    { shopId: '1001', itemId: '2002', url: url(2002) + '#reviews' },
    { shopId: '1001', itemId: '3003', url: url(3003) },
    { shopId: '1002', itemId: '4004', url: 'https://shopee.tw/product/1002/4004' },
    { shopId: '1001', itemId: '2002', url: url(2002) },
  ];
  const at = 1700000000000;
  const flat = createTaskEnv({ local: { keloShopTasks: [task(3003)] } });
  const whole = createTaskEnv({ local: { keloShopTasks: [task(3003)] } });
  const r = await flat.store.addLinks(links, at);
  assert.deepEqual(r, await whole.store.addTasks(links.map((l) => T.shopeeTask(l, at))));
  assert.deepEqual(r, { total: 3, addedCount: 2 });
  assert.deepEqual(flat.local().keloShopTasks, whole.local().keloShopTasks);
  assert.deepEqual(ids(flat.local().keloShopTasks), ['3003', '2002', '4004']);
});

test('a task taken out of the list, by a save or by the backend, can be recorded again', async () => {
  const env = createTaskEnv({ local: { keloShopTasks: [task(2002)] }, replies: (msg) => (msg.type === 'GET_TASKS' ? { ok: true, tasks: [task(9009)] } : { ok: true }) });
  await env.store.addTasks([task(3003)]);
  await env.store.save('shopee', [task(2002)]);
  assert.deepEqual(await env.store.addTasks([task(3003)]), { total: 2, addedCount: 1 }, 'after a save');
  await env.timing.settle();
  assert.equal(await env.store.mergeWithBackend('shopee'), 'replaced');
  assert.deepEqual(await env.store.addTasks([task(2002), task(9009)]), { total: 2, addedCount: 1 }, 'after the merge');
  assert.deepEqual(ids(env.local().keloShopTasks), ['9009', '2002']);
});

test('the merge keeps, uploads or takes the backend list as the table says', async () => {
  const local = [task(2002), task(3003)];
  const remote = [task(9009, { status: 1 })];
  const cases = [
    // [what, GET reply (undefined: none), unsent mark, local after, uploaded list or null, outcome]
    ['no reply (time-out)', undefined, false, local, null, 'kept'],
    ['refused', { ok: false, error: '401' }, false, local, null, 'kept'],
    ['no list', { ok: true }, false, local, null, 'kept'],
    ['empty backend list', { ok: true, tasks: [] }, false, local, local, 'uploaded'],
    ['backend list', { ok: true, tasks: remote }, false, remote, remote, 'replaced'],
    ['backend list, local not uploaded yet', { ok: true, tasks: remote }, true, local, local, 'uploaded'],
  ];
  for (const [what, reply, unsent, after, uploaded, outcome] of cases) {
    const env = createTaskEnv({
      local: { keloShopTasks: local, keloShopTasksUnsent: unsent },
      replies: (m) => (m.type === 'GET_TASKS' ? reply : { ok: true }),
    });
    const merged = env.store.mergeWithBackend('shopee');
    await env.timing.advance(9 * S);
    assert.equal(await merged, outcome, what);
    assert.deepEqual(env.local().keloShopTasks, after, what);
    assert.deepEqual(saves(env).map((m) => m.tasks), uploaded ? [uploaded] : [], what);
    assert.equal(env.sent[0].platform, 'shopee', what);
  }
});

test('a backend list read before a local change does not undo it, even once that change is uploaded', async () => {
  let answerGet = null;
  const env = createTaskEnv({
    local: { keloShopTasks: [task(2002), task(3003)] },
    replies: (m) => (m.type === 'GET_TASKS' ? new Promise((r) => (answerGet = r)) : { ok: true }),
  });
  await env.store.load('shopee');
  await env.timing.settle();
  const merged = env.store.mergeWithBackend('shopee');
  await env.timing.settle();
  assert.ok(answerGet, 'the backend list was asked for');
  // The walk saves a task's done status while the backend's list is on its way.
  assert.equal(await env.store.updateTaskStatus('shopee_1001_3003', 1), true);
  await env.timing.settle();
  assert.equal(env.local().keloShopTasksUnsent, false, 'the change went up and cleared the mark');
  answerGet({ ok: true, tasks: [task(2002), task(3003)] });
  assert.equal(await merged, 'kept');
  const statuses = (list) => list.map((t) => [t.sourceId, t.status]);
  assert.deepEqual(statuses(env.local().keloShopTasks), [['2002', 0], ['3003', 1]]);
  assert.deepEqual(statuses(await env.store.load('shopee')), [['2002', 0], ['3003', 1]]);
});

test('the mark is set by every save and cleared only by an ok of the newest upload', async () => {
  const cases = [
    ['ok', { ok: true }, false],
    ['refused', { ok: false, error: '后端不可达' }, true],
    ['no reply', undefined, true],
  ];
  for (const [what, reply, markAfter] of cases) {
    const env = createTaskEnv({ replies: (m) => (m.type === 'SAVE_TASKS' ? reply : undefined) });
    const { uploaded } = await env.store.save('shopee', [task(2002)]);
    const withList = env.writes.find((w) => w.set && w.set.keloShopTasks);
    assert.equal(withList.set.keloShopTasksUnsent, true, `${what}: set with the list`);
    await env.timing.advance(61 * S);
    await uploaded;
    assert.equal(env.local().keloShopTasksUnsent, markAfter, what);
  }
  // An older upload's ok must not clear the mark of a newer list; the newer one's does.
  const answers = [];
  const env = createTaskEnv({ replies: (m) => (m.type === 'SAVE_TASKS' ? new Promise((r) => answers.push(r)) : undefined) });
  await env.store.save('shopee', [task(2002)]);
  await env.store.save('shopee', [task(2002), task(3003)]);
  await env.timing.settle();
  answers[0]({ ok: true });
  await env.timing.settle();
  assert.equal(env.local().keloShopTasksUnsent, true, "the older list's ok");
  assert.deepEqual(saves(env).map((m) => m.tasks.length), [1, 2], 'the newer list goes up after it');
  answers[1]({ ok: true });
  await env.timing.settle();
  assert.equal(env.local().keloShopTasksUnsent, false, "the newer list's ok");
});

test('a list above the backend cap is not sent, keeps its mark, and says so once per page', async () => {
  // Storefront addresses as the site writes them, about 515 bytes a task.
  const long = (i) => task(100000 + i, { url: `https://shopee.tw/${'%E5%95%86'.repeat(40)}-i.1001.${100000 + i}?sp_atk=${'a'.repeat(36)}&xptdk=${'b'.repeat(36)}` });
  const perTask = T.utf8Length(JSON.stringify(long(0))) + 1;
  const fits = Math.floor((T.BODY_LIMIT - 40) / perTask);
  const env = createTaskEnv();
  await env.store.save('shopee', Array.from({ length: fits }, (_, i) => long(i)));
  assert.equal(saves(env).length, 1, `${fits} tasks fit`);
  const over = Array.from({ length: fits + 200 }, (_, i) => long(i));
  await env.store.save('shopee', over);
  await env.store.save('shopee', over);
  await env.timing.advance(S);
  assert.equal(saves(env).length, 1, 'the lists above the cap are not sent');
  assert.equal(env.local().keloShopTasksUnsent, true);
  assert.equal(env.local().keloShopTasks.length, fits + 200, 'the local list is kept whole');
  assert.deepEqual(env.toasts, [[`任务清单过大（共 ${fits + 200} 个），无法同步到后端，请先「清除已采集」`, false]]);
  assert.equal(env.logs.filter(([level]) => level === 'warn').length, 2);
});

test('bytes are counted as UTF-8', () => {
  for (const [s, n] of [['abc', 3], ['商品', 6], ['é', 2], ['😀', 4], ['a😀b', 6]]) assert.equal(T.utf8Length(s), n, s);
});

test('old storage with Pinduoduo tasks in the Shopee list is split, new keys only', async () => {
  const pdd = (id) => ({ id: 'pdd_' + id, platform: 'pdd', sourceId: id, url: 'https://mobile.yangkeduo.com/goods.html?goods_id=' + id, status: 0 });
  const env = createTaskEnv({ local: { keloShopTasks: [task(2002), pdd('7'), pdd('8'), task(3003)], keloPddTasks: [pdd('8')] } });
  await env.store.splitOldStorage();
  assert.deepEqual(ids(env.local().keloShopTasks), ['2002', '3003']);
  assert.deepEqual(ids(env.local().keloPddTasks), ['8', '7']);
  assert.deepEqual(saves(env).map((m) => m.platform).sort(), ['pdd', 'shopee']);
});

test('a single collection marks its product done; other products and platforms stay', async () => {
  const env = createTaskEnv({ local: { keloShopTasks: [task(2002), task(3003)] } });
  env.timing.advance(5 * S);
  await env.timing.settle();
  assert.equal(await env.store.markDone({ platform: 'shopee', sourceId: '3003' }), true);
  const [a, b] = env.local().keloShopTasks;
  assert.deepEqual([a.status, b.status], [0, 1]);
  assert.ok(b.updateTime > 1, 'the change time moves');
  assert.equal(await env.store.markDone({ platform: 'pdd', sourceId: '2002' }), false);
  assert.equal(await env.store.markDone({ platform: 'shopee' }), false);
  assert.deepEqual(env.local().keloShopTasks.map((t) => t.status), [0, 1]);
});

test('stored pacing that is not a positive number reads as the default; a swapped range still waits inside it', () => {
  const cases = [
    [0, 3],
    ['', 3],
    ['5', 3],
    ['abc', 3],
    [-2, 3],
    [null, 3],
    [Number.NaN, 3],
    [0.5, 0.5],
    [8, 8],
  ];
  for (const [stored, want] of cases) assert.equal(T.readPacing({ itemMin: stored }).itemMin, want, String(stored));
  assert.deepEqual(T.readPacing(undefined), T.PACING_DEFAULTS);
  for (const r of [0, 0.5, 0.999]) {
    const w = T.between(() => r, 9, 4);
    assert.ok(w >= 4 && w < 9, `${r}: ${w}`);
  }
});
