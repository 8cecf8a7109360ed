'use strict';
// The run's progress to the cloud's collect-state route, at most every 30 s
// and once at the end, with the token of "auth.json". A failure is logged
// once and never stops the run.
const EVERY_MS = 30000;
const LIMIT_MS = 15000;

function createCloudSync({ cloudUrl, account, token, clock, state, memory, fetchImpl = fetch }) {
  const base = String(cloudUrl || '').replace(/\/+$/, '');
  let last = -Infinity;
  let warned = false;
  const enabled = Boolean(base && token);

  async function post() {
    last = clock.now();
    const body = JSON.stringify({ account, state: state.data, memory: memory.doc() });
    try {
      const res = await fetchImpl(`${base}/api/v1/collect/state`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body,
        signal: AbortSignal.timeout(LIMIT_MS),
      });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      await res.arrayBuffer().catch(() => null);
    } catch (e) {
      if (!warned) state.log('warn', `云端进度保存失败：${e && e.message ? e.message : e}`);
      warned = true;
    }
  }

  return {
    async maybe() {
      if (enabled && clock.now() - last >= EVERY_MS) await post();
    },
    async final() {
      if (enabled) await post();
    },
  };
}

module.exports = { createCloudSync, EVERY_MS };
