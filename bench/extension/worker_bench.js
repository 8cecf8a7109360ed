'use strict';
// Figures of the extension worker, in chromium with the real kelo-erp:
//   FETCH_VIDEO of a 30 MiB "/generated/" video from a port-9000 stand-in:
//     time, and the peak resident growth of the extension's process against
//     the file size, once from the worker alone and once relayed to a
//     seller-centre page through the bridge;
//   SUBMIT_BATCH of 60 payloads: time per payload.
// Run: KELO_ERP=build-release/kelo-erp node bench/extension/worker_bench.js
// Uses port 9000 (stop the desktop image server first).
const crypto = require('node:crypto');
const fs = require('node:fs');
const { startBackend } = require('../../tests/extension/lib/backend.js');
const { startImageServer } = require('../../tests/extension/lib/image_server.js');
const { routeFixture, htmlPage } = require('../../tests/extension/lib/fixtures.js');
const { openExtension } = require('../../tests/extension/lib/worker_page.js');

const MiB = 1024 * 1024;
const VIDEO_BYTES = 30 * MiB;
const RUNS = 3;

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

// The renderer process that hosts the extension's worker: an extension
// process descending from the browser started with this profile folder.
function extensionProcess(userDataDir) {
  const parentOf = (pid) => Number(readProc(pid, 'stat').replace(/^.*\) /s, '').split(' ')[1]);
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    const cmd = readProc(pid, 'cmdline');
    if (!cmd.includes('--extension-process')) continue;
    for (let p = parentOf(pid), i = 0; p > 1 && i < 5; p = parentOf(p), i++) {
      if (readProc(p, 'cmdline').includes(userDataDir)) return Number(pid);
    }
  }
  throw new Error('no extension process found');
}

const kib = (pid, key) => Number((readProc(pid, 'status').match(new RegExp(key + ':\\s+(\\d+)')) || [])[1] || 0);

// Runs fn and answers its time and the process's peak resident size (bytes).
async function measure(pid, fn) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); // resets the peak to the current size
  const t0 = process.hrtime.bigint();
  const out = await fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, peak: kib(pid, 'VmHWM') * 1024, out };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const video = crypto.randomBytes(VIDEO_BYTES);
  const srv = await startImageServer({ 'bench.mp4': { body: video, type: 'video/mp4' } });
  const be = await startBackend();
  const want = 'data:video/mp4;base64,'.length + Math.ceil(VIDEO_BYTES / 3) * 4;
    // Each way in a fresh browser; growth is the peak against the process's
  // resident size before the first run (garbage of earlier runs counts too).
  const modes = {
    'worker alone': async (ext) => {
      return () =>
        ext.worker.evaluate(async () => {
          const res = await KeloFetch.fetchMedia(env, 'video', '/generated/bench.mp4');
          return res.ok ? res.dataUrl.length : res.error;
        });
    },
    'relayed to the page': async (ext) => {
      await routeFixture(ext.context, 'https://seller.shopee.tw/**', { body: htmlPage('seller') });
      const page = await ext.context.newPage();
      await page.goto('https://seller.shopee.tw/portal');
      await page.waitForSelector('#kelo-seller-upload', { state: 'attached' });
      return () =>
        page.evaluate(
          () =>
            new Promise((resolve) => {
              const id = 'bench-' + Math.random();
              const on = (e) => {
                if (!e.data || e.data.source !== 'kelo-upload-bridge' || e.data.reqId !== id) return;
                window.removeEventListener('message', on);
                resolve(e.data.result.ok ? e.data.result.dataUrl.length : e.data.result.error);
              };
              window.addEventListener('message', on);
              window.postMessage({ source: 'kelo-upload', reqId: id, type: 'FETCH_VIDEO', payload: { url: '/generated/bench.mp4' } }, '*');
            }),
        );
    },
  };
  const results = {};
  for (const [label, prepare] of Object.entries(modes)) {
    const ext = await openExtension();
    try {
      const run = await prepare(ext);
      const pid = extensionProcess(ext.b.userDataDir);
      const idle = kib(pid, 'VmRSS') * 1024;
      const rs = [];
      for (let i = 0; i < RUNS; i++) {
        const r = await measure(pid, run);
        if (r.out !== want) throw new Error('unexpected answer ' + r.out);
        rs.push(r);
      }
      results[label] = { rs, first: rs[0].peak - idle, growth: Math.max(...rs.map((r) => r.peak)) - idle };
    } finally {
      await ext.close();
    }
  }

  const ext = await openExtension();
  try {
    const token = await be.setupAdmin();
    await ext.setSync({ backendUrl: be.url, token });
    const payloads = (round) =>
      Array.from({ length: 60 }, (_, i) => ({
        source: { platform: 'shopee', itemId: `bench-${i}`, link: `https://shopee.tw/x-i.1.${i}`, shopName: '店' },
        name: `基准商品 ${i} 轮 ${round}`,
        description: '描述'.repeat(1000),
        price: 199 + i,
        currency: 'TWD',
        stock: 10,
        images: Array.from({ length: 9 }, (_, k) => `https://cf.shopee.tw/file/img-${i}-${k}`),
        variations: [{ name: '颜色', options: ['红', '蓝', '绿'], images: ['', '', ''] }],
        models: ['红', '蓝', '绿'].map((c, k) => ({ name: c, price: 199 + k, stock: 5, sku: `s${i}${k}`, image: '', tierIndex: [k] })),
      }));
    const batches = [];
    for (let round = 0; round < RUNS; round++) {
      const t0 = process.hrtime.bigint();
      const r = await ext.send({ type: 'SUBMIT_BATCH', payloads: payloads(round) });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (r.failed !== 0 || r.imported + r.updated !== 60) throw new Error('batch: ' + JSON.stringify(r));
      batches.push({ ms, imported: r.imported, updated: r.updated });
    }

    const mb = (b) => (b / MiB).toFixed(1);
    for (const [label, { rs, first, growth }] of Object.entries(results)) {
      console.log(
        `FETCH_VIDEO 30 MiB, ${label}: median ${median(rs.map((r) => r.ms)).toFixed(0)} ms ` +
          `(runs: ${rs.map((r) => r.ms.toFixed(0)).join(', ')} ms), peak growth ${mb(first)} MiB = ${(first / VIDEO_BYTES).toFixed(2)}x the file after one run, ` +
          `${mb(growth)} MiB = ${(growth / VIDEO_BYTES).toFixed(2)}x over all runs`,
      );
    }
    for (const b of batches)
      console.log(`SUBMIT_BATCH 60: ${b.ms.toFixed(0)} ms, ${(b.ms / 60).toFixed(1)} ms per payload (imported ${b.imported}, updated ${b.updated})`);
  } finally {
    await ext.close();
    await be.stop();
    await srv.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
