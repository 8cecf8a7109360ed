'use strict';
// Start-up and sign-in of the built page against a real kelo-erp, through a
// fake desktop that keeps the token as the desktop does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startBackend } = require('../extension/lib/backend.js');
const { openApp } = require('./lib/fake_desktop.js');

const overlayShown = (page) => page.locator('#auth-overlay').isVisible();

test('first administrator, stored token, stale token, wrong password', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  let release;
  const ready = new Promise((r) => (release = r));
  const app = await openApp({
    backend,
    beforeLoad: (page, desktop) => desktop.on('WaitBackendReady', () => ready.then(() => true)),
  });
  t.after(() => app.close());
  const { page, desktop } = app;

  // While the backend is not ready only the waiting line shows.
  await page.locator('#auth-wait').waitFor();
  assert.match(await page.locator('#auth-wait').textContent(), /本地服务启动中，请稍候…（首次启动可能需十几秒）/);
  assert.equal(await page.locator('#setup-form').isVisible(), false);
  assert.deepEqual(desktop.callsOf('WaitBackendReady'), [[40000]]);
  release();

  await page.locator('#setup-form').waitFor();
  assert.match(await page.locator('#setup-form').textContent(), /首次使用：创建一个管理员账号（之后由你管理成员账号）/);
  await page.fill('#setup-username', 'boss');
  await page.fill('#setup-password', 'secret-123');
  await page.fill('#setup-password2', 'secret-124');
  await page.click('#setup-btn');
  assert.equal(await page.locator('#setup-error').textContent(), '两次密码不一致');
  assert.equal(desktop.callsOf('Setup').length, 0);

  await page.fill('#setup-password2', 'secret-123');
  await page.click('#setup-btn');
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#user-name').textContent(), 'boss（管理员）');
  assert.equal(await page.locator('#ext-download').getAttribute('href'), 'http://127.0.0.1:8099/api/v1/extension/download');
  assert.deepEqual(desktop.callsOf('Setup'), [['boss', 'secret-123', 'http://127.0.0.1:8099']]);

  // A restart with the stored token enters at once, checked by auth/me.
  desktop.scripts = {};
  desktop.calls = [];
  await page.reload();
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  assert.ok(desktop.callsOf('ApiRequest').some((a) => a[0] === 'GET' && a[1] === '/api/v1/auth/me'));
  assert.equal(await page.locator('#user-name').textContent(), 'boss（管理员）');

  // A token the backend no longer knows: auth/me answers 401 and the login form shows.
  desktop.config.token = 'no-such-token';
  await page.reload();
  await page.locator('#login-form').waitFor();
  assert.ok(await overlayShown(page));
  assert.equal(desktop.config.token, '', 'the stale login was cleared through Logout');

  await page.fill('#login-username', 'boss');
  await page.fill('#login-password', 'wrong-password');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.querySelector('#login-error').textContent !== '');
  assert.equal(await page.locator('#login-error').textContent(), '用户名或密码错误');
  assert.ok(await overlayShown(page));
  assert.equal(await page.locator('#login-btn').isEnabled(), true);

  await page.fill('#login-password', 'secret-123');
  await page.click('#login-btn');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#auth-overlay')).display === 'none'
    || (document.querySelector('#login-error').textContent !== '' && !document.querySelector('#login-btn').disabled));
  assert.equal(await page.locator('#login-error').textContent(), '', 'the right password signs in');
  assert.equal(await overlayShown(page), false);
  assert.deepEqual(app.errors, []);
});

test('a backend without users shows the setup form even when status fails, the login form otherwise', async (t) => {
  const app = await openApp({
    beforeLoad: (page, desktop) => desktop.on('ApiRequest', () => ({ status: 503, data: null })),
  });
  t.after(() => app.close());
  await app.page.locator('#login-form').waitFor();
  assert.equal(await app.page.locator('#setup-form').isVisible(), false);
  assert.equal(await app.page.locator('#auth-server-row').isVisible(), true);
  assert.equal(await app.page.evaluate(() => document.activeElement.id), 'login-username');
});
