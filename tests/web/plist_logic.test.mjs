// The product list's pure rules under Node: variant count (規格數量), page size,
// the drawing order, sort cycle, pager numbers, tree and picker flattening,
// size and time formats.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { folderOptions, treeRows } from '../../web/src/library/folders.js';
import { UNCAT } from '../../web/src/frame/frame.js';
import { drawnProducts, nextSort, pageSizeOf, pagerNumbers, specCountOf } from '../../web/src/library/plist_logic.js';
import { fmtDeletedAt, fmtSize } from '../../web/src/library/trash.js';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('variant count (規格數量): specCount, then models, then option product, then 1', () => {
  const cases = [
    [{ specCount: 7, models: [1, 2] }, 7],
    [{ specCount: 0, models: [1, 2] }, 0],
    [{ specCount: '3', models: [1, 2] }, 2],
    [{ models: [] }, 0],
    [{ variations: [{ options: ['a', 'b'] }, { options: ['x', 'y', 'z'] }] }, 6],
    [{ variations: [{ options: ['a', 'b'] }, { options: [] }, { name: 'n' }] }, 2],
    [{ variations: [{ options: [] }] }, 1],
    [{}, 1],
    [null, 1],
  ];
  for (const [p, want] of cases) assert.equal(specCountOf(p), want, JSON.stringify(p));
});

test('page size: the three sizes kept, anything else is all', () => {
  for (const [v, want] of [['50', '50'], ['500', '500'], ['1000', '1000'], ['all', 'all'], ['100', 'all'], [null, 'all'], ['', 'all'], [' 50', 'all']]) {
    assert.equal(pageSizeOf(v), want, String(v));
  }
});

test('drawing order: scope, shop, page, search in the page, sort in the page, videos first', () => {
  const P = (id, o = {}) => ({ id, name: o.name || id, folderId: o.f || '', owner: o.owner || 'ann', price: o.price,
    source: { shopName: o.shop || '', itemId: o.item || '', platform: o.platform || 'shopee' }, video: o.video || '',
    shipping: o.days === undefined ? undefined : { daysToShip: o.days } });
  const all = [
    P('a', { f: 'F', price: 5, shop: ' 甲 ' }), P('b', { f: 'F', price: 1, shop: '乙' }), P('c', { f: 'G', price: 3 }),
    P('d', { price: 9, owner: 'bob', video: ' ' }), P('e', { f: 'F', price: 2, shop: '甲', video: 'v.mp4' }),
    P('Xy', { f: 'F', item: '777', days: 4 }),
  ];
  const ids = (r) => plain(r.items.map((p) => p.id));
  const draw = (o) => drawnProducts(all, { pageSize: 'all', page: 1, ...o });
  assert.deepEqual(ids(draw({ folder: 'F' })), ['a', 'b', 'e', 'Xy'], 'one folder, not its subfolders');
  assert.deepEqual(ids(draw({ folder: UNCAT })), ['d']);
  assert.deepEqual(ids(draw({ folder: 'owner:bob' })), ['d']);
  assert.deepEqual(ids(draw({ shops: new Set(['甲']) })), ['a', 'e'], 'shop names trimmed');
  assert.deepEqual(ids(draw({ shops: new Set(['未命名店铺']) })), ['c', 'd', 'Xy']);
  // Page 2 of size 50 over 6 clamps to page 1; search finds only inside the page.
  const paged = drawnProducts(all, { pageSize: '50', page: 9, search: 'xY' });
  assert.deepEqual([paged.page, paged.pages, ids(paged)], [1, 1, ['Xy']]);
  const big = Array.from({ length: 120 }, (_, i) => P('p' + i, { price: 120 - i }));
  const second = drawnProducts(big, { pageSize: '50', page: 2, search: 'P5' });
  assert.deepEqual([second.total, second.pages, second.pageCount], [120, 3, 50]);
  assert.deepEqual(ids(second), Array.from({ length: 10 }, (_, i) => 'p5' + i));
  assert.equal(ids(drawnProducts(big, { pageSize: '50', page: 2, search: 'p11' })).length, 0, 'other pages are not searched');
  // Sorting stays inside the page: page 3 by price ascending is p119..p100.
  const sorted = drawnProducts(big, { pageSize: '50', page: 3, sortKey: 'price', sortDir: 1 });
  assert.deepEqual(ids(sorted), Array.from({ length: 20 }, (_, i) => 'p' + (119 - i)));
  assert.deepEqual(ids(draw({ sortKey: 'price', sortDir: -1 })), ['d', 'a', 'c', 'e', 'b', 'Xy'], 'missing price is 0');
  assert.deepEqual(ids(draw({ sortKey: 'days', sortDir: -1 })), ['Xy', 'a', 'b', 'c', 'd', 'e'], 'missing days is 1, ties keep order');
  assert.deepEqual(ids(draw({ video: true })), ['e', 'a', 'b', 'c', 'd', 'Xy'], 'a blank video is none');
  const empty = drawnProducts([], { pageSize: 'all', page: 1 });
  assert.deepEqual([empty.total, empty.pages, empty.page, empty.items.length], [0, 1, 1, 0]);
});

test('name sort uses Chinese collation on lower-cased names', () => {
  const items = ['香蕉', 'apple', 'Banana', '苹果'].map((name) => ({ id: name, name }));
  const r = drawnProducts(items, { pageSize: 'all', page: 1, sortKey: 'name', sortDir: 1 });
  const want = items.map((p) => p.name).sort((a, b) => new Intl.Collator('zh').compare(a.toLowerCase(), b.toLowerCase()));
  assert.deepEqual(r.items.map((p) => p.name), want);
});

