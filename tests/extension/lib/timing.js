'use strict';
// The harness's waits: the extension's own timing module (so a test that
// replaces its clock replaces the harness's too) and a condition wait.
const KeloTiming = require('../../../extension/common/timing.js');

const POLL_MS = 25; // short enough not to slow a test, long enough not to spin

// Resolves with the first truthy value of check(); a throw from check ends
// the wait at once. Rejects after timeoutMs: a guard against a hang, never a
// measurement.
async function waitFor(check, { timeoutMs = 15000, what = 'condition' } = {}) {
  const deadline = KeloTiming.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (KeloTiming.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await KeloTiming.sleep(POLL_MS);
  }
}

module.exports = { KeloTiming, waitFor, sleep: KeloTiming.sleep, now: KeloTiming.now };
