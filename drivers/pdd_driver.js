'use strict';
// Stand-in until the real Pinduoduo driver lands: reports that no driver is
// ready yet in the state folder the desktop reads, then ends.
const fs = require('fs');
const path = require('path');

const arg = (name) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : '';
};

const dir = arg('state-dir') || process.cwd();
fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const target = path.join(dir, 'state.json');
// Written beside and renamed, so the desktop never reads half a file.
fs.writeFileSync(`${target}.tmp`, JSON.stringify({ status: 'idle', lastMessage: '采集驱动尚未就绪' }), { mode: 0o600 });
fs.renameSync(`${target}.tmp`, target);
