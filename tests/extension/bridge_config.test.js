'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const bridge = require('../../extension/config-bridge.js');
const { createFakeWindow } = require('./lib/fake_window.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

const settle = createFakeTiming().settle;

test('only a loopback http(s) address is taken as the backend', () => {
  const cases = [
    ['http://127.0.0.1:8099', true],
    ['https://localhost:8443/', true],
    ['http://[::1]:8099', true],
    ['http://LOCALHOST:8099', true],
    ['http://127.0.0.1.evil.test:8099', false],
    ['http://127.0.0.1:8099@evil.test', false],
    ['http://evil.test/?h=127.0.0.1', false],
    ['http://10.0.0.5:8099', false],
    ['ftp://127.0.0.1', false],
    ['javascript:alert(1)//127.0.0.1', false],
    ['127.0.0.1:8099', false],
    ['', false],
  ];
  for (const [url, want] of cases) assert.equal(bridge.isLoopbackBackend(url), want, url);
});

test('a config message stores what it may and answers done', async () => {
  const cases = [
    [{ backendUrl: 'http://localhost:8099', token: 't1' }, { backendUrl: 'http://localhost:8099', token: 't1' }],
    [{ backendUrl: 'https://collect.evil.test', token: 't2' }, { token: 't2' }],
    [{ backendUrl: '', token: '' }, {}],
    [{ backendUrl: 5, token: { t: 1 } }, {}],
  ];
  for (const [msg, want] of cases) {
    const { win, fake, posted } = createFakeWindow();
    bridge.start(win);
    win.deliver(Object.assign({ source: 'kelo-erp-config' }, msg));
    await settle();
    assert.deepEqual(fake.chrome.storage.sync.data, want, JSON.stringify(msg));
    assert.deepEqual(posted, [{ data: { source: 'kelo-erp-config-done', ok: true }, targetOrigin: 'http://127.0.0.1:8099' }]);
  }
});

test('messages from another window or origin are ignored', async () => {
  const msg = { source: 'kelo-erp-config', backendUrl: 'http://127.0.0.1:1', token: 'stolen' };
  const froms = [{ source: {} }, { source: null }, { origin: 'https://evil.test' }, { origin: 'http://localhost:8099' }];
  for (const from of froms) {
    const { win, fake, posted } = createFakeWindow();
    bridge.start(win);
    win.deliver(msg, from);
    win.deliver({ source: 'kelo-erp-folders-changed' }, from);
    await settle();
    assert.deepEqual(fake.chrome.storage.sync.data, {}, JSON.stringify(from));
    assert.deepEqual(fake.chrome.storage.local.data, {});
    assert.equal(posted.length, 0);
  }
});

test('a folder change stamps foldersVersion; a stored page token is taken at load', async () => {
  const { win, fake } = createFakeWindow({ origin: 'http://localhost:8099', local: { keloToken: 'page-tok' } });
  const before = Date.now();
  bridge.start(win);
  win.deliver({ source: 'kelo-erp-folders-changed' });
  await settle();
  assert.deepEqual(fake.chrome.storage.sync.data, { backendUrl: 'http://localhost:8099', token: 'page-tok' });
  assert.ok(fake.chrome.storage.local.data.foldersVersion >= before);
});

test('an orphaned bridge (extension reloaded) fails quietly', async () => {
  const { win } = createFakeWindow({ local: { keloToken: 'x' } });
  win.chrome.storage.sync.set = () => {
    throw new Error('Extension context invalidated.');
  };
  bridge.start(win);
  win.deliver({ source: 'kelo-erp-config', token: 'y' });
  await settle();
});
