'use strict';
// The harness itself: routed hosts answer, unrouted ones never resolve, the
// backend starts and pairs, and a stopped worker really loses its globals.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launch } = require('./lib/chromium.js');
const { startBackend } = require('./lib/backend.js');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { serviceWorker, stopServiceWorkers } = require('./lib/worker.js');
const { startHttpsFixture } = require('./lib/https-fixture.js');

test('a routed marketplace host answers its fixture and an unrouted host does not resolve', async () => {
  const b = await launch();
  try {
    await routeFixture(b.context, 'https://shopee.tw/**', { body: htmlPage('fixture tw') });
    const page = await b.context.newPage();
    await page.goto('https://shopee.tw/product/1/2');
    assert.equal(await page.title(), 'fixture tw');
    await assert.rejects(page.goto('https://example.org/'), /ERR_NAME_NOT_RESOLVED/);
  } finally {
    await b.close();
  }
});

test('a mapped host reaches the local HTTPS fixture on the network, other hosts still do not resolve', async () => {
  const server = await startHttpsFixture((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<title>local tw</title>');
  });
  const b = await launch({ mapHosts: { hosts: ['shopee.tw'], port: server.port } });
  try {
    const page = await b.context.newPage();
    await page.goto('https://shopee.tw/api/v4/pdp/get_pc?item_id=1');
    assert.equal(await page.title(), 'local tw');
    const seen = server.requests.filter((r) => r.url !== '/favicon.ico').map((r) => [r.host, r.url]);
    assert.deepEqual(seen, [['shopee.tw', '/api/v4/pdp/get_pc?item_id=1']]);
    await assert.rejects(page.goto('https://shopee.sg/'), /ERR_NAME_NOT_RESOLVED/);
  } finally {
    await b.close();
    await server.close();
  }
});

test('the backend starts on a free port, sets up an admin and hands out a six-digit code', async () => {
  const be = await startBackend();
  try {
    const token = await be.setupAdmin();
    assert.match(token, /^[0-9a-f]{16,}$/);
    const pair = await be.pairingCode(token);
    assert.match(pair.code, /^\d{6}$/);
    const folder = await be.createFolder(token, 'A');
    const list = await be.must('GET', '/api/v1/folders', { token });
    assert.deepEqual(
      list.map((f) => f.id),
      [folder.id],
    );
  } finally {
    await be.stop();
  }
});

test('stopping the service worker drops its globals and the next message starts it again', async () => {
  const dir = path.join(__dirname, 'fixtures', 'counter-extension');
  const b = await launch({ extensionDir: dir });
  try {
    await serviceWorker(b.context, b.extensionId);
    const page = await b.context.newPage();
    await page.goto(`chrome-extension://${b.extensionId}/page.html`);
    const send = () => page.evaluate(() => chrome.runtime.sendMessage({}));
    assert.deepEqual(await send(), { seen: 1 });
    assert.deepEqual(await send(), { seen: 2 });
    await stopServiceWorkers(b.context, b.extensionId);
    assert.deepEqual(await send(), { seen: 1 });
  } finally {
    await b.close();
  }
});
