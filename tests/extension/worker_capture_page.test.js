'use strict';
// The storefront's own item requests, seen by the worker's webRequest
// listener on the network (routing would hide them), with the extra headers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHttpsFixture } = require('./lib/https-fixture.js');
const { htmlPage } = require('./lib/fixtures.js');
const { waitFor } = require('./lib/timing.js');
const { openExtension } = require('./lib/worker_page.js');

test('the item request of a storefront tab is captured with its cookie header; other paths are not', async () => {
  const probe = `fetch('/api/v4/pdp/get_pc_more?x=1', { headers: { 'x-kelo-probe': 'other' } })
    .then(() => fetch('/api/v4/pdp/get_pc?item_id=2&shop_id=1', { headers: { 'x-kelo-probe': 'item' } }))
    .then(() => (window.__done = true));`;
  const site = await startHttpsFixture((req, res) => {
    if (req.url.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(htmlPage('item', probe));
  });
  const ext = await openExtension({ mapHosts: { hosts: ['shopee.tw'], port: site.port } });
  try {
    await ext.context.addCookies([{ name: 'SPC_F', value: 'cookie-v', domain: 'shopee.tw', path: '/', secure: true }]);
    const page = await ext.context.newPage();
    await page.goto('https://shopee.tw/product/1/2');
    await page.waitForFunction(() => window.__done === true);
    const cap = await waitFor(
      () =>
        ext.worker.evaluate(async () => {
          const [tab] = await chrome.tabs.query({ url: 'https://shopee.tw/*' });
          const c = tab && KeloWorker.capture.headersOf(tab.id);
          return c && c.url ? c : null;
        }),
      { what: 'the captured item request' },
    );
    assert.match(cap.url, /\/api\/v4\/pdp\/get_pc\?item_id=2&shop_id=1$/);
    const header = (n) => (cap.headers.find((h) => h.name.toLowerCase() === n) || {}).value;
    assert.equal(header('x-kelo-probe'), 'item');
    assert.equal(header('cookie'), 'SPC_F=cookie-v');
  } finally {
    await ext.close();
    await site.close();
  }
});
