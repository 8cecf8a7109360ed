'use strict';
// A driver program run as the desktop runs it, against a chromium of the
// test, and the files it writes, read while it runs.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { waitFor } = require('../../extension/lib/timing.js');

const DRIVERS = path.join(__dirname, '..', '..', '..', 'drivers');

function startDriver(script, args) {
  const proc = spawn(process.execPath, [path.join(DRIVERS, script), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  return { proc, exited, output: () => output, kill: () => proc.exitCode === null && proc.kill('SIGKILL') };
}

function readState(dir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
  } catch (_) {
    return {};
  }
}

function readEvents(dir) {
  const f = path.join(dir, 'events.jsonl');
  if (!fs.existsSync(f)) return [];
  return fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Resolves with the state once pred(state, events) holds.
function waitState(dir, pred, what, timeoutMs = 180000) {
  return waitFor(() => {
    const s = readState(dir);
    return pred(s, readEvents(dir)) ? s : null;
  }, { timeoutMs, what });
}

let seq = BigInt(Date.now()) * 1000000n;
function command(dir, name) {
  seq += 1000n;
  const doc = { sequence: 0, command: name, requestedAt: new Date().toISOString(), source: 'desktop' };
  fs.writeFileSync(path.join(dir, 'control.json'), JSON.stringify(doc).replace('"sequence":0', `"sequence":${seq}`));
}

module.exports = { startDriver, readState, readEvents, waitState, command };
