'use strict';
// The paced walk under Node with a manual clock: rests, stops during a
// rest, the countdown, the cool-down and the start button.
const test = require('node:test');
const assert = require('node:assert/strict');
const W = require('../../extension/storefront/tasks/content-task-walk.js');
const { productUrl, task, collected, createTaskEnv } = require('./lib/task_env.js');

const S = 1000;
const MIN = 60 * S;
// random 0.5: every wait is the middle of its range.
const PACING = { itemMin: 3, itemMax: 6, shortEvery: 20, shortMin: 30, shortMax: 60, restEvery: 150, restMin: 600, restMax: 900, coolMin: 300, coolMax: 600 };

// Two automatic tasks, the page on the first, `done` products collected in a row before it.
function onFirstOfTwo(done, over = {}) {
  return createTaskEnv({
    href: productUrl(2002),
    local: { keloShopTasks: [task(2002, { auto: true }), task(3003, { auto: true })], shopeeBatch: { count: done } },
    sync: { shopeePacing: PACING },
    ...over,
  });
}

test('the n-th product in a row waits the item pause, the short rest or the long rest, never both', async () => {
  const cases = [
    // [n, toast after the success toast, wait in ms, countdown label or null]
    [19, null, 4.5 * S, null],
    [20, '⏸ 已连采 20 件，短休息 45 秒…', 45 * S, '⏸ 短休息'],
    [150, '🔥 已连采 150 件，长休息 13 分钟避风控…', 750 * S, '⏸ 长休息避风控'],
    [300, '🔥 已连采 300 件，长休息 13 分钟避风控…', 750 * S, '⏸ 长休息避风控'],
  ];
  for (const [n, restToast, waitMs, label] of cases) {
    const env = onFirstOfTwo(n - 1);
    env.walk.checkAutoCollect();
    await env.timing.advance(waitMs - S);
    assert.deepEqual(env.replaced, [], `n=${n}: still waiting`);
    assert.equal(env.toasts[0][0].startsWith('✅ 采集成功'), true);
    assert.deepEqual(env.toasts.slice(1).map((t) => t[0]), restToast ? [restToast] : [], `n=${n}`);
    if (label) assert.equal(env.progress(), `${label} 1秒（点击停止）`, `n=${n}`);
    else assert.equal(env.progress(), '⏳ 采集任务进行中（点击停止）', `n=${n}`);
    await env.timing.advance(2 * S);
    assert.deepEqual(env.replaced, [productUrl(3003)], `n=${n}: the next task`);
    assert.equal(env.toasts[env.toasts.length - 1][0], '继续采集下一个…');
    assert.deepEqual(env.local().shopeeBatch, { count: n });
    assert.deepEqual(env.local().keloShopTasks.map((t) => t.status), [1, 0]);
  }
});

test('a stop during a 10-minute rest ends the walk within a second and turns image blocking off', async () => {
  const ten = { ...PACING, restMin: 600, restMax: 600 };
  const stops = [
    ['the progress button', (env) => env.doc.getElementById('kelo-progress-btn').onclick()],
    ['another tab clearing the flags', (env) => env.store.save('shopee', env.local().keloShopTasks.map((t) => ({ ...t, auto: false })))],
  ];
  for (const [how, stop] of stops) {
    const env = onFirstOfTwo(149, { sync: { shopeePacing: ten } });
    env.walk.checkAutoCollect();
    await env.timing.advance(3 * MIN);
    assert.equal(env.progress(), '⏸ 长休息避风控 7分00秒（点击停止）', how);
    await stop(env);
    await env.timing.advance(S);
    assert.equal(env.progress(), null, `${how}: the progress button is gone`);
    assert.equal(env.imageBlock().at(-1), false, how);
    assert.deepEqual(env.local().keloShopTasks.map((t) => t.auto), [false, false], how);
    await env.timing.advance(20 * MIN);
    assert.deepEqual(env.replaced, [], `${how}: no next page`);
    assert.equal(env.timing.pending(), 0, `${how}: nothing left running`);
  }
});

