'use strict';
// The env object the worker's modules take, built from fakes: chrome.*, a
// manual clock, and a fetch that records each request and answers through
// the test's handler.
const { createFakeChrome } = require('./fake_chrome.js');
const { createFakeTiming } = require('./fake_timing.js');
const KeloHosts = require('../../../extension/common/hosts.js');

// handler(url, init) -> Response | Promise<Response>; throw for a network error.
function createWorkerEnv(opts) {
  const o = opts || {};
  const fake = createFakeChrome(o);
  const timing = createFakeTiming();
  const requests = [];
  let handler = o.handler || (() => new Response('{}', { status: 200 }));
  const warnings = [];
  const env = {
    chrome: fake.chrome,
    timing,
    hosts: KeloHosts,
    log: { warn: (...a) => warnings.push(a.join(' ')) },
    fetch: async (url, init) => {
      const body = init && init.body ? JSON.parse(init.body) : undefined;
      requests.push({ url, method: (init && init.method) || 'GET', headers: (init && init.headers) || {}, body });
      if (init && init.signal && init.signal.aborted) throw new DOMException('This operation was aborted', 'AbortError');
      return handler(url, init);
    },
  };
  return {
    env,
    fake,
    timing,
    requests,
    warnings,
    setHandler: (h) => {
      handler = h;
    },
  };
}

function json(value, status) {
  return new Response(JSON.stringify(value), { status: status || 200, headers: { 'Content-Type': 'application/json' } });
}

module.exports = { createWorkerEnv, json };
