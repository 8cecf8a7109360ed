'use strict';
// The pre-check page against the real kelo-erp: a folder's products checked
// by the backend's rules, sorted into the tabs and paged, a blocked product
// moved to the trash, the round's report sent; the AI review through the
// fake desktop's RiskCheckByAI, its progress, its holds and its failure.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp, CATEGORY, IMG } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');

const PASSING = 31;

const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);
const tabTexts = (page) => page.locator('#pc-results .pc-tab').allTextContents();
const rowNames = (page) => page.locator('#pc-results .pc-rname').allTextContents();

// 31 that pass, one without images (data to repair), one with a forbidden word.
async function library(backend, token) {
  const mk = (body) => backend.must('POST', '/api/v1/products', { token, body });
  const ids = { pass: [] };
  for (let i = 0; i < PASSING; i++) {
    ids.pass.push((await mk({ name: `洗车海绵 ${i}`, description: '柔软海绵', images: IMG, price: 100, stock: 5, attributes: CATEGORY })).id);
  }
  ids.repair = (await mk({ name: '无图海绵', description: '海绵', price: 10, stock: 1, attributes: CATEGORY })).id;
  ids.blocked = (await mk({ name: '电子烟', description: '电子烟', images: IMG, price: 100, stock: 5, attributes: CATEGORY })).id;
  return ids;
}

// The n-th pre-check action call fails as a lost connection does.
function failNthAction(desktop, n) {
  let actions = 0;
  desktop.on('ApiRequest', (args, d) => {
    if (args[1] === '/api/v1/upload/precheck-action' && ++actions === n) throw new Error('网络中断');
    return d.builtIn('ApiRequest', args);
  });
}

async function openPrecheck(t, setup) {
  const app = await adminApp(t, { fill: library, setup });
  await app.page.click('.tab[data-page="precheck"]');
  await waitFor(async () => (await app.page.locator('#pc-count').textContent()) === `共 ${PASSING + 2} 件`, { what: 'left list', timeoutMs: 60000 });
  return { ...app, ids: app.made };
}

async function checkAll(page) {
  await page.click('#pc-run-all');
  await waitFor(async () => (await page.locator('#pc-results .pc-head').count()) > 0 && !(await page.locator('#pc-run-all').isDisabled()), { what: 'rule run' });
}

