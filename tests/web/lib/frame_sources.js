'use strict';
// The front end's scripts as plain page globals (no enclosing function and
// no start-up), for page tests that call the frame's functions directly.
const fs = require('node:fs');
const path = require('node:path');

const WEB = path.join(__dirname, '..', '..', '..', 'web');

function frameSources({ skip = ['start.js'] } = {}) {
  const order = fs
    .readFileSync(path.join(WEB, 'src', 'ORDER'), 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#') && !skip.includes(l));
  const parts = [fs.readFileSync(path.join(WEB, 'precheck-reports.js'), 'utf8')];
  for (const f of order) parts.push(fs.readFileSync(path.join(WEB, 'src', f), 'utf8'));
  return parts.join('\n;\n');
}

module.exports = { frameSources };
