'use strict';
// The worker and the bridges in chromium with marketplace and backend pages
// as fixtures under their real hosts: the image-block rule across tabs and a
// worker restart, the Pinduoduo reload, and both page bridges.
const test = require('node:test');
const assert = require('node:assert/strict');
const { routeFixture, htmlPage } = require('./lib/fixtures.js');
const { waitFor } = require('./lib/timing.js');
const { stopServiceWorkers, serviceWorker } = require('./lib/worker.js');
const { openExtension } = require('./lib/worker_page.js');

let ext;

test.before(async () => {
  ext = await openExtension();
});

test.after(async () => {
  if (ext) await ext.close();
});

const ruleIds = () => ext.hub.evaluate(async () => (await chrome.declarativeNetRequest.getDynamicRules()).map((r) => r.id));
const blockTabs = async () => (await ext.getArea('session', { imgBlockTabs: [] })).imgBlockTabs;

test('the image-block rule stays while one asking tab is open, even across a worker restart', async () => {
  const a = await ext.openPage();
  const b = await ext.openPage();
  assert.deepEqual(await ext.send({ type: 'SET_IMAGE_BLOCK', enabled: true }, a), { ok: true });
  assert.deepEqual(await ext.send({ type: 'SET_IMAGE_BLOCK', enabled: true }, b), { ok: true });
  assert.deepEqual(await ruleIds(), [9001]);
  assert.equal((await blockTabs()).length, 2);
  const rule = await ext.hub.evaluate(async () => (await chrome.declarativeNetRequest.getDynamicRules())[0]);
  assert.deepEqual(rule.condition.resourceTypes, ['image', 'media']);
  assert.ok(rule.condition.initiatorDomains.includes('shopee.tw'));

  await stopServiceWorkers(ext.context, ext.extensionId);
  await a.close();
  await waitFor(async () => (await blockTabs()).length === 1, { what: 'the closed tab to leave the set' });
  assert.deepEqual(await ruleIds(), [9001]);
  await b.close();
  await waitFor(async () => (await ruleIds()).length === 0, { what: 'the rule to go with the last tab' });
  assert.deepEqual(await blockTabs(), []);
});

test('a Pinduoduo page reset twice within the mark is reloaded once', async () => {
  const url = 'https://mobile.yangkeduo.com/goods.html?goods_id=42';
  await ext.context.route('https://mobile.yangkeduo.com/**', (route) => route.abort('connectionreset'));
  const worker = await serviceWorker(ext.context, ext.extensionId);
  // Chromium's own error-page reloads hit the route too, so the worker's
  // reloads are counted where it makes them. A tenth of every wait: the 2 s
  // delay and the 20 s mark keep their order.
  await worker.evaluate(() => {
    self.__reloads = 0;
    self.__resets = 0;
    const update = chrome.tabs.update;
    chrome.tabs.update = (...args) => {
      self.__reloads++;
      return update.apply(chrome.tabs, args);
    };
    chrome.webNavigation.onErrorOccurred.addListener((d) => {
      if (d.frameId === 0 && /CONNECTION_RESET/.test(d.error)) self.__resets++;
    });
    KeloWorker.timing.use({ setTimeout: (fn, ms) => setTimeout(fn, ms / 10) });
  });
  try {
    const page = await ext.context.newPage();
    await page.goto(url).catch(() => {});
    await waitFor(() => worker.evaluate(() => self.__resets >= 2), { what: 'the reload to fail again' });
    await waitFor(() => worker.evaluate(() => KeloWorker.navRetry.marks.size === 0), { what: 'the retry mark to lapse' });
    assert.equal(await worker.evaluate(() => self.__reloads), 1);
    await page.close();
  } finally {
    await worker.evaluate(() => KeloWorker.timing.use());
    await ext.context.unroute('https://mobile.yangkeduo.com/**');
  }
});