test('rules over the folder: tabs, pages, a blocked product trashed, the report sent', async (t) => {
  const { backend, token, ids, page, desktop, dialogs } = await openPrecheck(t);

  // Ticks: a click ticks and unticks, 全选 / 取消全选.
  const rows = page.locator('#pc-list .pc-row');
  await rows.nth(0).click();
  await rows.nth(1).click();
  assert.equal(await page.locator('#pc-count').textContent(), `共 ${PASSING + 2} 件 · 已选 2 件`);
  await rows.nth(1).click();
  assert.equal(await page.locator('#pc-count').textContent(), `共 ${PASSING + 2} 件 · 已选 1 件`);
  await page.click('#pc-all');
  assert.equal(await page.locator('#pc-all').textContent(), '取消全选');
  await page.click('#pc-all');
  assert.equal(await page.locator('#pc-run-sel').isDisabled(), true);

  // The list is read in its page form, only what changed since the last read.
  const listReads = () => desktop.callsOf('ApiRequest').filter(([m, p]) => m === 'GET' && p.startsWith('/api/v1/products'));
  const readsBefore = listReads().length;
  await checkAll(page);
  const reads = listReads().slice(readsBefore).map(([, p]) => p);
  assert.equal(reads.length, 1, '检测全部 reads the list again, once: ' + reads);
  assert.match(reads[0], /^\/api\/v1\/products\?view=page&since=/);
  assert.match(await page.locator('#pc-results .pc-head').textContent(), new RegExp(`^规则已查 ${PASSING + 2} / ${PASSING + 2}`));
  assert.deepEqual(await tabTexts(page), ['已拦截（1）', '待核对（0）', '资料待补（1）', '未查完（0）', `已通过（${PASSING}）`]);
  // The first non-empty tab opens; the reason is the first forbidden finding.
  assert.deepEqual(await rowNames(page), ['电子烟']);
  assert.equal(await page.locator('.pc-result .pc-reason').textContent(), '刊登 · 标题 · 本店禁售类烟品、电子烟及专用配件「电子烟」');
  // The findings are drawn at the first opening, once however often it opens.
  await page.locator('.pc-result summary').click();
  const issues = await page.locator('.pc-result .pc-issue').count();
  assert.ok(issues >= 2);
  await page.locator('.pc-result summary').click();
  await page.locator('.pc-result summary').click();
  assert.equal(await page.locator('.pc-result details').getAttribute('open'), '');
  assert.equal(await page.locator('.pc-result .pc-issue').count(), issues);
  // The eye opens the editor with every hit marked: the title's word selected.
  await page.locator('.pc-result [data-eye]').first().click();
  await page.locator('#page-editor.active #ed-name').waitFor();
  await waitFor(() => page.evaluate(() => document.querySelector('#ed-name').classList.contains('hit-mark')), { what: 'title marked' });
  const picked = await page.evaluate(() => {
    const el = document.querySelector('#ed-name');
    return el.value.slice(el.selectionStart, el.selectionEnd);
  });
  assert.equal(picked, '电子烟');
  assert.equal(await page.evaluate(() => document.querySelector('#ed-desc').classList.contains('hit-mark')), true);
  await page.click('#page-editor [data-act="back"]');
  await page.locator('#page-precheck.active').waitFor();

  // 31 passes: two pages, the second with one row.
  await page.click('[data-tab="pass"]');
  assert.equal((await rowNames(page)).length, 30);
  assert.equal(await page.locator('.pc-pageno').textContent(), '第 1 / 2 页');
  // A page turn redraws the rows and the pager only; the head and tabs stay.
  await page.evaluate(() => (document.querySelector('.pc-tabs').dataset.kept = '1'));
  await page.click('.pc-pager [data-page="1"]');
  assert.equal((await rowNames(page)).length, 1);
  assert.equal(await page.locator('.pc-pageno').textContent(), '第 2 / 2 页');
  assert.deepEqual([await page.locator('.pc-pager [data-page="-1"]').isDisabled(), await page.locator('.pc-pager [data-page="1"]').isDisabled()], [false, true]);
  await page.click('.pc-pager [data-page="-1"]');
  assert.equal((await rowNames(page)).length, 30);
  assert.equal(await page.locator('.pc-pageno').textContent(), '第 1 / 2 页');
  assert.equal(await page.locator('.pc-tabs[data-kept="1"]').count(), 1);
  await page.click('.pc-pager [data-page="1"]');
  await page.click('[data-tab="pending"]');
  assert.equal(await page.locator('.pc-empty').textContent(), '本轮没有待核对商品');
  assert.equal(await page.locator('.pc-pager').count(), 0);

  // The round's report reaches the backend with phase "rules".
  const reports = () => desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-report').map((c) => c[2]);
  await waitFor(() => reports().some((b) => b.phase === 'rules'), { what: 'rules report' });
  const sent = reports().find((b) => b.phase === 'rules');
  assert.deepEqual(sent.counts, { pass: PASSING, blocked: 1, repair: 1, pending: 0, missing: 0 });

  // The blocked product to the trash.
  await page.click('[data-tab="blocked"]');
  await page.click('[data-pc="pick-all"]');
  assert.equal(await page.locator('#pc-selcount').textContent(), '已选 1 / 1');
  await page.click('[data-pc="trash"]');
  await toastIs(page, '已移入回收站 1 件');
  assert.deepEqual(dialogs.at(-1), ['confirm', '把选中的 1 件“已拦截”商品移入回收站？可在回收站恢复。']);
  const trash = await backend.must('GET', '/api/v1/trash', { token });
  assert.deepEqual(trash.map((p) => p.id), [ids.blocked]);
  await waitFor(async () => (await tabTexts(page))[0] === '已拦截（0）', { what: 'left the results' });
  await waitFor(async () => (await page.locator('#pc-count').textContent()) === `共 ${PASSING + 1} 件`, { what: 'list refreshed' });

  // 清空结果, and a folder change also clears.
  await page.click('[data-pc="clear"]');
  assert.equal(await page.locator('#pc-results').innerHTML(), '');
});

