'use strict';
// The settings page's version panels with the desktop's update methods
// scripted: the check, the download's progress capped below 100 until done
// and polled by one timer, the install, the extension's check and update,
// an unreachable cloud, and a page without the desktop bridge.
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { openApp } = require('./lib/fake_desktop.js');
const { sleep, waitFor } = require('../extension/lib/timing.js');

const ROOT = path.join(__dirname, '..', '..');
const textOf = (page, sel) => page.locator(sel).textContent();
const textIs = (page, sel, want) =>
  waitFor(async () => (await textOf(page, sel)) === want, { what: `${sel} = ${want}` });
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);

async function openSettings(t, script) {
  return adminApp(t, {
    setup: async (a) => {
      a.desktop.on('GetGenDir', { dir: '', defaultDir: '/home/seller/kelo/generated' });
      a.desktop.on('GetImgServerStatus', { ok: true, err: '' });
      a.desktop.on('CheckUpdate', { hasUpdate: false, current: '470', latest: '470' });
      a.desktop.on('GetUpdateProgress', { status: '' });
      a.desktop.on('CheckPluginUpdate', { ok: true, current: '1.8.104', latest: '1.8.104', hasUpdate: false });
      script(a.desktop);
    },
  });
}

async function enterSettings(page) {
  await page.click('.tab[data-page="settings"]');
  await page.locator('#ver-box').waitFor();
}

test('the page and the desktop carry the same built-in version', () => {
  const header = fs.readFileSync(path.join(ROOT, 'desk', 'backend', 'version.h'), 'utf8');
  const frame = fs.readFileSync(path.join(ROOT, 'web', 'src', 'frame', 'frame.js'), 'utf8');
  const desk = header.match(/#define KELO_DESKTOP_VERSION "([^"]+)"/);
  const page = frame.match(/export var APP_VER = "([^"]+)"/);
  assert.ok(desk && page);
  assert.equal(page[1], 'v' + desk[1]);
});

test('desktop panel: a found update, its download capped at 99 % until done, then the install', async (t) => {
  let progress = { status: '' };
  const { page, desktop } = await openSettings(t, (d) => {
    d.on('CheckUpdate', { hasUpdate: true, current: '470', latest: '471', note: '修复若干问题\n第二行', url: '' });
    d.on('GetUpdateProgress', () => progress);
    d.on('StartUpdateDownload', () => {
      progress = { status: 'downloading', progress: 100, done: 10, total: 10 };
      return null;
    });
  });
  await enterSettings(page);
  await textIs(page, '#ver-status', '发现新版本 v471，可点击「立即更新」下载安装。 更新内容：修复若干问题');
  assert.match(await textOf(page, '#ver-box'), /当前版本 v470，每 10 分钟自动检测一次更新；也可手动检查 \/ 立即更新。/);
  assert.equal(await page.locator('#ver-status b').textContent(), 'v471');
  assert.ok(await page.locator('#ver-update').isVisible());
  assert.ok(!(await page.locator('#ver-install').isVisible()));

  await page.click('#ver-update');
  await textIs(page, '#ver-percent', '99%');
  assert.ok(!(await page.locator('#ver-update').isVisible()));
  assert.equal(await page.locator('#ver-bar').evaluate((e) => e.style.width), '99%');

  // Entering the page again while it downloads adds no second timer.
  for (let i = 0; i < 3; i++) {
    await page.click('.tab[data-page="products"]');
    await page.click('.tab[data-page="settings"]');
  }
  const before = desktop.callsOf('GetUpdateProgress').length;
  await sleep(2000);
  const polls = desktop.callsOf('GetUpdateProgress').length - before;
  assert.ok(polls >= 2 && polls <= 6, `${polls} polls in 2 s`);

  progress = { status: 'done', progress: 100, done: 10, total: 10, fileName: 'KELOVentu助手-v471.exe' };
  await textIs(page, '#ver-percent', '下载完成，点击「立即安装更新」重启到新版本。');
  assert.equal(await page.locator('#ver-bar').evaluate((e) => e.style.width), '100%');
  assert.ok(await page.locator('#ver-install').isVisible());
  assert.ok(!(await page.locator('#ver-update').isVisible()));
  const settled = desktop.callsOf('GetUpdateProgress').length;
  await sleep(1200);
  assert.equal(desktop.callsOf('GetUpdateProgress').length, settled, 'the timer stops once done');

  desktop.on('ApplyUpdate', () => { throw new Error('请等待更新包校验完成'); });
  await page.click('#ver-install');
  await toastIs(page, '安装失败：请等待更新包校验完成');
  assert.equal(await textOf(page, '#ver-install'), '立即安装更新');
  assert.ok(await page.locator('#ver-install').isEnabled());
  desktop.on('ApplyUpdate', null);
  await page.click('#ver-install');
  await waitFor(() => desktop.callsOf('ApplyUpdate').length === 2, { what: 'install' });
  assert.equal(await textOf(page, '#ver-install'), '安装中…');
  assert.ok(!(await page.locator('#ver-install').isEnabled()));
});

