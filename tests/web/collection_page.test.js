'use strict';
// The hidden collection panels against the real kelo-erp (its folders), with
// the desktop's driver methods scripted: prepared once at load, polled only
// while shown, the PDD run configuration and commands, the log redrawn only
// on a change, the Shopee folder, scope, cookie and stop, and the panels
// without the desktop's bridge.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { openApp } = require('./lib/fake_desktop.js');
const { sleep, waitFor } = require('../extension/lib/timing.js');

const text = (page, sel) => page.locator(sel).textContent();
const toastStarts = (page, want) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent.startsWith(t), want);
const show = (page, name) => page.evaluate((n) => document.querySelector(`.tab[data-page="${n}"]`).click(), name);
const AT = '2026-12-16T01:02:03.000Z';
const clock = (at) => { const d = new Date(at); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':'); };

const IDLE = { chromeFound: true, running: false, endpoint: 'http://127.0.0.1:9333', nodeRun: false, status: '', phase: '', successCount: 0, failedCount: 0, skippedCount: 0, blockReason: '', lastMessage: '', logs: [] };

async function openPanels(t, fill) {
  return adminApp(t, {
    fill,
    // Before the page loads: the panels read their state at load.
    beforeLoad: (page, desktop) => {
      desktop.on('PddStatus', IDLE);
      desktop.on('ShopeeStatus', { ...IDLE, taskCount: 0 });
      desktop.on('ShopeeCookieStatus', { ok: true, hasCookie: false });
    },
  });
}

