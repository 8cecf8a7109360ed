// A first load of the page form in parts under Node against the real
// kelo-erp, through a fake desktop bridge, with a change made while the parts
// arrive: the list the page ends with equals the whole list asked for
// afresh, whether the parts could be mended by the change set or the page
// had to start over.
import './lib/node_window.mjs';
import { setBridge } from './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { forgetPageList, listProductsForPage, pageListParts } from '../../web/src/frame/api.js';

const require = createRequire(import.meta.url);
const { startBackend } = require('../extension/lib/backend.js');

test('a load in parts with a change between parts gives the fresh list', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const admin = await backend.setupAdmin('admin');
  const bob = (await backend.must('POST', '/api/v1/users', { token: admin, body: { username: 'bob', password: 'secret-123' } })).token;
  pageListParts.first = 2;
  pageListParts.rest = 2;
  t.after(() => Object.assign(pageListParts, { first: 1000, rest: 2500 }));
  const add = async (who, name) => (await backend.must('POST', '/api/v1/products', { token: who, body: { name, images: ['a.jpg'] } })).id;
  for (let i = 0; i < 6; i++) await add(admin, 'p' + i);
  await add(bob, 'bob 的');
  const folder = (await backend.createFolder(admin, '夹')).id;
  const fresh = async () => (await backend.must('GET', '/api/v1/products?view=page', { token: admin })).products;
  const edit = (id, body) => backend.must('PUT', '/api/v1/products/' + id, { token: admin, body });

  // Each change runs just before the load asks for its `before`-th part
  // after the first; L is the list's ids in order before the load. restart:
  // whether the page must ask for the whole list (an id it asked after
  // changed).
  const cases = [
    { name: 'nothing', before: 1, change: async () => {}, restart: false },
    { name: 'a later record trashed', before: 1, change: (L) => backend.must('DELETE', '/api/v1/products/' + L[4], { token: admin }), restart: false },
    { name: 'the record asked after trashed', before: 1, change: (L) => backend.must('DELETE', '/api/v1/products/' + L[1], { token: admin }), restart: true },
    { name: 'a received record edited', before: 2, change: (L) => edit(L[0], { name: '改' }), restart: false },
    { name: 'a received record moved to a folder', before: 2, change: (L) => edit(L[2], { folderId: folder }), restart: false },
    { name: 'a member adds one', before: 1, change: () => add(bob, 'bob 的二'), restart: false },
    {
      name: 'a batch edit over the parts',
      before: 2,
      change: (L) => backend.must('POST', '/api/v1/products/batch', { token: admin, body: { ids: [L[0], L[4]], price: { mode: 'add', value: 3 } } }),
      restart: false,
    },
    { name: 'an undo of a later record', before: 1, change: (L) => backend.must('POST', '/api/v1/products/' + L[4] + '/restore', { token: admin }), restart: false },
    { name: 'an undo of the record asked after', before: 2, change: (L) => backend.must('POST', '/api/v1/products/' + L[3] + '/restore', { token: admin }), restart: true },
  ];
  for (const c of cases) {
    const L = (await fresh()).map((p) => p.id);
    // Edited before the load, so that an undo has a snapshot to go back to.
    for (const id of L) await edit(id, { price: 1 });
    const asked = [];
    let parts = 0;
    setBridge({
      ApiRequest: async (method, route, body) => {
        asked.push(route);
        if (/after=/.test(route) && ++parts === c.before) await c.change(L);
        const r = await backend.call(method, route, { token: admin, body: method === 'GET' ? undefined : body });
        return { status: r.status, data: r.text === '' ? null : r.body };
      },
    });
    forgetPageList();
    const firstParts = [];
    const held = await listProductsForPage((part, total) => firstParts.push([part.length, total]));
    setBridge(null);
    assert.deepEqual(held, await fresh(), c.name);
    assert.equal(firstParts.length, 1, c.name);
    assert.equal(firstParts[0][0], 2, c.name);
    assert.ok(asked.some((r) => /after=/.test(r)), c.name);
    assert.equal(asked.includes('/api/v1/products?view=page'), c.restart, c.name + ': ' + asked.join(' '));
    // The next call asks only for what changed since.
    setBridge({
      ApiRequest: async (method, route) => {
        asked.push(route);
        const r = await backend.call(method, route, { token: admin });
        return { status: r.status, data: r.body };
      },
    });
    asked.length = 0;
    assert.deepEqual(await listProductsForPage(), await fresh(), c.name);
    assert.deepEqual(asked.map((r) => /since=/.test(r)), [true], c.name);
    setBridge(null);
  }
});

test('a list that fits the first part is one request and no change set', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const admin = await backend.setupAdmin('admin');
  for (const n of ['甲', '乙']) await backend.must('POST', '/api/v1/products', { token: admin, body: { name: n } });
  const asked = [];
  setBridge({
    ApiRequest: async (method, route) => {
      asked.push(route);
      const r = await backend.call(method, route, { token: admin });
      return { status: r.status, data: r.body };
    },
  });
  t.after(() => setBridge(null));
  forgetPageList();
  let drawnEarly = 0;
  const held = await listProductsForPage(() => drawnEarly++);
  assert.deepEqual(held.map((p) => p.name).sort(), ['乙', '甲']);
  assert.equal(asked.length, 1);
  assert.equal(drawnEarly, 0);
});
