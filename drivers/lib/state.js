'use strict';
// "state.json" and "events.jsonl" of a run. The desktop polls state.json
// every second, so each change rewrites it whole and atomically.
const { writeFileAtomic, appendLine, localTime, inDir } = require('./files.js');

const MAX_LOGS = 200;
const LEVELS = new Set(['info', 'success', 'warn', 'error']);

// initial: the keys to start from (a resumed run passes the old state).
function createState({ dir, clock, initial = {} }) {
  const file = inDir(dir, 'state.json');
  const eventsFile = inDir(dir, 'events.jsonl');
  const data = { ...initial };
  if (!Array.isArray(data.logs)) data.logs = [];

  function write() {
    data.updatedAt = localTime(clock.now());
    writeFileAtomic(file, JSON.stringify(data));
  }

  function set(patch) {
    Object.assign(data, patch);
    write();
  }

  function add(key, n = 1) {
    data[key] = (Number(data[key]) || 0) + n;
    write();
  }

  function log(level, message, patch) {
    const at = localTime(clock.now());
    data.logs.push({ at, level: LEVELS.has(level) ? level : 'info', message: String(message) });
    if (data.logs.length > MAX_LOGS) data.logs.splice(0, data.logs.length - MAX_LOGS);
    data.lastMessage = String(message);
    if (patch) Object.assign(data, patch);
    write();
  }

  function event(type, fields = {}) {
    const waits = clock.slept ? { slept: Math.round(clock.slept()) } : {};
    if (clock.onBrowserMs) waits.browser = Math.round(clock.onBrowserMs());
    appendLine(eventsFile, JSON.stringify({ at: localTime(clock.now()), ms: clock.now(), ...waits, type, ...fields }));
  }

  return { data, set, add, log, event, write, file };
}

module.exports = { createState, MAX_LOGS };
