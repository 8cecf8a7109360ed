// The page form's refresh under Node against the real kelo-erp, through a
// fake desktop bridge: after each change the list the page holds, built from
// change sets, equals the whole list asked for afresh; a change set that
// does not add up falls back to the whole list.
import './lib/node_window.mjs';
import { setBridge } from './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { listProductsForPage } from '../../web/src/frame/api.js';
import { mergePageList } from '../../web/src/library/plist_logic.js';

const require = createRequire(import.meta.url);
const { startBackend } = require('../extension/lib/backend.js');

test('change sets after trash, restore, undo, folder moves, batch edits and a member\'s product give the fresh list', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const admin = await backend.setupAdmin('admin');
  const bob = (await backend.must('POST', '/api/v1/users', { token: admin, body: { username: 'bob', password: 'secret-123' } })).token;
  let token = admin;
  const asked = [];
  setBridge({
    ApiRequest: async (method, route, body) => {
      asked.push(route);
      const r = await backend.call(method, route, { token, body: method === 'GET' ? undefined : body });
      return { status: r.status, data: r.text === '' ? null : r.body };
    },
  });
  t.after(() => setBridge(null));
  const add = async (who, name, extra = {}) =>
    (await backend.must('POST', '/api/v1/products', { token: who, body: { name, images: ['a.jpg', 'b.jpg'], ...extra } })).id;
  const ids = [];
  for (const n of ['甲', '乙', '丙', '丁']) ids.push(await add(admin, n));
  ids.push(await add(bob, 'bob 的'));
  const folder = (await backend.createFolder(admin, '夹')).id;
  const fresh = async () => (await backend.must('GET', '/api/v1/products?view=page', { token })).products;

  const steps = [
    ['nothing', async () => {}],
    ['trash', () => backend.must('DELETE', '/api/v1/products/' + ids[1], { token: admin })],
    ['restore', () => backend.must('POST', '/api/v1/trash/' + ids[1] + '/restore', { token: admin })],
    ['edit', () => backend.must('PUT', '/api/v1/products/' + ids[2], { token: admin, body: { name: '丙二' } })],
    ['undo', () => backend.must('POST', '/api/v1/products/' + ids[2] + '/restore', { token: admin })],
    ['folder move', () => backend.must('PUT', '/api/v1/products/' + ids[0], { token: admin, body: { folderId: folder } })],
    ['batch edit', () => backend.must('POST', '/api/v1/products/batch', { token: admin, body: { ids: [ids[0], ids[3], ids[4]], price: { mode: 'add', value: 3 } } })],
    ['a member adds one', () => add(bob, 'bob 的二')],
    ['a member trashes one', () => backend.must('DELETE', '/api/v1/products/' + ids[4], { token: bob })],
    ['the folder goes', () => backend.must('DELETE', '/api/v1/folders/' + folder, { token: admin })],
  ];
  assert.deepEqual(await listProductsForPage(), await fresh());
  for (const [name, change] of steps) {
    await change();
    asked.length = 0;
    const held = await listProductsForPage();
    assert.deepEqual(held, await fresh(), name);
    assert.equal(asked.length, 1, name);
    assert.match(asked[0], /since=/, name);
  }
  // Another user's page gets that user's whole list, never a change set.
  token = bob;
  asked.length = 0;
  const mine = await listProductsForPage();
  assert.deepEqual(mine, await fresh());
  assert.deepEqual(mine.map((p) => p.name), ['bob 的二']);
});

test('merging: positions, removals, nothing changed, and answers that do not add up', () => {
  const P = (id, v = 0) => ({ id, v });
  const held = [P('a'), P('b'), P('c'), P('d')];
  const cases = [
    ['whole list', { products: [P('x')] }, [P('x')]],
    ['nothing changed keeps the list', { changed: [], at: [], removed: [] }, held],
    ['a removal', { changed: [], at: [], removed: ['b'], total: 3 }, [P('a'), P('c'), P('d')]],
    ['an edit in place', { changed: [P('c', 1)], at: [2], removed: [], total: 4 }, [P('a'), P('b'), P('c', 1), P('d')]],
    ['moved to the front, one added last', { changed: [P('d', 1), P('e')], at: [0, 4], removed: [], total: 5 }, [P('d', 1), P('a'), P('b'), P('c'), P('e')]],
    ['moved back, with a removal before it', { changed: [P('a', 1)], at: [2], removed: ['b'], total: 3 }, [P('c'), P('d'), P('a', 1)]],
    ['a total that does not match', { changed: [], at: [], removed: ['b'], total: 4 }, null],
    ['a position past the end', { changed: [P('e')], at: [9], removed: [] }, null],
    ['lengths that differ', { changed: [P('e')], at: [], removed: [] }, null],
    ['no answer', null, null],
  ];
  for (const [name, answer, want] of cases) {
    const got = mergePageList(held, answer);
    if (want === held) assert.equal(got, held, name);
    else assert.deepEqual(got, want, name);
  }
  assert.deepEqual(held, [P('a'), P('b'), P('c'), P('d')], 'the held list is never changed in place');
});
