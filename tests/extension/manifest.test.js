'use strict';
// manifest.json against the table it was written from, written out here by
// hand (not derived from hosts.js, which hosts.test.js checks separately).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { EXTENSION_DIR } = require('./lib/extension-copy.js');

const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'));

const STOREFRONTS = [
  'https://shopee.tw/*',
  'https://shopee.sg/*',
  'https://shopee.com.my/*',
  'https://shopee.co.id/*',
  'https://shopee.ph/*',
  'https://shopee.co.th/*',
  'https://shopee.vn/*',
];
const SELLER_CENTRES = STOREFRONTS.map((p) => p.replace('https://', 'https://seller.'));
const PDD = ['*://*.pinduoduo.com/*', '*://*.yangkeduo.com/*'];

// The named script is the last of its group; files before it are its helpers.
const GROUPS = [
  { script: 'content.js', matches: [...STOREFRONTS, ...PDD], run_at: 'document_end', world: undefined },
  { script: 'collect-hook.js', matches: STOREFRONTS, run_at: 'document_start', world: 'MAIN' },
  { script: 'content-bridge.js', matches: SELLER_CENTRES, run_at: 'document_idle', world: undefined },
  {
    script: 'config-bridge.js',
    matches: ['http://127.0.0.1:8099/*', 'http://localhost:8099/*'],
    run_at: 'document_idle',
    world: undefined,
  },
];

// The page-world listing files, in the order the seller-centre bridge injects them.
const PAGE_SCRIPTS = [
  'timing.js',
  'seller-util.js',
  'seller-watch.js',
  'seller-session.js',
  'seller-shop.js',
  'seller-category.js',
  'seller-attrs.js',
  'seller-media.js',
  'seller-payload.js',
  'seller-create.js',
  'seller-run.js',
  'seller-upload.js',
];

// Files that come from other branches; until they are here their absence is not a fault of this folder.
const WORKER_FILES = [
  'background.js',
  'content-bridge.js',
  'config-bridge.js',
  'seller-shop.js',
  'seller-category.js',
  'seller-attrs.js',
  'seller-media.js',
  'seller-payload.js',
  'seller-create.js',
];

test('every top-level key has the value of the table, and there are no others', () => {
  const want = {
    manifest_version: 3,
    name: 'KELOVentu助手采集插件',
    version: '1.8.103',
    description: '采集虾皮商品 + 一键刊登上传。',
    permissions: ['storage', 'webRequest', 'alarms', 'webNavigation', 'cookies', 'declarativeNetRequest'],
    host_permissions: ['http://*/*', 'https://*/*'],
    background: { service_worker: 'background.js' },
    action: { default_popup: 'popup.html', default_title: 'KELOVentu助手采集' },
    web_accessible_resources: [{ resources: PAGE_SCRIPTS, matches: SELLER_CENTRES }],
  };
  const { content_scripts: groups, ...rest } = manifest;
  assert.deepEqual(rest, want);
  assert.ok(Array.isArray(groups));
});

test('the four content-script groups, in order, with their pages, timing and world', () => {
  const groups = manifest.content_scripts;
  assert.equal(groups.length, GROUPS.length);
  GROUPS.forEach((want, i) => {
    const g = groups[i];
    assert.deepEqual(Object.keys(g).sort(), ['js', 'matches', 'run_at', ...(want.world ? ['world'] : [])].sort());
    assert.equal(g.js[g.js.length - 1], want.script, `group ${i + 1} names ${want.script} last`);
    assert.deepEqual(g.matches, want.matches, `group ${i + 1} pages`);
    assert.equal(g.run_at, want.run_at, `group ${i + 1} run_at`);
    assert.equal(g.world, want.world, `group ${i + 1} world`);
    // A helper must not be another group's script (it would then run twice on shared pages).
    for (const helper of g.js.slice(0, -1)) {
      assert.ok(!GROUPS.some((x) => x.script === helper), `${helper} in group ${i + 1}`);
    }
  });
});

test('every file the manifest names is in the folder', (t) => {
  const named = new Set([
    manifest.background.service_worker,
    manifest.action.default_popup,
    ...manifest.content_scripts.flatMap((g) => g.js),
    ...manifest.web_accessible_resources.flatMap((w) => w.resources),
  ]);
  const missing = [...named].filter((f) => !fs.existsSync(path.join(EXTENSION_DIR, f)));
  assert.deepEqual(
    missing.filter((f) => !WORKER_FILES.includes(f)),
    [],
  );
  if (missing.length) t.skip(`the worker's files are not in this tree yet: ${missing.join(', ')}`);
});

test('the seller-centre bridge injects exactly the web-accessible files, in their order', () => {
  const bridge = require('../../extension/content-bridge.js');
  assert.deepEqual(bridge.PAGE_SCRIPTS, PAGE_SCRIPTS);
});