test('the seller-centre bridge injects the listing script once and relays requests with their reqId', async () => {
  const listen = `window.__replies = []; window.__pings = 0;
    window.addEventListener('message', (e) => {
      // Only the test's own requests: the listing script polls the bridge too.
      if (e.data && e.data.source === 'kelo-upload-bridge' && /^r-/.test(e.data.reqId)) window.__replies.push(e.data);
      if (e.data && e.data.source === 'kelo-upload-session-ping') window.__pings++;
    });`;
  await routeFixture(ext.context, 'https://seller.shopee.tw/**', { body: htmlPage('卖家中心', listen) });
  const page = await ext.context.newPage();
  await page.goto('https://seller.shopee.tw/portal/product/list');
  await page.waitForSelector('#kelo-seller-upload', { state: 'attached' });
  const script = await page.evaluate(() => {
    const all = document.querySelectorAll('#kelo-seller-upload');
    return { count: all.length, src: all[0].src, async: all[0].async };
  });
  assert.deepEqual(script, { count: 1, src: `chrome-extension://${ext.extensionId}/seller-upload.js`, async: false });

  await page.evaluate(() => {
    window.postMessage({ source: 'kelo-upload', reqId: 'r-1', type: 'X' }, '*');
    window.postMessage({ source: 'kelo-upload', reqId: 'r-2', type: 'FETCH_IMAGE', payload: { url: 'data:image/gif;base64,R0lG' } }, '*');
  });
  await page.waitForFunction(() => window.__replies.length === 2);
  const replies = await page.evaluate(() => window.__replies.sort((x, y) => (x.reqId < y.reqId ? -1 : 1)));
  assert.deepEqual(replies, [
    { source: 'kelo-upload-bridge', reqId: 'r-1', result: { ok: false, error: '未知的桥接类型: X' } },
    { source: 'kelo-upload-bridge', reqId: 'r-2', result: { ok: true, dataUrl: 'data:image/gif;base64,R0lG' } },
  ]);

  // The session refresh pings the tab; its bridge answers, so it is not reloaded.
  await page.evaluate(() => (window.__marker = 'still here'));
  const worker = await serviceWorker(ext.context, ext.extensionId);
  await worker.evaluate(() => KeloWorker.session.onAlarm(KeloWorker.env, { name: KeloWorker.session.ALARM }));
  await page.waitForFunction(() => window.__pings === 1);
  assert.equal(await page.evaluate(() => window.__marker), 'still here');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#kelo-seller-upload').length), 1);
  await page.close();
});

test('the config bridge takes only its own page\'s origin, and only from its own window', async () => {
  const pageScript = `window.__done = 0;
    window.addEventListener('message', (e) => { if (e.data && e.data.source === 'kelo-erp-config-done') window.__done++; });`;
  const frameScript = `parent.postMessage({ source: 'kelo-erp-config', backendUrl: 'http://127.0.0.1:1', token: 'tok-frame' }, '*');
    parent.postMessage({ source: 'frame-sent' }, '*');`;
  await routeFixture(ext.context, 'http://127.0.0.1:8099/**', { body: htmlPage('后台', pageScript) });
  await routeFixture(ext.context, 'http://localhost:8099/frame.html', { body: htmlPage('frame', frameScript) });
  await ext.setSync({ backendUrl: 'http://localhost:8099', token: 'tok-0' });
  const page = await ext.context.newPage();
  await page.goto('http://127.0.0.1:8099/settings');
  const post = async (msg, n) => {
    await page.evaluate((m) => window.postMessage(m, '*'), msg);
    await page.waitForFunction((k) => window.__done === k, n);
    return ext.getArea('sync', ['backendUrl', 'token']);
  };
  // The content script may still be starting: repeat the first message until it is answered.
  await waitFor(async () => {
    await page.evaluate(() => window.postMessage({ source: 'kelo-erp-config', backendUrl: 'http://127.0.0.1:8099', token: 'tok-a' }, '*'));
    return page.evaluate(() => window.__done > 0);
  });
  const done = await page.evaluate(() => window.__done);
  assert.deepEqual(await ext.getArea('sync', ['backendUrl', 'token']), { backendUrl: 'http://127.0.0.1:8099', token: 'tok-a' });
  assert.deepEqual(await post({ source: 'kelo-erp-config', backendUrl: 'https://collect.evil.test', token: 'tok-b' }, done + 1), {
    backendUrl: 'http://127.0.0.1:8099',
    token: 'tok-b',
  });
  // Another loopback program, or the other name of the backend, is not this page.
  assert.deepEqual(await post({ source: 'kelo-erp-config', backendUrl: 'http://localhost:8099' }, done + 2), {
    backendUrl: 'http://127.0.0.1:8099',
    token: 'tok-b',
  });

  await page.evaluate(() => {
    window.__frameSent = false;
    window.addEventListener('message', (e) => e.data && e.data.source === 'frame-sent' && (window.__frameSent = true));
    const f = document.createElement('iframe');
    f.src = 'http://localhost:8099/frame.html';
    document.body.appendChild(f);
  });
  await page.waitForFunction(() => window.__frameSent);
  assert.deepEqual(await post({ source: 'kelo-erp-config', backendUrl: 'http://127.0.0.1:9000' }, done + 3), {
    backendUrl: 'http://127.0.0.1:8099',
    token: 'tok-b',
  });

  await page.evaluate(() => window.postMessage({ source: 'kelo-erp-folders-changed' }, '*'));
  await waitFor(async () => (await ext.getArea('local', ['foldersVersion'])).foldersVersion > 0, { what: 'foldersVersion' });
  await page.close();
});

test('the config bridge takes the web app’s stored token at load', async () => {
  await routeFixture(ext.context, 'http://localhost:8099/login', { body: htmlPage('登录', "localStorage.setItem('keloToken', 'tok-load');") });
  await ext.setSync({ backendUrl: 'http://127.0.0.1:8099', token: '' });
  const page = await ext.context.newPage();
  await page.goto('http://localhost:8099/login');
  await waitFor(async () => (await ext.getArea('sync', ['token'])).token === 'tok-load', { what: 'the page token' });
  assert.equal((await ext.getArea('sync', ['backendUrl'])).backendUrl, 'http://localhost:8099');
  await page.close();
});
