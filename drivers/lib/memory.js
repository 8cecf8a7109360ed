'use strict';
// The collected-goods memory {entries: {key: {lastSuccessfulAt, ...}}}; other
// top-level keys (the desktop merges the cloud's copy in) are kept.
// Rewriting a file of 100,000 goods for every one collected would cost more
// than the step itself, so each new entry is first appended as one line to
// the file's journal; the journal is folded into the file when it grows, at
// load and at the end of a run. A torn last line (a killed driver) is dropped.
const fs = require('node:fs');
const { writeFileAtomic, readObject, isObject, appendLine, localTime } = require('./files.js');

const FOLD_AFTER_LINES = 2000;

function readJournal(file) {
  let raw = '';
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (_) {
    return [];
  }
  const out = [];
  for (const line of raw.split('\n')) {
    if (!line) continue;
    try {
      const r = JSON.parse(line);
      if (isObject(r) && typeof r.key === 'string' && isObject(r.entry)) out.push(r);
    } catch (_) {
      // A line cut short by a kill; what came before it stands.
    }
  }
  return out;
}

function loadMemory(file, clock) {
  const journal = `${file}.journal`;
  const doc = readObject(file) || {};
  if (!isObject(doc.entries)) doc.entries = {};
  const entries = doc.entries;
  const has = (key) => Object.prototype.hasOwnProperty.call(entries, key);
  let n = Object.keys(entries).length;
  let lines = 0;

  function fold() {
    writeFileAtomic(file, JSON.stringify(doc));
    fs.rmSync(journal, { force: true });
    lines = 0;
  }

  const pending = readJournal(journal);
  for (const { key, entry } of pending) {
    if (!has(key)) n++;
    entries[key] = entry;
  }
  if (pending.length || fs.existsSync(journal)) fold();

  return {
    has,
    count: () => n,
    remember(key, fields = {}) {
      if (!has(key)) n++;
      const entry = { ...(isObject(entries[key]) ? entries[key] : {}), ...fields, lastSuccessfulAt: localTime(clock.now()) };
      entries[key] = entry;
      appendLine(journal, JSON.stringify({ key, entry }));
      if (++lines >= FOLD_AFTER_LINES) fold();
    },
    // The file whole again, with nothing left in the journal.
    flush: () => lines > 0 && fold(),
    doc: () => doc,
  };
}

module.exports = { loadMemory, FOLD_AFTER_LINES };
