'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const bridge = require('../../extension/bridges/config-bridge.js');
const { createFakeWindow } = require('./lib/fake_window.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

const settle = createFakeTiming().settle;

test('only the sending backend page\'s own origin is taken as the backend', () => {
  const A = 'http://127.0.0.1:8099';
  const L = 'http://localhost:8099';
  const cases = [
    [A, A, A],
    [A, A + '/', A],
    [L, 'http://LOCALHOST:8099', L],
    [L, L, L],
    // Another loopback port or address is another program.
    [A, L, ''],
    [L, A, ''],
    [A, 'http://127.0.0.1:1', ''],
    [A, 'http://127.0.0.1:9000', ''],
    [A, 'https://127.0.0.1:8099', ''],
    [A, 'http://[::1]:8099', ''],
    [A, 'http://127.0.0.1', ''],
    [A, 'https://localhost:8443/', ''],
    // Not a bare origin.
    [A, A + '/api', ''],
    [A, A + '/?x=1', ''],
    [A, A + '/#x', ''],
    [A, 'http://u:p@127.0.0.1:8099', ''],
    [A, 'http://127.0.0.1:8099@evil.test', ''],
    [A, 'http://127.0.0.1.evil.test:8099', ''],
    [A, 'http://evil.test/?h=127.0.0.1:8099', ''],
    [A, '127.0.0.1:8099', ''],
    [A, 'javascript:alert(1)//127.0.0.1:8099', ''],
    [A, '', ''],
    // A page that is not the backend's own names no backend.
    ['http://127.0.0.1:1', 'http://127.0.0.1:1', ''],
    ['https://evil.test', 'https://evil.test', ''],
  ];
  for (const [page, url, want] of cases) assert.equal(bridge.ownBackend(url, page), want, page + ' ' + url);
});

test('a config message stores what it may and answers done', async () => {
  const cases = [
    ['http://127.0.0.1:8099', { backendUrl: 'http://127.0.0.1:8099/', token: 't1' }, { backendUrl: 'http://127.0.0.1:8099', token: 't1' }],
    ['http://localhost:8099', { backendUrl: 'http://localhost:8099', token: 't1' }, { backendUrl: 'http://localhost:8099', token: 't1' }],
    ['http://127.0.0.1:8099', { backendUrl: 'http://localhost:8099', token: 't1' }, { token: 't1' }],
    ['http://127.0.0.1:8099', { backendUrl: 'http://127.0.0.1:1', token: 't1' }, { token: 't1' }],
    ['http://127.0.0.1:8099', { backendUrl: 'https://collect.evil.test', token: 't2' }, { token: 't2' }],
    ['http://127.0.0.1:8099', { backendUrl: '', token: '' }, {}],
    ['http://127.0.0.1:8099', { backendUrl: 5, token: { t: 1 } }, {}],
  ];
  for (const [origin, msg, want] of cases) {
    const { win, fake, posted } = createFakeWindow({ origin });
    bridge.start(win);
    win.deliver(Object.assign({ source: 'kelo-erp-config' }, msg));
    await settle();
    assert.deepEqual(fake.chrome.storage.sync.data, want, JSON.stringify(msg));
    assert.deepEqual(posted, [{ data: { source: 'kelo-erp-config-done', ok: true }, targetOrigin: origin }]);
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
