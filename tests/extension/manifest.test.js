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
const PDD = ['https://*.pinduoduo.com/*', 'https://*.yangkeduo.com/*'];

// The four groups of one script each, in this order.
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

// What ships: the manifest, the popup's page and the seven bundled scripts.
const SHIPPED = [
  'background.js',
  'collect-hook.js',
  'config-bridge.js',
  'content-bridge.js',
  'content.js',
  'manifest.json',
  'popup.css',
  'popup.html',
  'popup.js',
  'seller-upload.js',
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
    web_accessible_resources: [{ resources: ['seller-upload.js'], matches: SELLER_CENTRES }],
  };
  const { content_scripts: groups, ...rest } = manifest;
  assert.deepEqual(rest, want);
  assert.ok(Array.isArray(groups));
});

test('content scripts run on marketplace pages over https only; plain http is the local backend alone', () => {
  // On a plain-http page anyone on the path writes the page the bar and the
  // folder badge trust.
  for (const g of manifest.content_scripts) {
    for (const m of g.matches) {
      if (g.js[0] === 'config-bridge.js') assert.match(m, /^http:\/\/(127\.0\.0\.1|localhost):8099\//, m);
      else assert.ok(m.startsWith('https://'), `${g.js[0]}: ${m}`);
    }
  }
});

test('the four content-script groups, in order, each one script with its pages, timing and world', () => {
  const groups = manifest.content_scripts;
  assert.equal(groups.length, GROUPS.length);
  GROUPS.forEach((want, i) => {
    const g = groups[i];
    assert.deepEqual(Object.keys(g).sort(), ['js', 'matches', 'run_at', ...(want.world ? ['world'] : [])].sort());
    assert.deepEqual(g.js, [want.script], `group ${i + 1} script`);
    assert.deepEqual(g.matches, want.matches, `group ${i + 1} pages`);
    assert.equal(g.run_at, want.run_at, `group ${i + 1} run_at`);
    assert.equal(g.world, want.world, `group ${i + 1} world`);
  });
});

test('the built folder holds every file the manifest names and nothing else', () => {
  const named = new Set([
    manifest.background.service_worker,
    manifest.action.default_popup,
    ...manifest.content_scripts.flatMap((g) => g.js),
    ...manifest.web_accessible_resources.flatMap((w) => w.resources),
  ]);
  const present = fs.readdirSync(EXTENSION_DIR).sort();
  assert.deepEqual([...named].filter((f) => !present.includes(f)), []);
  assert.deepEqual(present, SHIPPED);
  // The popup's page loads its one script.
  const html = fs.readFileSync(path.join(EXTENSION_DIR, 'popup.html'), 'utf8');
  assert.deepEqual([...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]), ['popup.js']);
});

test('the seller-centre bridge injects the one web-accessible file', () => {
  const bridge = require('../../extension/bridges/content-bridge.js');
  assert.deepEqual(manifest.web_accessible_resources[0].resources, [bridge.PAGE_SCRIPT]);
});