test('AI review: placeholders, progress, a held verdict, then a failed call', async (t) => {
  let release;
  const progress = [];
  const { ids, page, desktop } = await openPrecheck(t, ({ desktop, page }) => {
    desktop.on('RiskCheckByAI', async ([list]) => {
      await page.evaluate(() => window.keloEvents.dispatch('risk:progress', { phase: 'read', done: 1, total: 2 }));
      progress.push(await page.locator('#pc-progress-text').textContent());
      await page.evaluate(() => window.keloEvents.dispatch('risk:progress', { phase: 'ai', done: 1, total: 3 }));
      progress.push(await page.locator('#pc-progress-text').textContent());
      progress.push(await page.locator('.pc-result .pc-ai').first().textContent().catch(() => ''));
      await new Promise((r) => (release = r));
      return list.map((id) => ({ id, violated: true, field: 'title', word: '电子烟', reason: '标题写明电子烟', synced: false }));
    });
  });
  await checkAll(page);
  await page.selectOption('#pc-scope', 'hits');
  await page.click('[data-pc="ai"]');
  await waitFor(() => release, { what: 'the desktop call' });
  assert.deepEqual(desktop.callsOf('RiskCheckByAI'), [[[ids.blocked]]]);
  assert.equal(await page.locator('[data-pc="ai"]').textContent(), 'AI 复核中…');
  await page.locator('.pc-result summary').click();
  release();
  await toastIs(page, 'AI 复核 1 件，检出风险 1 件，待复核 0 件');
  assert.deepEqual(progress.slice(0, 2), ['读取商品 1/2 · 50%', 'AI 检测 1/3 批 · 33%']);
  assert.equal(progress[2], 'AI 待复核：复核进行中，等待结果');
  assert.equal(await page.locator('#pc-progress').isHidden(), true);
  // Not synced: held in memory and marked in local storage; still blocked.
  const key = 'keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', ids.blocked]);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), 'unsynced');
  assert.equal((await tabTexts(page))[0], '已拦截（1）');
  assert.equal(await page.locator('.pc-result .pc-ai').textContent(), 'AI 检出店铺禁售风险「电子烟」：标题写明电子烟');
  await waitFor(() => desktop.callsOf('ApiRequest').some(([, p, b]) => p === '/api/v1/upload/precheck-report' && b.phase === 'ai'), { what: 'ai report' });

  // The whole round, with the desktop failing: every product not yet blocked is unfinished.
  desktop.on('RiskCheckByAI', () => {
    throw new Error('AI 服务响应超时');
  });
  await page.selectOption('#pc-scope', 'selected');
  await page.click('[data-pc="ai"]');
  // An error toast on this page carries its diagnostic number.
  await page.waitForFunction(() => /^本次复核未完成，请重试：AI 服务响应超时 · 诊断编号 [0-9a-f]{32}$/.test(document.querySelector('#toast')?.textContent));
  assert.deepEqual(await tabTexts(page), ['已拦截（1）', '待核对（0）', '资料待补（0）', `未查完（${PASSING + 1}）`, '已通过（0）']);
  await page.click('[data-tab="missing"]');
  assert.equal(await page.locator('.pc-result .pc-reason').first().textContent(), 'AI 服务响应超时');
  assert.equal(await page.locator('[data-pc="retry-ai"]').textContent(), `重试 AI ${PASSING + 2} 件`);
  assert.equal(await page.locator('[data-pc="retry-rules"]').count(), 0);
});

