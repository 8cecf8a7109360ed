'use strict';
// The frame in the built page with a scripted desktop: top bar, heartbeat,
// toast, log boxes, navigation, themes and the extension buttons.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openApp } = require('./lib/fake_desktop.js');

// A desktop whose backend is a script: signed in as "ann", every route ok.
function signedIn(desktop) {
  desktop.config.token = 'tok';
  desktop.config.username = 'ann';
  desktop.on('ApiRequest', ([method, route]) => {
    if (route === '/api/v1/auth/me') return { status: 200, data: { username: 'ann', isAdmin: false, maxConc: 4 } };
    return { status: 200, data: [] };
  });
}

const texts = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent));

test('top bar, version badge, session, logout', async (t) => {
  const app = await openApp({ beforeLoad: (page, d) => signedIn(d) });
  t.after(() => app.close());
  const { page, desktop } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(await texts(page, '.tab'), [
    '商品', 'AI 优化', '标题优化', '水印', '导出拼多多', '商品上传前检测', '上传', '设置', '拼多多采集', '虾皮采集',
  ]);
  assert.deepEqual(await page.locator('.tab').evaluateAll((els) => els.map((e) => e.hidden)),
    [false, false, false, false, false, false, false, false, true, true]);
  assert.equal(await page.locator('#app-version').textContent(), 'v470');
  assert.equal(await page.locator('#app-version').getAttribute('title'), '当前前端版本（强刷 Ctrl+Shift+R 后应更新）');
  assert.equal(await page.locator('#user-name').textContent(), 'ann');
  assert.equal(await page.evaluate(() => localStorage.getItem('keloMaxConc')), '4');
  assert.equal(await page.evaluate(() => Object.keys(localStorage).some((k) => localStorage.getItem(k) === 'tok')), false,
    'the token is never in page storage');

  // Tabs switch pages; scroll positions are remembered per page.
  await page.evaluate(() => (document.getElementById('page-products').style.height = '5000px'));
  await page.evaluate(() => window.scrollTo(0, 700));
  await page.click('.tab[data-page="settings"]');
  assert.equal(await page.locator('.page.active').getAttribute('id'), 'page-settings');
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
  await page.click('.tab[data-page="products"]');
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 700);
  assert.deepEqual(await page.locator('.tab.active').evaluateAll((els) => els.map((e) => e.dataset.page)), ['products']);

  await Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]);
  assert.ok(desktop.callsOf('Logout').length >= 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('keloMaxConc')), null);
  await page.locator('#login-form').waitFor();
  assert.deepEqual(app.errors, []);
});

test('the page leaves on window only what its scripts hand over on purpose', async (t) => {
  const app = await openApp({ beforeLoad: (page, d) => signedIn(d) });
  t.after(() => app.close());
  const { page } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.locator('#prod-list .plist-empty').waitFor();
  await page.click('#trash-open');
  await page.waitForFunction(() => document.querySelector('#trash-count').textContent === '共 0 件');
  const added = await page.evaluate(() => {
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const plain = new Set(Object.getOwnPropertyNames(frame.contentWindow));
    frame.remove();
    return Object.getOwnPropertyNames(window).filter((n) => !plain.has(n)).sort();
  });
  // keloApp is the desktop's (here the test's), the __ names the test driver's.
  assert.deepEqual(added.filter((n) => n !== 'keloApp' && !n.startsWith('__')),
    ['createPrecheckReports', 'goApp', 'keloEvents', 'keloOutbox', 'keloThemes']);
  assert.deepEqual(app.errors, []);
});

