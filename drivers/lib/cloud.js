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
    // The memory goes as its file's bytes: parsing and encoding 100,000
    // entries again every 30 s would cost more than the post.
    const head = JSON.stringify({ account, state: state.data });
    const body = Buffer.concat([Buffer.from(`${head.slice(0, -1)},"memory":`), memory.bytes(), Buffer.from('}')]);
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
