'use strict';
// The upload page against the real kelo-erp: a shop paired and kept online
// and a seller session reported as the extension does; three products
// queued through the checks (one price repair, one blocked in the check
// window); the run started, taken up through run-cmd, claim and report as
// the extension would, its progress and queue badges; the run stopped.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp, CATEGORY, IMG } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');


const toastText = (page) => page.locator('#toast').textContent();
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);

async function library(backend, token) {
  const mk = (body) => backend.must('POST', '/api/v1/products', { token, body });
  const base = { description: '柔软海绵', images: IMG, price: 100, stock: 5, attributes: CATEGORY };
  const pass = (await mk({ ...base, name: '洗车海绵' })).id;
  const repair = (
    await mk({
      ...base,
      name: '洗车毛巾',
      variations: [{ name: '颜色', options: ['红', '蓝'] }],
      models: [
        { name: '红', price: 10, stock: 1, tierIndex: [0] },
        { name: '蓝', price: 100, stock: 1, tierIndex: [1] },
      ],
    })
  ).id;
  const blocked = (await mk({ ...base, name: '电子烟', description: '电子烟' })).id;
  return { pass, repair, blocked };
}

// A shop bound, claimed and beating, and a seller session, as the extension sends them.
async function onlineShop(backend, token) {
  const code = await backend.pairingCode(token, { backendUrl: backend.url });
  const claim = await backend.must('POST', '/api/v1/extension/claim', { body: { code: code.code } });
  await backend.must('POST', '/api/v1/pairing/heartbeat', {
    token: claim.token,
    body: { pairingId: claim.pairingId, shopName: '甲店', account: 'shop_a', version: '1.0.0', loggedIn: true },
  });
  await backend.must('POST', '/api/v1/shopee/session', {
    token: claim.token,
    body: { base: 'https://seller.shopee.tw', spc: 'spc-cookie', scFeSession: 'fe-session', scFeVer: '9.9.9', shopId: '' },
  });
  return claim;
}