test('the countdown shows minutes and two-digit seconds from a minute up, else seconds', () => {
  const cases = [
    [545 * S, '9分05秒'],
    [60 * S, '1分00秒'],
    [59 * S, '59秒'],
    [59.2 * S, '1分00秒'],
    [400, '1秒'],
    [15 * MIN, '15分00秒'],
  ];
  for (const [ms, want] of cases) assert.equal(W.remainingText(ms), want, String(ms));
  assert.equal(W.countdownText('⏸ 长休息避风控', 545 * S), '⏸ 长休息避风控 9分05秒（点击停止）');
  assert.equal(W.countdownText('⏸ 短休息', 59 * S), '⏸ 短休息 59秒（点击停止）');
});

test('a task matches the page in either address form, only with both ids equal', () => {
  const t = (url, platform = 'shopee') => ({ platform, url });
  const cases = [
    [t('https://shopee.tw/product/1001/2002'), 'https://shopee.tw/x-i.1001.2002?sp_atk=1', true],
    [t('https://shopee.tw/x-i.1001.2002'), 'https://shopee.tw/product/1001/2002', true],
    [t('https://shopee.tw/x-i.1001.2002'), 'https://shopee.tw/x-i.1001.2003', false],
    [t('https://shopee.tw/x-i.1001.2002'), 'https://shopee.tw/x-i.9001.2002', false],
    [t('https://shopee.tw/bestshop'), 'https://shopee.tw/bestshop', false],
    [t('https://shopee.tw/x-i.1001.2002', 'pdd'), 'https://shopee.tw/x-i.1001.2002', false],
  ];
  for (const [task, href, want] of cases) assert.equal(W.matchesPage(task, href), want, `${task.url} on ${href}`);
});

test('starting on a matching product page collects it at once; tasks before the current one are not revisited', async () => {
  const env = createTaskEnv({
    href: `https://shopee.tw/product/1001/3003`,
    local: { keloShopTasks: [task(2002), task(3003), task(4004, { status: 1 })], shopeeBatch: { count: 5 } },
    sync: { shopeePacing: PACING },
  });
  env.walk.startCollectTasks();
  await env.timing.advance(S);
  assert.deepEqual(env.replaced, [], 'no reload');
  assert.equal(env.collects.length, 1);
  assert.deepEqual(env.imageBlock(), [true]);
  await env.timing.advance(10 * S);
  assert.deepEqual(env.replaced, [], 'the pending task before this one waits for the next run');
  assert.deepEqual(
    env.toasts.map((t) => t[0]),
    ['开始采集任务，共 2 个', '✅ 采集成功：保溫杯', '所有任务已完成'],
  );
  assert.deepEqual(env.local().keloShopTasks.map((t) => [t.status, t.auto]), [[0, false], [1, false], [1, false]]);
  assert.deepEqual(env.local().shopeeBatch, { count: 0 });
  assert.deepEqual(env.imageBlock(), [true, false]);
  assert.equal(env.progress(), null);
});

test('starting elsewhere goes to the first pending task; nothing pending or no folder changes nothing', async () => {
  let env = createTaskEnv({ local: { keloShopTasks: [task(2002, { status: 1 }), task(3003)] } });
  await env.walk.startCollectTasks();
  assert.deepEqual(env.replaced, [productUrl(3003)]);
  assert.deepEqual(env.local().shopeeBatch, { count: 0 });

  for (const [what, opts, toast] of [
    ['nothing pending', { local: { keloShopTasks: [task(2002, { status: 1 })] } }, [['没有待采集任务', false]]],
    ['no folder', { folder: false, local: { keloShopTasks: [task(2002)] } }, []],
  ]) {
    env = createTaskEnv(opts);
    const before = JSON.stringify(env.local());
    assert.equal(await env.walk.startCollectTasks(), false, what);
    assert.deepEqual(env.toasts, toast, what);
    assert.equal(JSON.stringify(env.local()), before, what);
    assert.deepEqual([env.replaced, env.imageBlock()], [[], []], what);
  }
});

