'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const media = require('../../extension/worker/bg-fetch.js');
const { createPort } = require('./lib/fake_chrome.js');
const { createWorkerEnv, json } = require('./lib/worker_env.js');

const BASE = 'https://host';

test('media addresses go to the proxy, the local image server or the backend image routes only', () => {
  const cases = [
    ['http://cdn.example/a.jpg', BASE + '/api/v1/images/proxy?url=http%3A%2F%2Fcdn.example%2Fa.jpg'],
    ['HTTPS://cdn.example/v.mp4?x=1', BASE + '/api/v1/images/proxy?url=HTTPS%3A%2F%2Fcdn.example%2Fv.mp4%3Fx%3D1'],
    ['/generated/a.jpg', 'http://localhost:9000/generated/a.jpg'],
    ['/generated/sub/a.jpg?w=320', 'http://localhost:9000/generated/sub/a.jpg?w=320'],
    ['/generated/sub/../a.jpg', 'http://localhost:9000/generated/a.jpg'],
    ['/generated//../x', 'http://localhost:9000/generated/x'],
    // Refused: a "/generated/" reference that leaves the folder once resolved,
    // or would for a server that decodes before it splits the path.
    ['/generated/../secret', ''],
    ['/generated/a/../../x', ''],
    ['/generated/%2e%2e/x', ''],
    ['/generated/.%2E/x', ''],
    ['/generated/%2e%2e%2fx', ''],
    ['/generated/..%5cx', ''],
    ['/generated/..\\x', ''],
    ['/generated/..//x', ''],
    ['/generated/..', ''],
    ['/api/v1/images/generated/p1_cover.jpg', BASE + '/api/v1/images/generated/p1_cover.jpg'],
    ['/api/v1/images/generated/p1_cover.jpg?w=320', BASE + '/api/v1/images/generated/p1_cover.jpg?w=320'],
    // Refused: another host after concatenation, other routes, escapes.
    ['.evil.example/api/v1/images/x.jpg', ''],
    ['//evil.example/api/v1/images/x.jpg', ''],
    ['/\\evil.example/api/v1/images/x.jpg', ''],
    ['@evil.example/api/v1/images/x.jpg', ''],
    [':8443/api/v1/images/x.jpg', ''],
    ['/api/v1/folders', ''],
    ['/api/v1/images/../folders', ''],
    ['/api/v1/images/%2e%2e/folders', ''],
    ['/api/v1/imagesX/a.jpg', ''],
    ['api/v1/images/a.jpg', ''],
    ['javascript:alert(1)', ''],
    ['ftp://cdn.example/a.jpg', ''],
  ];
  for (const [ref, want] of cases) assert.equal(media.mediaSource(BASE, ref), want, ref);
});

test('a refused or empty address answers its text without any request', async () => {
  const cases = [
    ['image', '', '缺少图片地址'],
    ['video', '', '缺少视频地址'],
    ['image', '.evil.example/x', '不支持的图片地址'],
    ['video', '/api/v1/upload/queue', '不支持的视频地址'],
  ];
  for (const [kind, url, error] of cases) {
    const w = createWorkerEnv({ sync: { backendUrl: BASE, token: 'tok' } });
    assert.deepEqual(await media.fetchMedia(w.env, kind, url), { ok: false, error }, url);
    assert.equal(w.requests.length, 0, url);
  }
});

test('a data address answers itself', async () => {
  const w = createWorkerEnv();
  const url = 'data:image/png;base64,iVBORw0KGgo=';
  assert.deepEqual(await media.fetchMedia(w.env, 'image', url), { ok: true, dataUrl: url });
  assert.equal(w.requests.length, 0);
});

test('base64 runs join into the same text as one encoding of the whole', () => {
  const run = 32768;
  for (const n of [0, 1, 2, 3, 4, run, run * 3 - 1, run * 3, run * 3 + 1, run * 3 + 2, 1000003]) {
    const bytes = Buffer.alloc(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 7919 + (i >> 8)) & 255;
    const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + n);
    assert.equal(media.toBase64(ab), bytes.toString('base64'), 'size ' + n);
  }
});

test('a fetched answer becomes a data address of its type, with the token sent', async () => {
  const cases = [
    ['image', { 'Content-Type': 'image/webp' }, 'image/webp'],
    ['image', {}, 'image/jpeg'],
    ['video', {}, 'video/mp4'],
  ];
  for (const [kind, headers, type] of cases) {
    const w = createWorkerEnv({ sync: { backendUrl: BASE + '/', token: 'tok' } });
    const bytes = Buffer.from([0xff, 0xd8, 0xff, 0x00, 0x10]);
    w.setHandler(() => {
      const r = new Response(bytes, { status: 200 });
      r.headers.delete('Content-Type');
      for (const [k, v] of Object.entries(headers)) r.headers.set(k, v);
      return r;
    });
    const got = await media.fetchMedia(w.env, kind, '/api/v1/images/generated/p1_cover.jpg');
    assert.deepEqual(got, { ok: true, dataUrl: 'data:' + type + ';base64,' + bytes.toString('base64') });
    assert.equal(w.requests[0].url, BASE + '/api/v1/images/generated/p1_cover.jpg');
    assert.equal(w.requests[0].headers.Authorization, 'Bearer tok');
  }
});