test('queue through the checks, start, the extension takes it up, results and stop', async (t) => {
  const { backend, made, page, desktop, dialogs } = await adminApp(t, {
    fill: async (b, token) => ({ ids: await library(b, token), claim: await onlineShop(b, token) }),
  });
  const { ids, claim } = made;
  await page.click('.tab[data-page="upload"]');

  // One shop: chosen by itself; online; the session ready.
  await waitFor(async () => (await page.locator('#up-shop').inputValue()) === claim.pairingId, { what: 'the one shop chosen' });
  assert.equal(await page.locator('#up-shop option').textContent(), '账号:shop_a（在线）');
  assert.match(await page.locator('#up-shop-state').textContent(), /^✓ 在线 · \d+ (秒|分钟)前心跳$/);
  await waitFor(async () => /^会话就绪 · \d+ (秒|分钟)前 · sc-fe-ver=9\.9\.9$/.test(await page.locator('#up-session').textContent()), { what: 'session line' });
  assert.equal(await page.locator('#up-account option').first().textContent(), 'admin（本店·管理员）');
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 3 件', { what: 'products' });
  await page.waitForFunction(() => document.querySelector('#up-queue')?.textContent.startsWith('上传队列为空'));
  assert.equal(await page.locator('#up-start').isDisabled(), true, 'nothing queued');

  // Nothing ticked; then all three: the check window for the blocked one.
  await page.click('#up-all');
  assert.equal(await page.locator('#up-count').textContent(), '共 3 件 · 已选 3 件');
  await page.click('#up-enqueue');
  const summary = page.locator('#upcheck-summary');
  await summary.waitFor();
  assert.match(await summary.textContent(), /^检测 3 件：通过 2 · 有问题 1 · 已调高 1 个规格价 · 诊断编号 [0-9a-f]{32}$/);
  assert.deepEqual(await page.locator('#upcheck-rows .upcheck-row b').allTextContents(), ['电子烟']);
  assert.ok((await page.locator('#upcheck-rows [data-ceye]').count()) > 0, 'the hits have their eye');
  const validates = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/validate').map((c) => c[2]);
  assert.deepEqual(validates.map((b) => [b.ids.length, b.prepare]), [[3, false], [1, true]]);
  assert.equal(desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/enqueue').length, 0);

  await page.click('[data-cact="passed"]');
  await toastIs(page, '已加入上传队列 2 件 · 已调高 1 个规格价');
  assert.equal(await page.locator('#upcheck-modal').isHidden(), true);
  assert.equal(await page.locator('#up-count').textContent(), '共 3 件 · 已选 1 件');
  await waitFor(async () => (await page.locator('#up-queue .up-qbadge').allTextContents()).join() === '排队中,排队中', { what: 'queued badges' });

  // Start: no ids, the chosen shop, no video.
  await waitFor(async () => !(await page.locator('#up-start').isDisabled()), { what: 'start enabled' });
  await page.click('#up-start');
  await toastIs(page, '已启动上传到「甲店」，共 2 件');
  const started = desktop.callsOf('ApiRequest').find(([, p]) => p === '/api/v1/upload/run-session')[2];
  assert.deepEqual(started, { ids: [], username: 'admin', pairingId: claim.pairingId, uploadVideo: false });
  await page.waitForFunction(() => document.querySelector('#up-progress-text')?.textContent.startsWith('已下单，等待插件接手…'));
  assert.equal(await page.locator('#up-pause').isVisible(), true);

  // What the extension polls and sends.
  const cmd = await backend.must('GET', '/api/v1/upload/run-cmd?pairingId=' + claim.pairingId, { token: claim.token });
  assert.equal(cmd.start, true);
  assert.deepEqual([...cmd.ids].sort(), [ids.pass, ids.repair].sort());
  for (const id of cmd.ids) await backend.must('POST', '/api/v1/upload/claim', { token: claim.token, body: { ids: [id] } });
  const report = (r) => backend.must('POST', '/api/v1/upload/report', { token: claim.token, body: { results: [r] } });
  await waitFor(async () => (await page.locator('#up-queue .up-qbadge').allTextContents()).join() === '上传中,上传中', { what: 'both taken' });
  // A row the poll did not change stays the same element: a queue of
  // thousands is not laid out again for each item that moves.
  await page.evaluate((id) => (document.querySelector(`#up-queue [data-qid="${id}"]`).__kept = true), ids.repair);
  await report({ id: ids.pass, status: 'uploaded', itemId: '777', error: '' });
  await waitFor(async () => (await page.locator('#up-queue .up-qbadge').allTextContents()).sort().join() === '上传中,已上传', { what: 'one uploaded' });
  assert.equal(await page.locator(`#up-queue [data-qid="${ids.pass}"]`).getAttribute('title'), '虾皮ID 777');
  assert.equal(await page.evaluate((id) => document.querySelector(`#up-queue [data-qid="${id}"]`).__kept, ids.repair), true);
  assert.equal(await page.locator('#up-queue .up-qrow').count(), 2);
  // The queue column reads the short form, never the whole products.
  const queueReads = desktop.callsOf('ApiRequest').filter(([, p]) => p.startsWith('/api/v1/upload/queue'));
  assert.ok(queueReads.length > 0);
  assert.ok(queueReads.every(([, p]) => p === '/api/v1/upload/queue?username=admin&view=page'), JSON.stringify(queueReads));
  await page.waitForFunction(() => /^上传中… 1 \/ 2 · 已用时 (\d+分)?\d+秒$/.test(document.querySelector('#up-progress-text')?.textContent));

  // Stopped while the other is still out; its failure arrives afterwards.
  await page.click('#up-stop');
  await toastIs(page, '已停止上传');
  assert.match(dialogs.at(-1)[1], /^确定停止上传？/);
  await report({ id: ids.repair, status: 'failed', itemId: '', error: '类目属性缺失' });
  await page.click('#up-q-refresh');
  await waitFor(async () => (await page.locator('#up-queue .up-qbadge').allTextContents()).sort().join() === '上传失败,已上传', { what: 'result badges' });
  assert.equal(await page.locator(`#up-queue [data-qid="${ids.repair}"] .up-qerr`).textContent(), '失败原因 类目属性缺失');
  await page.locator(`#up-queue [data-qid="${ids.repair}"] [data-qact="retry"]`).click();
  await toastIs(page, '已重置，可重新刊登');
  await waitFor(async () => (await page.locator(`#up-queue [data-qid="${ids.repair}"] .up-qbadge`).textContent()) === '排队中', { what: 'reset' });
});

test('guards: no shop, a held product, the switch of account', async (t) => {
  const { made: ids, page, desktop } = await adminApp(t, { fill: library });
  await page.click('.tab[data-page="upload"]');
  await waitFor(async () => (await page.locator('#up-shop option').textContent()) === '（该账号尚未绑定店铺）', { what: 'no shop' });
  await waitFor(async () => (await page.locator('#up-session').textContent()) === '会话未就绪：请在卖家中心页面保持登录并开启插件（插件自动上报会话）', { what: 'session line' });
  // Enabled and clicked in one step: the page's own redraw would disable it again.
  await page.evaluate(() => {
    const b = document.querySelector('#up-resume');
    b.disabled = false;
    b.click();
  });
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent.startsWith('请先在上方选择要上传到的店铺'));

  // A hold from the pre-check keeps the product out of the queue: the window lists it.
  await page.evaluate((id) => localStorage.setItem('keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', id]), 'unsynced'), ids.pass);
  desktop.on('RiskCheckByAI', ([list]) => list.map((id) => ({ id, error: 'AI 服务响应超时' })));
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 3 件', { what: 'products' });
  await page.locator(`#up-list [data-pick="${ids.pass}"]`).click();
  await page.click('#up-enqueue');
  await page.locator('#upcheck-summary').waitFor();
  assert.match(await page.locator('#upcheck-summary').textContent(), /^检测 1 件：通过 0 · 有问题 1/);
  assert.equal(await page.locator('#upcheck-rows .upcheck-row li.err').first().textContent(), 'AI 待复核：AI 服务响应超时');
  assert.deepEqual(desktop.callsOf('RiskCheckByAI'), [[[ids.pass]]]);
  assert.equal(desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/enqueue').length, 0);
  assert.equal(await page.locator('[data-cact="passed"]').textContent(), '没有通过的商品');
});

