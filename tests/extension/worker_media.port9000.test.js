'use strict';
// "/generated/" media come from the local image server on port 9000.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startImageServer } = require('./lib/image_server.js');
const { openExtension } = require('./lib/worker_page.js');

test('generated images and videos are read from the local image server with the token', async () => {
  const jpg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 9, 8, 7, 0xff, 0xd9]);
  const mp4 = Buffer.alloc(100000, 7);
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
    assert.deepEqual(
      srv.seen.map((r) => [r.url, r.auth]),
      [
        ['/generated/a.jpg', 'Bearer tok-9'],
        ['/generated/v.mp4', 'Bearer tok-9'],
        ['/generated/missing.jpg', 'Bearer tok-9'],
      ],
    );
  } finally {
    await ext.close();
    await srv.close();
  }
});
