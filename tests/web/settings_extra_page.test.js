'use strict';
// The settings page's image, shipping and image-AI sections against the real
// kelo-erp, with the desktop's image-folder methods scripted: the folder
// chosen, saved and restored; the disk line and the clean-up; the default
// shipping rows; the relays and their kept keys; a member's own settings and
// their reset; the live generation load polled every 2 s.
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { sleep, waitFor } = require('../extension/lib/timing.js');
const { toastAfter } = require('./lib/toast.js');

const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);
const toastStarts = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent.startsWith(t), text);
const text = (page, sel) => page.locator(sel).textContent();

async function openSettings(t, opts = {}) {
  const app = await adminApp(t, {
    ...opts,
    setup: async (a) => {
      a.desktop.on('GetGenDir', { dir: '', defaultDir: '/home/seller/kelo/generated' });
      a.desktop.on('GetImgServerStatus', { ok: false, err: '' });
      if (opts.setup) await opts.setup(a);
    },
  });
  await app.page.click('.tab[data-page="settings"]');
  return app;
}

// The backend's image folder with one file of a product that is gone.
function orphan(backend) {
  const dir = path.join(backend.root, 'data', 'generated');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'gone_cover.png'), Buffer.alloc(2048));
  return dir;
}

test('image folder, image server line, disk use and the clean-up', async (t) => {
  const { page, desktop, dialogs, made: dir } = await openSettings(t, { fill: orphan });
  await waitFor(async () => (await page.locator('#gen-dir').getAttribute('placeholder')) === '留空 = 默认 /home/seller/kelo/generated', { what: 'placeholder' });
  assert.equal(await text(page, '#gen-server'), '⚠ 本地图床未启动：端口被占用');
  await waitFor(async () => /^磁盘占用：生成图 \d+(\.\d)? (B|KB|MB) · 原图缓存 .+ · 商品数据 .+ · 合计 .+$/.test(await text(page, '#disk-line')), { what: 'disk line' });

  // A cancelled dialog changes nothing; a chosen folder fills the field.
  desktop.on('ChooseGenDir', '');
  await page.click('#gen-choose');
  await waitFor(() => desktop.callsOf('ChooseGenDir').length === 1, { what: 'dialog' });
  assert.equal(await page.locator('#gen-dir').inputValue(), '');
  desktop.on('ChooseGenDir', '/data/图片');
  await page.click('#gen-choose');
  await toastIs(page, '已设置生图存放位置：/data/图片');
  assert.equal(await page.locator('#gen-dir').inputValue(), '/data/图片');

  desktop.on('SetGenDir', null);
  desktop.on('GetGenDir', { dir: '/data/图片', defaultDir: '/home/seller/kelo/generated' });
  await page.fill('#gen-dir', '  /data/图片  ');
  await page.click('#gen-save');
  await toastIs(page, '已设置生图存放位置');
  await page.fill('#gen-dir', ' ');
  desktop.on('GetGenDir', { dir: '', defaultDir: '/home/seller/kelo/generated' });
  await page.click('#gen-save');
  await toastIs(page, '已恢复默认存放位置');
  assert.deepEqual(desktop.callsOf('SetGenDir'), [['/data/图片'], ['']]);
  for (const [method, button, prefix] of [['SetGenDir', '#gen-save', '设置失败：'], ['ChooseGenDir', '#gen-choose', '选择失败：'], ['OpenGenDir', '#gen-open', '打开失败：']]) {
    desktop.on(method, () => { throw new Error('只读文件系统'); });
    await page.click(button);
    await toastStarts(page, prefix + '只读文件系统');
  }

  await page.click('#disk-clean');
  await toastIs(page, '已清理 1 个孤立图片，释放 2.0 KB');
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.match(dialogs.at(-1)[1], /回收站里商品的图片会保留/);
  assert.equal(await text(page, '#disk-clean'), '🧹 清理孤立图片');
});

