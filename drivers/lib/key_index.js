'use strict';
// The keys of one JSON object in a buffer, each with where its value starts,
// looked up by name without making a string of every key: a Map of the
// memory's 100,000 goods ids costs more to build than the whole scan of the
// file. Open addressing over typed arrays, keys compared byte for byte with
// the name asked for. Keys of ASCII without escapes only (goods ids, shop
// keys); an object with any other key is indexed in a Map instead.
const { scanObject, keyText, skipValue } = require('./json_spans.js');

// A slot is four numbers side by side (one memory access per probe): the
// key's hash, start and length, and the value. No key starts at 0 (its
// object's brace and its quote come first), so a start of 0 marks an empty
// slot and a new array is all empty.
const HASH = 0;
const START = 1;
const LENGTH = 2;
const VALUE = 3;
const SLOT = 4;
const FNV_OFFSET = 0x811c9dc5 | 0; // as an Int32Array holds it

class AsciiKeys {
  // Sized for a key every 32 bytes (a goods entry takes about 60), so a
  // file of goods is indexed without growing.
  constructor(bytes) {
    this.bytes = bytes;
    this.size = 0;
    let capacity = 1 << 10;
    while (capacity * 32 < bytes.length) capacity *= 2;
    this.allocate(capacity);
  }

  allocate(capacity) {
    this.mask = capacity - 1;
    this.slots = new Int32Array(capacity * SLOT);
  }

  // The index in slots of the key src[start, start + length) whose FNV-1a
  // hash is h, or of the empty slot where it belongs.
  find(h, src, start, length) {
    const b = this.bytes;
    const t = this.slots;
    for (let i = h & this.mask; ; i = (i + 1) & this.mask) {
      const at = i * SLOT;
      const s = t[at + START];
      if (s === 0) return at;
      if (t[at + HASH] !== h || t[at + LENGTH] !== length) continue;
      let k = 0;
      while (k < length && b[s + k] === src[start + k]) k++;
      if (k === length) return at;
    }
  }

  // Adds the key b[start, end) with value (the last of equal keys wins, as
  // in JSON.parse). False, and nothing added, for a key beyond ASCII.
  set(start, end, value) {
    const b = this.bytes;
    let h = FNV_OFFSET;
    for (let i = start; i < end; i++) {
      if (b[i] >= 0x80) return false;
      h = Math.imul(h ^ b[i], 0x01000193);
    }
    const at = this.find(h, b, start, end - start);
    const t = this.slots;
    t[at + VALUE] = value;
    if (t[at + START] === 0) {
      t[at + HASH] = h;
      t[at + START] = start;
      t[at + LENGTH] = end - start;
      if (++this.size * 2 > this.mask) this.grow();
    }
    return true;
  }

  grow() {
    const old = this.slots;
    this.allocate((this.mask + 1) * 2);
    const t = this.slots;
    for (let from = 0; from < old.length; from += SLOT) {
      if (old[from + START] === 0) continue;
      let i = old[from + HASH] & this.mask;
      while (t[i * SLOT + START] !== 0) i = (i + 1) & this.mask;
      t.set(old.subarray(from, from + SLOT), i * SLOT);
    }
  }

  // The value of key (a string), or -1.
  get(key) {
    let h = FNV_OFFSET;
    for (let i = 0; i < key.length; i++) {
      const c = key.charCodeAt(i);
      if (c >= 0x80) return -1; // every key here is ASCII
      h = Math.imul(h ^ c, 0x01000193);
    }
    const at = this.find(h, Buffer.from(key, 'latin1'), 0, key.length);
    return this.slots[at + START] === 0 ? -1 : this.slots[at + VALUE];
  }
}

// The members of the object whose "{" is at `at` in bytes: {keys (size,
// get(name) -> where its value starts, or -1), close, end (the indexes of
// its "}" and after it)}, or undefined when there is no JSON object there.
function indexObject(bytes, at) {
  const ascii = new AsciiKeys(bytes);
  let plain = true;
  const object = scanObject(bytes, at, (ks, ke, escaped, vs) => {
    if (plain && (escaped || !ascii.set(ks, ke, vs))) plain = false;
    return skipValue(bytes, vs);
  });
  if (!object) return undefined;
  if (plain) return { keys: ascii, ...object };
  const map = new Map();
  scanObject(bytes, at, (ks, ke, escaped, vs) => (map.set(keyText(bytes, ks, ke, escaped), vs), skipValue(bytes, vs)));
  return { keys: { size: map.size, get: (name) => (map.has(name) ? map.get(name) : -1) }, ...object };
}

module.exports = { indexObject };
