'use strict';
// The popup's texts and folder list, without a browser.
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('../../extension/popup/popup-logic.js');

const f = (id, name, parentId) => (parentId === undefined ? { id, name } : { id, name, parentId });

test('folders come depth-first from the top, children in the order listed, orphans left out', () => {
  const cases = [
    { what: 'empty or not a list', folders: null, want: [] },
    {
      what: 'children after their parent, in backend order',
      folders: [f('c', 'C', 'a'), f('a', 'A', ''), f('d', 'D'), f('b', 'B', 'a'), f('e', 'E', 'c')],
      want: ['A/0', 'C/1', 'E/2', 'B/1', 'D/0'],
    },
    {
      what: 'a missing parent hides the folder and everything below it',
      folders: [f('a', 'A', ''), f('x', 'X', 'gone'), f('y', 'Y', 'x')],
      want: ['A/0'],
    },
    { what: 'a loop of parents is never entered', folders: [f('p', 'P', 'q'), f('q', 'Q', 'p')], want: [] },
    { what: 'entries without an id are skipped', folders: [{ name: 'nameless' }, 7, f('a', 'A')], want: ['A/0'] },
  ];
  for (const c of cases) {
    const got = P.flattenFolders(c.folders).map((x) => `${x.name}/${x.depth}`);
    assert.deepEqual(got, c.want, c.what);
  }
});

test('option texts indent with full-width spaces and "└ ", and give the name back', () => {
  const cases = [
    { name: 'A', depth: 0, text: 'A' },
    { name: 'B', depth: 1, text: '\u3000└ B' },
    { name: '  C', depth: 2, text: '\u3000\u3000└   C' },
    { name: '<b>x</b>', depth: 0, text: '<b>x</b>' },
  ];
  for (const c of cases) {
    assert.equal(P.optionText(c.name, c.depth), c.text);
    assert.equal(P.folderNameOf(c.text), c.name.trimStart());
  }
});

test('an empty address becomes the local default, any other is trimmed', () => {
  const cases = [
    ['', 'http://127.0.0.1:8099'],
    ['   ', 'http://127.0.0.1:8099'],
    [undefined, 'http://127.0.0.1:8099'],
    [' http://10.0.0.2:8099/ ', 'http://10.0.0.2:8099/'],
  ];
  for (const [input, want] of cases) assert.equal(P.backendUrlOf(input), want, JSON.stringify(input));
});

test('status texts for save, folder loading and pairing; a reply that is not an object counts as {}', () => {
  const cases = [
    [P.savedText(''), '已保存 ✓（未分类）'],
    [P.savedText('女装'), '已保存 ✓（采集到：女装）'],
    [P.listFailedText({ ok: false, error: 'HTTP 401' }), '（加载失败：HTTP 401）'],
    [P.listFailedText(undefined), '（加载失败：加载失败）'],
    [P.listFailedText('<html>'), '（加载失败：加载失败）'],
    [P.pairFailedText({ ok: false, error: '配对码无效或已过期' }), '配对失败：配对码无效或已过期'],
    [P.pairFailedText({ ok: false }), '配对失败'],
    [P.pairFailedText('not json'), '配对失败'],
    [P.pairFailedText([{ error: 'in a list' }]), '配对失败'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.equal(P.STATUS_MS, 2600);
});