test('PDD panel: read once at load, polled only while shown, the run configuration, commands and the log', async (t) => {
  const { page, desktop } = await openPanels(t);
  await waitFor(async () => (await text(page, '#pdd-status')) === '驱动器未运行 · 状态 idle · 完成 0 · 失败 0 · 跳过 0', { what: 'first status' });
  assert.equal(await text(page, '#pdd-chrome-line'), '未启动 · http://127.0.0.1:9333');
  const atLoad = desktop.callsOf('PddStatus').length;
  await sleep(2300);
  assert.equal(desktop.callsOf('PddStatus').length, atLoad, 'no poll while the page is not shown');
  await show(page, 'pdd');
  await waitFor(() => desktop.callsOf('PddStatus').length >= atLoad + 2, { what: 'polls while shown' });

  // Chrome.
  desktop.on('StartPddChrome', { ok: false, err: '找不到本机 Chrome，请先安装 Google Chrome' });
  await page.click('#pdd-chrome');
  await toastStarts(page, '找不到本机 Chrome，请先安装 Google Chrome');
  desktop.on('StartPddChrome', { ok: true, running: true });
  await page.click('#pdd-chrome');
  await toastStarts(page, '专用 Chrome 已启动，请在弹窗里登录拼多多并加载插件');

  // Start: the required fields, then a configuration without the emptied pacing field.
  await page.click('#pdd-start');
  await toastStarts(page, '请先填搜索关键词');
  desktop.on('StartPddCollect', { ok: true });
  await page.fill('#pdd-keywords', '连衣裙\n凉鞋');
  await page.fill('#pdd-itemMin', '');
  await page.fill('#pdd-priceMin', '0');
  await page.click('#pdd-start');
  await waitFor(() => desktop.callsOf('StartPddCollect').length === 1, { what: 'start' });
  assert.deepEqual(desktop.callsOf('StartPddCollect')[0], [{ mode: 'keyword', keywords: '连衣裙\n凉鞋', keywordTarget: 20, itemMax: 9, collectMin: 2, collectMax: 5, restMin: 30, restMax: 60, restEvery: 5, priceMin: 0 }]);
  desktop.on('StartPddCollect', { ok: false, err: '' });
  await page.click('#pdd-start');
  await toastStarts(page, '启动失败');
  await page.selectOption('#pdd-mode', 'store');
  assert.equal(await page.locator('#pdd-keywords').isHidden(), true);
  await page.click('#pdd-start');
  await toastStarts(page, '请先填店铺链接');

  // Running, paused, stopped: the buttons follow; the commands are sent.
  const logs = [{ at: AT, level: 'info', message: '开始搜索 连衣裙' }, { at: AT, level: 'warn', message: '慢一点' }];
  desktop.on('PddStatus', { ...IDLE, running: true, nodeRun: true, status: 'running', phase: '搜索', successCount: 2, lastMessage: '已采集 1 件', logs });
  await waitFor(async () => !(await page.locator('#pdd-pause').isDisabled()), { what: 'running' });
  assert.equal(await text(page, '#pdd-status'), '驱动器运行中 · 状态 running · 搜索 · 完成 2 · 失败 0 · 跳过 0\n最近：已采集 1 件');
  assert.equal(await text(page, '#pdd-chrome-line'), '运行中 · http://127.0.0.1:9333');
  assert.deepEqual([await page.locator('#pdd-start').isDisabled(), await page.locator('#pdd-resume').isDisabled(), await page.locator('#pdd-stop').isDisabled()], [true, true, false]);
  assert.equal(await text(page, '#pdd-log'), `[${clock(AT)}] [INFO] 开始搜索 连衣裙\n[${clock(AT)}] [WARN] 慢一点`);
  desktop.on('PddPause', { ok: true });
  await page.click('#pdd-pause');
  await waitFor(() => desktop.callsOf('PddPause').length === 1, { what: 'pause' });
  desktop.on('PddStatus', { ...IDLE, nodeRun: true, status: 'paused', logs });
  await waitFor(async () => !(await page.locator('#pdd-resume').isDisabled()), { what: 'paused' });
  assert.equal(await page.locator('#pdd-pause').isDisabled(), true);
  desktop.on('PddContinue', { ok: true });
  await page.click('#pdd-resume');
  desktop.on('PddStop', { ok: true });
  await page.click('#pdd-stop');
  await waitFor(() => desktop.callsOf('PddContinue').length === 1 && desktop.callsOf('PddStop').length === 1, { what: 'commands' });

  // Emptied, the log stays empty while nothing new comes; a new line redraws it.
  await page.click('#pdd-log-clear');
  const polls = desktop.callsOf('PddStatus').length;
  await waitFor(() => desktop.callsOf('PddStatus').length >= polls + 2, { what: 'two polls' });
  assert.equal(await text(page, '#pdd-log'), '');
  desktop.on('PddStatus', { ...IDLE, nodeRun: true, status: 'paused', logs: [...logs, { at: '2026-12-16T25:61:07', level: 'error', message: '打不开' }] });
  await waitFor(async () => (await text(page, '#pdd-log')).endsWith('\n[25:61:07] [ERROR] 打不开'), { what: 'redraw on a new line' });

  desktop.on('PddStatus', () => { throw new Error('驱动记录被占用'); });
  await waitFor(async () => (await text(page, '#pdd-status')) === '调用失败：驱动记录被占用', { what: 'throwing call' });
});