test('desktop panel: a running download is shown on entry, and failures are shown', async (t) => {
  let progress = { status: 'downloading', progress: 40.6, done: 4, total: 10 };
  const { page, desktop } = await openSettings(t, (d) => d.on('GetUpdateProgress', () => progress));
  await enterSettings(page);
  await textIs(page, '#ver-percent', '40%');
  assert.ok(await page.locator('#ver-progress').isVisible());
  progress = { status: 'error', err: '更新包校验失败，请重新下载' };
  await textIs(page, '#ver-percent', '下载失败：更新包校验失败，请重新下载');
  assert.ok(await page.locator('#ver-update').isVisible());

  desktop.on('StartUpdateDownload', () => { throw new Error('获取更新信息失败'); });
  await page.click('#ver-update');
  await textIs(page, '#ver-percent', '下载失败：获取更新信息失败');
  assert.ok(await page.locator('#ver-update').isVisible());
  progress = { status: 'error', err: '' };
  desktop.on('StartUpdateDownload', null);
  await page.click('#ver-update');
  await textIs(page, '#ver-percent', '下载失败：未知错误');
});

// Clicks a check button and waits until the desktop was asked once more and
// the panel shows the outcome; a check's own "checking" text stands between.
async function checkTo(page, desktop, button, method, sel, want) {
  const before = desktop.callsOf(method).length;
  await page.click(button);
  await waitFor(() => desktop.callsOf(method).length > before, { what: `${method} asked again` });
  await textIs(page, sel, want);
}

test('an unreachable cloud: no update, the extension check failed; a rejected check and no current version', async (t) => {
  const { page, desktop } = await openSettings(t, (d) => {
    d.on('CheckUpdate', { hasUpdate: false, err: '无法连接服务器' });
    d.on('CheckPluginUpdate', { ok: false, err: '无法连接服务器', current: '1.8.103' });
  });
  await enterSettings(page);
  await textIs(page, '#ver-status', '已是最新版本。');
  await textIs(page, '#plug-status', '检查失败：无法连接服务器');
  assert.match(await textOf(page, '#plug-box'), /当前 v1\.8\.103，最新 —。/);
  assert.ok(!(await page.locator('#ver-update').isVisible()));
  assert.ok(!(await page.locator('#plug-update').isVisible()));

  desktop.on('CheckUpdate', () => { throw new Error('timeout'); });
  desktop.on('CheckPluginUpdate', () => { throw new Error('timeout'); });
  await checkTo(page, desktop, '#ver-check', 'CheckUpdate', '#ver-status', '检查失败，请稍后重试。');
  await checkTo(page, desktop, '#plug-check', 'CheckPluginUpdate', '#plug-status', '检查失败，请稍后重试。');
  desktop.on('CheckUpdate', { hasUpdate: false });
  desktop.on('CheckPluginUpdate', { ok: false, current: '' });
  await checkTo(page, desktop, '#ver-check', 'CheckUpdate', '#ver-status', '已是最新版本。');
  assert.equal(await textOf(page, '#ver-current'), 'v470');
  await checkTo(page, desktop, '#plug-check', 'CheckPluginUpdate', '#plug-status', '检查失败，请稍后重试。');
  await textIs(page, '#plug-current', '—');
});

test('only the newest check draws: an older answer arriving last is dropped', async (t) => {
  const { page, desktop } = await openSettings(t, () => {});
  await enterSettings(page);
  await textIs(page, '#ver-status', '已是最新版本。');
  await textIs(page, '#plug-status', '插件已是最新版本。');

  const held = [];
  const hold = (answer) => () => new Promise((resolve) => held.push(() => resolve(answer)));
  desktop.on('CheckUpdate', hold({ hasUpdate: true, current: '470', latest: '471', note: '' }));
  desktop.on('CheckPluginUpdate', hold({ ok: true, current: '1.8.103', latest: '1.8.104', hasUpdate: true }));
  await page.click('#ver-check');
  await page.click('#plug-check');
  await waitFor(() => held.length === 2, { what: 'both checks held' });
  desktop.on('CheckUpdate', { hasUpdate: false, current: '470', latest: '470' });
  desktop.on('CheckPluginUpdate', { ok: false, err: '无法连接服务器' });
  await checkTo(page, desktop, '#ver-check', 'CheckUpdate', '#ver-status', '已是最新版本。');
  await checkTo(page, desktop, '#plug-check', 'CheckPluginUpdate', '#plug-status', '检查失败：无法连接服务器');
  held.forEach((release) => release());
  // The held answers go back to the page first; the round trip of a call
  // made after them shows the page has handled them.
  await page.evaluate(() => window.keloApp.Log('after the held answers'));
  assert.equal(await textOf(page, '#ver-status'), '已是最新版本。');
  assert.equal(await textOf(page, '#plug-status'), '检查失败：无法连接服务器');
  assert.ok(!(await page.locator('#ver-update').isVisible()));
  assert.ok(!(await page.locator('#plug-update').isVisible()));
});

