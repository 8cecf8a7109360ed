'use strict';
// "active.lock.json" {pid, startedAt}: one driver per state folder. The file
// is made whole under a temporary name and linked into place, and a link
// never replaces a file, so of two starters only one wins.
const fs = require('node:fs');
const { readObject, localTime, inDir } = require('./files.js');

function pidAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM'; // alive, owned by someone else
  }
}

// Answers { ok: true, release() } or { ok: false, holder } when a living
// other process holds the folder.
function acquireLock(dir, { pid = process.pid, now = Date.now(), alive = pidAlive } = {}) {
  const file = inDir(dir, 'active.lock.json');
  const tmp = `${file}.${pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify({ pid, startedAt: localTime(now) }), { mode: 0o600 });
  try {
    for (let tries = 0; tries < 3; tries++) {
      try {
        fs.linkSync(tmp, file);
        return { ok: true, release: () => releaseLock(file, pid) };
      } catch (e) {
        if (e.code !== 'EEXIST') throw e;
      }
      const held = readObject(file);
      if (held && held.pid !== pid && alive(held.pid)) return { ok: false, holder: held };
      // A dead holder, a torn file or our own old pid: take it over.
      fs.rmSync(file, { force: true });
    }
    return { ok: false, holder: readObject(file) || {} };
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

function releaseLock(file, pid) {
  const held = readObject(file);
  if (held && held.pid === pid) fs.rmSync(file, { force: true });
}

module.exports = { acquireLock, pidAlive };