test('a rate-limited price cools down and retries once: a success goes on, a second failure stops', async () => {
  const limited = { ok: false, error: '价格未加载（虾皮限流，页面没出价格）' };
  const cases = [
    ['recovered', () => collected('好物'), ['✅ 恢复后采集成功：好物', '继续采集下一个…'], [1, 0], [productUrl(3003)]],
    ['failed again', () => limited, ['冷却后仍失败，停止任务：价格未加载（虾皮限流，页面没出价格）（请稍后手动「开始采集任务」继续）'], [0, 0], []],
  ];
  for (const [what, second, tail, statuses, replaced] of cases) {
    const env = onFirstOfTwo(0, { collect: (n) => (n === 1 ? limited : second()) });
    env.walk.checkAutoCollect();
    await env.timing.advance(S);
    assert.deepEqual(env.toasts, [['🚨 价格未加载（虾皮限流），自动冷却 450 秒后继续…', false]], what);
    assert.equal(env.progress(), '🚨 风控冷却中 7分29秒（点击停止）', what);
    await env.timing.advance(448 * S);
    assert.equal(env.collects.length, 1, `${what}: not before the cool-down ends`);
    await env.timing.advance(10 * S);
    assert.equal(env.collects.length, 2, `${what}: one retry`);
    assert.deepEqual(env.toasts.slice(1).map((t) => t[0]), tail, what);
    assert.deepEqual(env.local().keloShopTasks.map((t) => t.status), statuses, what);
    assert.deepEqual(env.replaced, replaced, what);
  }
});

test('any other failure stops the walk and opens the diagnostic box', async () => {
  const env = onFirstOfTwo(0, { collect: () => ({ ok: false, error: 'robot check' }) });
  await env.walk.checkAutoCollect();
  assert.deepEqual(env.toasts, [['采集失败，停止任务：robot check', false]]);
  assert.equal(env.diagOpened(), 1);
  assert.deepEqual(env.local().keloShopTasks.map((t) => [t.status, t.auto]), [[0, false], [0, false]]);
  assert.equal(env.progress(), null);
  assert.deepEqual(env.imageBlock(), [false]);
});

test('only a pending automatic task of the page is collected, one at a time', async () => {
  const cases = [
    ['not automatic', [task(2002)], 0],
    ['done', [task(2002, { auto: true, status: 1 })], 0],
    ['another product', [task(3003, { auto: true })], 0],
  ];
  for (const [what, tasks, want] of cases) {
    const env = createTaskEnv({ href: productUrl(2002), local: { keloShopTasks: tasks } });
    await env.walk.checkAutoCollect();
    assert.equal(env.collects.length, want, what);
  }
  const env = onFirstOfTwo(0);
  env.walk.checkAutoCollect();
  env.walk.checkAutoCollect();
  await env.timing.advance(10 * S);
  assert.equal(env.collects.length, 1, 'a second check while busy does nothing');
});

test('the start button toggles on a product page, only starts on a shop page, and reads the run state', async () => {
  const button = (env) => {
    const b = env.doc.createElement('button');
    b.id = 'kelo-start-task-btn';
    env.doc.body.appendChild(b);
    return b;
  };
  const product = createTaskEnv({ href: productUrl(9009), local: { keloShopTasks: [task(2002, { auto: true })] } });
  const b = button(product);
  await product.walk.afterMenu('shopee-product');
  assert.equal(b.textContent, '⏹ 停止采集任务');
  await product.walk.onStartButton();
  assert.deepEqual(product.toasts, [['已停止采集任务', false]]);
  assert.equal(b.textContent, '▶ 开始采集任务');
  assert.deepEqual(product.replaced, []);

  const shop = createTaskEnv({ local: { keloShopTasks: [task(2002, { auto: true })] } });
  const sb = button(shop);
  await shop.walk.onStartButton();
  assert.deepEqual(shop.toasts, [['开始采集任务，共 1 个', true]]);
  assert.equal(sb.textContent, '⏹ 停止采集任务');
  assert.deepEqual(shop.replaced, [productUrl(2002)]);
});
