'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const bridge = require('../../extension/bridges/content-bridge.js');
const { createPort } = require('./lib/fake_chrome.js');
const { createFakeWindow, createStorage } = require('./lib/fake_window.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

function page(p) {
  return { local: createStorage(p.local), session: createStorage(p.session), cookie: p.cookie || '', scripts: p.scripts || [] };
}

test('shop information is read from storage, then cookies, then inline scripts', () => {
  const big = 'x'.repeat(200001) + '"shopId": 99999';
  const cases = [
    [{}, { shopName: '', shopId: '', loggedIn: false }],
    [{ cookie: 'a=1; SPC_CDS=abc; b=2' }, { shopName: '', shopId: '', loggedIn: true }],
    [{ cookie: 'SPC_CDS_X=1' }, { shopName: '', shopId: '', loggedIn: false }],
    [{ local: { shopId: '0', SHOP_ID: '"123"' }, session: { shop_id: '77' } }, { shopName: '', shopId: '77', loggedIn: false }],
    [{ local: { shopid: 'abc', sellerShopId: '555' } }, { shopName: '', shopId: '555', loggedIn: false }],
    [{ cookie: 'SHOP_ID=4321' }, { shopName: '', shopId: '4321', loggedIn: false }],
    [{ cookie: 'ShopId=0; shop_id=8' }, { shopName: '', shopId: '8', loggedIn: false }],
    [{ scripts: ['var a = 1;', 'window.shop_id = 123;', 'cfg = {"shopId":"246810"}'] }, { shopName: '', shopId: '246810', loggedIn: false }],
    [{ scripts: [big, "x={shopid: '13579'}"] }, { shopName: '', shopId: '13579', loggedIn: false }],
    [{ local: { shopName: '   ' }, session: { shopName: ' 小店 ' } }, { shopName: '小店', shopId: '', loggedIn: false }],
    [{ local: { shop_display_name: 'D' }, session: { shop_name: 'N' } }, { shopName: 'N', shopId: '', loggedIn: false }],
    [{ scripts: ['{"seller_name": "卖家一号", "display_name":"x"}'] }, { shopName: '卖家一号', shopId: '', loggedIn: false }],
    [{ scripts: ['{shop_name: "unquoted key"}', "{'shopName'='" + 'n'.repeat(65) + "'}", '{"display_name":"ok"}'] }, { shopName: 'ok', shopId: '', loggedIn: false }],
  ];
  for (const [p, want] of cases) assert.deepEqual(bridge.shopInfo(page(p)), want, JSON.stringify(p).slice(0, 120));
});

function started(opts) {
  const w = createFakeWindow(Object.assign({ origin: 'https://seller.shopee.tw' }, opts));
  const timing = createFakeTiming();
  const sent = [];
  w.win.chrome.runtime.sendMessage = async (msg) => {
    sent.push(msg);
    if (msg.type === 'BOOM') throw new Error('Extension context invalidated.');
    return { ok: true, echo: msg.type };
  };
  bridge.start(w.win, timing);
  return Object.assign(w, { timing, sent });
}

test('the listing script is injected once, as one in-order script, as soon as the page has a body', async () => {
  const w = started({ noBody: true });
  await w.timing.advance(600);
  assert.equal(w.win.document.elements.length, 0);
  const elements = w.win.document.elements;
  w.win.document.body = { appendChild: (el) => elements.push(el) };
  await w.timing.advance(200);
  assert.deepEqual(
    elements.map((e) => ({ tag: e.tagName, id: e.id, src: e.src, async: e.async })),
    [{ tag: 'SCRIPT', id: 'kelo-seller-upload', src: 'chrome-extension://kelo/seller-upload.js', async: false }],
  );
  // A second bridge on the same page (the extension reloaded) finds it there.
  bridge.start(w.win, w.timing);
  await w.timing.advance(1000);
  assert.equal(elements.length, 1);
});

test('page requests are relayed and answered with their reqId, failures included', async () => {
  const w = started({});
  w.win.deliver({ source: 'kelo-upload', reqId: 7, type: 'PULL_QUEUE', payload: { a: 1 } });
  w.win.deliver({ source: 'kelo-upload', reqId: 8, type: 'BOOM' });
  w.win.deliver({ source: 'kelo-upload', reqId: 9 });
  w.win.deliver({ source: 'other', reqId: 10, type: 'PULL_QUEUE' });
  w.win.deliver({ source: 'kelo-upload', reqId: 11, type: 'PULL_QUEUE' }, { source: {} });
  await w.timing.settle();
  assert.deepEqual(w.sent, [
    { bridge: 'kelo-upload', type: 'PULL_QUEUE', payload: { a: 1 } },
    { bridge: 'kelo-upload', type: 'BOOM', payload: undefined },
  ]);
  assert.deepEqual(w.posted.map((p) => p.data), [
    { source: 'kelo-upload-bridge', reqId: 7, result: { ok: true, echo: 'PULL_QUEUE' } },
    { source: 'kelo-upload-bridge', reqId: 8, result: { ok: false, error: 'Extension context invalidated.' } },
  ]);
  assert.equal(w.posted[0].targetOrigin, 'https://seller.shopee.tw');
});

test('heartbeats go 6 s after load, every 2 minutes, and on a session push', async () => {
  const w = started({ cookie: 'SPC_CDS=1; shop_id=4242', local: { shop_name: '店' } });
  const beats = () => w.sent.filter((m) => m.type === 'PAIRING_HEARTBEAT').length;
  await w.timing.advance(5999);
  assert.equal(beats(), 0);
  await w.timing.advance(1);
  assert.deepEqual(w.sent[0], { type: 'PAIRING_HEARTBEAT', shopName: '店', shopId: '4242', loggedIn: true });
  await w.timing.advance(120000 * 2);
  assert.equal(beats(), 3);
  const replies = [];
  w.fake.chrome.runtime.onMessage.fire({ type: 'KELO_PUSH_SESSION' }, {}, (r) => replies.push(r));
  await w.timing.settle();
  assert.equal(beats(), 4);
  assert.deepEqual(replies, [{ ok: true }], 'the worker sees an answer and does not reload the tab');
  assert.deepEqual(w.posted.map((p) => p.data), [{ source: 'kelo-upload-session-ping' }]);
});

test('media requests come back over a port in pieces and reach the page whole', async () => {
  const w = started({});
  const ports = [];
  w.win.chrome.runtime.connect = ({ name }) => {
    const port = createPort(name, 0);
    port.onPost = (m) => {
      if (m.payload.url === 'broken') {
        port.onDisconnect.fire();
        return;
      }
      if (m.payload.url === 'refused') return port.onMessage.fire({ end: { ok: false, error: '不支持的视频地址' } });
      for (const piece of ['data:video/mp4;base64,', 'AAAA', 'BBBB']) port.onMessage.fire({ piece });
      port.onMessage.fire({ end: { ok: true } });
    };
    ports.push(port);
    return port;
  };
  w.win.deliver({ source: 'kelo-upload', reqId: 1, type: 'FETCH_VIDEO', payload: { url: '/generated/v.mp4' } });
  w.win.deliver({ source: 'kelo-upload', reqId: 2, type: 'FETCH_VIDEO', payload: { url: 'refused' } });
  w.win.deliver({ source: 'kelo-upload', reqId: 3, type: 'FETCH_IMAGE', payload: { url: 'broken' } });
  await w.timing.settle();
  assert.deepEqual(ports.map((p) => [p.name, p.sent[0].type]), [
    ['kelo-media', 'FETCH_VIDEO'],
    ['kelo-media', 'FETCH_VIDEO'],
    ['kelo-media', 'FETCH_IMAGE'],
  ]);
  assert.equal(w.sent.length, 0, 'media requests do not go as single messages');
  assert.deepEqual(w.posted.map((p) => p.data), [
    { source: 'kelo-upload-bridge', reqId: 1, result: { ok: true, dataUrl: 'data:video/mp4;base64,AAAABBBB' } },
    { source: 'kelo-upload-bridge', reqId: 2, result: { ok: false, error: '不支持的视频地址' } },
    { source: 'kelo-upload-bridge', reqId: 3, result: { ok: false, error: 'Attempting to use a disconnected port object' } },
  ]);
});
