'use strict';
// No import circle in the front end, the extension or the drivers: a module
// is loaded after everything it imports, and a circle makes that order depend
// on which file happens to load first.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { importGraph, circles, specifiersOf } = require('./import_graph.js');

const REPO = path.join(__dirname, '..', '..');
const TREES = ['web/src', 'extension', 'drivers'];

const rel = (f) => path.relative(REPO, f);
const shown = ({ way, files }) => `${way.map(rel).join(' -> ')} (the files that reach each other: ${files.map(rel).join(', ')})`;

for (const tree of TREES) {
  test(`${tree} imports no module that imports it back`, () => {
    const { edges, missing } = importGraph([path.join(REPO, tree)]);
    assert.ok(edges.size > 5, `read the modules of ${tree}`);
    assert.deepEqual(missing.map((m) => path.relative(REPO, m)), [], 'imports of missing files');
    const found = circles(edges).map(shown);
    assert.deepEqual(found, [], `import circles:\n${found.join('\n')}`);
  });
}

test('the reader finds every static import form and no dynamic or quoted one', () => {
  const text = [
    "import a from './a.js';",
    'import {',
    '  b,',
    '  c as d,',
    '} from "./b.js";',
    "import * as e from './e.js';",
    "import './side.js';",
    "export { f } from './f.js';",
    "export * from './g.js';",
    "const h = require('./h.js');",
    "  const { i } = require('../i.js');",
    "// import x from './commented.js'; require('./commented.js')",
    "const later = await import('./dynamic.js');",
    "const s = \"import q from './in-a-string.js'\";",
  ].join('\n');
  assert.deepEqual(specifiersOf(text), ['./a.js', './b.js', './e.js', './side.js', './f.js', './g.js', './h.js', '../i.js']);
});

test('a circle is named by its files, a missing import by its specifier', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-imports-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const write = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  };
  // a -> b -> c -> a, with d importing into the circle and e importing itself.
  write('a.js', "import { b } from './sub/b.js';\n");
  write('sub/b.js', "import { c } from '../c.js';\nimport 'node:fs';\n");
  write('c.js', "export { a } from './a.js';\n");
  write('d.js', "import './a.js';\nimport './gone.js';\n");
  write('e.js', "require('./e');\n");
  write('f.cjs', "require('./a.js');\n");
  const { edges, missing } = importGraph([dir]);
  const named = (c) => [c.way, c.files].map((list) => list.map((f) => path.relative(dir, f)));
  assert.deepEqual(circles(edges).map(named).sort(), [
    [
      ['a.js', 'sub/b.js', 'c.js', 'a.js'],
      ['a.js', 'c.js', 'sub/b.js'],
    ],
    [['e.js', 'e.js'], ['e.js']],
  ]);
  assert.deepEqual(missing.map((m) => path.relative(dir, m)), ['d.js: ./gone.js']);
});
