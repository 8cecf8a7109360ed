'use strict';
// The settings page against the real kelo-erp: a shop bound through
// "＋ 绑定新店铺", claimed and kept alive as the extension does it, its row
// through every state and action; the 3-second poll that redraws only what
// changed; the extension set-up message; the administrator's members.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { sleep, waitFor } = require('../extension/lib/timing.js');
const { toastAfter } = require('./lib/toast.js');

const toastText = (page) => page.locator('#toast').textContent();
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);

// Types a value into the own row's concurrency box and commits it, in one
// step inside the page, with the box focused as a seller's typing leaves it:
// a redraw between finding the box and typing would commit the fresh box.
const commitConc = (page, value) =>
  page.evaluate((v) => {
    const el = document.querySelector('#pair-own .pair-row [data-pconc]');
    el.focus();
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);

// Pairing list reads of the page, and a run of the page's clock that lets
// the poll's answers land.
const listReads = (desktop) => desktop.callsOf('ApiRequest').filter(([m, p]) => m === 'GET' && p === '/api/v1/pairings').length;
async function pollOnce(page, desktop) {
  const before = listReads(desktop);
  await page.clock.runFor(3000);
  await waitFor(() => listReads(desktop) > before, { what: 'a pairing poll' });
  // The answer's redraw, if any, runs right after the read returns.
  await sleep(150);
}

async function signedIn(t) {
  const app = await adminApp(t, {
    beforeLoad: async (page) => {
      await page.clock.install();
      // Records the target origin of every message the page posts.
      await page.addInitScript(() => {
        window.__posted = [];
        const post = window.postMessage.bind(window);
        window.postMessage = (msg, origin) => {
          window.__posted.push([msg, origin]);
          post(msg, origin);
        };
      });
    },
    setup: (a) => a.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: a.url.replace(/\/$/, '') }),
  });
  await app.page.click('.tab[data-page="settings"]');
  return app;
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