test('AI review: a verdict carrying markup is shown as text, never run', async (t) => {
  const img = '<img src=x onerror="window.__pwned=1">';
  const script = '</script><script>window.__pwned=2</script>';
  const { page } = await openPrecheck(t, ({ desktop }) => {
    desktop.on('RiskCheckByAI', ([list]) => list.map((id) => ({ id, violated: true, field: 'title', word: script, reason: img, synced: false })));
  });
  await checkAll(page);
  await page.selectOption('#pc-scope', 'hits');
  await page.click('[data-pc="ai"]');
  await toastIs(page, 'AI 复核 1 件，检出风险 1 件，待复核 0 件');
  await page.locator('.pc-result summary').first().click();
  assert.equal(await page.locator('.pc-result .pc-ai').first().textContent(), `AI 检出店铺禁售风险「${script}」：${img}`);
  assert.equal(await page.locator('.pc-result .pc-ai img, .pc-result .pc-ai script, .pc-result .pc-reason img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('120 ticked with the second chunk failing: the third is never sent and stays ticked', async (t) => {
  const BLOCKED = 120;
  const fill = async (backend, token) => {
    const out = [];
    for (let i = 0; i < BLOCKED; i++) {
      out.push((await backend.must('POST', '/api/v1/products', { token, body: { name: `电子烟 ${i}`, description: '电子烟', images: IMG, price: 100, stock: 5, attributes: CATEGORY } })).id);
    }
    return out;
  };
  const app = await adminApp(t, {
    fill,
    setup: ({ desktop }) => failNthAction(desktop, 2),
  });
  const { page, desktop, backend, token } = app;
  await page.click('.tab[data-page="precheck"]');
  await waitFor(async () => (await page.locator('#pc-count').textContent()) === `共 ${BLOCKED} 件`, { what: 'left list', timeoutMs: 60000 });
  await checkAll(page);
  assert.equal((await tabTexts(page))[0], `已拦截（${BLOCKED}）`);
  await page.click('[data-pc="pick-all"]');
  assert.equal(await page.locator('#pc-selcount').textContent(), `已选 ${BLOCKED} / ${BLOCKED}`);
  await page.click('[data-pc="trash"]');
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent.startsWith('已移入回收站 50 件，未收到确认 50 件，尚未处理 20 件。无法连接后端：网络中断'));
  const sent = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-action').map((c) => c[2].items.length);
  assert.deepEqual(sent, [50, 50]);
  assert.equal((await backend.must('GET', '/api/v1/trash', { token })).length, 50);
  await waitFor(async () => (await tabTexts(page))[0] === `已拦截（${BLOCKED - 50}）`, { what: 'trashed rows left' });
  assert.equal(await page.locator('#pc-selcount').textContent(), `已选 20 / ${BLOCKED - 50}`);
});

// An AI block stored as the desktop stores it: the review token, then the verdict.
async function aiVerdict(backend, token, id, verdict) {
  const view = await backend.must('GET', `/api/v1/products/${id}?riskReview=1`, { token });
  return backend.must('POST', `/api/v1/products/${id}/risk-ai`, { token, body: { token: view.riskToken, field: 'title', reason: 'AI 判定', ...verdict } });
}

test('复核并通过所选 and 通过所选: outcomes, the AI for what needs it, receipts, rescans', async (t) => {
  let erp;
  const fill = async (backend, token) => {
    erp = { backend, token };
    const mk = async (name, description) =>
      (await backend.must('POST', '/api/v1/products', { token, body: { name, description, images: IMG, price: 100, stock: 5, attributes: CATEGORY } })).id;
    const ids = {
      trial: await mk('洗车海绵试用装', '洗车海绵试用装'),
      trialEdited: await mk('洗车海绵试用装 乙', '洗车海绵试用装'),
      synced: await mk('洗车海绵 甲', '柔软海绵'),
      unsynced: await mk('洗车海绵 乙', '柔软海绵'),
      ecig: await mk('电子烟', '电子烟'),
    };
    // The AI blocked both sponges on a word the rules do not block.
    for (const id of [ids.synced, ids.unsynced]) await aiVerdict(backend, token, id, { state: 'blocked', word: '海绵' });
    return ids;
  };
  const app = await adminApp(t, {
    fill,
    setup: ({ desktop }) =>
      // One verdict saved by the desktop, one whose save never came back.
      desktop.on('RiskCheckByAI', async ([list]) => {
        const out = [];
        for (const id of list) {
          if (id === app.made.synced) {
            await aiVerdict(erp.backend, erp.token, id, { state: 'pass', word: '' });
            out.push({ id, violated: false, reason: '普通商品', synced: true });
          } else out.push({ id, violated: false, reason: '普通商品' });
        }
        return out;
      }),
  });
  const { page, desktop, dialogs, backend, token, made: ids } = app;
  await page.click('.tab[data-page="precheck"]');
  await checkAll(page);
  assert.deepEqual(await tabTexts(page), ['已拦截（3）', '待核对（2）', '资料待补（0）', '未查完（0）', '已通过（0）']);

  // The blocked tab: a rule block stays, the AI blocks go to the AI.
  await page.click('[data-pc="pick-all"]');
  await page.click('[data-pc="review"]');
  await page.waitForFunction(() => document.querySelector('.pc-summary')?.textContent.startsWith('所选 3 件：'));
  assert.deepEqual(dialogs.at(-1), ['confirm', '复核所选 3 件？只因款式、材质或用途被误拦的商品可通过。明确禁售的继续拦截，其余疑点交给 AI 再查。']);
  assert.equal(await page.locator('.pc-summary').textContent(), '所选 3 件：已拦截 2 件，已通过 1 件，状态变化或未收到回执 1 件');
  const actions = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-action').map((c) => c[2]);
  assert.deepEqual(actions.map((b) => [b.group, b.action, b.items.length]), [['blocked', 'review', 3]]);
  assert.deepEqual(desktop.callsOf('RiskCheckByAI').map(([l]) => [...l].sort()), [[ids.synced, ids.unsynced].sort()]);
  const holdOf = (id) => page.evaluate((k) => localStorage.getItem(k), 'keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', id]));
  assert.equal(await holdOf(ids.unsynced), 'unsynced');
  assert.equal(await holdOf(ids.synced), null);
  assert.deepEqual(await tabTexts(page), ['已拦截（2）', '待核对（2）', '资料待补（0）', '未查完（0）', '已通过（1）']);
  assert.equal(await page.locator(`.pc-result[data-rid="${ids.unsynced}"] .pc-ai`).textContent(), 'AI 待复核：未收到复核保存回执，请重试');
  assert.equal(await page.locator('#pc-selcount').textContent(), '已选 0 / 2');
  await waitFor(() => desktop.callsOf('ApiRequest').some(([, p, b]) => p === '/api/v1/upload/precheck-report' && b.phase === 'ai'), { what: 'ai report' });

  // The pending tab: one approved, one changed since its check.
  await page.click('[data-tab="pending"]');
  await page.click('[data-pc="pick-all"]');
  assert.equal(await page.locator('#pc-selcount').textContent(), '已选 2 / 2');
  await backend.must('PUT', `/api/v1/products/${ids.trialEdited}`, { token, body: { description: '洗车海绵试用装 新版' } });
  await page.click('[data-pc="approve"]');
  await toastIs(page, '已通过风险核对 1 件，状态变化或不可用 1 件');
  assert.deepEqual(dialogs.at(-1), ['confirm', '确认已核对这 2 件商品的实物、规格和赠品，并通过待核对项？']);
  assert.deepEqual(await tabTexts(page), ['已拦截（2）', '待核对（1）', '资料待补（0）', '未查完（0）', '已通过（2）']);
  assert.deepEqual(await rowNames(page), ['洗车海绵试用装 乙']);
  // The changed row carries its new key: it can be ticked and approved now.
  await page.click('[data-pc="pick-all"]');
  await page.click('[data-pc="approve"]');
  await toastIs(page, '已通过风险核对 1 件');
  assert.deepEqual(await tabTexts(page), ['已拦截（2）', '待核对（0）', '资料待补（0）', '未查完（0）', '已通过（3）']);
});

