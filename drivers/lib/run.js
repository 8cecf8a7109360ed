'use strict';
// What both drivers do around their run: the state folder and its lock, the
// state and control files, and the exit codes (0 after "completed" or
// "stopped", 1 after an error).
const fs = require('node:fs');
const { parseFlags, text } = require('./flags.js');
const { acquireLock } = require('./lock.js');
const { createState } = require('./state.js');
const { createControlReader, createGate, StopRun } = require('./control.js');
const { clock: realClock, random: realRandom } = require('./clock.js');

// body({flags, dir, state, gate, clock, random}) runs the collection;
// initialState(dir) gives the keys a run starts from. Answers the exit code.
async function runDriver({ argv, body, initialState, clock = realClock, random = realRandom, log = console.error }) {
  const flags = parseFlags(argv);
  const dir = text(flags, 'state-dir');
  if (!dir) {
    log('缺少 --state-dir');
    return 1;
  }
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const lock = acquireLock(dir, { now: clock.now() });
  if (!lock.ok) {
    log(`状态目录已被另一个驱动器占用（pid=${lock.holder && lock.holder.pid}），本次退出`);
    return 1;
  }
  const state = createState({ dir, clock, initial: initialState ? initialState(dir, flags) : {} });
  const gate = createGate({ reader: createControlReader(dir), state, clock });
  const cleanups = [];
  try {
    state.log('info', '驱动器已启动', { status: 'running', blockReason: '' });
    state.event('start', { pid: process.pid });
    await body({ flags, dir, state, gate, clock, random, onCleanup: (f) => cleanups.push(f) });
    state.event('end', { status: state.data.status });
    return 0;
  } catch (e) {
    if (e instanceof StopRun) return 0;
    // Only the first line: browser errors add their call logs after it.
    const first = String(e && e.message ? e.message : e).split('\n')[0].replace(/\u001b\[[0-9;]*m/g, '');
    const message = `出错：${first}`;
    state.log('error', message, { status: 'error', phase: 'error' });
    state.event('error', { message });
    return 1;
  } finally {
    for (const f of cleanups.reverse()) await Promise.resolve().then(f).catch(() => {});
    lock.release();
  }
}

// The entry of a driver script: run, then leave with the code.
function main(options) {
  runDriver({ argv: process.argv.slice(2), ...options }).then(
    (code) => process.exit(code),
    (e) => {
      console.error(e);
      process.exit(1);
    },
  );
}

module.exports = { runDriver, main };