test('a shop bound, claimed, kept online, changed and deleted from its row', async (t) => {
  const { backend, token, page, desktop, dialogs, answer } = await signedIn(t);
  assert.equal(await page.locator('#set-account').textContent(), '当前登录：admin（管理员） · 后端：http://127.0.0.1:8099');
  const masked = await page.locator('#set-token').textContent();
  assert.ok(!masked.includes(token.slice(4, -4)), 'the token is masked');
  await page.click('#set-token-copy');
  await toastIs(page, '已复制');
  assert.equal(await clipboard(page), token);
  await waitFor(async () => (await page.locator('#pair-own').textContent()).includes('还没有绑定店铺。点上方「＋ 绑定新店铺」生成配对码。'), { what: 'empty own list' });
  assert.equal(await page.locator('#pair-all').textContent(), '还没有成员绑定店铺。');

  // A new shop: the code hint, copied; a pending row without an age.
  await page.fill('#pair-name', '');
  await page.click('#pair-new');
  const hint = page.locator('#pair-hint');
  await waitFor(async () => /^新店铺 配对码：\d{6}（10 分钟内有效） 👉 /.test(await hint.textContent()), { what: 'code hint' });
  const code = (await hint.textContent()).match(/\d{6}/)[0];
  await waitFor(async () => (await toastText(page)) === '配对码已复制', { what: 'copied' });
  assert.equal(await clipboard(page), code);
  const row = page.locator('#pair-own .pair-row');
  await row.waitFor();
  assert.equal(await row.locator('.pair-name').textContent(), '（未识别，待自动读取）');
  assert.equal(await row.locator('.pair-status').textContent(), '待配对');
  assert.equal(await row.locator('.pair-age').count(), 0);

  // Claimed and beating as the extension does: online on the next poll.
  const claim = await backend.must('POST', '/api/v1/extension/claim', { body: { code } });
  const beat = (extra) =>
    backend.must('POST', '/api/v1/pairing/heartbeat', { token: claim.token, body: { pairingId: claim.pairingId, shopName: '甲店', account: 'shop_a', version: '0.0.1', loggedIn: true, ...extra } });
  await beat();
  await pollOnce(page, desktop);
  await waitFor(async () => (await row.locator('.pair-status').textContent()) === '在线', { what: 'online' });
  assert.equal(await row.locator('.pair-name').textContent(), '甲店');
  assert.equal(await row.locator('.pair-account').textContent(), '账号:shop_a');
  // The backend counts the age on its own clock: just now or a few seconds.
  assert.match(await row.locator('.pair-age').textContent(), /^(刚刚|\d+ 秒前)$/);
  const latest = (await backend.must('GET', '/api/v1/pairings', { token })).latestVersion;
  if (latest) {
    assert.equal(await row.locator('.pair-ver').textContent(), `需更新 v0.0.1 → v${latest}`);
    assert.equal(await page.locator('#ext-version-badge').textContent(), 'v' + latest);
  }
  assert.equal(await page.locator('#shop-expired-btn').isHidden(), true);

  // Heartbeats that only move lastSeen redraw nothing: the row is the same node.
  await row.evaluate((el) => (el.__kept = true));
  await beat();
  await pollOnce(page, desktop);
  await beat();
  await pollOnce(page, desktop);
  assert.equal(await row.evaluate((el) => el.__kept === true), true);

  // 7 in the concurrency box sends nothing and restores the stored value.
  const puts = () => desktop.callsOf('ApiRequest').filter(([m]) => m === 'PUT');
  await commitConc(page, '7');
  await toastIs(page, '并发数需在 1~5 之间（留空=默认3）');
  await waitFor(async () => (await row.locator('[data-pconc]').inputValue()) === '', { what: 'restored' });
  assert.equal(puts().length, 0);
  await commitConc(page, '2');
  await toastIs(page, '上传并发数已更新');
  await row.locator('[data-ptag]').selectOption('采集用店');
  await toastIs(page, '备注已更新');
  answer('  乙店  ');
  await row.locator('[data-pact="rename"]').click();
  await toastIs(page, '店铺名已更新');
  assert.deepEqual(dialogs.at(-1), ['prompt', '为这家店设置店铺名：']);
  const stored = (await backend.must('GET', '/api/v1/pairings', { token })).pairings[0];
  assert.deepEqual([stored.uploadConc, stored.tag, stored.shopName], [2, '采集用店', '乙店']);
  await waitFor(async () => (await row.locator('.pair-name').textContent()) === '乙店', { what: 'renamed row' });
  assert.equal(await row.locator('[data-pconc]').inputValue(), '2');
  assert.equal(await page.locator('#pair-all .pair-row .pair-owner').textContent(), 'admin');

  // Logged out in the seller centre: the red badge, the top bar's alert, the refresh report.
  await beat({ loggedIn: false });
  await pollOnce(page, desktop);
  await waitFor(async () => (await row.locator('.pair-status').textContent()) === '登录过期', { what: 'logged out' });
  const alert = page.locator('#shop-expired-btn');
  assert.equal(await alert.isVisible(), true);
  assert.equal(await alert.textContent(), '店铺失效 1');
  await page.click('.tab[data-page="products"]');
  await alert.click();
  assert.equal(await page.locator('#page-settings').evaluate((el) => el.classList.contains('active')), true);
  await page.click('#pair-refresh');
  await waitFor(async () => (await toastText(page)).startsWith('已刷新：我的店铺 1 家，其中 1 家失效（登录过期/掉线）'), { what: 'refresh report' });

  // Re-pair gives a new code for the same binding.
  await row.locator('[data-pact="repair"]').click();
  await waitFor(async () => (await hint.textContent()).startsWith('重新配对 配对码：'), { what: 're-pair hint' });
  const repaired = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/extension/pair').at(-1)[2];
  assert.equal(repaired.pairingId, claim.pairingId);

  await row.locator('[data-pact="delete"]').click();
  await toastIs(page, '已删除');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确定删除这条店铺绑定？删除后插件若还在线将无法上报。']);
  assert.deepEqual((await backend.must('GET', '/api/v1/pairings', { token })).pairings, []);
  await waitFor(async () => (await alert.isHidden()), { what: 'alert hidden' });
});

test('overlapping list reads: a slow poll draws no row as it was, a slow reload still restores', async (t) => {
  const { page, desktop } = await signedIn(t);
  await page.click('#pair-new');
  const row = page.locator('#pair-own .pair-row');
  await row.waitFor();
  const conc = row.locator('[data-pconc]');
  // The answer of the next list read is held until released; the ones after it pass.
  let hold = false;
  let release = null;
  desktop.on('ApiRequest', async (args, d) => {
    const out = await d.builtIn('ApiRequest', args);
    if (hold && args[0] === 'GET' && args[1] === '/api/v1/pairings') {
      hold = false;
      await new Promise((r) => (release = r));
    }
    return out;
  });
  const heldRead = async (start) => {
    release = null;
    hold = true;
    await start();
    await waitFor(() => release !== null, { what: 'a held read' });
  };

  // A poll read before a change answers after the reload that followed it.
  await heldRead(() => page.clock.runFor(3000));
  await commitConc(page, '4');
  await toastIs(page, '上传并发数已更新');
  await waitFor(async () => (await conc.inputValue()) === '4', { what: 'drawn after the change' });
  release();
  await sleep(300);
  assert.equal(await conc.inputValue(), '4');

  // The reload after a refused value answers after a poll that drew nothing
  // under the seller's typing: the reload still puts the stored value back.
  await heldRead(() => commitConc(page, '9'));
  await toastIs(page, '并发数需在 1~5 之间（留空=默认3）');
  const reads = listReads(desktop);
  await page.clock.runFor(3000);
  await waitFor(() => listReads(desktop) > reads, { what: 'a poll' });
  await sleep(300);
  release();
  await waitFor(async () => (await conc.inputValue()) === '4', { what: 'restored' });
});

