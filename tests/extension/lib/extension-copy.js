'use strict';
// The extension as page tests load it: the build's folder (KELO_EXTENSION_DIR,
// set by CTest; build/extension when run by hand), the same bytes that ship.
// A test gets a temporary copy, so it may change files without touching the build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.join(__dirname, '..', '..', '..');
// The sources: ES modules and the entries the build bundles.
const SOURCE_DIR = path.join(REPO, 'extension');
const EXTENSION_DIR = path.resolve(REPO, process.env.KELO_EXTENSION_DIR || path.join('build', 'extension'));

if (!fs.existsSync(path.join(EXTENSION_DIR, 'manifest.json'))) {
  throw new Error(`no built extension in ${EXTENSION_DIR}: build the kelo_extension target (or set KELO_EXTENSION_DIR)`);
}

// Answers { dir, remove() }.
function copyExtension() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-ext-'));
  fs.cpSync(EXTENSION_DIR, dir, { recursive: true });
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { copyExtension, EXTENSION_DIR, SOURCE_DIR };