test('header cycle and pager numbers', () => {
  assert.deepEqual(plain(nextSort('', 1, 'price')), { key: 'price', dir: 1 });
  assert.deepEqual(plain(nextSort('price', 1, 'price')), { key: 'price', dir: -1 });
  assert.deepEqual(plain(nextSort('price', -1, 'price')), { key: '', dir: 1 });
  assert.deepEqual(plain(nextSort('price', -1, 'name')), { key: 'name', dir: 1 });
  for (const [p, n, want] of [[1, 1, [1]], [1, 9, [1, 2, 3]], [5, 9, [3, 4, 5, 6, 7]], [9, 9, [7, 8, 9]], [2, 3, [1, 2, 3]]]) {
    assert.deepEqual(plain(pagerNumbers(p, n)), want, `${p}/${n}`);
  }
});

test('tree rows: member sees every root; administrator own roots, then members in order', () => {
  const folders = [
    { id: 'z1', owner: 'zed', name: 'Z根', parentId: '' },
    { id: 'a1', owner: 'admin', name: '我的', parentId: '' },
    { id: 'a2', owner: 'admin', name: '子', parentId: 'a1' },
    { id: 'b1', owner: 'bob', name: 'B根', parentId: '' },
    { id: 'b2', owner: 'bob', name: 'B子', parentId: 'b1' },
    { id: 'o1', owner: '', name: '旧', parentId: '' },
    { id: 'lost', owner: 'bob', name: '孤', parentId: 'gone' },
  ];
  const products = [{ folderId: 'b2', owner: 'bob' }, { folderId: 'b2', owner: 'bob' }, { folderId: '', owner: 'bob' }, { folderId: 'a1', owner: 'admin' }];
  const row = (r) => [r.kind, r.id, r.depth, r.count, r.hasChildren, r.root];
  const admin = treeRows(folders, products, { isAdmin: true, username: 'admin', collapsed: new Set() });
  assert.deepEqual(plain(admin.map(row)), [
    ['folder', 'a1', 0, 1, true, true], ['folder', 'a2', 1, 0, false, false], ['folder', 'o1', 0, 0, false, true],
    ['owner', 'owner:bob', 0, 3, true, true], ['folder', 'b1', 1, 0, true, true], ['folder', 'b2', 2, 2, false, false],
    ['folder', 'lost', 1, 0, false, false],
    ['owner', 'owner:zed', 0, 0, true, true], ['folder', 'z1', 1, 0, false, true],
  ]);
  const folded = treeRows(folders, products, { isAdmin: true, username: 'admin', collapsed: new Set(['owner:bob', 'a1']) });
  assert.deepEqual(plain(folded.map((r) => r.id)), ['a1', 'o1', 'owner:bob', 'owner:zed', 'z1']);
  const member = treeRows(folders.filter((f) => f.owner === 'bob'), products, { isAdmin: false, username: 'bob' });
  assert.deepEqual(plain(member.map((r) => [r.id, r.depth])), [['b1', 0], ['b2', 1], ['lost', 0]]);
});

test('tree counts follow each list: a refreshed list of the same length with products moved and handed over', () => {
  const folders = [{ id: 'f1', owner: 'admin', name: '一', parentId: '' }, { id: 'f2', owner: 'admin', name: '二', parentId: '' }];
  const opts = { isAdmin: true, username: 'admin', collapsed: new Set() };
  const counts = (list) => plain(treeRows(folders, list, opts).map((r) => [r.id, r.count]));
  const before = [{ id: 'a', folderId: 'f1', owner: 'admin' }, { id: 'b', folderId: 'f1', owner: 'bob' }, { id: 'c', folderId: '', owner: 'bob' }];
  assert.deepEqual(counts(before), [['f1', 2], ['f2', 0], ['owner:bob', 2]]);
  const after = [{ id: 'a', folderId: 'f2', owner: 'admin' }, { id: 'b', folderId: 'f1', owner: 'carol' }, { id: 'c', folderId: 'f2', owner: 'bob' }];
  assert.deepEqual(counts(after), [['f1', 1], ['f2', 2], ['owner:bob', 1], ['owner:carol', 1]]);
  assert.deepEqual(counts(before), [['f1', 2], ['f2', 0], ['owner:bob', 2]]);
});

test('picker options: depth-first in list order, one ideographic space per level and └', () => {
  const folders = [
    { id: '1', name: 'A', parentId: '' }, { id: '2', name: 'B', parentId: '' }, { id: '3', name: 'A1', parentId: '1' },
    { id: '4', name: 'A1x', parentId: '3' }, { id: '5', name: 'B1', parentId: '2' },
  ];
  assert.deepEqual(plain(folderOptions(folders).map((o) => [o.value, o.label])), [
    ['1', 'A'], ['3', '　└ A1'], ['4', '　　└ A1x'], ['2', 'B'], ['5', '　└ B1'],
  ]);
});

test('size and deletion time formats', () => {
  for (const [b, want] of [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB'], [1073741824, '1.00 GB'], [2.5 * 1073741824, '2.50 GB'], [undefined, '0 B']]) {
    assert.equal(fmtSize(b), want, String(b));
  }
  const local = new Date(2026, 0, 2, 3, 4, 5);
  assert.equal(fmtDeletedAt(local.toISOString()), '2026-01-02 03:04');
  for (const t of ['昨天', 'not a time', '']) assert.equal(fmtDeletedAt(t), t);
});