test('extension set-up: the message stays on this origin, the reply and the code', async (t) => {
  const { page } = await signedIn(t);
  await page.click('#set-ext-config');
  const hint = page.locator('#set-ext-hint');
  await waitFor(async () => (await hint.textContent()).includes('配对码：'), { what: 'code' });
  const posted = await page.evaluate(() => window.__posted.filter(([m]) => m && m.source === 'kelo-erp-config'));
  assert.equal(posted.length, 1);
  assert.equal(posted[0][1], '/');
  assert.deepEqual(Object.keys(posted[0][0]).sort(), ['backendUrl', 'source', 'token']);
  assert.match(await hint.textContent(), /配对码：\d{6}（10 分钟内有效）后端地址：http:\/\/127\.0\.0\.1:8099/);
  await toastIs(page, '配对码已复制，直接粘贴到插件弹窗');

  // This browser's extension answers within the wait.
  await page.click('#set-ext-config');
  await page.evaluate(() => window.postMessage({ source: 'kelo-erp-config-done' }, '/'));
  await waitFor(async () => (await hint.textContent()).startsWith('✅ 本浏览器插件已自动配置成功'), { what: 'done line' });

  // No reply: after the 2.5 s the code alone.
  await page.click('#set-ext-config');
  await waitFor(async () => (await hint.textContent()).includes('配对码：'), { what: 'second code' });
  await page.clock.runFor(2600);
  assert.equal((await hint.textContent()).includes('✅'), false);
});

test('members: add, concurrency capped, password, token, delete', async (t) => {
  const { backend, token, page, dialogs, answer } = await signedIn(t);
  await page.fill('#member-name', 'alice');
  await page.fill('#member-pass', '12345');
  await page.click('#member-add');
  await toastIs(page, '密码至少 6 位');
  await page.fill('#member-name', '');
  await page.click('#member-add');
  await toastIs(page, '请输入用户名');
  await page.fill('#member-name', 'alice<b>');
  await page.fill('#member-pass', 'secret-99');
  await page.click('#member-add');
  await toastIs(page, '已添加成员「alice<b>」，请把其 Token 发给对方');
  assert.equal(await page.locator('#member-name').inputValue(), '');
  const alice = page.locator('#member-list .member-row[data-user="alice<b>"]');
  await alice.waitFor();
  assert.equal(await alice.locator('.member-name').textContent(), 'alice<b>');
  assert.equal(await page.locator('#member-list .member-row[data-user="admin"] .member-name').textContent(), 'admin · 管理员');

  await alice.locator('[data-mconc]').fill('600');
  await alice.locator('[data-mconc]').dispatchEvent('change');
  await toastIs(page, '已设「alice<b>」并发上限为 500');
  assert.equal(await alice.locator('[data-mconc]').inputValue(), '500');
  const users = (await backend.must('GET', '/api/v1/users', { token })).users;
  assert.equal(users.find((u) => u.username === 'alice<b>').maxConc, 500);

  answer('new-secret-1');
  await alice.locator('[data-mact="password"]').click();
  await toastIs(page, '密码已重置');
  await backend.must('POST', '/api/v1/auth/login', { body: { username: 'alice<b>', password: 'new-secret-1' } });
  await alice.locator('[data-mact="token"]').click();
  assert.deepEqual(dialogs.at(-1), ['confirm', '重置「alice<b>」的 Token？旧 Token 会立即失效（对方需重新登录）。']);
  await waitFor(async () => (await toastText(page)).includes('新 Token'), { what: 'token toast' });

  await alice.locator('[data-mact="delete"]').click();
  await toastIs(page, '已删除 alice<b>');
  await waitFor(async () => (await alice.count()) === 0, { what: 'row gone' });
});

