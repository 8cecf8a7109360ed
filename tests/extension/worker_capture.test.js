'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const capture = require('../../extension/worker/bg-capture.js');
const session = require('../../extension/worker/bg-session.js');
const { createPort } = require('./lib/fake_chrome.js');
const { createWorkerEnv } = require('./lib/worker_env.js');

const ITEM = 'https://shopee.tw/api/v4/pdp/get_pc?item_id=1&shop_id=2';

test('item request headers are kept per tab and pushed to that tab’s port', () => {
  const c = capture.createCapture();
  const port = createPort('shopee-collect', 3);
  c.onConnect(port);
  c.onConnect(createPort('other-port', 4));
  const headers = [{ name: 'x-sap-ri', value: 'abc' }];
  c.onHeaders({ tabId: 3, url: ITEM, requestHeaders: headers });
  c.onHeaders({ tabId: 4, url: ITEM, requestHeaders: [] });
  c.onHeaders({ tabId: 3, url: 'https://shopee.tw/api/v4/pdp/get_pc_other', requestHeaders: [] });
  c.onHeaders({ tabId: -1, url: ITEM, requestHeaders: [] });
  assert.deepEqual(port.sent, [{ type: 'GetShopeeItemReqHeaders', data: { requestHeaders: headers, url: ITEM } }]);
  assert.deepEqual(c.headersOf(3), { ok: true, headers, url: ITEM });
  assert.deepEqual(c.headersOf(4), { ok: true, headers: [], url: ITEM });
  assert.deepEqual(c.headersOf(9), { ok: true, headers: [], url: '' });
  c.forget(3);
  assert.deepEqual(c.headersOf(3), { ok: true, headers: [], url: '' });
});

test('a disconnecting old port does not forget the tab’s newer one', () => {
  const c = capture.createCapture();
  const old = createPort('shopee-collect', 3);
  const fresh = createPort('shopee-collect', 3);
  c.onConnect(old);
  c.onConnect(fresh);
  old.onDisconnect.fire();
  c.onHeaders({ tabId: 3, url: ITEM, requestHeaders: [] });
  assert.equal(fresh.sent.length, 1);
  fresh.onDisconnect.fire();
  assert.equal(c.ports.size, 0);
});

test('the capture patterns cover the seven storefronts and the legacy host’s subdomains', () => {
  const w = createWorkerEnv();
  const patterns = capture.itemPatterns(w.env.hosts);
  assert.equal(patterns.length, w.env.hosts.storefronts().length + 1);
  assert.ok(patterns.includes('https://shopee.tw/api/v4/pdp/get_pc*'));
  assert.ok(patterns.includes('*://*.' + w.env.hosts.LEGACY_TW_STOREFRONT + '/api/v4/pdp/get_pc*'));
});

test('the session alarm pings every seller-centre tab and reloads the silent ones', async () => {
  const w = createWorkerEnv();
  // Created once: a later worker start keeps the running alarm's schedule.
  await session.createAlarm(w.env);
  await session.createAlarm(w.env);
  assert.deepEqual(w.fake.calls.alarms, [['kelo-session-refresh', { periodInMinutes: 5 }]]);
  w.env.chrome.tabs.openTabs = [{ id: 1 }, { id: 2 }];
  w.env.chrome.tabs.messageReplies.set(1, { ok: true });
  w.env.chrome.tabs.messageReplies.set(2, new Error('Could not establish connection. Receiving end does not exist.'));
  await session.onAlarm(w.env, { name: 'other' });
  assert.equal(w.fake.calls.sendMessage.length, 0);
  await session.onAlarm(w.env, { name: 'kelo-session-refresh' });
  assert.deepEqual(w.fake.calls.query.url, w.env.hosts.sellerCentres().map((h) => 'https://' + h + '/*'));
  assert.deepEqual(w.fake.calls.sendMessage, [
    [1, { type: 'KELO_PUSH_SESSION' }],
    [2, { type: 'KELO_PUSH_SESSION' }],
  ]);
  assert.deepEqual(w.fake.calls.reload, [2]);
});
