'use strict';
// File primitives of the state folder: whole-file replacement through a
// temporary name and a rename (a reader sees the old or the new file, never
// half of one), lenient JSON reads, and local RFC 3339 times. No sync to
// disk: these files are rewritten every step, and a sync per step would
// cost more than the step's own work.
const fs = require('node:fs');
const path = require('node:path');

let tmpCounter = 0;

function writeFileAtomic(file, data) {
  // Unique per process and call, so two writers never share a temporary file.
  const tmp = `${file}.${process.pid}.${++tmpCounter}.tmp`;
  fs.writeFileSync(tmp, data, { mode: 0o600 });
  try {
    fs.renameSync(tmp, file);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

// The parsed JSON of file, or undefined when it is missing, unreadable or
// not JSON (a file being written by another program reads as absent).
function readJson(file) {
  let raw;
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (_) {
    return undefined;
  }
  try {
    return JSON.parse(raw);
  } catch (_) {
    return undefined;
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function readObject(file) {
  const v = readJson(file);
  return isObject(v) ? v : undefined;
}

function appendLine(file, line) {
  fs.appendFileSync(file, line + '\n', { mode: 0o600 });
}

const pad = (n, w = 2) => String(Math.trunc(Math.abs(n))).padStart(w, '0');

// RFC 3339 with milliseconds and the local offset. Every field has a fixed
// width, so for one offset the text order is the time order.
function localTime(ms) {
  const d = new Date(ms);
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}` +
    `${sign}${pad(off / 60)}:${pad(off % 60)}`
  );
}

const inDir = (dir, name) => path.join(dir, name);

module.exports = { writeFileAtomic, readJson, readObject, isObject, appendLine, localTime, inDir };