test("a member's own AI settings: saved without the address-less relay, the key kept, reset", async (t) => {
  const { backend, token, page, dialogs } = await signedIn(t);
  await page.fill('#member-name', 'bob');
  await page.fill('#member-pass', 'secret-99');
  await page.click('#member-add');
  const bob = page.locator('#member-list .member-row[data-user="bob"]');
  await bob.waitFor();
  const userAI = () => backend.must('GET', '/api/v1/users/bob/ai', { token });
  const state = page.locator('#mai-state');

  await bob.locator('[data-mact="ai"]').click();
  assert.equal(await page.locator('#mai-title').textContent(), 'AI 生图配置 · bob');
  await waitFor(async () => (await state.textContent()) === '当前沿用全局默认（未单独配置）', { what: 'not configured' });
  assert.equal(await page.locator('#mai-form [data-af="model"]').inputValue(), '');
  assert.equal(await page.locator('#mai-form [data-relay]').count(), 0);

  // Two relays: one without an address is not saved.
  await page.selectOption('#mai-form [data-af="model"]', 'gemini-3-pro-image');
  await page.fill('#mai-form [data-af="ratio"]', ' 3:4 ');
  await page.click('#mai-form [data-af="add"]');
  await page.click('#mai-form [data-af="add"]');
  const relay = (i) => page.locator('#mai-form [data-relay]').nth(i);
  await relay(0).locator('[data-rf="name"]').fill('甲站');
  await relay(0).locator('[data-rf="baseUrl"]').fill(' https://relay-a.example/v1 ');
  await relay(0).locator('[data-rf="apiKey"]').fill('sk-aaa');
  await relay(1).locator('[data-rf="name"]').fill('没地址');
  await relay(1).locator('[data-rf="apiKey"]').fill('sk-bbb');
  await page.click('#mai-save');
  await toastIs(page, '已保存「bob」的 AI 生图配置');
  let stored = await userAI();
  assert.equal(stored.configured, true);
  assert.deepEqual([stored.ai.model, stored.ai.ratio], ['gemini-3-pro-image', '3:4']);
  assert.deepEqual(stored.ai.relays, [{ name: '甲站', baseUrl: 'https://relay-a.example/v1', hasKey: true }]);

  // Opened again: the fields filled, the key only hinted; saving with it empty keeps it.
  await page.click('#mai-close');
  await bob.locator('[data-mact="ai"]').click();
  await waitFor(async () => (await state.textContent()) === '已单独配置（区别于全局默认）', { what: 'configured' });
  assert.equal(await page.locator('#mai-form [data-af="model"]').inputValue(), 'gemini-3-pro-image');
  assert.equal(await relay(0).locator('[data-rf="apiKey"]').getAttribute('placeholder'), '已配置（留空不改）');
  assert.equal(await relay(0).locator('[data-rf="apiKey"]').inputValue(), '');
  await page.fill('#mai-form [data-af="size"]', '1024x1024');
  await toastAfter(page, () => page.click('#mai-save'), '已保存「bob」的 AI 生图配置');
  stored = await userAI();
  assert.equal(stored.ai.size, '1024x1024');
  assert.equal(stored.ai.relays[0].hasKey, true, 'the stored key stays');

  await page.click('#mai-reset');
  await toastIs(page, '已重置为沿用全局默认');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确定让「bob」沿用全局默认 AI 生图配置？']);
  assert.equal((await userAI()).configured, false);
  await waitFor(async () => (await state.textContent()) === '当前沿用全局默认（未单独配置）', { what: 'reset shown' });
  // A click on the backdrop closes the window.
  await page.locator('#mai-modal').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('#mai-modal').isHidden(), true);
});

test('signing in again neither doubles the pairing poll nor the controls', async (t) => {
  const { page, desktop } = await signedIn(t);
  // Only runFor moves the page's time here: with time also flowing, a slow
  // tick could take in the next poll as well.
  await page.clock.pauseAt(Date.now() + 1000);
  await pollOnce(page, desktop);
  const perTick = async () => {
    const before = listReads(desktop);
    await pollOnce(page, desktop);
    await sleep(200);
    return listReads(desktop) - before;
  };
  assert.equal(await perTick(), 1);
  // The token goes stale: a poll's 401 after the sign-in grace shows the login form.
  const good = desktop.config.token;
  desktop.config.token = 'stale';
  // The settings page polls more than the pairings (the generation load):
  // whichever poll meets the 401 first brings the form.
  for (let i = 0; i < 4 && !(await page.locator('#login-form').isVisible()); i++) {
    await page.clock.runFor(3000);
    await sleep(150);
  }
  await page.locator('#login-form').waitFor({ state: 'visible' });
  desktop.config.token = good;
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'secret-123');
  await page.click('#login-btn');
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await sleep(300);
  assert.equal(await perTick(), 1);
  // One click, one code request.
  const pairs = () => desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/extension/pair').length;
  await page.click('#pair-new');
  await waitFor(async () => /^新店铺 配对码：/.test(await page.locator('#pair-hint').textContent()), { what: 'code' });
  await sleep(200);
  assert.equal(pairs(), 1);
});
