'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { submit, submitBatch } = require('../../extension/worker/bg-submit.js');
const { createWorkerEnv, json } = require('./lib/worker_env.js');

const FOLDERS = {
  backendUrl: 'http://b.test/',
  token: 't1',
  collectFolderId: 'shopee-f',
  collectFolderName: '虾皮夹',
  pddCollectFolderId: 'pdd-f',
  pddCollectFolderName: '拼多多夹',
};

test('a submitted item takes the default folder of its own platform and names it', async () => {
  const cases = [
    // payload, stored settings, posted folderId, replied folderName
    [{ source: { platform: 'pdd', itemId: '1' } }, FOLDERS, 'pdd-f', '拼多多夹'],
    [{ source: { platform: 'shopee', itemId: '1' } }, FOLDERS, 'shopee-f', '虾皮夹'],
    [{ source: { platform: 'PDD', itemId: '1' } }, FOLDERS, 'shopee-f', '虾皮夹'],
    [{ name: 'no source' }, FOLDERS, 'shopee-f', '虾皮夹'],
    [{ source: { platform: 'pdd' }, folderId: 'own', folderName: '自选' }, FOLDERS, 'own', '自选'],
    [{ source: { platform: 'pdd' }, folderId: 'own' }, FOLDERS, 'own', '拼多多夹'],
    [{ source: { platform: 'pdd' } }, { collectFolderId: 'shopee-f', collectFolderName: 'x' }, undefined, ''],
  ];
  for (const [payload, sync, folderId, folderName] of cases) {
    const w = createWorkerEnv({ sync, handler: () => json({ ok: true, id: 'p9', updated: false }) });
    const reply = await submit(w.env, payload);
    const label = JSON.stringify(payload);
    assert.deepEqual(reply, { ok: true, id: 'p9', updated: false, collectionIssues: [], folderName }, label);
    assert.equal(w.requests[0].body.folderId, folderId, label);
    assert.equal(payload.folderId === undefined || payload.folderId === 'own', true, 'the sender’s payload is not changed');
  }
});

test('a folder the backend refused is not named in the reply', async () => {
  for (const message of ['目标文件夹不存在或无权使用，商品已存入未分类', '目标文件夹不存在或无权使用，商品仍在原文件夹']) {
    const issues = [{ level: 'warn', message }];
    const w = createWorkerEnv({ sync: FOLDERS, handler: () => json({ id: 'p1', updated: false, collectionIssues: issues }) });
    const reply = await submit(w.env, { source: { platform: 'shopee', itemId: '5' }, folderId: 'gone', folderName: '别人的' });
    assert.deepEqual(reply, { ok: true, id: 'p1', updated: false, collectionIssues: issues, folderName: '' }, message);
  }
});

test('a submit posts JSON with the token to the trimmed backend address', async () => {
  const w = createWorkerEnv({ sync: FOLDERS, handler: () => json({ id: 'p1', updated: true, collectionIssues: [{ level: 'warn', message: 'm' }] }) });
  const reply = await submit(w.env, { source: { platform: 'shopee', itemId: '5' }, name: 'n' });
  assert.deepEqual(reply, { ok: true, id: 'p1', updated: true, collectionIssues: [{ level: 'warn', message: 'm' }], folderName: '虾皮夹' });
  const r = w.requests[0];
  assert.equal(r.url, 'http://b.test/api/v1/collection/submit');
  assert.equal(r.method, 'POST');
  assert.equal(r.headers.Authorization, 'Bearer t1');
  assert.equal(r.headers['Content-Type'], 'application/json');
});

test('a failed submit answers the backend error, else the status; a non-JSON success counts as {}', async () => {
  const cases = [
    [() => json({ error: '商品名称与商品ID至少填一个' }, 400), { ok: false, error: '商品名称与商品ID至少填一个' }],
    [() => new Response('oops', { status: 502 }), { ok: false, error: 'HTTP 502' }],
    [
      () => {
        throw new TypeError('Failed to fetch');
      },
      { ok: false, error: 'Failed to fetch' },
    ],
    [() => new Response('not json', { status: 200 }), { ok: true, id: undefined, updated: false, collectionIssues: [], folderName: '' }],
  ];
  for (const [handler, want] of cases) {
    const w = createWorkerEnv({ handler });
    assert.deepEqual(await submit(w.env, { name: 'x' }), want);
  }
});

test('a batch uses the first payload’s platform for every item and keeps 20 labelled errors', async () => {
  const w = createWorkerEnv({ sync: FOLDERS });
  let inFlight = 0;
  let maxInFlight = 0;
  w.setHandler(async (url, init) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => setImmediate(r));
    inFlight--;
    const body = JSON.parse(init.body);
    if (body.name === 'fresh') return json({ id: 'a', updated: false });
    if (body.name === 'again') return json({ id: 'b', updated: true });
    return json({ error: 'bad' }, 400);
  });
  const payloads = [{ source: { platform: 'shopee' }, name: 'fresh' }, { source: { platform: 'pdd' }, name: 'again' }, { source: { platform: 'pdd' }, folderId: 'own', name: 'fresh' }];
  for (let i = 0; i < 25; i++) payloads.push(i % 3 === 0 ? { name: 'item' + i } : i % 3 === 1 ? { source: { itemId: 'id' + i } } : {});
  const reply = await submitBatch(w.env, payloads);
  assert.equal(reply.ok, true);
  assert.equal(reply.imported, 2);
  assert.equal(reply.updated, 1);
  assert.equal(reply.failed, 25);
  assert.equal(reply.errors.length, 20);
  assert.deepEqual(reply.errors.slice(0, 3), ['item0: bad', 'id1: bad', '?: bad']);
  assert.deepEqual(
    w.requests.map((r) => r.body.folderId),
    ['shopee-f', 'shopee-f', 'own'].concat(new Array(25).fill('shopee-f')),
  );
  assert.equal(maxInFlight, 1, 'one payload after another');
});

test('a batch of nothing answers zero counts', async () => {
  const w = createWorkerEnv();
  assert.deepEqual(await submitBatch(w.env, undefined), { ok: true, imported: 0, updated: 0, failed: 0, errors: [] });
  assert.equal(w.requests.length, 0);
});
