'use strict';
// The command line as the desktop builds it: each argument is --name=value or
// --name. Values are only ever read as data, never handed to a shell.

function parseFlags(argv) {
  const flags = new Map();
  for (const arg of argv) {
    if (typeof arg !== 'string' || !arg.startsWith('--')) continue;
    const eq = arg.indexOf('=');
    if (eq < 0) flags.set(arg.slice(2), true);
    else flags.set(arg.slice(2, eq), arg.slice(eq + 1));
  }
  return flags;
}

function text(flags, name, fallback = '') {
  const v = flags.get(name);
  return typeof v === 'string' ? v.trim() : fallback;
}

// A finite number of the flag, else fallback.
function number(flags, name, fallback) {
  const t = text(flags, name);
  if (t === '') return fallback;
  const n = Number(t);
  return Number.isFinite(n) ? n : fallback;
}

// A pacing pair in seconds; a missing or non-positive end takes its default,
// and a maximum below the minimum collapses to the minimum.
function pair(flags, minName, maxName, defMin, defMax) {
  const lo = number(flags, minName, defMin);
  const hi = number(flags, maxName, defMax);
  const min = lo > 0 ? lo : defMin;
  const max = hi > 0 ? hi : defMax;
  return { min, max: Math.max(min, max) };
}

module.exports = { parseFlags, text, number, pair };