test('the token goes to the backend\'s own origin only, never to the local image server', async () => {
  const cases = [
    [BASE, '/api/v1/images/generated/p1_cover.jpg', 'Bearer tok'],
    [BASE, 'http://cdn.example/a.jpg', 'Bearer tok'],
    [BASE, '/generated/a.jpg', undefined],
    ['http://127.0.0.1:8099', '/generated/a.jpg', undefined],
    ['http://localhost:8099/', '/generated/a.jpg', undefined],
  ];
  for (const [backendUrl, url, auth] of cases) {
    const w = createWorkerEnv({ sync: { backendUrl, token: 'tok' }, handler: () => new Response('x', { status: 200 }) });
    assert.equal((await media.fetchMedia(w.env, 'image', url)).ok, true, url);
    assert.equal(w.requests.length, 1, url);
    assert.equal(w.requests[0].headers.Authorization, auth, backendUrl + ' ' + url);
  }
});

test('a failed status answers the JSON error, else the bare status', async () => {
  const cases = [
    [() => json({ error: '不允许抓取内网地址' }, 403), '不允许抓取内网地址'],
    [() => new Response('<html>gone</html>', { status: 404 }), 'HTTP 404'],
    [() => json({ message: 'x' }, 502), 'HTTP 502'],
  ];
  for (const [handler, error] of cases) {
    const w = createWorkerEnv({ sync: { backendUrl: BASE } });
    w.setHandler(handler);
    assert.deepEqual(await media.fetchMedia(w.env, 'image', 'http://127.0.0.1/a.jpg'), { ok: false, error });
    assert.equal(w.requests[0].headers.Authorization, undefined);
  }
});

test('an image fetch over its time limit is aborted with the abort message', async () => {
  const w = createWorkerEnv({ sync: { backendUrl: BASE } });
  w.setHandler(
    (url, init) =>
      new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('signal is aborted without reason', 'AbortError')))),
  );
  const reply = media.fetchMedia(w.env, 'image', 'http://cdn.example/a.jpg');
  await w.timing.advance(29999);
  let done = false;
  reply.then(() => (done = true));
  await w.timing.settle();
  assert.equal(done, false);
  await w.timing.advance(1);
  assert.deepEqual(await reply, { ok: false, error: 'signal is aborted without reason' });
});

test('the media port sends a fetched address in pieces that join to the whole, then its end', async () => {
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 5);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
  const w = createWorkerEnv({ sync: { backendUrl: BASE }, handler: () => new Response(bytes, { status: 200, headers: { 'Content-Type': 'video/mp4' } }) });
  const port = createPort('kelo-media', 2);
  media.onMediaPort(w.env, port);
  port.onMessage.fire({ type: 'FETCH_VIDEO', payload: { url: '/api/v1/images/generated/p_1.mp4' } });
  await w.timing.settle();
  const pieces = port.sent.filter((m) => 'piece' in m);
  assert.ok(pieces.length > 2, 'more than one piece');
  assert.ok(pieces.every((m) => m.piece.length <= 2 * 1024 * 1024));
  assert.equal(pieces.map((m) => m.piece).join(''), 'data:video/mp4;base64,' + bytes.toString('base64'));
  assert.deepEqual(port.sent[port.sent.length - 1], { end: { ok: true } });
});

test('the media port answers failures, data addresses and refusals in its end message', async () => {
  const cases = [
    [{ type: 'FETCH_IMAGE', payload: { url: '/api/v1/folders' } }, [{ end: { ok: false, error: '不支持的图片地址' } }], 0],
    [{ type: 'FETCH_VIDEO', payload: {} }, [{ end: { ok: false, error: '缺少视频地址' } }], 0],
    [{ type: 'FETCH_IMAGE', payload: { url: 'data:image/gif;base64,R0lG' } }, [{ piece: 'data:image/gif;base64,R0lG' }, { end: { ok: true } }], 0],
    [{ type: 'FETCH_IMAGE', payload: { url: 'http://cdn.example/a.jpg' } }, [{ end: { ok: false, error: 'HTTP 502' } }], 1],
    [{ type: 'PULL_QUEUE' }, [], 0],
  ];
  for (const [msg, want, requests] of cases) {
    const w = createWorkerEnv({ handler: () => new Response('', { status: 502 }) });
    const port = createPort('kelo-media', 2);
    media.onMediaPort(w.env, port);
    port.onMessage.fire(msg);
    await w.timing.settle();
    assert.deepEqual(port.sent, want, JSON.stringify(msg));
    assert.equal(w.requests.length, requests);
  }
});

test('the media port stops sending once the page has gone', async () => {
  const w = createWorkerEnv({ handler: () => new Response(Buffer.alloc(4 * 1024 * 1024), { status: 200 }) });
  const port = createPort('kelo-media', 2);
  media.onMediaPort(w.env, port);
  port.onPost = () => port.onDisconnect.fire();
  port.onMessage.fire({ type: 'FETCH_IMAGE', payload: { url: 'http://cdn.example/big.jpg' } });
  await w.timing.settle();
  assert.equal(port.sent.length, 1);
});