test('extension panel: found, updated, already newest, failed', async (t) => {
  const { page, desktop } = await openSettings(t, (d) =>
    d.on('CheckPluginUpdate', { ok: true, current: '1.8.103', latest: '1.8.104', hasUpdate: true }));
  await enterSettings(page);
  await textIs(page, '#plug-status', '发现新插件 v1.8.104，可点击「更新最新插件」更新。');
  assert.match(await textOf(page, '#plug-box'), /插件（浏览器采集扩展）单独更新，不用更新整个软件。当前 v1\.8\.103，最新 v1\.8\.104。/);

  const cases = [
    { answer: { ok: false, err: '下载失败：HTTP 502', current: '1.8.103' }, status: '更新失败：下载失败：HTTP 502', button: true },
    { answer: () => { throw new Error('boom'); }, status: '更新失败：boom', button: true },
    { answer: { ok: false, current: '1.8.103' }, status: '更新失败：未知错误', button: true },
    { answer: { ok: true, current: '1.8.104', latest: '1.8.104', updated: false }, status: '插件已是最新版本（v1.8.104）。', button: false },
  ];
  for (const c of cases) {
    await page.evaluate(() => { document.getElementById('plug-update').hidden = false; });
    desktop.on('UpdatePlugin', c.answer);
    await page.click('#plug-update');
    await textIs(page, '#plug-status', c.status);
    assert.equal(await page.locator('#plug-update').isVisible(), c.button, c.status);
    assert.equal(await textOf(page, '#plug-update'), '更新最新插件');
    assert.ok(await page.locator('#plug-update').isEnabled());
  }

  await page.evaluate(() => { document.getElementById('plug-update').hidden = false; });
  let release;
  desktop.on('UpdatePlugin', () => new Promise((r) => (release = r)));
  await page.click('#plug-update');
  await textIs(page, '#plug-update', '更新中…');
  assert.equal(await textOf(page, '#plug-status'), '正在下载并更新插件…');
  assert.ok(!(await page.locator('#plug-update').isEnabled()));
  release({ ok: true, current: '1.8.104', latest: '1.8.104', updated: true });
  await textIs(page, '#plug-hint', '✅ 插件已更新到 v1.8.104。请在 chrome://extensions 里点插件「重新加载」（或重启浏览器）后生效。');
  await toastIs(page, '插件已更新到 v1.8.104');
  assert.equal(await textOf(page, '#plug-status'), '');
  assert.ok(!(await page.locator('#plug-update').isVisible()));
  assert.match(await textOf(page, '#plug-box'), /当前 v1\.8\.104，最新 v1\.8\.104。/);
});

test('without the desktop bridge the panels call nothing and the two update buttons say so', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  await app.page.evaluate(async () => {
    const m = await import('/src/settings/settings_version.js');
    document.body.insertAdjacentHTML('beforeend', '<div id="vp">' + m.VERSION_PANELS_HTML + '</div>');
    m.bindVersionPanels();
    m.renderVersionPanel();
    document.getElementById('ver-update').hidden = false;
    document.getElementById('plug-update').hidden = false;
  });
  assert.equal(await textOf(app.page, '#ver-status'), '');
  for (const button of ['#ver-update', '#plug-update']) {
    await app.page.evaluate(() => { const e = document.getElementById('toast'); if (e) e.textContent = ''; });
    // The sign-in overlay covers the page: the buttons are clicked from inside.
    await app.page.evaluate((b) => document.querySelector(b).click(), button);
    await app.page.waitForFunction(() => document.getElementById('toast')?.textContent === '应用未就绪');
  }
  await app.page.evaluate(() => document.getElementById('ver-check').click());
  await sleep(200);
  assert.equal(await textOf(app.page, '#ver-status'), '');
  assert.equal(app.desktop.calls.length, 0);
});
