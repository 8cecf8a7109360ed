// The title page's number fields, stored word count and folder filter under Node.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { concOf, folderProducts, kwLimitOf, lenOf, workerCount } from '../../web/src/title/title_logic.js';

test('stored word count: only an offered count is kept', () => {
  const cases = [[null, 350], ['100', 100], ['500', 500], ['350', 350], ['250', 350], ['1000', 350], ['abc', 350], ['', 350], [' 200', 200], ['2e2', 350]];
  for (const [stored, want] of cases) assert.equal(kwLimitOf(stored), want, String(stored));
});

test('concurrency and workers; the length fields', () => {
  const conc = [['', 350, 18], [undefined, 350, 18], ['abc', 350, 18], ['0', 1, 1], ['-5', 1, 1], ['20', 20, 1], ['21', 21, 2], ['350', 350, 18], ['600', 500, 25], ['40.9', 40, 2]];
  for (const [v, c, w] of conc) assert.deepEqual([concOf(v), workerCount(v)], [c, w], String(v));
  for (const [v, want] of [['', 50], ['0', 0], ['-1', 50], ['x', 50], ['70', 70]]) assert.equal(lenOf(v, 50), want, v);
});

// What the folder filter must answer: a scan of the whole list as it is now.
function scanned(list, folder, q) {
  q = q.trim().toLowerCase();
  return !folder ? [] : list.filter((p) => (p.folderId || '') === folder &&
    (!q || [p.name, (p.source || {}).itemId, (p.source || {}).shopName].some((v) => v != null && String(v).toLowerCase().includes(q))));
}

test('a folder\'s products follow the list through every way it changes', () => {
  const list = [];
  for (let i = 0; i < 30; i++) list.push({ id: 'p' + i, name: '旅行包 ' + i, folderId: ['a', 'b', ''][i % 3], source: { itemId: 1000 + i, shopName: i % 2 ? 'Shop-X' : '乙店' } });
  const check = (products, why) => {
    for (const folder of ['a', 'b', '', 'none']) {
      for (const q of ['', ' shop-x ', '1007', '旅行包 2', 'nothing']) {
        assert.deepEqual(folderProducts(products, folder, q).map((p) => p.id), scanned(products, folder, q).map((p) => p.id), `${why}: ${folder} / ${q}`);
      }
    }
  };
  check(list, 'first');
  // The caller may keep and change what it is given.
  folderProducts(list, 'a', '').length = 0;
  check(list, 'after a caller emptied its answer');
  list.push({ id: 'new', name: 'Shop-X 新品', folderId: 'a' });
  check(list, 'an entry added in place');
  list.splice(3, 4);
  check(list, 'entries taken away in place');
  list[0].name = 'renamed';
  check(list, 'an entry renamed in place');
  const fresh = list.map((p, i) => Object.assign({}, p, { folderId: i % 2 ? 'a' : 'b' }));
  check(fresh, 'another list');
  check(list, 'the first list again');
  assert.deepEqual(folderProducts(undefined, 'a', ''), []);
});
