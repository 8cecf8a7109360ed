'use strict';
// CPU time of the chromium processes this Node process started, summed over
// all their threads (/proc/<pid>/task/<tid>/schedstat, in ns). On a loaded
// machine a step's wall time is mostly waiting for a core; the CPU time it
// costs the browser, its pages and the extension's worker is the work itself.
const fs = require('node:fs');

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return '';
  }
};

// Pids of every process below `root`, found by their parent pid.
function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    // The command name is in parentheses and may hold spaces: fields follow the last ")".
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    for (const c of children.get(todo.pop()) || []) {
      out.push(c);
      todo.push(c);
    }
  }
  return out;
}

const isChromium = (pid) => /chrom/i.test(read(`/proc/${pid}/comm`));

// Milliseconds of CPU the chromium processes below this one have used so far.
function chromiumCpuMs(root = process.pid) {
  let ns = 0;
  for (const pid of descendants(root).filter(isChromium)) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch (_) {
      continue;
    }
    for (const tid of tids) ns += Number(read(`/proc/${pid}/task/${tid}/schedstat`).split(' ')[0]) || 0;
  }
  return ns / 1e6;
}

// The CPU milliseconds `run` (an async step) costs chromium, less what an
// empty round trip of the same kind costs (`idle`, async too).
async function cpuOf(run, idle) {
  const a = chromiumCpuMs();
  await idle();
  const b = chromiumCpuMs();
  const value = await run();
  const c = chromiumCpuMs();
  return { value, cpuMs: Math.max(0, c - b - (b - a)) };
}

module.exports = { chromiumCpuMs, cpuOf };
