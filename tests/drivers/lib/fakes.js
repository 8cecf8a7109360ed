'use strict';
// Test doubles of the drivers' logic tests: a manual clock whose sleeps move
// time at once (with commands the test schedules at given times), a state
// folder, and control-file writes as the desktop makes them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createState } = require('../../../drivers/lib/state.js');
const { createControlReader, createGate } = require('../../../drivers/lib/control.js');

const START = Date.UTC(2026, 0, 5, 8, 0, 0);

function manualClock(start = START) {
  let t = start;
  const plans = []; // {at, fn}
  const clock = {
    now: () => t,
    sleeps: [],
    async sleep(ms) {
      clock.sleeps.push(ms);
      t += Math.max(0, ms);
      for (const p of plans.filter((x) => !x.done && x.at <= t)) {
        p.done = true;
        p.fn();
      }
      await Promise.resolve();
    },
    // fn runs once time has reached start + ms.
    at(ms, fn) {
      plans.push({ at: start + ms, fn, done: false });
    },
    elapsed: () => t - start,
  };
  return clock;
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-driver-test-'));
}

let seq = 1700000000000000000n;
// A command as the desktop writes it, with a newer sequence each call.
function writeCommand(dir, command, sequence = (seq += 1000n)) {
  const doc = `{"command":"${command}","requestedAt":"2026-01-05T16:00:00+08:00","sequence":${sequence},"source":"desktop"}`;
  fs.writeFileSync(path.join(dir, 'control.json'), doc);
  return sequence;
}

// State, control and gate of a run in a fresh folder.
function runParts({ clock = manualClock(), initial } = {}) {
  const dir = tempDir();
  const state = createState({ dir, clock, initial });
  const gate = createGate({ reader: createControlReader(dir), state, clock });
  const readState = () => JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
  const events = () => {
    const f = path.join(dir, 'events.jsonl');
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  return { dir, clock, state, gate, readState, events, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// A random source that answers the given values in turn, then repeats the last.
function randomOf(...values) {
  let i = 0;
  return () => values[Math.min(i++, values.length - 1)];
}

module.exports = { manualClock, tempDir, writeCommand, runParts, randomOf, START };