test('the image server line: the fix button toasts the answer and draws the state anew', async (t) => {
  const { page, desktop } = await openSettings(t);
  await waitFor(async () => (await text(page, '#gen-server')) === '⚠ 本地图床未启动：端口被占用', { what: 'server line' });
  assert.equal(await page.locator('#gen-fix').isVisible(), true);
  // [answer of FixImgServer, toast]; the state stays broken, so the button stays.
  const cases = [
    [{ ok: false, msg: '占用 9000 端口的正是本程序自身，请重启桌面版' }, '占用 9000 端口的正是本程序自身，请重启桌面版'],
    [{ ok: true }, '图床已恢复'],
    [{ ok: false }, '修正失败'],
    [() => { throw new Error('排查失败：netstat 不可用'); }, '修正失败：排查失败：netstat 不可用'],
  ];
  for (const [answer, toast] of cases) {
    let release;
    desktop.on('FixImgServer', typeof answer === 'function' ? answer : () => new Promise((r) => (release = () => r(answer))));
    const statusReads = desktop.callsOf('GetImgServerStatus').length;
    await page.click('#gen-fix');
    if (release) {
      await waitFor(async () => (await text(page, '#gen-fix')) === '排查修正中…', { what: 'busy label' });
      assert.equal(await page.locator('#gen-fix').isDisabled(), true);
      release();
    }
    await toastIs(page, toast);
    await waitFor(() => desktop.callsOf('GetImgServerStatus').length > statusReads, { what: 'state read again' });
    assert.equal(await text(page, '#gen-fix'), '一键排查修正');
  }
  // Mended: the line and its button go.
  desktop.on('GetImgServerStatus', { ok: true, err: '' });
  desktop.on('FixImgServer', { ok: true, name: 'other.exe', pid: 4242, msg: '已结束占用程序 other.exe（PID 4242），图床已恢复' });
  await page.click('#gen-fix');
  await toastIs(page, '已结束占用程序 other.exe（PID 4242），图床已恢复');
  await waitFor(async () => await page.locator('#gen-server-box').isHidden(), { what: 'line hidden' });
});

test('image folder import: cancelled, counted with and without skips, refused; the import folder opened', async (t) => {
  const { page, desktop } = await openSettings(t);
  const hint = () => text(page, '#img-import-hint');
  desktop.on('ImportImages', null);
  await page.click('#img-import');
  await waitFor(() => desktop.callsOf('ImportImages').length === 1, { what: 'dialog' });
  await waitFor(async () => (await text(page, '#img-import')) === '📥 导入图片文件夹…', { what: 'button back' });
  assert.equal(await hint(), '', 'a cancel changes nothing');
  const dir = '/home/seller/kelo/server-data/generated';
  const cases = [
    [{ imported: 12, skipped: 3, bytes: 5 * 1024 * 1024 + 200000, dir }, `导入完成：新增 12 张，跳过已存在 3 张，共 5.2 MB。目录：${dir}`, '已导入 12 张图片'],
    [{ imported: 0, skipped: 0, bytes: 0, dir }, `导入完成：新增 0 张，共 0 MB。目录：${dir}`, '已导入 0 张图片'],
  ];
  for (const [answer, line, toast] of cases) {
    let release;
    desktop.on('ImportImages', () => new Promise((r) => (release = () => r(answer))));
    await page.click('#img-import');
    await waitFor(async () => (await text(page, '#img-import')) === '导入中…', { what: 'busy' });
    release();
    await toastIs(page, toast);
    assert.equal(await hint(), line);
  }
  desktop.on('ImportImages', () => { throw new Error('读取文件夹失败'); });
  await page.click('#img-import');
  await toastStarts(page, '导入失败：读取文件夹失败');
  desktop.on('OpenImportDir', null);
  await page.click('#img-import-open');
  await waitFor(() => desktop.callsOf('OpenImportDir').length === 1, { what: 'opened' });
  desktop.on('OpenImportDir', () => { throw new Error('无权限'); });
  await page.click('#img-import-open');
  await toastStarts(page, '打开失败：无权限');
});

test('default shipping rows edited and saved whole', async (t) => {
  const { backend, token, page } = await openSettings(t);
  await waitFor(async () => (await page.locator('#logi-rows [data-lrow]').count()) === 8, { what: 'the default channels' });
  const first = await page.locator('#logi-rows [data-lf="name"]').first().inputValue();
  await page.locator('#logi-rows [data-lrm]').first().click();
  await page.click('#logi-add');
  const row = page.locator('#logi-rows [data-lrow]').last();
  assert.equal(await row.locator('[data-lf="enabled"]').isChecked(), true, 'a new row is enabled');
  assert.equal(await row.locator('[data-lf="price"]').getAttribute('placeholder'), '官方默認');
  await row.locator('[data-lf="name"]').fill(' 自取 ');
  await row.locator('[data-lf="channelId"]').fill('30029');
  await row.locator('[data-lf="price"]').fill('60');
  await row.locator('[data-lf="coverShippingFee"]').check();
  await page.click('#logi-save');
  await toastIs(page, '默认物流渠道已保存');
  const saved = (await backend.must('GET', '/api/v1/settings/logistics', { token })).defaultLogistics;
  assert.equal(saved.length, 8);
  assert.ok(!saved.some((c) => c.name === first), 'the removed row is gone');
  assert.deepEqual(saved.at(-1), { channelId: 30029, name: '自取', enabled: true, price: 60, coverShippingFee: true });

  for (let i = 0; i < 8; i++) await page.locator('#logi-rows [data-lrm]').first().click();
  assert.equal(await text(page, '#logi-rows'), '暂无默认渠道');
});

