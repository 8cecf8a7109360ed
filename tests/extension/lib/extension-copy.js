'use strict';
// A temporary copy of extension/ for a page test, so a test may add files
// (stand-ins for parts not built yet) without touching the repository.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const EXTENSION_DIR = path.join(__dirname, '..', '..', '..', 'extension');

// standIns: { "background.js": "<source>" } written only where the copy lacks the file.
// Answers { dir, added (names written), remove() }.
function copyExtension(standIns = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-ext-'));
  fs.cpSync(EXTENSION_DIR, dir, { recursive: true });
  const added = [];
  for (const [name, source] of Object.entries(standIns)) {
    const target = path.join(dir, name);
    if (fs.existsSync(target)) continue;
    fs.writeFileSync(target, source);
    added.push(name);
  }
  return { dir, added, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { copyExtension, EXTENSION_DIR };