test('install to desktop: missing bridge, missing method, success', async (t) => {
  const plain = await openApp({ noBridge: true });
  t.after(() => plain.close());
  await plain.page.locator('#install-ext-btn').dispatchEvent('click');
  assert.equal(await plain.page.locator('#toast').textContent(), '桌面版桥未就绪，请重启软件');
  assert.match(await plain.page.locator('#toast').getAttribute('class'), /\berr\b/);

  const app = await openApp({ beforeLoad: (page, d) => signedIn(d) });
  t.after(() => app.close());
  const { page, desktop } = app;
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.click('#install-ext-btn');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('安装失败'));
  // An error toast on the product page carries a diagnostic number.
  assert.match(await page.locator('#toast').textContent(), /^安装失败：未知方法：InstallExtensionToDesktop · 诊断编号 [0-9a-f]{32}$/);
  desktop.on('InstallExtensionToDesktop', { ok: true, version: '1.8.103' });
  await page.click('#install-ext-btn');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('已安装'));
  assert.equal(await page.locator('#toast').textContent(),
    '已安装到桌面 kelo-erp-extension（v1.8.103），请到 chrome://extensions 点 ↻ 刷新，再在插件弹窗里用配对码配置');
  desktop.on('InstallExtensionToDesktop', { ok: false, err: '' });
  await page.click('#install-ext-btn');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('安装失败'));
  assert.match(await page.locator('#toast').textContent(), /^安装失败：未知错误 · 诊断编号 [0-9a-f]{32}$/);
});

