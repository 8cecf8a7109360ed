// Diagnostic and pre-check reports from the front end's modules to the real
// kelo-erp, whose strict decoders take them, over an in-memory IndexedDB;
// and the diagnostic number a failed business request carries.
import { setBridge } from './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { api } from '../../web/src/frame/api.js';
import { diagStateText, newDiagnostic, savePrecheckReport } from '../../web/src/frame/diagnostics.js';
import { state } from '../../web/src/frame/frame.js';

const require = createRequire(import.meta.url);
const { IDBFactory, IDBKeyRange } = require('fake-indexeddb');
const { startBackend } = require('../extension/lib/backend.js');
const { waitFor } = require('../extension/lib/timing.js');

// The outbox is its own page script, which hands itself to window.
globalThis.indexedDB = new IDBFactory();
globalThis.IDBKeyRange = IDBKeyRange;
window.keloOutbox = require('../../web/precheck-reports.js');

// A desktop whose ApiRequest goes to the backend with the token, keeping
// each answer beside its call.
function forwarding(backend, token) {
  const answers = [];
  setBridge({
    async ApiRequest(method, route, body) {
      const r = await backend.call(method, route, { token, body: method === 'GET' ? undefined : body });
      const out = { status: r.status, data: r.text === '' ? null : r.body };
      answers.push({ route, status: out.status, body, data: out.data });
      return out;
    },
    ReportError: async () => null,
  });
  return answers;
}

test('85 rows become parts of 40, 40 and 5 the backend accepts; masked; state texts', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  const answers = forwarding(backend, token);
  state.username = 'admin';
  state.token = 'x';

  const rows = Array.from({ length: 85 }, (_, i) => ({ id: 'p' + i, name: '商品' + i, status: 'failed', reason: 'token=abc 失败' }));
  const r = newDiagnostic();
  r.record('batch-result', '批量改价 85 件', rows);
  assert.match(r.run, /^[0-9a-f]{32}$/);
  assert.equal(diagStateText(r.run), '记录待同步');
  await waitFor(() => answers.filter((a) => a.route === '/api/v1/diagnostics/report').length === 3, { what: 'three parts' });
  const parts = answers.filter((a) => a.route === '/api/v1/diagnostics/report');
  assert.deepEqual(parts.map((p) => [p.status, p.body.part, p.body.parts, p.body.rows.length]),
    [[200, 1, 3, 40], [200, 2, 3, 40], [200, 3, 3, 5]]);
  assert.equal(new Set(parts.map((p) => p.body.snapshot)).size, 1);
  assert.equal(parts[0].body.rows[0].reason, 'token=[已隐藏] 失败');
  await waitFor(() => diagStateText(r.run) === '云端已收到', { what: 'received' });
  // Stored by the backend as sent.
  const dir = path.join(backend.dirs.data, 'operation-reports', crypto.createHash('sha256').update('admin').digest('hex'), r.run);
  const snap = fs.readdirSync(dir);
  assert.equal(snap.length, 1);
  assert.deepEqual(fs.readdirSync(path.join(dir, snap[0])).sort(), ['000001.json', '000002.json', '000003.json']);

  // A pre-check round of 45 rows, 41 passing: one part with its counts.
  const round = [];
  for (let i = 0; i < 41; i++) round.push({ id: 'ok' + i, name: 'n', ok: true, issues: [] });
  for (let i = 0; i < 4; i++) round.push({ id: 'bad' + i, name: 'n', ok: false, issues: [{ level: 'error', field: 'price', message: '缺少价格' }] });
  savePrecheckReport(newDiagnostic().run, 'rules', round, {}, (row) => (row.ok ? 'pass' : 'repair'));
  await waitFor(() => answers.some((a) => a.route === '/api/v1/upload/precheck-report'), { what: 'pre-check part' });
  const pre = answers.find((a) => a.route === '/api/v1/upload/precheck-report');
  assert.equal(pre.status, 200, JSON.stringify(pre.data));
  assert.deepEqual(pre.body.counts, { pass: 41, blocked: 0, repair: 4, pending: 0, missing: 0 });
  assert.deepEqual([pre.body.parts, pre.body.rows.length, pre.body.rows[0].ai], [1, 4, null]);
  assert.deepEqual(pre.data, { ok: true, snapshot: pre.body.snapshot, part: 1, received: 4 });
});

test('a failed business request carries a diagnostic number; settings do not', async () => {
  setBridge({
    async ApiRequest(method, route, body) {
      if (route !== '/api/v1/diagnostics/report') return { status: 500, data: { error: '坏了' } };
      return { status: 200, data: { ok: true, snapshot: body.snapshot, part: body.part, received: body.rows.length } };
    },
    ReportError: async () => null,
  });
  state.username = 'admin';
  const msg = (p) => api(p).then(() => 'resolved', (e) => e.message);
  const first = await msg('/api/v1/products');
  assert.match(first, /^坏了 · 诊断编号 [0-9a-f]{32}$/);
  assert.equal(await msg('/api/v1/products?x=1'), first, 'the same failure within a minute shares its number');
  assert.equal(await msg('/api/v1/settings/logistics'), '坏了');
});