test('an account switch during the checks queues nothing', async (t) => {
  let hold = null;
  const { made: ids, page, desktop } = await adminApp(t, {
    fill: async (backend, token) => {
      await backend.must('POST', '/api/v1/users', { token, body: { username: 'alice', password: 'secret-99' } });
      return library(backend, token);
    },
    setup: ({ desktop }) =>
      desktop.on('ApiRequest', async (args, d) => {
        if (args[1] === '/api/v1/upload/validate') await new Promise((r) => (hold = r));
        return d.builtIn('ApiRequest', args);
      }),
  });
  await page.click('.tab[data-page="upload"]');
  await waitFor(async () => (await page.locator('#up-account option').allTextContents()).join() === 'admin（本店·管理员）,alice', { what: 'accounts' });
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 3 件', { what: 'products' });
  await page.locator(`#up-list [data-pick="${ids.pass}"]`).click();
  await page.click('#up-enqueue');
  await waitFor(() => hold, { what: 'the check under way' });
  assert.equal(await page.locator('#up-enqueue').textContent(), '检测中…');
  await page.selectOption('#up-account', 'alice');
  assert.equal(await page.locator('#up-count').textContent(), '共 0 件', 'the ticks and the list follow the account');
  hold();
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent.startsWith('账号或店铺已切换，请重新选择商品'));
  assert.equal(desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/enqueue').length, 0);
  assert.equal(await page.locator('#upcheck-modal').count(), 0);
});

