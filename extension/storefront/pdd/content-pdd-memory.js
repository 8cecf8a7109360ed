// The memory of every Pinduoduo goods id a walk collected ({goods id: Unix
// ms}, never pruned) reaches 100,000 ids and more. Kept as one object, each
// collected product rewrote the whole of it, seconds at that size; it is
// kept in SHARDS objects chosen by a hash of the id, so an addition rewrites
// one small one. A memory an older build kept whole under MEMORY_KEY is read
// with the shards and moved into them at the next addition.

export const MEMORY_KEY = 'pddCollectedGoods';
export const SHARDS = 256;
export const SHARD_KEYS = Object.freeze(Array.from({ length: SHARDS }, (_, i) => `${MEMORY_KEY}.${i}`));
const ALL_KEYS = Object.freeze([MEMORY_KEY, ...SHARD_KEYS]);

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// FNV-1a over the id's UTF-16 units: stable across builds, since a shard
// once chosen must be found again.
export function shardKey(goodsId) {
  const s = String(goodsId);
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return SHARD_KEYS[h % SHARDS];
}

// The whole memory from stored items (the old whole form and the shards).
export function mergeMemory(items) {
  const out = {};
  for (const key of ALL_KEYS) {
    const part = items && items[key];
    if (isObj(part)) Object.assign(out, part);
  }
  return out;
}

// local: chrome.storage.local, or anything with its get, set and remove.
export function createPddMemory(local) {
  // Every remembered id; a failed read remembers nothing, as before.
  async function all() {
    try {
      return mergeMemory(await local.get(ALL_KEYS));
    } catch (_) {
      return {};
    }
  }

  // Moves an old whole memory into the shards, then drops it; until the
  // drop lands both are read, which remembers the same ids.
  async function fold(legacy, extra) {
    const stored = await local.get(SHARD_KEYS);
    const out = {};
    const shard = (id) => {
      const key = shardKey(id);
      if (!out[key]) out[key] = isObj(stored[key]) ? { ...stored[key] } : {};
      return out[key];
    };
    for (const [id, ms] of Object.entries(legacy)) {
      const s = shard(id);
      if (!(id in s)) s[id] = ms; // a shard's entry is the newer one
    }
    for (const [id, ms] of Object.entries(extra)) shard(id)[id] = ms;
    await local.set(out);
    await local.remove(MEMORY_KEY);
  }

  async function add(goodsId, ms) {
    const id = String(goodsId);
    const key = shardKey(id);
    const got = await local.get([MEMORY_KEY, key]);
    if (isObj(got[MEMORY_KEY])) return fold(got[MEMORY_KEY], { [id]: ms });
    await local.set({ [key]: { ...(isObj(got[key]) ? got[key] : {}), [id]: ms } });
  }

  return { all, add };
}
