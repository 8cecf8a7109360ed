'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { dispatch, listener } = require('../../extension/worker/bg-messages.js');
const { createCapture } = require('../../extension/worker/bg-capture.js');
const { createWorkerEnv, json } = require('./lib/worker_env.js');

const PAIRED = { backendUrl: 'http://b.test', token: 'tok', pairingId: 'pair-1' };

function run(w, msg, sender) {
  return dispatch(w.env, createCapture(), msg, sender || { tab: { id: 4 } });
}

test('a collect log posts at most 100 lines and answers ok whatever the status', async () => {
  const lines = Array.from({ length: 150 }, (_, i) => ({ ts: i, level: 'info', msg: 'l' + i }));
  for (const status of [200, 401, 500]) {
    const w = createWorkerEnv({ handler: () => json({ error: 'x' }, status) });
    assert.deepEqual(await run(w, { type: 'COLLECT_LOG', lines }), { ok: true });
    assert.equal(w.requests.length, 1);
    const body = w.requests[0].body;
    assert.equal(body.account, 'ext-unknown');
    assert.equal(body.lines.length, 100);
    assert.deepEqual(body.lines[99], lines[99]);
    assert.equal(w.requests[0].url, 'http://127.0.0.1:8099/api/v1/collect/log');
  }
});

test('a collect log keeps its account, sends nothing without lines and fails only on the network', async () => {
  const w = createWorkerEnv({ sync: PAIRED });
  assert.deepEqual(await run(w, { type: 'COLLECT_LOG', account: 'ext-abc', lines: [] }), { ok: true });
  assert.equal(w.requests.length, 0);
  await run(w, { type: 'COLLECT_LOG', account: 'ext-abc', lines: [{ ts: 1, msg: 'a' }] });
  assert.equal(w.requests[0].body.account, 'ext-abc');
  assert.equal(w.requests[0].headers.Authorization, 'Bearer tok');
  w.setHandler(() => {
    throw new TypeError('Failed to fetch');
  });
  assert.deepEqual(await run(w, { type: 'COLLECT_LOG', lines: [{ ts: 1, msg: 'a' }] }), { ok: false, error: 'Failed to fetch' });
});

