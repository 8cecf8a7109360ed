'use strict';
// "/generated/" media come from the local image server on port 9000.
const test = require('node:test');
const assert = require('node:assert/strict');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { startImageServer } = require('./lib/image_server.js');
const { openExtension } = require('./lib/worker_page.js');

test('generated images and videos are read from the local image server, without the token and inside its folder', async () => {
  const jpg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 9, 8, 7, 0xff, 0xd9]);
  const mp4 = Buffer.alloc(3 * 1024 * 1024 + 1);
  for (let i = 0; i < mp4.length; i++) mp4[i] = (i * 131) & 255;
  const srv = await startImageServer({ 'a.jpg': { body: jpg, type: 'image/jpeg' }, 'v.mp4': { body: mp4, type: 'video/mp4' } });
  const ext = await openExtension();
  try {
    await ext.setSync({ backendUrl: 'http://127.0.0.1:1', token: 'tok-9' });
    const fetchMedia = (type, url) => ext.send({ bridge: 'kelo-upload', type, payload: { url } });
    const img = await fetchMedia('FETCH_IMAGE', '/generated/a.jpg');
    assert.deepEqual(img, { ok: true, dataUrl: 'data:image/jpeg;base64,' + jpg.toString('base64') });
    const vid = await fetchMedia('FETCH_VIDEO', '/generated/v.mp4');
    assert.equal(vid.ok, true);
    assert.equal(vid.dataUrl, 'data:video/mp4;base64,' + mp4.toString('base64'));
    assert.deepEqual(await fetchMedia('FETCH_IMAGE', '/generated/missing.jpg'), { ok: false, error: 'HTTP 404' });
    for (const escape of ['/generated/../secret', '/generated/a/../../x', '/generated/%2e%2e/x', '/generated/..%2fx', '/generated/..\\x']) {
      assert.deepEqual(await fetchMedia('FETCH_IMAGE', escape), { ok: false, error: '不支持的图片地址' }, escape);
    }
    // The seller-centre page gets the same video over the bridge, in pieces.
    await routeFixture(ext.context, 'https://seller.shopee.tw/**', { body: htmlPage('seller') });
    const page = await ext.context.newPage();
    await page.goto('https://seller.shopee.tw/portal');
    await page.waitForSelector('#kelo-seller-upload', { state: 'attached' });
    const relayed = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener('message', (e) => e.data && e.data.source === 'kelo-upload-bridge' && resolve(e.data));
          window.postMessage({ source: 'kelo-upload', reqId: 'v1', type: 'FETCH_VIDEO', payload: { url: '/generated/v.mp4' } }, '*');
        }),
    );
    assert.equal(relayed.reqId, 'v1');
    assert.equal(relayed.result.ok, true);
    assert.equal(relayed.result.dataUrl, vid.dataUrl);
    // Other programs of the machine may ask the same port: only our names count.
    const ours = new Set(['/generated/a.jpg', '/generated/v.mp4', '/generated/missing.jpg']);
    const escaped = srv.seen.filter((r) => /secret|x$/i.test(r.url));
    assert.deepEqual(escaped, [], 'no refused address reached the server');
    assert.deepEqual(
      srv.seen.filter((r) => ours.has(r.url)).map((r) => [r.url, r.auth]),
      [
        ['/generated/a.jpg', undefined],
        ['/generated/v.mp4', undefined],
        ['/generated/missing.jpg', undefined],
        ['/generated/v.mp4', undefined],
      ],
    );
  } finally {
    await ext.close();
    await srv.close();
  }
});