test('复核并通过所选 over 51: a failed chunk is unknown while the next goes; the AI failing leaves its reason, not a wait', async (t) => {
  const MANY = 51;
  let erp;
  let aiFails = false;
  const fill = async (backend, token) => {
    erp = { backend, token };
    const out = [];
    for (let i = 0; i < MANY; i++) {
      const id = (await backend.must('POST', '/api/v1/products', { token, body: { name: `洗车海绵 ${i}`, description: '柔软海绵', images: IMG, price: 100, stock: 5, attributes: CATEGORY } })).id;
      await aiVerdict(backend, token, id, { state: 'blocked', word: '海绵' });
      out.push(id);
    }
    return out;
  };
  const app = await adminApp(t, {
    fill,
    setup: ({ desktop }) => {
      failNthAction(desktop, 1);
      desktop.on('RiskCheckByAI', async ([list]) => {
        if (aiFails) throw new Error('AI 服务响应超时');
        const out = [];
        for (const id of list) {
          await aiVerdict(erp.backend, erp.token, id, { state: 'pass', word: '' });
          out.push({ id, violated: false, reason: '普通商品', synced: true });
        }
        return out;
      });
    },
  });
  const { page, desktop, made: ids } = app;
  const holdOf = (id) => page.evaluate((k) => localStorage.getItem(k), 'keloPrecheckHold:' + JSON.stringify(['http://127.0.0.1:8099', 'admin', id]));
  await page.click('.tab[data-page="precheck"]');
  await waitFor(async () => (await page.locator('#pc-count').textContent()) === `共 ${MANY} 件`, { what: 'left list', timeoutMs: 60000 });
  await checkAll(page);
  assert.equal((await tabTexts(page))[0], `已拦截（${MANY}）`);

  // The first chunk's call fails: its 50 are unknown, the last one still goes to the AI.
  await page.click('[data-pc="pick-all"]');
  await page.click('[data-pc="review"]');
  await page.waitForFunction(() => document.querySelector('.pc-summary')?.textContent.startsWith('所选 51 件：'));
  assert.equal(await page.locator('.pc-summary').textContent(), '所选 51 件：已拦截 50 件，已通过 1 件，状态变化或未收到回执 50 件');
  const sent = desktop.callsOf('ApiRequest').filter(([, p]) => p === '/api/v1/upload/precheck-action').map((c) => c[2].items.length);
  assert.deepEqual(sent, [50, 1]);
  assert.deepEqual(desktop.callsOf('RiskCheckByAI'), [[[ids[50]]]]);
  assert.deepEqual(await tabTexts(page), ['已拦截（50）', '待核对（0）', '资料待补（0）', '未查完（0）', '已通过（1）']);

  // Again for the 50, the AI failing: each keeps its hold and shows why.
  aiFails = true;
  await page.click('[data-pc="pick-all"]');
  await page.click('[data-pc="review"]');
  await page.waitForFunction(() => document.querySelector('.pc-summary')?.textContent.startsWith('本次复核未完成'));
  assert.equal(await page.locator('.pc-summary').textContent(), '本次复核未完成，请重新检测：AI 服务响应超时');
  assert.equal(desktop.callsOf('RiskCheckByAI').length, 2);
  assert.equal(await holdOf(ids[0]), 'unsynced');
  assert.equal(await page.locator(`.pc-result[data-rid="${ids[0]}"] .pc-ai`).textContent(), 'AI 待复核：AI 服务响应超时');
  assert.equal(await page.locator('[data-pc="review"]').isDisabled(), false);
});
