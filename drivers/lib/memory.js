'use strict';
// The collected-goods memory {entries: {key: {lastSuccessfulAt, ...}}}; other
// top-level keys (the desktop merges the cloud's copy in) are kept.
// Rewriting a file of 100,000 goods for every one collected would cost more
// than the step itself, so each new entry is first appended as one line to
// the file's journal; the journal is folded into the file when it grows and
// at the end of a run, and read over the file at load.
//
// The file is never parsed whole: a run needs only which keys it holds, so
// its bytes are kept as read with where each entry lies (key_index.js), and
// a fold writes those bytes again with the changed entries spliced in.
const fs = require('node:fs');
const { writeFileAtomic, isObject, appendLine, localTime } = require('./files.js');
const { scanObject, keyText, skipSpace, skipValue } = require('./json_spans.js');
const { indexObject } = require('./key_index.js');

const FOLD_AFTER_LINES = 2000;
const EMPTY = Buffer.from('{"entries":{}}');

// The journal's entries. A torn last line (a driver killed in the middle of
// a write) is cut off the file, so the next entry starts a line of its own
// instead of joining the torn one, which would lose both.
function readJournal(file) {
  let raw;
  try {
    raw = fs.readFileSync(file);
  } catch (_) {
    return [];
  }
  const end = raw.lastIndexOf(0x0a) + 1;
  if (end < raw.length) fs.truncateSync(file, end);
  const out = [];
  for (const line of raw.toString('utf8', 0, end).split('\n')) {
    if (!line) continue;
    try {
      const r = JSON.parse(line);
      if (isObject(r) && typeof r.key === 'string' && isObject(r.entry)) out.push(r);
    } catch (_) {
      // A damaged line; the others stand.
    }
  }
  return out;
}

// The top-level object in bytes, in one pass: {entries: what indexObject
// answers for its "entries" member (the last one, as JSON.parse reads equal
// keys; undefined when that is no object), members: [[valueStart,
// valueEnd, isEntries]], close}; or undefined when the bytes are not one
// JSON object.
function readTop(bytes) {
  const members = [];
  let entries;
  const top = scanObject(bytes, skipSpace(bytes, 0), (ks, ke, escaped, vs) => {
    const isEntries = keyText(bytes, ks, ke, escaped) === 'entries';
    const index = isEntries && bytes[vs] === 0x7b ? indexObject(bytes, vs) : undefined;
    const ve = index ? index.end : skipValue(bytes, vs);
    if (isEntries) entries = index;
    members.push([vs, ve, isEntries]);
    return ve;
  });
  if (!top || skipSpace(bytes, top.end) !== bytes.length) return undefined;
  return { entries, members, close: top.close };
}

// The file's bytes with an "entries" object in them, where that object
// ends, and where each of its entries starts. A missing or unreadable file
// reads as empty (and is replaced at the first fold); a file without an
// "entries" object gets an empty one, its other members kept.
function readBase(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (_) {
    bytes = EMPTY;
  }
  let top = readTop(bytes) || readTop((bytes = EMPTY));
  if (!top.entries) {
    const member = top.members.findLast(([, , isEntries]) => isEntries);
    const [at, end, insert] = member ? [member[0], member[1], '{}'] : [top.close, top.close, `${top.members.length ? ',' : ''}"entries":{}`];
    bytes = Buffer.concat([bytes.subarray(0, at), Buffer.from(insert), bytes.subarray(end)]);
    top = readTop(bytes);
  }
  const { keys, close } = top.entries;
  return { bytes, keys, close, empty: keys.size === 0 };
}

function loadMemory(file, clock) {
  const journal = `${file}.journal`;
  const base = readBase(file);
  // Entries set since the file was read: key -> {entry, json}.
  const changed = new Map();
  let added = 0; // changed keys the file did not hold
  let lines = 0;
  let parsed; // doc(), until the next change

  const inBase = (key) => base.keys.get(key) >= 0;
  const has = (key) => changed.has(key) || inBase(key);

  function entryOf(key) {
    if (changed.has(key)) return changed.get(key).entry;
    const at = base.keys.get(key);
    return at < 0 ? undefined : JSON.parse(base.bytes.toString('utf8', at, skipValue(base.bytes, at)));
  }

  function set(key, entry) {
    if (!has(key)) added++;
    changed.set(key, { entry, json: JSON.stringify(entry) });
    parsed = undefined;
  }

  // The file's bytes with every change in them.
  function bytes() {
    if (changed.size === 0) return base.bytes;
    const replaced = [];
    const fresh = [];
    for (const [key, c] of changed) {
      const at = base.keys.get(key);
      if (at >= 0) replaced.push([at, c.json]);
      else fresh.push(`${JSON.stringify(key)}:${c.json}`);
    }
    replaced.sort((x, y) => x[0] - y[0]);
    const b = base.bytes;
    const parts = [];
    let from = 0;
    for (const [at, json] of replaced) {
      parts.push(b.subarray(from, at), Buffer.from(json));
      from = skipValue(b, at);
    }
    parts.push(b.subarray(from, base.close));
    if (fresh.length) parts.push(Buffer.from((base.empty ? '' : ',') + fresh.join(',')));
    parts.push(b.subarray(base.close));
    return Buffer.concat(parts);
  }

  function fold() {
    writeFileAtomic(file, bytes());
    fs.rmSync(journal, { force: true });
    lines = 0;
  }

  // The journal stays until its next fold: writing the whole file again at
  // every start after a kill would double the time of the load.
  const pending = readJournal(journal);
  for (const { key, entry } of pending) set(key, entry);
  lines = pending.length;

  return {
    has,
    count: () => base.keys.size + added,
    remember(key, fields = {}) {
      const old = entryOf(key);
      const entry = { ...(isObject(old) ? old : {}), ...fields, lastSuccessfulAt: localTime(clock.now()) };
      set(key, entry);
      appendLine(journal, JSON.stringify({ key, entry }));
      if (++lines >= FOLD_AFTER_LINES) fold();
    },
    // The file whole again, with nothing left in the journal.
    flush: () => lines > 0 && fold(),
    // The document as the bytes of its JSON text (what the file will
    // hold), and parsed.
    bytes,
    doc: () => (parsed ??= JSON.parse(bytes().toString('utf8'))),
  };
}

module.exports = { loadMemory, FOLD_AFTER_LINES };