test('check window: confirm, re-review and trash, then only the passing ones queued', async (t) => {
  let reviews = 0;
  const fill = async (backend, token) => {
    const mk = async (name, description) =>
      (await backend.must('POST', '/api/v1/products', { token, body: { name, description, images: IMG, price: 100, stock: 5, attributes: CATEGORY } })).id;
    return { pass: await mk('洗车海绵', '柔软海绵'), held: await mk('洗车毛巾', '柔软毛巾'), trial: await mk('洗车海绵试用装', '洗车海绵试用装'), ecig: await mk('电子烟', '电子烟') };
  };
  const { page, desktop, dialogs, backend, token, made: ids } = await adminApp(t, {
    fill,
    // The first review times out; the one asked for in the window comes back saved.
    setup: ({ desktop }) =>
      desktop.on('RiskCheckByAI', ([list]) =>
        list.map((id) => (++reviews === 1 ? { id, error: 'AI 服务响应超时' } : { id, violated: false, reason: '普通商品', synced: true })),
      ),
  });
  await page.evaluate((id) => localStorage.setItem('keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', id]), 'unsynced'), ids.held);
  // The pre-check page holds the product trashed below, ticked and checked.
  await page.click('.tab[data-page="precheck"]');
  await waitFor(async () => (await page.locator('#pc-count').textContent()) === '共 4 件', { what: 'pre-check list' });
  await page.locator(`#pc-list [data-pick="${ids.ecig}"]`).click();
  await page.click('#pc-run-sel');
  await page.locator('#pc-results .pc-head').waitFor();
  await page.click('.tab[data-page="upload"]');
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 4 件', { what: 'products' });
  await page.click('#up-all');
  await page.click('#up-enqueue');
  const summary = page.locator('#upcheck-summary');
  await summary.waitFor();
  assert.match(await summary.textContent(), /^检测 4 件：通过 1 · 有问题 3 · 诊断编号 [0-9a-f]{32}$/);
  const rowErrors = (id) => page.locator(`#upcheck-rows [data-cid="${id}"] li.err`).allTextContents();
  assert.deepEqual(await rowErrors(ids.held), ['AI 待复核：AI 服务响应超时']);
  const tools = () => page.locator('#upcheck-tools button').allTextContents();
  assert.deepEqual((await tools()).slice(0, 3), ['通过待核对（0）', '重试复核（0）', '删除所选（0）']);

  // 全选问题商品 counts each kind among the ticked; the held one passed the
  // backend's rules, so it has no queue key to trash by.
  await page.click('[data-cact="all"]');
  assert.deepEqual(await tools(), ['通过待核对（1）', '重试复核（1）', '删除所选（2）', '全选问题商品', '只加入通过的 1 件']);
  assert.equal(await page.locator('#upcheck-tools .muted').textContent(), '已选 3 件');
  for (const id of [ids.held, ids.trial, ids.ecig]) await page.locator(`[data-ctick="${id}"]`).uncheck();

  // Confirm: the pending word passed by a person.
  await page.locator(`[data-ctick="${ids.trial}"]`).check();
  await page.click('[data-cact="confirm"]');
  await toastIs(page, '已通过人工核对 1 件');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确认已核对这 1 件商品的实物、规格和赠品，并通过待核对项？']);
  const approve = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-action').map((c) => c[2]);
  assert.deepEqual(approve.map((b) => [b.group, b.action, b.items.map((i) => i.id)]), [['pending', 'approve', [ids.trial]]]);
  assert.equal(await page.locator('[data-cact="passed"]').textContent(), '只加入通过的 2 件');

  // Re-review: the hold goes once the verdict is saved.
  await page.locator(`[data-ctick="${ids.held}"]`).check();
  await page.click('[data-cact="review"]');
  await toastIs(page, '已完成复核 1 件');
  assert.deepEqual(desktop.callsOf('RiskCheckByAI'), [[[ids.held]], [[ids.held]]]);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), 'keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', ids.held])), null);
  assert.equal(await page.locator('[data-cact="passed"]').textContent(), '只加入通过的 3 件');

  // Trash: the product leaves the window, the ticks and the list.
  await page.locator(`[data-ctick="${ids.ecig}"]`).check();
  await page.click('[data-cact="trash"]');
  await toastIs(page, '已移入回收站 1 件');
  assert.deepEqual(dialogs.at(-1), ['confirm', '把选中的 1 件商品移入回收站？可在回收站恢复。']);
  assert.deepEqual((await backend.must('GET', '/api/v1/trash', { token })).map((p) => p.id), [ids.ecig]);
  assert.equal(await page.locator(`#upcheck-rows [data-cid="${ids.ecig}"]`).count(), 0);
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 3 件 · 已选 3 件', { what: 'list refreshed' });
  assert.match(await summary.textContent(), /^检测 3 件：通过 3 · 有问题 0/);
  // It left the pre-check page's ticks and results too.
  assert.equal(await page.locator('#pc-count').textContent(), '共 3 件');
  assert.equal(await page.locator('#pc-results').innerHTML(), '');

  await page.click('[data-cact="passed"]');
  await toastIs(page, '已加入上传队列 3 件');
  assert.equal(await page.locator('#upcheck-modal').isHidden(), true);
  const queued = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/enqueue').map((c) => [...c[2].ids].sort());
  assert.deepEqual(queued, [[ids.pass, ids.held, ids.trial].sort()]);
});

