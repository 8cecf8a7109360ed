'use strict';
// Diagnostic and pre-check reports from the page to the real kelo-erp, whose
// strict decoders take them; parts kept across a restart of the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startBackend } = require('../extension/lib/backend.js');
const { openApp } = require('./lib/fake_desktop.js');
const { frameSources } = require('./lib/frame_sources.js');
const { waitFor } = require('../extension/lib/timing.js');

const SOURCES = frameSources();

// The page with the frame's functions as globals, signed in as admin.
async function prepare(page, desktop, token) {
  // The page's own start-up finishes first at the login form, so only the
  // functions loaded here use the outbox.
  await page.locator('#login-form').waitFor();
  desktop.config.token = token;
  await page.evaluate(SOURCES);
  await page.evaluate(() => {
    state.username = 'admin';
    state.token = 'x';
  });
}

// Forwards ApiRequest to the backend and keeps each answer beside its call.
function recording(desktop, { refuse } = {}) {
  const answers = [];
  desktop.on('ApiRequest', async ([method, route, body], d) => {
    if (refuse && refuse(route)) {
      answers.push({ route, status: 503, body });
      return { status: 503, data: null };
    }
    const out = await d.forward(method, route, body);
    answers.push({ route, status: out.status, body, data: out.data });
    return out;
  });
  return answers;
}

test('85 rows become parts of 40, 40 and 5 the backend accepts; masked; state texts', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  const app = await openApp({ backend });
  t.after(() => app.close());
  const answers = recording(app.desktop);
  await prepare(app.page, app.desktop, token);

  const { run, early } = await app.page.evaluate(() => {
    const rows = Array.from({ length: 85 }, (_, i) => ({ id: 'p' + i, name: '商品' + i, status: 'failed', reason: 'token=abc 失败' }));
    const r = newDiagnostic();
    r.record('batch-result', '批量改价 85 件', rows);
    return { run: r.run, early: diagStateText(r.run) };
  });
  assert.match(run, /^[0-9a-f]{32}$/);
  assert.equal(early, '记录待同步');
  await waitFor(() => answers.filter((a) => a.route === '/api/v1/diagnostics/report').length === 3, { what: 'three parts' });
  const parts = answers.filter((a) => a.route === '/api/v1/diagnostics/report');
  assert.deepEqual(parts.map((p) => [p.status, p.body.part, p.body.parts, p.body.rows.length]),
    [[200, 1, 3, 40], [200, 2, 3, 40], [200, 3, 3, 5]]);
  assert.equal(new Set(parts.map((p) => p.body.snapshot)).size, 1);
  assert.equal(parts[0].body.rows[0].reason, 'token=[已隐藏] 失败');
  await waitFor(() => app.page.evaluate((id) => diagStateText(id) === '云端已收到', run), { what: 'received' });
  // Stored by the backend as sent.
  const dir = path.join(backend.dirs.data, 'operation-reports', crypto.createHash('sha256').update('admin').digest('hex'), run);
  const snap = fs.readdirSync(dir);
  assert.equal(snap.length, 1);
  assert.deepEqual(fs.readdirSync(path.join(dir, snap[0])).sort(), ['000001.json', '000002.json', '000003.json']);

  // A pre-check round of 45 rows, 41 passing: one part with its counts.
  await app.page.evaluate(() => {
    const rows = [];
    for (let i = 0; i < 41; i++) rows.push({ id: 'ok' + i, name: 'n', ok: true, issues: [] });
    for (let i = 0; i < 4; i++) rows.push({ id: 'bad' + i, name: 'n', ok: false, issues: [{ level: 'error', field: 'price', message: '缺少价格' }] });
    savePrecheckReport(newDiagnostic().run, 'rules', rows, {}, (row) => (row.ok ? 'pass' : 'repair'));
  });
  await waitFor(() => answers.some((a) => a.route === '/api/v1/upload/precheck-report'), { what: 'pre-check part' });
  const pre = answers.find((a) => a.route === '/api/v1/upload/precheck-report');
  assert.equal(pre.status, 200, JSON.stringify(pre.data));
  assert.deepEqual(pre.body.counts, { pass: 41, blocked: 0, repair: 4, pending: 0, missing: 0 });
  assert.deepEqual([pre.body.parts, pre.body.rows.length, pre.body.rows[0].ai], [1, 4, null]);
  assert.deepEqual(pre.data, { ok: true, snapshot: pre.body.snapshot, part: 1, received: 4 });
});

test('parts wait across a restart of the page and go once the backend takes them', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  const app = await openApp({ backend });
  t.after(() => app.close());
  let refusing = true;
  const answers = recording(app.desktop, { refuse: () => refusing });
  await prepare(app.page, app.desktop, token);
  const run = await app.page.evaluate(() => {
    const r = newDiagnostic();
    r.record('end', '上传结束', [{ id: 'a', reason: 'x' }]);
    return r.run;
  });
  await waitFor(() => app.page.evaluate((id) => diagStateText(id) === '问题记录待上传，联网后自动重试', run), { what: 'warning' });

  // The restarted page signs in with the stored token and flushes at entry.
  refusing = false;
  await app.page.reload();
  await app.page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await waitFor(() => answers.some((a) => a.route === '/api/v1/diagnostics/report' && a.status === 200), { what: 'the kept part' });
  const sent = answers.find((a) => a.status === 200 && a.route === '/api/v1/diagnostics/report');
  assert.equal(sent.body.run, run);
});

test('a failed business request carries a diagnostic number; settings do not', async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  app.desktop.on('ApiRequest', ([, route]) =>
    route === '/api/v1/diagnostics/report' ? { status: 200, data: null } : { status: 500, data: { error: '坏了' } });
  await prepare(app.page, app.desktop, 't');
  const out = await app.page.evaluate(async () => {
    const msg = async (p) => api(p).then(() => 'resolved', (e) => e.message);
    return [await msg('/api/v1/products'), await msg('/api/v1/products?x=1'), await msg('/api/v1/settings/logistics')];
  });
  assert.match(out[0], /^坏了 · 诊断编号 [0-9a-f]{32}$/);
  assert.equal(out[1], out[0], 'the same failure within a minute shares its number');
  assert.equal(out[2], '服务器出错了，请稍后再试。'.replace('服务器出错了，请稍后再试。', '坏了'));
});
