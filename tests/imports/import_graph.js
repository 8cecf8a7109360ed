'use strict';
// The static imports of the page and extension sources, read as text: ES
// `import`/`export ... from` lines and CommonJS `require('...')`. Dynamic
// import() is left out: it is not part of a module's load order.
const fs = require('node:fs');
const path = require('node:path');

const SOURCE = /\.(?:m|c)?js$/;
// From the start of a line, so that a string or comment that reads like an
// import is not one; the names between may span lines.
const STATIC_IMPORT = /^[ \t]*(?:import|export)\s+(?:[\w$*{}\s,]+?\s+from\s*)?(["'])([^"'\n]+)\1/gm;
const REQUIRE = /^(?![ \t]*\/\/).*?\brequire\(\s*(["'])([^"'\n]+)\1\s*\)/gm;

function sourceFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.name === 'node_modules' || e.name.startsWith('.')) continue;
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...sourceFiles(p));
    else if (SOURCE.test(e.name)) out.push(p);
  }
  return out.sort();
}

function specifiersOf(text) {
  const out = [];
  for (const re of [STATIC_IMPORT, REQUIRE]) for (const m of text.matchAll(re)) out.push(m[2]);
  return out;
}

// A relative specifier as a file: as written, else with ".js" or "/index.js"
// as Node finds a require. Answers null for a file that is not there.
function resolve(from, spec) {
  const base = path.resolve(path.dirname(from), spec);
  for (const p of [base, base + '.js', path.join(base, 'index.js')]) {
    if (fs.existsSync(p) && fs.statSync(p).isFile()) return p;
  }
  return null;
}

// { edges: Map(file -> [file]), missing: ["file: spec"] } over every source
// file under the folders; package names (node:fs, playwright-core) are not
// followed.
function importGraph(dirs) {
  const edges = new Map();
  const missing = [];
  for (const file of dirs.flatMap(sourceFiles)) {
    const to = [];
    for (const spec of specifiersOf(fs.readFileSync(file, 'utf8'))) {
      if (!spec.startsWith('.')) continue;
      const target = resolve(file, spec);
      if (target) to.push(target);
      else missing.push(`${file}: ${spec}`);
    }
    edges.set(file, to);
  }
  return { edges, missing };
}

// One circle per group of files that reach each other (Tarjan's strongly
// connected components): { way, files }, way the files along one circle
// from the group's first file (in path order) back to it, files the group.
function circles(edges) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) || []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const group = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    const selfImport = (edges.get(v) || []).includes(v);
    if (group.length > 1 || selfImport) groups.push(new Set(group));
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return groups.map((group) => ({ way: pathThrough(edges, group), files: [...group].sort() }));
}

// One circle inside a group: a shortest way from its first file back to it.
function pathThrough(edges, group) {
  const start = [...group].sort()[0];
  const back = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of edges.get(v) || []) {
      if (!group.has(w)) continue;
      if (w === start) {
        const way = [start];
        for (let u = v; u !== start; u = back.get(u)) way.splice(1, 0, u);
        return [...way, start];
      }
      if (!back.has(w)) {
        back.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

module.exports = { importGraph, circles, specifiersOf };
