'use strict';
// The worker's messages against the real kelo-erp, sent from an extension
// page through chrome.runtime as the extension's own scripts send them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startBackend } = require('./lib/backend.js');
const { openExtension } = require('./lib/worker_page.js');

let be;
let ext;
let token;

test.before(async () => {
  be = await startBackend();
  token = await be.setupAdmin();
  ext = await openExtension();
  await ext.setSync({ backendUrl: be.url + '/', token });
});

test.after(async () => {
  if (ext) await ext.close();
  if (be) await be.stop();
});

// A stand-in backend that answers every request with `status` and keeps the bodies.
async function standIn(status) {
  const bodies = [];
  const srv = http.createServer((req, res) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => {
      bodies.push({ url: req.url, auth: req.headers.authorization, body: data ? JSON.parse(data) : null });
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end('{"error":"stand-in"}');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, bodies, close: () => new Promise((r) => srv.close(r)) };
}

test('a submitted item lands in the stored default folder of its own platform', async () => {
  const shopeeFolder = await be.createFolder(token, '虾皮默认');
  const pddFolder = await be.createFolder(token, '拼多多默认');
  await ext.setSync({
    collectFolderId: shopeeFolder.id,
    collectFolderName: shopeeFolder.name,
    pddCollectFolderId: pddFolder.id,
    pddCollectFolderName: pddFolder.name,
  });
  const cases = [
    [{ source: { platform: 'pdd', itemId: 'pdd-1' }, name: '拼多多商品', currency: 'CNY' }, pddFolder],
    [{ source: { platform: 'shopee', itemId: 'sp-1' }, name: '虾皮商品' }, shopeeFolder],
  ];
  for (const [payload, folder] of cases) {
    const reply = await ext.send({ type: 'SUBMIT', payload });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.updated, false);
    assert.deepEqual(reply.collectionIssues.constructor, Array);
    assert.equal(reply.folderName, folder.name);
    const stored = await be.must('GET', '/api/v1/products/' + reply.id, { token });
    assert.equal(stored.folderId, folder.id, payload.source.platform);
  }
  const again = await ext.send({ type: 'SUBMIT', payload: cases[0][0] });
  assert.equal(again.updated, true);
  const refused = await ext.send({ type: 'SUBMIT', payload: { source: { platform: 'shopee' } } });
  assert.deepEqual(refused, { ok: false, error: '商品名称与商品ID至少填一个' });
});

test('a batch of 25 refused items counts 25 failures and keeps 20 labelled texts', async () => {
  // A numeric item id is refused by the backend's decoder; the label is that id.
  const payloads = Array.from({ length: 25 }, (_, i) => ({ source: { platform: 'shopee', itemId: 1000 + i } }));
  payloads.unshift({ source: { platform: 'shopee', itemId: 'ok-1' }, name: '好的' });
  const reply = await ext.send({ type: 'SUBMIT_BATCH', payloads });
  assert.equal(reply.ok, true);
  assert.equal(reply.imported, 1);
  assert.equal(reply.failed, 25);
  assert.equal(reply.errors.length, 20);
  reply.errors.forEach((e, i) => assert.ok(e.startsWith(1000 + i + ': 请求体 JSON 解析失败'), e));
});

test('a collect log posts its first 100 lines under the token', async () => {
  const lines = Array.from({ length: 150 }, (_, i) => ({ ts: Date.now(), level: 'info', msg: 'line-' + i }));
  assert.deepEqual(await ext.send({ type: 'COLLECT_LOG', account: 'ext-test', lines }), { ok: true });
  const written = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (fs.readFileSync(p, 'utf8').includes('line-0')) written.push(p);
    }
  };
  walk(be.dirs.data);
  assert.equal(written.length, 1);
  const text = fs.readFileSync(written[0], 'utf8');
  assert.ok(text.includes('line-99'));
  assert.ok(!text.includes('line-100'));
});

test('a collect log answers ok on a 500 and names no account as ext-unknown', async () => {
  const s = await standIn(500);
  try {
    await ext.setSync({ backendUrl: s.url, token: '' });
    const lines = Array.from({ length: 150 }, (_, i) => ({ ts: 1, level: 'warn', msg: 'm' + i }));
    assert.deepEqual(await ext.send({ type: 'COLLECT_LOG', lines }), { ok: true });
    assert.equal(s.bodies.length, 1);
    assert.equal(s.bodies[0].url, '/api/v1/collect/log');
    assert.equal(s.bodies[0].auth, undefined);
    assert.equal(s.bodies[0].body.account, 'ext-unknown');
    assert.equal(s.bodies[0].body.lines.length, 100);
  } finally {
    await ext.setSync({ backendUrl: be.url, token });
    await s.close();
  }
});

test('collect tasks round-trip through the backend', async () => {
  const task = { id: 'shopee_1_2', platform: 'shopee', sourceId: '2', shopId: '1', url: 'https://shopee.tw/x-i.1.2', auto: true, status: 0, createTime: 1, updateTime: 2 };
  assert.deepEqual(await ext.send({ type: 'SAVE_TASKS', tasks: [task] }), { ok: true });
  assert.deepEqual(await ext.send({ type: 'GET_TASKS' }), { ok: true, tasks: [task] });
  assert.deepEqual(await ext.send({ type: 'GET_TASKS', platform: 'pdd' }), { ok: true, tasks: [] });
});