test('Shopee panel: folders retried while empty, the start with folder and scope, the log, the cookie and stop', async (t) => {
  const { page, desktop, made } = await openPanels(t, async (b, token) => {
    const top = await b.createFolder(token, '虾皮货');
    const sub = await b.createFolder(token, '女装', top.id);
    return { top: top.id, sub: sub.id };
  });
  await waitFor(async () => (await text(page, '#sp-cookie-state')) === '未导入（可选，手动登录专用 Chrome 也行）', { what: 'cookie state' });
  await show(page, 'shopee');
  // The load's folder read came before sign-in; shown, the picker is filled again.
  await waitFor(async () => (await page.locator('#sp-folder option').count()) === 3, { what: 'folders', timeoutMs: 15000 });
  assert.deepEqual(await page.locator('#sp-folder option').allTextContents(), ['请选择采集文件夹', '虾皮货', '　└ 女装']);

  await page.click('#sp-start');
  await toastStarts(page, '请先选择采集文件夹');
  desktop.on('StartShopeeCollect', { ok: true, taskCount: 3 });
  await page.selectOption('#sp-folder', made.sub);
  await page.selectOption('#sp-scope', 'sales-only');
  await page.click('#sp-start');
  await waitFor(() => desktop.callsOf('StartShopeeCollect').length === 1, { what: 'start' });
  assert.deepEqual(desktop.callsOf('StartShopeeCollect')[0], [{ folderId: made.sub, folderName: '　└ 女装', scope: 'sales-only' }]);
  desktop.on('StartShopeeCollect', { ok: false, err: '找不到本机 Chrome，请先安装 Google Chrome' });
  await page.click('#sp-start');
  await toastStarts(page, '找不到本机 Chrome，请先安装 Google Chrome');

  const logs = [
    { at: AT, level: 'success', message: '已采集 1 件' },
    { at: AT, level: 'info', message: '诊断：卡片节点' },
    { at: AT, level: 'info', message: 'page url changed' },
    { at: AT, level: 'error', message: '加载失败' },
  ];
  desktop.on('ShopeeStatus', { ...IDLE, nodeRun: true, status: 'running', successCount: 1, taskCount: 3, logs });
  await waitFor(async () => !(await page.locator('#sp-stop').isDisabled()), { what: 'running' });
  assert.equal(await text(page, '#sp-status'), '驱动器运行中 · 状态 running · 完成 1 · 失败 0 · 跳过 0 · 任务 3');
  assert.equal(await page.locator('#sp-start').isDisabled(), true);
  assert.equal(await text(page, '#sp-log'), `[${clock(AT)}] ✔ 已采集 1 件\n[${clock(AT)}] ✖ 加载失败`);
  desktop.on('ShopeeStop', { ok: true });
  await page.click('#sp-stop');
  await waitFor(() => desktop.callsOf('ShopeeStop').length === 1, { what: 'stop' });

  // The cookie: required, saved and cleared, the state read again; a refusal.
  await page.click('#sp-cookie-save');
  await toastStarts(page, '请先粘贴虾皮 Cookie');
  const savedAt = new Date(2026, 2, 7, 8, 4).getTime();
  desktop.on('SaveShopeeCookie', { ok: true });
  desktop.on('ShopeeCookieStatus', { ok: true, hasCookie: true, savedAt });
  await page.fill('#sp-cookie', ' SPC_EC=secret-cookie; SPC_U=1 ');
  await page.click('#sp-cookie-save');
  await toastStarts(page, 'Cookie 已保存，下次采集自动种入');
  assert.deepEqual(desktop.callsOf('SaveShopeeCookie'), [[{ cookie: 'SPC_EC=secret-cookie; SPC_U=1' }]]);
  assert.equal(await page.locator('#sp-cookie').inputValue(), '');
  await waitFor(async () => (await text(page, '#sp-cookie-state')) === '✅ 已导入Cookie · 导入于 3-07 08:04', { what: 'cookie state' });
  assert.ok(!desktop.callsOf('Log').some(([l]) => String(l).includes('secret-cookie')), 'the cookie is not logged');
  desktop.on('SaveShopeeCookie', { ok: false, err: '保存失败：磁盘已满' });
  await page.fill('#sp-cookie', 'a=b');
  await page.click('#sp-cookie-save');
  await toastStarts(page, '保存失败：磁盘已满');
});

test('without the desktop bridge every call says so', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  const { page } = app;
  await waitFor(async () => (await text(page, '#pdd-status')) === '桌面版后端未就绪', { what: 'pdd status' });
  assert.equal(await text(page, '#sp-status'), '桌面版后端未就绪');
  assert.equal(await text(page, '#sp-cookie-state'), '桌面版后端未就绪');
  await page.evaluate(() => document.querySelector('#pdd-chrome').click());
  await toastStarts(page, '桌面版后端未就绪');
});
