'use strict';
// The collected-goods memory {entries: {key: {lastSuccessfulAt, ...}}}; other
// top-level keys (the desktop merges the cloud's copy in) are kept.
const { writeFileAtomic, readObject, isObject, localTime } = require('./files.js');

function loadMemory(file, clock) {
  const doc = readObject(file) || {};
  if (!isObject(doc.entries)) doc.entries = {};
  const entries = doc.entries;
  let n = Object.keys(entries).length;
  return {
    has: (key) => Object.prototype.hasOwnProperty.call(entries, key),
    count: () => n,
    remember(key, fields = {}) {
      if (!Object.prototype.hasOwnProperty.call(entries, key)) n++;
      entries[key] = { ...(isObject(entries[key]) ? entries[key] : {}), ...fields, lastSuccessfulAt: localTime(clock.now()) };
      writeFileAtomic(file, JSON.stringify(doc));
    },
    doc: () => doc,
  };
}

module.exports = { loadMemory };