test('a collect log over its 8 s limit is aborted', async () => {
  const w = createWorkerEnv();
  w.setHandler((url, init) => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted by limit', 'AbortError')))));
  const reply = run(w, { type: 'COLLECT_LOG', lines: [{ msg: 'a' }] });
  await w.timing.advance(8000);
  assert.deepEqual(await reply, { ok: false, error: 'aborted by limit' });
});

test('failure texts: the backend error for some routes, the bare status for others', async () => {
  const cases = [
    [{ type: 'LIST_FOLDERS' }, 'GET', '/api/v1/folders', 'HTTP 500'],
    [{ type: 'GET_TASKS', platform: 'pdd' }, 'GET', '/api/v1/collect/tasks?platform=pdd', 'HTTP 500'],
    [{ type: 'GET_TASKS', platform: 'a b' }, 'GET', '/api/v1/collect/tasks?platform=a%20b', 'HTTP 500'],
    [{ type: 'SAVE_TASKS' }, 'PUT', '/api/v1/collect/tasks', 'HTTP 500'],
    [{ type: 'PDD_GOODS_INFO', goodsId: '1' }, 'POST', '/api/v1/pdd/goods-info', '服务出错'],
    [{ type: 'SUBMIT', payload: { name: 'x' } }, 'POST', '/api/v1/collection/submit', '服务出错'],
  ];
  for (const [msg, method, route, error] of cases) {
    const w = createWorkerEnv({ sync: PAIRED, handler: () => json({ error: '服务出错' }, 500) });
    assert.deepEqual(await run(w, msg), { ok: false, error }, msg.type);
    assert.equal(w.requests[0].method, method);
    assert.equal(w.requests[0].url, 'http://b.test' + route);
  }
});

test('successful replies carry the members the pages read', async () => {
  const cases = [
    [{ type: 'LIST_FOLDERS' }, [{ id: 'f1', name: 'A', parentId: '' }], { ok: true, folders: [{ id: 'f1', name: 'A', parentId: '' }] }],
    [{ type: 'GET_TASKS' }, { tasks: [{ id: 't' }] }, { ok: true, tasks: [{ id: 't' }] }],
    [{ type: 'GET_TASKS' }, {}, { ok: true, tasks: [] }],
    [{ type: 'SAVE_TASKS', platform: 'pdd', tasks: [{ id: 't' }] }, { ok: true }, { ok: true }],
    [{ type: 'PDD_GOODS_INFO', goodsId: 'g' }, { ok: true, data: { sku: [] } }, { ok: true, data: { sku: [] } }],
  ];
  for (const [msg, answer, want] of cases) {
    const w = createWorkerEnv({ sync: PAIRED, handler: () => json(answer) });
    assert.deepEqual(await run(w, msg), want, msg.type);
  }
  const w = createWorkerEnv({ sync: PAIRED, handler: () => json({ ok: true }) });
  await run(w, { type: 'SAVE_TASKS' });
  await run(w, { type: 'GET_TASKS' });
  await run(w, { type: 'PDD_GOODS_INFO', goodsId: 'g', pageFrom: 3 });
  await run(w, { type: 'PDD_GOODS_INFO' });
  assert.deepEqual(w.requests[0].body, { platform: 'shopee', tasks: [] });
  assert.equal(w.requests[1].url, 'http://b.test/api/v1/collect/tasks?platform=shopee');
  assert.deepEqual(w.requests[2].body, { goodsId: 'g', pdduid: '', accesstoken: '', pageFrom: 3, referPageSn: '' });
  assert.deepEqual(w.requests[3].body, { goodsId: '', pdduid: '', accesstoken: '', pageFrom: 0, referPageSn: '' });
});

test('a cookie needs a name and an address; a missing cookie is an empty value', async () => {
  const w = createWorkerEnv({ cookies: [{ name: 'SPC_EC', url: 'https://shopee.tw/', value: 'v1' }] });
  assert.deepEqual(await run(w, { type: 'GET_COOKIE', url: 'https://shopee.tw/' }), { ok: false, error: '缺少 name/url' });
  assert.deepEqual(await run(w, { type: 'GET_COOKIE', name: 'SPC_EC' }), { ok: false, error: '缺少 name/url' });
  assert.deepEqual(await run(w, { type: 'GET_COOKIE', name: 'SPC_EC', url: 'https://shopee.tw/' }), { ok: true, value: 'v1' });
  assert.deepEqual(await run(w, { type: 'GET_COOKIE', name: 'nope', url: 'https://shopee.tw/' }), { ok: true, value: '' });
});

test('heartbeats are not sent until both token and pairing id are stored', async () => {
  const unpaired = [{}, { token: 'tok' }, { pairingId: 'p' }];
  for (const sync of unpaired) {
    for (const msg of [{ type: 'PAIRING_HEARTBEAT' }, { bridge: 'kelo-upload', type: 'PAIRING_INFO', payload: {} }]) {
      const w = createWorkerEnv({ sync });
      assert.deepEqual(await run(w, msg), { ok: false, error: '尚未配对' });
      assert.equal(w.requests.length, 0);
    }
  }
});

test('heartbeats carry the pairing, the version and texts for missing members', async () => {
  const w = createWorkerEnv({ sync: PAIRED, handler: () => json({ error: '店铺绑定不存在或不属于当前账号' }, 404) });
  assert.deepEqual(await run(w, { type: 'PAIRING_HEARTBEAT', shopName: 'S', loggedIn: 1 }), {
    ok: false,
    status: 404,
    error: '店铺绑定不存在或不属于当前账号',
  });
  await run(w, { bridge: 'kelo-upload', type: 'PAIRING_INFO', payload: { shopId: 12345, account: 'acc', debug: 'd' } });
  assert.deepEqual(w.requests[0].body, { pairingId: 'pair-1', shopName: 'S', shopId: '', loggedIn: true, version: '1.8.103' });
  assert.deepEqual(w.requests[1].body, { pairingId: 'pair-1', shopName: '', account: 'acc', shopId: '12345', loggedIn: false, debug: 'd', version: '1.8.103' });
  assert.equal(w.requests[1].url, 'http://b.test/api/v1/pairing/heartbeat');
});

test('bridge types reach their routes with the pairing id where it belongs', async () => {
  const cases = [
    ['PULL_QUEUE', {}, 'GET', '/api/v1/upload/queue?pairingId=pair%201', undefined],
    ['GET_RUN_CMD', {}, 'GET', '/api/v1/upload/run-cmd?pairingId=pair%201', undefined],
    ['CLAIM', { ids: ['a'] }, 'POST', '/api/v1/upload/claim', { ids: ['a'] }],
    ['REPORT', { results: [{ id: 'a' }] }, 'POST', '/api/v1/upload/report', { results: [{ id: 'a' }] }],
    ['SIG_DUMP', { msg: 'm' }, 'POST', '/api/v1/upload/sig-dump', { msg: 'm' }],
    ['FAILURE_DUMP', { msg: 'm' }, 'POST', '/api/v1/upload/failure-dump', { msg: 'm' }],
    ['PUT_SESSION', { session: { a: 1 } }, 'POST', '/api/v1/shopee/session', { a: 1 }],
  ];
  for (const [type, payload, method, route, body] of cases) {
    const w = createWorkerEnv({ sync: { token: 'tok', pairingId: 'pair 1' }, handler: () => json({ ok: true, claimed: 1 }, 201) });
    assert.deepEqual(await run(w, { bridge: 'kelo-upload', type, payload }), { ok: true, status: 201, claimed: 1 }, type);
    assert.equal(w.requests[0].method, method, type);
    assert.equal(w.requests[0].url, 'http://127.0.0.1:8099' + route, type);
    assert.deepEqual(w.requests[0].body, body, type);
  }
  const w = createWorkerEnv({ handler: () => json({ queue: [] }) });
  await run(w, { bridge: 'kelo-upload', type: 'PULL_QUEUE' });
  assert.equal(w.requests[0].url, 'http://127.0.0.1:8099/api/v1/upload/queue');
});

test('an unknown bridge type names itself and sends nothing', async () => {
  for (const type of ['X', 'toString', '__proto__']) {
    const w = createWorkerEnv({ sync: PAIRED });
    assert.deepEqual(await run(w, { bridge: 'kelo-upload', type }), { ok: false, error: '未知的桥接类型: ' + type });
    assert.equal(w.requests.length, 0);
  }
});

test('pairing by code stores the claimed token under the given address', async () => {
  const w = createWorkerEnv({ sync: { token: 'old' } });
  assert.deepEqual(await run(w, { type: 'PAIR_CONFIG', backendUrl: '  ', code: '1' }), { ok: false, error: '请先填后端地址' });
  assert.equal(w.requests.length, 0);
  w.setHandler(() => json({ error: '配对码无效或已过期' }, 401));
  assert.deepEqual(await run(w, { type: 'PAIR_CONFIG', backendUrl: 'http://127.0.0.1:9/', code: ' 12345 ' }), { ok: false, error: '配对码无效或已过期' });
  assert.equal(w.requests[0].url, 'http://127.0.0.1:9/api/v1/extension/claim');
  assert.deepEqual(w.requests[0].body, { code: '12345' });
  assert.equal(w.requests[0].headers.Authorization, undefined, 'the claim goes without the old token');
  assert.equal(w.fake.chrome.storage.sync.data.token, 'old');
  w.setHandler(() => json({ token: 'new', pairingId: 'p7', backendUrl: 'http://elsewhere' }));
  assert.deepEqual(await run(w, { type: 'PAIR_CONFIG', backendUrl: 'http://127.0.0.1:9/', code: '123456' }), { ok: true, token: 'new', pairingId: 'p7' });
  assert.deepEqual(w.fake.chrome.storage.sync.data, { token: 'new', backendUrl: 'http://127.0.0.1:9', pairingId: 'p7' });
});

test('the listener replies asynchronously, answers an unknown type with an error and turns a throw into a failure', async () => {
  const w = createWorkerEnv();
  const l = listener(w.env, createCapture());
  const unknown = [
    [{ type: 'NOPE' }, '未知的消息类型: NOPE'],
    [{ type: 'toString' }, '未知的消息类型: toString'],
    [{ type: 'submit' }, '未知的消息类型: submit'], // names are exact
    [{}, '未知的消息类型: undefined'],
    ['text', '未知的消息类型: undefined'],
  ];
  for (const [msg, error] of unknown) {
    const replies = [];
    assert.equal(l(msg, {}, (r) => replies.push(r)), true, JSON.stringify(msg));
    await w.timing.settle();
    assert.deepEqual(replies, [{ ok: false, error }], JSON.stringify(msg));
  }
  assert.equal(w.requests.length, 0, 'an unknown type calls no backend');
  const replies = [];
  w.env.chrome.cookies.get = async () => {
    throw new Error('No host permissions for cookies at url');
  };
  assert.equal(l({ type: 'GET_COOKIE', name: 'a', url: 'https://x/' }, {}, (r) => replies.push(r)), true);
  await w.timing.settle();
  assert.deepEqual(replies, [{ ok: false, error: 'No host permissions for cookies at url' }]);
  assert.equal(l({ type: 'LIST_FOLDERS' }, {}, () => {
    throw new Error('Attempting to use a disconnected port object');
  }), true);
  await w.timing.settle();
});