test('relays: an address-less row is left out, an empty key keeps the stored one; a member set and reset', async (t) => {
  const { backend, token, page, dialogs } = await openSettings(t, {
    fill: (b, tk) => b.must('POST', '/api/v1/users', { token: tk, body: { username: 'alice', password: 'secret-99' } }),
  });
  // A fresh backend: its one default relay, without a key.
  await waitFor(async () => (await text(page, '#ai-state')) === '尚未填 API Key', { what: 'relay state' });
  assert.equal(await page.locator('#ai-form [data-af="model"]').inputValue(), 'gpt-image-2');
  assert.deepEqual(await page.locator('#ai-form [data-af="model"] option').allTextContents(), ['gpt-image-2', 'Nano Banana Pro']);
  assert.equal(await page.locator('#ai-form [data-af="ratio"]').inputValue(), '1:1');
  assert.equal(await text(page, '#ai-form [data-af="count"]'), '（1 个）');
  const relay = (i) => page.locator('#ai-form [data-relay]').nth(i);
  await relay(0).locator('[data-rrm]').click();
  await page.click('#ai-form [data-af="add"]');
  await page.click('#ai-form [data-af="add"]');
  assert.equal(await text(page, '#ai-form [data-af="count"]'), '（2 个）');
  await relay(0).locator('[data-rf="name"]').fill('没有地址');
  await relay(0).locator('[data-rf="apiKey"]').fill('sk-lost');
  await relay(1).locator('[data-rf="name"]').fill('主站');
  await relay(1).locator('[data-rf="baseUrl"]').fill(' https://relay.example/v1 ');
  await relay(1).locator('[data-rf="apiKey"]').fill(' sk-first ');
  await page.click('#ai-save');
  await toastIs(page, 'AI 配置已保存');
  await waitFor(async () => (await text(page, '#ai-state')) === '已配置 1 个中转站', { what: 'saved state' });
  const relays = async () => (await backend.must('GET', '/api/v1/config', {})).ai.relays;
  assert.deepEqual(await relays(), [{ name: '主站', baseUrl: 'https://relay.example/v1', hasKey: true }]);
  assert.equal(await relay(0).locator('[data-rf="apiKey"]').inputValue(), '', 'the key is not drawn back');
  assert.equal(await relay(0).locator('[data-rf="apiKey"]').getAttribute('placeholder'), '已配置（留空不改）');

  // Saved again with the key empty: the key stays.
  await relay(0).locator('[data-rf="name"]').fill('主站二');
  await toastAfter(page, () => page.click('#ai-save'), 'AI 配置已保存');
  await waitFor(async () => (await relays())[0].name === '主站二', { what: 'second save' });
  assert.equal((await relays())[0].hasKey, true);
  const cfg = await backend.must('GET', '/api/v1/config', {});
  assert.ok(!JSON.stringify(cfg).includes('sk-first'), 'no key is answered');

  // A stored model that is not offered is added and chosen.
  await backend.must('PUT', '/api/v1/config', { token, body: { model: 'dall-e-3' } });
  await page.click('.tab[data-page="products"]');
  await page.click('.tab[data-page="settings"]');
  await waitFor(async () => (await page.locator('#ai-form [data-af="model"]').inputValue()) === 'dall-e-3', { what: 'stored model' });

  // A member's own settings, and back to the global ones.
  await page.locator('#member-list [data-user="alice"] [data-mact="ai"]').click();
  await waitFor(async () => (await text(page, '#mai-state')) === '当前沿用全局默认（未单独配置）', { what: 'member state' });
  assert.equal(await text(page, '#mai-title'), 'AI 生图配置 · alice');
  await page.selectOption('#mai-form [data-af="model"]', 'gemini-3-pro-image');
  await page.click('#mai-save');
  await toastIs(page, '已保存「alice」的 AI 生图配置');
  await waitFor(async () => (await text(page, '#mai-state')) === '已单独配置（区别于全局默认）', { what: 'configured' });
  const own = await backend.must('GET', '/api/v1/users/alice/ai', { token });
  assert.deepEqual([own.configured, own.ai.model], [true, 'gemini-3-pro-image']);
  await page.click('#mai-reset');
  await toastIs(page, '已重置为沿用全局默认');
  assert.equal(dialogs.at(-1)[1], '确定让「alice」沿用全局默认 AI 生图配置？');
  await waitFor(async () => (await text(page, '#mai-state')) === '当前沿用全局默认（未单独配置）', { what: 'reset' });
  assert.equal((await backend.must('GET', '/api/v1/users/alice/ai', { token })).configured, false);
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#mai-modal').isHidden(), true, 'a click on the backdrop closes it');
});

