'use strict';
// The extension's build and its worker's start:
//   bundling: esbuild over every entry at the top of extension/, as the build runs
//     it (one process per script), the wall time of all of them, median of RUNS;
//   worker start: the worker stopped, then woken by one runtime message from
//     an extension page, the time to the reply (median of WAKES), beside the
//     same message to the running worker; for the built folder and, with
//     `--before REV`, for the extension/ folder of that commit as it shipped then.
// Run: node bench/extension/bundle_bench.js [--before REV]
//      (KELO_EXTENSION_DIR: the built folder, build/extension by default)
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { launch } = require('../../tests/extension/lib/chromium.js');
const { copyExtension, EXTENSION_DIR } = require('../../tests/extension/lib/extension-copy.js');
const { serviceWorker, stopServiceWorkers } = require('../../tests/extension/lib/worker.js');

const REPO = path.join(__dirname, '..', '..');
const ESBUILD = process.env.KELO_ESBUILD || 'esbuild';
const RUNS = 9;
const WAKES = 15;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// CPU time of this process's finished children (user + system), in ms: on a
// busy machine the wall time is mostly waiting for a core.
function childCpuMs() {
  const fields = fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[13]) + Number(fields[14])) * 1000) / 100; // cutime, cstime in ticks of 1/100 s
}

function bundleAll(outDir) {
  // The entries: the scripts at the top of extension/, beside the manifest.
  const entries = fs.readdirSync(path.join(REPO, 'extension')).filter((f) => f.endsWith('.js'));
  const t0 = performance.now();
  const c0 = childCpuMs();
  let ownMs = 0;
  for (const name of entries) {
    const { stderr } = spawnSync(ESBUILD, [
      path.join(REPO, 'extension', name),
      '--bundle',
      '--format=iife',
      '--charset=utf8',
      '--target=es2020',
      '--log-level=info',
      '--outfile=' + path.join(outDir, name),
    ]);
    // esbuild's own figure: the bundling, without starting the process.
    const done = /Done in (\d+)ms/.exec(String(stderr));
    if (!done) throw new Error('esbuild failed on ' + name + ': ' + stderr);
    ownMs += Number(done[1]);
  }
  return { ms: performance.now() - t0, cpuMs: childCpuMs() - c0, ownMs, count: entries.length };
}

// The extension/ folder of a commit, as it was loaded then.
function folderAt(rev) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-ext-before-'));
  const tar = execFileSync('git', ['-C', REPO, 'archive', rev, 'extension']);
  execFileSync('tar', ['-x', '-C', dir], { input: tar });
  return { dir: path.join(dir, 'extension'), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

async function workerStart(dir) {
  const b = await launch({ extensionDir: dir });
  try {
    await serviceWorker(b.context, b.extensionId);
    const page = await b.context.newPage();
    await page.goto(`chrome-extension://${b.extensionId}/popup.html`);
    const ask = () =>
      page.evaluate(async () => {
        const t = performance.now();
        const r = await chrome.runtime.sendMessage({ type: 'GetShopeeReqHeaders' });
        if (!r || r.ok !== true) throw new Error('no reply: ' + JSON.stringify(r));
        return performance.now() - t;
      });
    const cold = [];
    const warm = [];
    for (let i = 0; i < WAKES; i++) {
      await stopServiceWorkers(b.context, b.extensionId);
      cold.push(await ask());
      warm.push(await ask());
    }
    return { cold: median(cold), warm: median(warm) };
  } finally {
    await b.close();
  }
}

async function main() {
  const at = process.argv.indexOf('--before');
  const before = at > 0 ? process.argv[at + 1] : '';

  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-bundle-'));
  const times = [];
  const cpu = [];
  const own = [];
  let count = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = bundleAll(out);
    times.push(r.ms);
    cpu.push(r.cpuMs);
    own.push(r.ownMs);
    count = r.count;
  }
  fs.rmSync(out, { recursive: true, force: true });
  console.log(
    `bundling ${count} scripts: ${median(times).toFixed(0)} ms wall, ${median(cpu).toFixed(0)} ms CPU, ` +
      `${median(own).toFixed(0)} ms by esbuild's own count (median of ${RUNS})`,
  );

  const built = copyExtension();
  try {
    const r = await workerStart(built.dir);
    console.log(`worker start, built folder: ${r.cold.toFixed(1)} ms to the first reply (running worker: ${r.warm.toFixed(1)} ms), median of ${WAKES}`);
  } finally {
    built.remove();
  }
  if (before) {
    const old = folderAt(before);
    try {
      const r = await workerStart(old.dir);
      console.log(`worker start, extension/ at ${before}: ${r.cold.toFixed(1)} ms to the first reply (running worker: ${r.warm.toFixed(1)} ms), median of ${WAKES}`);
    } finally {
      old.remove();
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
