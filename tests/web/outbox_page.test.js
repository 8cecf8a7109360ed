'use strict';
// The report outbox in the built page: a failed request's diagnostic part,
// refused by the backend, waits across a restart of the page and goes once
// the backend takes it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startBackend } = require('../extension/lib/backend.js');
const { openApp } = require('./lib/fake_desktop.js');
const { waitFor } = require('../extension/lib/timing.js');

test('a refused part waits across a restart of the page and goes at the next sign-in', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  let refusing = true;
  const answers = [];
  const app = await openApp({
    backend,
    beforeLoad: (page, desktop) => {
      desktop.config.token = token;
      desktop.on('ApiRequest', async ([method, route, body], d) => {
        if (refusing && route.split('?')[0] === '/api/v1/products') return { status: 500, data: { error: '列表坏了' } };
        if (refusing && route === '/api/v1/diagnostics/report') {
          answers.push({ route, status: 503, body });
          return { status: 503, data: null };
        }
        const out = await d.forward(method, route, body);
        answers.push({ route, status: out.status, body, data: out.data });
        return out;
      });
    },
  });
  t.after(() => app.close());
  const { page } = app;
  // The list's failed load names its diagnostic run.
  await page.waitForFunction(() => /诊断编号/.test(document.querySelector('#toast')?.textContent || ''));
  const run = (await page.locator('#toast').textContent()).match(/^加载商品失败：列表坏了 · 诊断编号 ([0-9a-f]{32})$/)[1];
  await waitFor(() => answers.some((a) => a.route === '/api/v1/diagnostics/report' && a.status === 503), { what: 'the refused part' });

  // The restarted page signs in with the stored token and flushes at entry.
  refusing = false;
  await page.reload();
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await waitFor(() => answers.some((a) => a.route === '/api/v1/diagnostics/report' && a.status === 200), { what: 'the kept part' });
  const sent = answers.find((a) => a.status === 200 && a.route === '/api/v1/diagnostics/report');
  assert.equal(sent.body.run, run);
  assert.equal(sent.body.phase, 'request-error');
  assert.deepEqual(app.errors, []);
});
