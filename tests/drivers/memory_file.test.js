'use strict';
// The memory file is read without JSON.parse and written back by splicing
// into the bytes it was read as. Whatever the file holds, a run must see the
// keys JSON.parse would see, and leave a file that JSON.parse reads as the
// old document with the run's entries set.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { localTime, isObject } = require('../../drivers/lib/files.js');
const { loadMemory } = require('../../drivers/lib/memory.js');
const { manualClock, tempDir } = require('./lib/fakes.js');

// What the file means to a reader that parses it whole.
function parsedEntries(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (_) {
    doc = undefined;
  }
  if (!isObject(doc)) doc = {};
  if (!isObject(doc.entries)) doc.entries = {};
  return doc;
}

// Loads text as the memory file, checks what the run sees against
// JSON.parse, remembers a new key and again an old one, and answers the
// file left behind, parsed, with what it should hold.
function roundTrip(dir, text, what) {
  const file = path.join(dir, 'collected.json');
  fs.rmSync(file, { force: true });
  fs.rmSync(`${file}.journal`, { force: true });
  fs.writeFileSync(file, text);
  const clock = manualClock();
  const want = parsedEntries(text);
  const keys = Object.keys(want.entries);
  const m = loadMemory(file, clock);
  assert.equal(m.count(), keys.length, `${what}: count`);
  for (const k of keys) assert.ok(m.has(k), `${what}: has ${JSON.stringify(k)}`);
  assert.equal(m.has('no-such-key'), false, what);

  const at = localTime(clock.now());
  m.remember('990000000001', { shop: '店 "一"' });
  want.entries['990000000001'] = { shop: '店 "一"', lastSuccessfulAt: at };
  if (keys.length) {
    const old = keys[keys.length - 1];
    m.remember(old, { note: 'again' });
    want.entries[old] = { ...(isObject(want.entries[old]) ? want.entries[old] : {}), note: 'again', lastSuccessfulAt: at };
  }
  assert.equal(m.count(), keys.length + 1, `${what}: count after`);
  assert.deepEqual(m.doc(), want, `${what}: the document in memory`);
  m.flush();
  let left;
  assert.doesNotThrow(() => (left = JSON.parse(fs.readFileSync(file, 'utf8'))), `${what}: the file left is JSON`);
  assert.deepEqual(left, want, `${what}: the file left`);
  assert.equal(loadMemory(file, clock).count(), keys.length + 1, `${what}: count at the next load`);
}

test('odd but valid memory files are read as JSON.parse reads them and keep every member through a fold', () => {
  const dir = tempDir();
  const cases = [
    ['compact', '{"entries":{"111111":{"lastSuccessfulAt":"a"},"222222":{}}}'],
    ['empty entries', '{"entries":{}}'],
    ['empty object', '{}'],
    ['spaced and indented', '\n{ "v" : 1 ,\n  "entries" : {\r\n\t"111111" : { "lastSuccessfulAt" : "a" } ,\n "222222":{ } }  ,"w":[ ] }\n '],
    ['entries before and after other members', '{"a":[1,-2.5e+3,true,false,null,{"b":[[]]}],"entries":{"1":{"x":[{"}":"{"}]}},"z":"\\"}\\\\"}'],
    ['entry values not objects', '{"entries":{"111111":5,"222222":"s","333333":null,"444444":[1]}}'],
    ['keys with escapes and beyond ASCII', '{"entries":{"\\u0031\\u0032":{},"商品":{"n":1},"a\\"b":{},"12":{"dup":true}}}'],
    ['keys looking alike', '{"entries":{"1":{},"11":{},"111":{},"0":{},"":{}}}'],
    ['a key given twice', '{"entries":{"111111":{"first":1},"222222":{},"111111":{"second":2}}}'],
    ['entries given twice', '{"entries":{"1":{}},"other":0,"entries":{"2":{},"3":{}}}'],
    ['entries last given as no object', '{"entries":{"1":{}},"entries":[1,2],"v":1}'],
    ['entries an array', '{"entries":[1,2],"v":1}'],
    ['no entries', '{"v":{"entries":{"9":{}}}}'],
    ['more keys than its size foretold', `{"entries":{${Array.from({ length: 5000 }, (_, i) => `"${i}":0`).join(',')}}}`],
  ];
  for (const [what, text] of cases) roundTrip(dir, text, what);

  // Nesting deeper than a recursive reader could follow (JSON.parse reads
  // it); compared as text, since deepEqual itself recurses.
  const file = path.join(dir, 'collected.json');
  const deep = (entries) => `{"deep":${'['.repeat(100000)}${']'.repeat(100000)},"entries":${entries}}`;
  fs.writeFileSync(file, deep('{"1":{}}'));
  const clock = manualClock();
  const m = loadMemory(file, clock);
  assert.deepEqual([m.count(), m.has('1')], [1, true]);
  m.remember('2');
  m.flush();
  assert.equal(fs.readFileSync(file, 'utf8'), deep(`{"1":{},"2":{"lastSuccessfulAt":"${localTime(clock.now())}"}}`));
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a file JSON.parse refuses reads as empty, whatever part of a good one it is', () => {
  const dir = tempDir();
  const good = '{"v":[1,2.5,"a\\n"],"entries":{"111111":{"lastSuccessfulAt":"2026-01-01T00:00:00.000+08:00"},"222222":{"n":-0.5e3}},"t":true}';
  const broken = [
    ['not JSON', 'entries'],
    ['an array', '[{"entries":{}}]'],
    ['trailing text', `${good} x`],
    ['two documents', `${good}{}`],
    ['trailing comma', '{"entries":{"1":{},}}'],
    ['leading zero', '{"entries":{"1":{"n":01}}}'],
    ['bare word', '{"entries":{"1":{"n":tru}}}'],
    ['control character in a string', '{"entries":{"1":{"s":"a\u0001"}}}'],
    ['bad escape', '{"entries":{"1":{"s":"\\x41"}}}'],
    ['short unicode escape', '{"entries":{"1":{"s":"\\u12"}}}'],
    ['single quotes', "{'entries':{}}"],
    ['byte order mark', `\ufeff${good}`],
    ['unclosed nesting', '{"entries":{"1":{}},"a":[[[{}]]}'],
  ];
  // Every cut of a good file, as a write by a program without our rename
  // could leave it, and every byte left out.
  for (let i = 0; i < good.length; i++) {
    broken.push([`cut at ${i}`, good.slice(0, i)]);
    broken.push([`byte ${i} left out`, good.slice(0, i) + good.slice(i + 1)]);
  }
  for (const [what, text] of broken) {
    let parses = true;
    try {
      JSON.parse(text);
    } catch (_) {
      parses = false;
    }
    // Some left-out bytes still leave JSON ("2.5" to "25"); those must read as it.
    if (!parses) assert.equal(Object.keys(parsedEntries(text).entries).length, 0, what);
    roundTrip(dir, text, what);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});
