'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const nav = require('../../extension/worker/bg-nav.js');
const { createWorkerEnv } = require('./lib/worker_env.js');

const hosts = require('../../extension/common/hosts.js');

test('only connection failures of Pinduoduo main frames are retried', () => {
  const addresses = [
    ['https://mobile.yangkeduo.com/goods.html?goods_id=1', true],
    ['http://pinduoduo.com/', true],
    ['https://YANGKEDUO.COM/x', true],
    ['https://notyangkeduo.com/', false],
    ['https://yangkeduo.com.evil.test/', false],
    ['ftp://yangkeduo.com/', false],
    ['not a url', false],
  ];
  for (const [url, want] of addresses) assert.equal(nav.isPddAddress(url, hosts), want, url);
  const errors = [
    ['net::ERR_CONNECTION_RESET', true],
    ['net::err_timed_out', true],
    ['net::ERR_NAME_NOT_RESOLVED', true],
    ['net::ERR_EMPTY_RESPONSE', true],
    ['net::ERR_ABORTED', false],
    ['net::ERR_CERT_DATE_INVALID', false],
    ['', false],
  ];
  for (const [text, want] of errors) assert.equal(nav.isRetriedError(text), want, text);
});

test('a page failing twice within the mark is reloaded once, and again after the mark', async () => {
  const w = createWorkerEnv();
  const retry = nav.createRetry(w.env);
  const fail = { tabId: 5, frameId: 0, url: 'https://mobile.yangkeduo.com/goods.html?goods_id=1', error: 'net::ERR_CONNECTION_RESET' };
  retry.onError(fail);
  await w.timing.advance(1999);
  assert.equal(w.fake.calls.update.length, 0, 'waits 2 s first');
  await w.timing.advance(1);
  assert.deepEqual(w.fake.calls.update, [[5, { url: fail.url }]]);
  retry.onError(fail);
  await w.timing.advance(19999);
  retry.onError(fail);
  await w.timing.advance(2000);
  assert.equal(w.fake.calls.update.length, 1, 'failures inside the 20 s mark are final');
  retry.onError(fail);
  await w.timing.advance(2000);
  assert.equal(w.fake.calls.update.length, 2, 'the mark is gone 20 s after the reload');
});

test('marks are per tab and address; subframes and other errors are left alone', async () => {
  const w = createWorkerEnv();
  const retry = nav.createRetry(w.env);
  const base = { tabId: 1, frameId: 0, url: 'https://yangkeduo.com/a', error: 'net::ERR_CONNECTION_CLOSED' };
  retry.onError(base);
  retry.onError(Object.assign({}, base, { tabId: 2 }));
  retry.onError(Object.assign({}, base, { url: 'https://yangkeduo.com/b' }));
  retry.onError(Object.assign({}, base, { tabId: 3, frameId: 4 }));
  retry.onError(Object.assign({}, base, { tabId: 6, error: 'net::ERR_ABORTED' }));
  await w.timing.advance(2000);
  assert.deepEqual(w.fake.calls.update.map(([t, p]) => t + ' ' + p.url).sort(), ['1 https://yangkeduo.com/a', '1 https://yangkeduo.com/b', '2 https://yangkeduo.com/a']);
});