test('heartbeat: starting within the grace, down after it, healthy, and on click', async (t) => {
  let healthy = false;
  const app = await openApp({
    beforeLoad: async (page, d) => {
      await page.clock.install();
      d.on('BackendHealthy', () => healthy);
    },
  });
  t.after(() => app.close());
  const { page, desktop } = app;
  const hb = page.locator('#backend-heartbeat');
  await page.waitForFunction(() => document.querySelector('#backend-heartbeat').textContent !== '后端检测中…');
  assert.equal(await hb.textContent(), '本地后端 启动中…');
  assert.equal(await hb.getAttribute('class'), 'backend-heartbeat starting');
  // The installed clock also runs on by itself, and a loaded machine may
  // already have spent seconds of the grace since the page started.
  const spent = await page.evaluate(() => performance.now());
  await page.clock.runFor(Math.max(0, Math.floor(21000 - spent)));
  assert.equal(await hb.textContent(), '本地后端 启动中…', 'never down within 25 s');
  await page.clock.runFor(6000);
  await page.waitForFunction(() => document.querySelector('#backend-heartbeat').textContent === '本地后端 掉线');
  assert.equal(await hb.getAttribute('class'), 'backend-heartbeat down');
  healthy = true;
  const before = desktop.callsOf('BackendHealthy').length;
  await hb.dispatchEvent('click');
  await page.waitForFunction(() => document.querySelector('#backend-heartbeat').textContent === '本地后端 正常');
  assert.equal(await hb.getAttribute('class'), 'backend-heartbeat ok');
  assert.ok(desktop.callsOf('BackendHealthy').length > before);
  // Every 3 s one check, and a rejected one counts as not healthy.
  desktop.on('BackendHealthy', () => {
    throw new Error('gone');
  });
  for (let i = 0; i < 3; i++) {
    const n = desktop.callsOf('BackendHealthy').length;
    await page.clock.runFor(3000);
    await page.waitForFunction(() => true);
    for (let k = 0; k < 100 && desktop.callsOf('BackendHealthy').length === n; k++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(desktop.callsOf('BackendHealthy').length > n, 'a check every 3 s');
  }
  await page.waitForFunction(() => document.querySelector('#backend-heartbeat').textContent === '本地后端 掉线');
});

test('toast: one element, the latest decides when it hides', async (t) => {
  const app = await openApp({
    noBridge: true,
    beforeLoad: (page) => page.clock.install(),
  });
  t.after(() => app.close());
  const { page } = app;
  // Only the test moves time: on a loaded machine real time would run on between steps.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.locator('#install-ext-btn').dispatchEvent('click');
  await page.clock.runFor(2000);
  await page.locator('#install-ext-btn').dispatchEvent('click');
  await page.clock.runFor(2000);
  assert.match(await page.locator('#toast').getAttribute('class'), /\bshow\b/, 'the second toast keeps it up');
  await page.clock.runFor(700);
  assert.doesNotMatch(await page.locator('#toast').getAttribute('class'), /\bshow\b/);
  assert.equal(await page.locator('#toast').count(), 1);
});

// One module of the front end imported by a served page, for functions that
// need a real DOM but no application around them.
async function withModule(page, name) {
  await page.evaluate(async (n) => (window.__src = await import('/src/' + n)), name);
}

test('sanitizeDesc keeps allowed markup only, without running anything', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  const { page } = app;
  await page.evaluate(() => (document.body.innerHTML = ''));
  await withModule(page, 'frame/sanitize.js');
  const rows = [
    ['', ''],
    ['<p>hi</p>', '<p>hi</p>'],
    ['<script>alert(1)</script>tail', 'alert(1)tail'],
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="ftp://x.test/">x</a>', '<a>x</a>'],
    ['<a href="https://x.test/" onclick="evil()" target="_blank">x</a>', '<a href="https://x.test/">x</a>'],
    ['<a href="mailto:a@b.test">m</a>', '<a href="mailto:a@b.test">m</a>'],
    ['<img src="//cdn.test/a.jpg" onerror="evil()">', '<img src="//cdn.test/a.jpg">'],
    ['<img src="data:image/png;base64,AA">', '<img src="data:image/png;base64,AA">'],
    ['<img src="data:text/html,x">', '<img>'],
    ['<table><tr><td><b>bold</b></td></tr></table>', '<b>bold</b>'],
    ['<div style="color:red" class="x"><span>a</span><br></div>', '<div><span>a</span><br></div>'],
    ['   <p> </p>  ', ''],
    ['<iframe src="https://x.test"></iframe><svg><image href="x"/></svg>', ''],
    ['&lt;script&gt;', '&lt;script&gt;'],
  ];
  for (const [input, want] of rows) {
    assert.equal(await page.evaluate((h) => window.__src.sanitizeDesc(h), input), want, input);
  }
  // Parsing never loads or runs what it cleans.
  await page.evaluate(() => window.__src.sanitizeDesc('<img src="x" onerror="window.__ran = 1"><script>window.__ran = 2</script>'));
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('logTo: 10,000 lines in one frame keep 400 and write once', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  const { page } = app;
  await withModule(page, 'frame/toast.js');
  const out = await page.evaluate(async () => {
    const el = document.createElement('pre');
    document.body.appendChild(el);
    let writes = 0;
    new MutationObserver((m) => (writes += m.length)).observe(el, { childList: true, characterData: true, subtree: true });
    for (let i = 0; i < 10000; i++) window.__src.logTo(el, 'line ' + i);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const lines = el.textContent.split('\n');
    return { writes, count: lines.length, first: lines[0], last: lines[lines.length - 1] };
  });
  assert.deepEqual(out, { writes: 1, count: 400, first: 'line 9600', last: 'line 9999' });
});

test('logTo over many frames: the last 400 lines, shown as one text would show them', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  const { page } = app;
  await withModule(page, 'frame/toast.js');
  const n = (from, count) => Array.from({ length: count }, (_, i) => 'line ' + (from + i));
  // One entry a frame: the lines logged in it, with a clear where it comes.
  const frames = [
    n(0, 1), n(1, 3), [''], n(4, 1), n(5, 390), n(395, 4), n(399, 1), n(400, 2), n(402, 7), n(409, 250), n(659, 399),
    n(1058, 400), n(1458, 3), n(1461, 1000), ['clear'], ['clear', ...n(2461, 2)], [''], n(2463, 1), ['gone', 'clear'], n(2464, 2),
  ];
  const seen = await page.evaluate(async (frames) => {
    const el = document.createElement('pre');
    const plain = document.createElement('pre');
    for (const p of [el, plain]) {
      p.style.cssText = 'white-space: pre-wrap; width: 300px; max-height: 180px; overflow: auto; font: 12px monospace';
      document.body.appendChild(p);
    }
    const out = [];
    for (const lines of frames) {
      for (const l of lines) {
        if (l === 'clear') window.__src.clearLog(el);
        else window.__src.logTo(el, l);
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      plain.textContent = el.textContent;
      out.push({ text: el.textContent, height: el.scrollHeight, plainHeight: plain.scrollHeight, atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1 });
    }
    return out;
  }, frames);
  let all = [];
  for (const [i, lines] of frames.entries()) {
    for (const l of lines) all = l === 'clear' ? [] : [...all, l];
    const want = all.slice(-400).join('\n');
    const got = seen[i];
    assert.equal(got.text, want, `frame ${i}`);
    assert.equal(got.height, got.plainHeight, `frame ${i}: laid out as the text alone`);
    assert.ok(got.atEnd, `frame ${i}: scrolled to the end`);
  }
});

test('themes: swatches in order, the choice kept, an unknown id applies blue', async (t) => {
  const app = await openApp({ noBridge: true });
  t.after(() => app.close());
  const { page } = app;
  const swatches = () =>
    page.locator('.theme-swatch').evaluateAll((els) =>
      els.map((e) => [e.dataset.themeId, e.title, e.getAttribute('aria-label'), getComputedStyle(e).backgroundColor, e.classList.contains('active')]));
  assert.deepEqual(await swatches(), [
    ['blue', '湖蓝', '湖蓝', 'rgb(0, 137, 255)', true],
    ['slate', '石墨灰', '石墨灰', 'rgb(100, 116, 139)', false],
    ['green', '墨绿', '墨绿', 'rgb(21, 145, 107)', false],
    ['indigo', '藏青', '藏青', 'rgb(59, 91, 219)', false],
  ]);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'blue');
  const primary = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary').trim());
  assert.equal(await primary(), '#0089ff');
  await page.locator('.theme-swatch[data-theme-id="green"]').dispatchEvent('click');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'green');
  assert.equal(await primary(), '#15916b');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'green');
  assert.equal(await page.evaluate(() => localStorage.getItem('keloTheme')), 'green');
  assert.equal((await swatches()).find((s) => s[4])[0], 'green');
  // Shared values stay the same in every theme.
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--radius').trim()), '12px');
  await page.evaluate(() => localStorage.setItem('keloTheme', 'purple'));
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'blue');
  assert.equal(await primary(), '#0089ff');
});