test('cookies are read from the browser store, HttpOnly ones included', async () => {
  await ext.context.addCookies([{ name: 'SPC_EC', value: 'secret-v', domain: 'shopee.tw', path: '/', httpOnly: true, secure: true }]);
  const cases = [
    [{ url: 'https://shopee.tw/' }, { ok: false, error: '缺少 name/url' }],
    [{ name: 'SPC_EC' }, { ok: false, error: '缺少 name/url' }],
    [{ name: 'SPC_EC', url: 'https://shopee.tw/' }, { ok: true, value: 'secret-v' }],
    [{ name: 'none', url: 'https://shopee.tw/' }, { ok: true, value: '' }],
  ];
  for (const [msg, want] of cases) assert.deepEqual(await ext.send(Object.assign({ type: 'GET_COOKIE' }, msg)), want);
});

test('heartbeats wait for pairing; after a claim they reach the pairing', async () => {
  assert.deepEqual(await ext.send({ type: 'PAIRING_HEARTBEAT', shopName: 'S' }), { ok: false, error: '尚未配对' });
  assert.deepEqual(await ext.send({ bridge: 'kelo-upload', type: 'PAIRING_INFO', payload: {} }), { ok: false, error: '尚未配对' });
  const { code } = await be.pairingCode(token, { backendUrl: be.url });
  const claim = await ext.send({ type: 'PAIR_CONFIG', backendUrl: be.url + '/', code: ' ' + code + ' ' });
  assert.equal(claim.ok, true, JSON.stringify(claim));
  assert.equal(claim.token, token);
  const stored = await ext.getArea('sync', ['backendUrl', 'token', 'pairingId']);
  assert.deepEqual(stored, { backendUrl: be.url, token, pairingId: claim.pairingId });
  assert.deepEqual(await ext.send({ type: 'PAIR_CONFIG', backendUrl: be.url, code }), { ok: false, error: '配对码无效或已过期' });
  assert.deepEqual(await ext.send({ type: 'PAIRING_HEARTBEAT', shopName: '心跳店', shopId: '4242', loggedIn: true }), { ok: true, status: 200 });
  const pairings = await be.must('GET', '/api/v1/pairings', { token });
  const mine = (pairings.pairings || pairings).find ? (pairings.pairings || pairings).find((p) => p.id === claim.pairingId) : null;
  assert.equal(mine.shopName, '心跳店');
  assert.equal(mine.version, '1.8.103');
  const queue = await ext.send({ bridge: 'kelo-upload', type: 'PULL_QUEUE' });
  assert.equal(queue.ok, true);
  assert.equal(queue.status, 200);
  assert.ok(Array.isArray(queue.queue));
  assert.deepEqual(await ext.send({ bridge: 'kelo-upload', type: 'GET_RUN_CMD' }), { ok: true, status: 200, start: false });
});

test('an unknown bridge type and an unknown message type each name themselves in an error', async () => {
  assert.deepEqual(await ext.send({ bridge: 'kelo-upload', type: 'X' }), { ok: false, error: '未知的桥接类型: X' });
  assert.deepEqual(await ext.send({ type: 'NOT_A_TYPE' }), { ok: false, error: '未知的消息类型: NOT_A_TYPE' });
  assert.deepEqual(await ext.send({ type: 'submit' }), { ok: false, error: '未知的消息类型: submit' });
});

test('media addresses: data itself, backend images with the token, guarded and refused addresses', async () => {
  const product = await ext.send({ type: 'SUBMIT', payload: { source: { platform: 'shopee', itemId: 'img-1' }, name: '图' } });
  const name = product.id + '_cover.jpg';
  const bytes = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 0xff, 0xd9]);
  fs.mkdirSync(path.join(be.dirs.data, 'generated'), { recursive: true });
  fs.writeFileSync(path.join(be.dirs.data, 'generated', name), bytes);
  const fetchImage = (url) => ext.send({ bridge: 'kelo-upload', type: 'FETCH_IMAGE', payload: { url } });
  const fetchVideo = (url) => ext.send({ bridge: 'kelo-upload', type: 'FETCH_VIDEO', payload: { url } });
  const data = 'data:image/png;base64,AAAA';
  assert.deepEqual(await fetchImage(data), { ok: true, dataUrl: data });
  const got = await fetchImage('/api/v1/images/generated/' + name);
  assert.equal(got.ok, true, JSON.stringify(got));
  assert.match(got.dataUrl, /^data:image\/jpeg;base64,/);
  assert.deepEqual(Buffer.from(got.dataUrl.split(',')[1], 'base64'), bytes);
  assert.deepEqual(await fetchImage('http://127.0.0.1:1/a.jpg'), { ok: false, error: '不允许抓取内网地址' });
  const refused = [
    [fetchImage, '/api/v1/folders', '不支持的图片地址'],
    [fetchImage, '.evil.example/x.jpg', '不支持的图片地址'],
    [fetchImage, '/api/v1/images/../upload/queue', '不支持的图片地址'],
    [fetchVideo, '/api/v1/upload/queue', '不支持的视频地址'],
    [fetchImage, '', '缺少图片地址'],
    [fetchVideo, '', '缺少视频地址'],
  ];
  for (const [f, url, error] of refused) assert.deepEqual(await f(url), { ok: false, error }, url);
});
