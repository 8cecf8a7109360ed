'use strict';
// The Shopee driver against chromium with the built extension and the real
// kelo-erp on the desktop's port: the storefront is a local HTTPS fixture;
// the driver plants the cookie, hands the extension the desktop's login from
// the backend's own page, reads the shop lists for sales, and collects the
// pending tasks into the folder through the extension's button.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHttpsFixture } = require('../extension/lib/https-fixture.js');
const { openExtension } = require('../extension/lib/worker_page.js');
const { startBackend } = require('../extension/lib/backend.js');
const { tempDir } = require('./lib/fakes.js');
const { SHOPEE_HOST: HOST, shopeeSite } = require('./lib/market_sites.js');
const { startDriver, readState, readEvents, waitState, command } = require('./lib/driver_process.js');
const { VERIFY_REASON } = require('../../drivers/lib/shopee_run.js');

const SHOP = `https://${HOST}/shop/1001`;
// Sales as the shop lists tell them: 4004 sells nothing; 3003 is only in the ranking.
const LISTS = {
  pop: [['2002', 5], ['3003', 7], ['4004', 0]],
  sales: [['2002', 5], ['4004', 0]],
};
const COOKIE_VALUE = 'cookie-secret-1234';

let site;
let ext;
let backend;
let token;
// The product page of 3003 first asks for a captcha.
const shop = shopeeSite({ lists: LISTS, verify: ['3003'] });

const task = (id) => ({ id: `shopee_1001_${id}`, platform: 'shopee', sourceId: id, shopId: '1001', url: `https://${HOST}/x-i.1001.${id}?sp_atk=1`, auto: false, status: 0, createTime: 1, updateTime: 1 });

test.before(async () => {
  site = await startHttpsFixture(shop.handler);
  backend = await startBackend({ port: 8099 });
  // The extension's config bridge runs on the backend's pages.
  fs.writeFileSync(path.join(backend.dirs.frontend, 'index.html'), '<!doctype html><html><body>kelo</body></html>');
  token = await backend.setupAdmin();
  ext = await openExtension({ mapHosts: { hosts: [HOST], port: site.port }, debuggingPort: 0 });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
  if (site) await site.close();
});

async function libraryItem(itemId) {
  const list = await backend.must('GET', '/api/v1/products', { token });
  return (Array.isArray(list) ? list : list.products || []).filter((p) => p.source && p.source.itemId === itemId);
}

test('a task run: cookie planted, extension configured from auth.json, products with sales collected into the folder, tasks done', async () => {
  const folder = await backend.createFolder(token, '虾皮夏季');
  const tasks = [task('2002'), task('3003'), task('4004')];
  await backend.must('PUT', '/api/v1/collect/tasks', { token, body: { platform: 'shopee', tasks } });
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify({ tasks }));
  fs.writeFileSync(path.join(dir, 'auth.json'), JSON.stringify({ backendUrl: 'http://127.0.0.1:8099', token }));
  fs.writeFileSync(path.join(dir, 'cookie.txt'), `SPC_EC=${COOKIE_VALUE}; SPC_U=42`);
  const d = startDriver('shopee_driver.js', [
    `--endpoint=${ext.b.endpoint}`,
    `--state-dir=${dir}`,
    `--shop=${SHOP}`,
    '--cloud-url=http://127.0.0.1:8099',
    '--account=admin',
    '--item-min=1',
    '--item-max=1.5',
    '--collect-min=1',
    '--collect-max=2',
    '--rest-min=300',
    '--rest-max=600',
    '--rest-every=200',
    `--folder-id=${folder.id}`,
    `--folder-name=虾皮夏季`,
    '--scope=both',
  ]);
  try {
    const blocked = await waitState(dir, (s) => s.status === 'paused', 'the captcha pause');
    assert.equal(blocked.blockReason, VERIFY_REASON);
    assert.equal(blocked.successCount, 1, '2002 came first');
    // The seller passes the captcha; the site serves the product again.
    shop.passVerify();
    command(dir, 'continue');
    assert.equal(await d.exited, 0, d.output());
  } finally {
    d.kill();
  }
  const s = readState(dir);
  assert.deepEqual([s.status, s.successCount, s.failedCount, s.skippedCount, s.taskCount, s.shopUrl], ['completed', 2, 0, 1, 3, SHOP]);
  assert.match(s.updatedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$/);
  assert.deepEqual(readEvents(dir).filter((e) => e.type === 'press').map((e) => [e.itemId, e.outcome]), [['2002', 'success'], ['3003', 'success']]);

  const cookies = await ext.context.cookies(`https://${HOST}/`);
  assert.deepEqual(cookies.filter((c) => c.name.startsWith('SPC_')).map((c) => [c.name, c.value]).sort(), [['SPC_EC', COOKIE_VALUE], ['SPC_U', '42']]);
  const pageRequest = site.requests.find((r) => r.url.startsWith('/x-i.1001.2002'));
  assert.match(pageRequest.headers.cookie || '', new RegExp(`SPC_EC=${COOKIE_VALUE}`), 'the storefront saw the planted cookie');
  assert.deepEqual(site.requests.filter((r) => r.url.startsWith('/shop/1001')).map((r) => r.url), ['/shop/1001?sortBy=pop', '/shop/1001?sortBy=sales']);
  assert.equal((await ext.getArea('sync', ['token'])).token, token, 'the extension took the login');

  for (const id of ['2002', '3003']) {
    const rows = await libraryItem(id);
    assert.equal(rows.length, 1, id);
    assert.equal(rows[0].folderId, folder.id, id);
  }
  assert.deepEqual(await libraryItem('4004'), [], 'no sales, not collected');
  const after = (await backend.must('GET', '/api/v1/collect/tasks?platform=shopee', { token })).tasks;
  assert.deepEqual(after.map((t) => [t.sourceId, t.status]), [['2002', 1], ['3003', 1], ['4004', 0]]);

  const mem = JSON.parse(fs.readFileSync(path.join(dir, 'shopee-collected.json'), 'utf8'));
  assert.deepEqual(Object.keys(mem.entries).sort(), ['shopee:1001_2002', 'shopee:1001_3003']);
  const cloud = await backend.must('GET', '/api/v1/collect/state?account=admin', { token });
  assert.equal(cloud.state.status, 'completed');
  assert.deepEqual(Object.keys(cloud.memory.entries).sort(), ['shopee:1001_2002', 'shopee:1001_3003']);

  // The credential files are the desktop's to delete; nothing the driver wrote holds them.
  for (const f of fs.readdirSync(dir).filter((x) => x !== 'auth.json' && x !== 'cookie.txt')) {
    const t = fs.readFileSync(path.join(dir, f), 'utf8');
    assert.ok(!t.includes(token) && !t.includes(COOKIE_VALUE), `${f} holds a secret`);
  }
  assert.ok(!d.output().includes(token));
  fs.rmSync(dir, { recursive: true, force: true });
});