test('a time shows as 2026-12-18 04:40:23 on an English machine too', async (t) => {
  const at = new Date(2026, 11, 18, 4, 40, 23);
  const { page, close } = await openApp({
    extraArgs: ['--lang=en-US'],
    beforeLoad: async (p, desktop) => {
      signedIn(desktop);
      const route = desktop.scripts.ApiRequest;
      desktop.on('ApiRequest', (args) =>
        args[1] === '/api/v1/ai/balance' ? { status: 200, data: { isLedger: true, points: 10, pointsPerImage: 1 } } : route(args));
      await p.clock.setFixedTime(at);
    },
  });
  t.after(close);
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  // The machine's own form differs, or the test shows nothing.
  assert.notEqual(await page.evaluate(() => new Date().toLocaleString()), '2026-12-18 04:40:23');
  await page.click('.tab[data-page="settings"]');
  await page.waitForFunction(() => document.querySelector('#bal-time')?.textContent !== '');
  assert.equal(await page.locator('#bal-time').textContent(), '更新于 2026-12-18 04:40:23');
  const parts = await page.evaluate(async () => {
    const { localTimeText } = await import('/src/frame/clock.js');
    return [localTimeText(new Date(2026, 0, 2, 3, 4, 5)), localTimeText(new Date(2026, 9, 30, 23, 59, 9).getTime()),
      localTimeText('not a time'), localTimeText(''), localTimeText(null)];
  });
  assert.deepEqual(parts, ['2026-01-02 03:04:05', '2026-10-30 23:59:09', '', '', '']);
});
