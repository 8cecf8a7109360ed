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
    beforeLoad: (page, desktop) => desktop.on('BackendStartState', () => ready.then(() => ({ state: 'ready' }))),
  });
  t.after(() => app.close());
  const { page, desktop } = app;

  // While the backend is not ready only the waiting line shows.
  await page.locator('#auth-wait').waitFor();
  assert.match(await page.locator('#auth-wait').textContent(), /本地服务启动中，请稍候…（首次启动可能需十几秒）/);
  assert.equal(await page.locator('#setup-form').isVisible(), false);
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

// However long the desktop's own backend takes, the overlay waits and says
// why; a stored login then enters without the login form ever showing.
test('a slow, restarting or crowded-out backend keeps the overlay and the stored login', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const setup = await backend.call('POST', '/api/v1/auth/setup', { body: { username: 'boss', password: 'secret-123' } });
  assert.equal(setup.status, 200);
  let state = { state: 'starting', message: '', restarts: 0 };
  const app = await openApp({
    backend,
    session: { token: setup.body.token, username: 'boss', isAdmin: true },
    beforeLoad: async (page, desktop) => {
      desktop.on('BackendStartState', () => state);
      await page.addInitScript(() => {
        window.__formsShown = 0;
        new MutationObserver(() => {
          for (const id of ['login-form', 'setup-form']) {
            const f = document.getElementById(id);
            if (f && f.style.display !== 'none') window.__formsShown++;
          }
        }).observe(document, { attributes: true, subtree: true, attributeFilter: ['style'] });
      });
    },
  });
  t.after(() => app.close());
  const { page, desktop } = app;
  const reason = page.locator('#auth-wait-reason');
  const polls = async (n) => {
    const seen = desktop.callsOf('BackendStartState').length;
    await page.waitForFunction(() => true);
    for (let k = 0; k < 400 && desktop.callsOf('BackendStartState').length < seen + n; k++) {
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const steps = [
    [{ state: 'starting', message: '', restarts: 0 }, ''],
    [{ state: 'foreign', message: '端口 8099 已被其他程序占用：nc（PID 4242）', restarts: 0 }, '端口 8099 已被其他程序占用：nc（PID 4242）'],
    [{ state: 'starting', message: '', restarts: 2 }, '本地服务异常退出，正在自动重启（第 2 次）…'],
    [{ state: 'failed', message: '解压内置后端失败：disk full', restarts: 0 }, '本地服务启动失败：解压内置后端失败：disk full，正在自动重试…'],
  ];
  for (const [s, text] of steps) {
    state = s;
    await polls(2);
    assert.ok(await page.locator('#auth-wait').isVisible(), `waiting line with ${s.state}`);
    assert.equal(await reason.isVisible(), text !== '', `reason shown with ${s.state}`);
    if (text) assert.equal(await reason.textContent(), text);
    assert.equal(desktop.callsOf('ApiRequest').length, 0, 'nothing asked of the backend yet');
  }
  state = { state: 'ready', message: '', restarts: 0 };
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#user-name').textContent(), 'boss（管理员）');
  assert.equal(await page.evaluate(() => window.__formsShown), 0, 'no form was shown');
  assert.deepEqual(app.errors, []);
});
