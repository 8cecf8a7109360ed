'use strict';
// The desktop steers a run only through "control.json". A command counts
// once: only a sequence newer than the last one seen is obeyed. Sequences are
// nanoseconds since 1970, beyond what a double holds exactly, so they are
// compared as integers read from the text itself.
const fs = require('node:fs');
const { inDir, isObject } = require('./files.js');

const COMMANDS = new Set(['pause', 'continue', 'stop']);
const SEQUENCE = /"sequence"\s*:\s*"?(-?\d+)"?/;
// Read at least this often while a wait or a pause runs.
const POLL_MS = 1000;

class StopRun extends Error {
  constructor() {
    super('stopped');
    this.name = 'StopRun';
  }
}

// A reader of the file; next() answers the command of a newer sequence once,
// else null. A half-written or unknown file is not a command.
function createControlReader(dir) {
  const file = inDir(dir, 'control.json');
  let last = -1n;
  return {
    next() {
      let raw;
      try {
        raw = fs.readFileSync(file, 'utf8');
      } catch (_) {
        return null;
      }
      let doc;
      try {
        doc = JSON.parse(raw);
      } catch (_) {
        return null;
      }
      const m = isObject(doc) ? SEQUENCE.exec(raw) : null;
      if (!m || !COMMANDS.has(doc.command)) return null;
      const seq = BigInt(m[1]);
      if (seq <= last) return null;
      last = seq;
      return doc.command;
    },
  };
}

// Pause, continue and stop around the steps and waits of a run. A block
// (a verification page, a refused pairing) is a pause with its reason that
// only a "continue" lifts.
function createGate({ reader, state, clock, pollMs = POLL_MS }) {
  let paused = false;

  function obey() {
    for (let c = reader.next(); c; c = reader.next()) {
      if (c === 'stop') {
        state.log('warn', '收到停止指令，采集已停止', { status: 'stopped', phase: 'stopped' });
        state.event('stop');
        throw new StopRun();
      }
      if (c === 'pause' && !paused) {
        paused = true;
        state.log('warn', '收到暂停指令，已暂停', { status: 'paused' });
        state.event('pause');
      } else if (c === 'continue' && paused) {
        paused = false;
        state.log('info', '收到继续指令，继续采集', { status: 'running', blockReason: '' });
        state.event('continue');
      }
    }
  }

  async function holdWhilePaused() {
    obey();
    while (paused) {
      await clock.sleep(pollMs);
      obey();
    }
  }

  // Before every step.
  const step = () => holdWhilePaused();

  // A pacing wait; time spent paused does not count toward it.
  async function wait(ms) {
    let left = ms;
    await holdWhilePaused();
    while (left > 0) {
      const slice = Math.min(left, pollMs);
      await clock.sleep(slice);
      left -= slice;
      await holdWhilePaused();
    }
  }

  async function block(reason) {
    paused = true;
    state.log('warn', `已暂停：${reason}`, { status: 'paused', blockReason: reason });
    state.event('block', { reason });
    await holdWhilePaused();
  }

  return { step, wait, block, isPaused: () => paused };
}

module.exports = { createControlReader, createGate, StopRun, POLL_MS };