test('check window: everything disabled while an action is out; a failed one keeps the ticks', async (t) => {
  let release = null;
  let fail = true;
  const { page, desktop, made: ids } = await adminApp(t, {
    fill: async (backend, token) => {
      const mk = async (name, description) =>
        (await backend.must('POST', '/api/v1/products', { token, body: { name, description, images: IMG, price: 100, stock: 5, attributes: CATEGORY } })).id;
      return { pass: await mk('洗车海绵', '柔软海绵'), trial: await mk('洗车海绵试用装', '洗车海绵试用装') };
    },
    setup: ({ desktop }) =>
      desktop.on('ApiRequest', async (args, d) => {
        if (args[1] === '/api/v1/upload/precheck-action' && fail) {
          await new Promise((r) => (release = r));
          throw new Error('网络中断');
        }
        return d.builtIn('ApiRequest', args);
      }),
  });
  await page.click('.tab[data-page="upload"]');
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 2 件', { what: 'products' });
  await page.click('#up-all');
  await page.click('#up-enqueue');
  await page.locator('#upcheck-summary').waitFor();
  await page.locator(`[data-ctick="${ids.trial}"]`).check();
  await page.click('[data-cact="confirm"]');
  await waitFor(() => release, { what: 'the action under way' });
  // Closing included: nothing in the window can be used meanwhile.
  await waitFor(() => page.locator('#upcheck-close').isDisabled(), { what: 'busy window' });
  const enabled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#upcheck-modal button, #upcheck-modal input'))
      .filter((e) => !e.disabled)
      .map((e) => e.outerHTML),
  );
  assert.deepEqual(enabled, []);
  release();
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent.startsWith('操作或刷新未完成，请重新检测后核对：无法连接后端：网络中断'));
  assert.equal(await page.locator('#upcheck-close').isDisabled(), false);
  assert.equal(await page.locator(`[data-ctick="${ids.trial}"]`).isChecked(), true);
  assert.equal(await page.locator('[data-cact="confirm"]').textContent(), '通过待核对（1）');

  // The same tick, the backend reached this time.
  fail = false;
  await page.click('[data-cact="confirm"]');
  await toastIs(page, '已通过人工核对 1 件');
  assert.equal(desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-action').length, 2);
  assert.equal(await page.locator('[data-cact="passed"]').textContent(), '只加入通过的 2 件');
});

test('check window over many problem rows: drawn a step at a time as it scrolls, a tick redraws only the counts', async (t) => {
  const N = 450;
  const { page } = await adminApp(t, {
    fill: async (backend, token) => {
      for (let i = 0; i < N; i += 25) {
        await Promise.all(Array.from({ length: Math.min(25, N - i) }, (_, k) =>
          backend.must('POST', '/api/v1/products', {
            token,
            body: { name: '洗车海绵试用装 ' + (i + k), description: '洗车海绵试用装', images: IMG, price: 100, stock: 5, attributes: CATEGORY },
          })));
      }
    },
  });
  await page.click('.tab[data-page="upload"]');
  await waitFor(async () => (await page.locator('#up-count').textContent()) === '共 ' + N + ' 件', { what: 'products' });
  await page.click('#up-all');
  await page.click('#up-enqueue');
  await page.locator('#upcheck-summary').waitFor();
  assert.match(await page.locator('#upcheck-summary').textContent(), new RegExp('^检测 ' + N + ' 件：通过 0 · 有问题 ' + N));
  const drawn = () => page.locator('#upcheck-rows .upcheck-row').count();
  assert.equal(await drawn(), 200);

  // A tick keeps every drawn row as it was and counts itself in the head.
  await page.evaluate(() => (document.querySelector('#upcheck-rows .upcheck-row').__kept = true));
  await page.locator('#upcheck-rows [data-ctick]').first().check();
  assert.equal(await page.locator('#upcheck-tools .muted').textContent(), '已选 1 件');
  assert.equal(await page.locator('[data-cact="confirm"]').textContent(), '通过待核对（1）');
  assert.equal(await page.evaluate(() => document.querySelector('#upcheck-rows .upcheck-row').__kept), true);

  // Scrolled to its end, the window adds the next step, until all are there.
  const toEnd = () => page.evaluate(() => {
    const card = document.querySelector('.upcheck-card');
    card.scrollTop = card.scrollHeight;
  });
  await toEnd();
  await waitFor(async () => (await drawn()) === 400, { what: 'the second step' });
  await toEnd();
  await waitFor(async () => (await drawn()) === N, { what: 'every row' });
  const names = await page.locator('#upcheck-rows .upcheck-row b').allTextContents();
  assert.equal(new Set(names).size, N, 'no row twice');
  assert.equal(await page.locator('#upcheck-rows [data-ctick]:checked').count(), 1);

  // 全选 ticks the rows drawn and those still to come alike.
  await page.click('[data-cact="all"]');
  assert.equal(await page.locator('#upcheck-tools .muted').textContent(), '已选 ' + N + ' 件');
  assert.equal(await page.locator('#upcheck-rows [data-ctick]:checked').count(), N);
});