test('relay keys reach neither the page (its DOM, its answers) nor the log; only the key stores hold them, owner-only', async (t) => {
  const { backend, token, page, desktop } = await openSettings(t, {
    fill: (b, tk) => b.must('POST', '/api/v1/users', { token: tk, body: { username: 'alice', password: 'secret-99' } }),
  });
  const answers = [];
  const forward = desktop.forward.bind(desktop);
  desktop.forward = async (...a) => {
    const r = await forward(...a);
    answers.push(JSON.stringify(r));
    return r;
  };
  const KEY = 'sk-relay-9b1e4f';
  const MEMBER_KEY = 'sk-member-77c3aa';
  await waitFor(async () => (await text(page, '#ai-state')) === '尚未填 API Key', { what: 'relay state' });
  const relay = page.locator('#ai-form [data-relay]').first();
  await relay.locator('[data-rf="baseUrl"]').fill('https://relay.example/v1');
  await relay.locator('[data-rf="apiKey"]').fill(KEY);
  await page.click('#ai-save');
  await toastIs(page, 'AI 配置已保存');
  await waitFor(async () => (await text(page, '#ai-state')) === '已配置 1 个中转站', { what: 'saved state' });
  await page.locator('#member-list [data-user="alice"] [data-mact="ai"]').click();
  await waitFor(async () => (await text(page, '#mai-state')) === '当前沿用全局默认（未单独配置）', { what: 'member state' });
  await page.click('#mai-form [data-af="add"]');
  const own = page.locator('#mai-form [data-relay]').first();
  await own.locator('[data-rf="baseUrl"]').fill('https://own.example/v1');
  await own.locator('[data-rf="apiKey"]').fill(MEMBER_KEY);
  await page.click('#mai-save');
  await toastIs(page, '已保存「alice」的 AI 生图配置');
  await waitFor(async () => (await text(page, '#mai-state')) === '已单独配置（区别于全局默认）', { what: 'configured' });
  // Both read back since the saves.
  await page.click('#mai-close');
  await page.locator('#member-list [data-user="alice"] [data-mact="ai"]').click();
  await waitFor(async () => (await text(page, '#mai-state')) === '已单独配置（区别于全局默认）', { what: 'read again' });
  assert.equal((await backend.must('GET', '/api/v1/users/alice/ai', { token })).ai.relays[0].hasKey, true);

  const dom = await page.evaluate(() => document.documentElement.outerHTML + Array.from(document.querySelectorAll('input, textarea'), (e) => e.value).join('\n'));
  const stored = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && /sk-(relay|member)-/.test(fs.readFileSync(p, 'latin1'))) stored.push([path.relative(backend.dirs.data, p), fs.statSync(p).mode & 0o777]);
    }
  };
  walk(backend.dirs.data);
  for (const k of [KEY, MEMBER_KEY]) {
    assert.ok(!dom.includes(k), 'not in the DOM');
    assert.ok(!answers.some((a) => a.includes(k)), 'not in an answer to the page');
    assert.ok(!backend.log.includes(k), 'not in the log');
  }
  assert.ok(answers.length > 0);
  assert.ok(stored.length > 0, 'the keys are stored');
  for (const [file, mode] of stored) assert.equal(mode, 0o600, file);
});

test('live load every 2 s while the page is open, redrawn only on a change', async (t) => {
  const { page, desktop } = await openSettings(t, {
    fill: (b, tk) => b.must('POST', '/api/v1/users', { token: tk, body: { username: 'alice', password: 'secret-99' } }),
    beforeLoad: (p) => p.clock.install(),
  });
  const reads = () => desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/generate/stats').length;
  await waitFor(async () => (await text(page, '#load-total')) === '正在生成 0 张 · 排队 0 张', { what: 'load line' });
  assert.deepEqual(await page.locator('#load-users .set-row').allTextContents(), ['admin（管理员）空闲', 'alice空闲']);
  await page.evaluate(() => (document.querySelector('#load-users .set-row').dataset.mark = '1'));
  const before = reads();
  // The installed clock also runs on by itself, so a slow machine may see
  // more than one poll here; what matters is that one came and redrew nothing.
  await page.clock.runFor(2000);
  await waitFor(() => reads() > before, { what: 'a poll' });
  await sleep(150);
  assert.equal(await page.evaluate(() => document.querySelector('#load-users .set-row').dataset.mark), '1', 'no redraw without a change');

  await page.click('.tab[data-page="products"]');
  const away = reads();
  await page.clock.runFor(6000);
  await sleep(150);
  assert.equal(reads(), away, 'no poll while another page is open');
});
