'use strict';
// The PDD driver against chromium with the built extension: the mobile
// site is a local HTTPS fixture, the driver attaches over the DevTools port,
// scrolls the search list, opens goods by real clicks, presses the
// extension's collect button and obeys the control file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHttpsFixture } = require('../extension/lib/https-fixture.js');
const { openExtension } = require('../extension/lib/worker_page.js');
const { startBackend } = require('../extension/lib/backend.js');
const { sleep } = require('../extension/lib/timing.js');
const { tempDir } = require('./lib/fakes.js');
const { startDriver, readState, readEvents, waitState, command } = require('./lib/driver_process.js');

const HOST = 'mobile.yangkeduo.com';
// Two cards at first, two more once the list is scrolled to its end, as the
// site's endless list does. 100000003 leads to another goods.
const LISTS = {
  手机壳: ['100000001', '100000002', '100000003', '100000004'],
  验证: ['100000077'],
};
const REDIRECT = { 100000003: '100000099' };
const VERIFY_GOODS = new Set(['100000077']);

const card = (id, i) =>
  `<a class="card" href="/goods.html?goods_id=${id}" style="display:block;height:420px;margin:8px;background:#eee">` +
  `<span class="goods-price">¥${10 + i}.9</span> 商品 ${id}</a>`;

function listPage(ids) {
  const first = ids.slice(0, 2).map(card).join('');
  const more = JSON.stringify(ids.slice(2).map((id, i) => card(id, i + 2)).join(''));
  return `<!doctype html><html><head><meta charset="utf-8"><title>搜索</title></head><body><div id="list">${first}</div>
<script>
  let added = false;
  addEventListener('scroll', () => {
    if (added || scrollY + innerHeight < document.documentElement.scrollHeight - 100) return;
    added = true;
    setTimeout(() => document.getElementById('list').insertAdjacentHTML('beforeend', ${more}), 300);
  });
  document.addEventListener('click', (e) => {
    const a = e.target.closest('a');
    if (a) navigator.sendBeacon('/clicked?trusted=' + e.isTrusted + '&href=' + encodeURIComponent(a.getAttribute('href')));
  }, true);
</script></body></html>`;
}

const goodsPage = (id) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>商品 ${id}</title></head><body>` +
  (VERIFY_GOODS.has(id) ? '<h2>请完成安全验证</h2><p>验证码</p>' : `<h1>商品 ${id}</h1><p>¥12.9</p>`) +
  '</body></html>';

let site;
let ext;
let backend;

test.before(async () => {
  site = await startHttpsFixture((req, res) => {
    const u = new URL(req.url, `https://${HOST}`);
    const html = (body) => res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
    if (u.pathname === '/search_result.html') return html(listPage(LISTS[u.searchParams.get('search_key')] || []));
    if (u.pathname === '/goods.html') {
      const id = u.searchParams.get('goods_id');
      if (REDIRECT[id]) return res.writeHead(302, { Location: `/goods.html?goods_id=${REDIRECT[id]}` }).end();
      return html(goodsPage(id));
    }
    res.writeHead(u.pathname === '/clicked' ? 204 : 404).end();
  });
  backend = await startBackend();
  const token = await backend.setupAdmin();
  const folder = await backend.createFolder(token, '拼多多');
  ext = await openExtension({ mapHosts: { hosts: [HOST], port: site.port }, debuggingPort: 0 });
  await ext.setSync({ backendUrl: backend.url, token, pddCollectFolderId: folder.id, pddCollectFolderName: '拼多多' });
});

test.after(async () => {
  if (ext) await ext.close();
  if (backend) await backend.stop();
  if (site) await site.close();
});

const flags = (dir, keywords, more = []) => [
  `--endpoint=${ext.b.endpoint}`,
  '--mode=keyword',
  `--state-dir=${dir}`,
  `--keywords=${keywords}`,
  '--item-min=1',
  '--item-max=1',
  '--collect-min=1',
  '--collect-max=1',
  '--rest-min=30',
  '--rest-max=60',
  ...more,
];

const clicks = () =>
  site.requests
    .filter((r) => r.url.startsWith('/clicked'))
    .map((r) => new URL(r.url, 'https://x').searchParams)
    .map((q) => [q.get('trusted'), (/goods_id=(\d+)/.exec(q.get('href')) || [])[1]]);
const presses = (dir) => readEvents(dir).filter((e) => e.type === 'press');

test('a keyword run: every fresh card opened by a real click, pressed on its own page, paused and continued on command', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'collected.json'), JSON.stringify({ entries: { 100000004: { lastSuccessfulAt: '2026-01-01T00:00:00.000+08:00' } } }));
  site.requests.length = 0;
  const d = startDriver('pdd_driver.js', flags(dir, '手机壳'));
  try {
    await waitState(dir, (s, ev) => ev.some((e) => e.type === 'press'), 'the first press');
    command(dir, 'pause');
    await waitState(dir, (s) => s.status === 'paused', 'paused', 15000);
    const pressedWhilePaused = presses(dir).length;
    const clickedWhilePaused = clicks().length;
    await sleep(2500);
    assert.equal(presses(dir).length, pressedWhilePaused, 'no press while paused');
    assert.equal(clicks().length, clickedWhilePaused, 'no click while paused');
    command(dir, 'continue');
    await waitState(dir, (s) => s.status === 'running', 'running again', 15000);
    assert.equal(await d.exited, 0, d.output());
  } finally {
    d.kill();
  }
  const s = readState(dir);
  assert.equal(s.status, 'completed');
  assert.equal(s.sourceMode, 'keyword');
  // The list was scrolled to its end: the two late cards were seen.
  assert.deepEqual(clicks(), [['true', '100000001'], ['true', '100000002'], ['true', '100000003']], 'real clicks, the remembered card never opened');
  assert.deepEqual(presses(dir).map((e) => e.goodsId), ['100000001', '100000002'], 'the goods that turned out to be another was not pressed');
  for (const e of presses(dir)) assert.ok(e.toast, `the press of ${e.goodsId} got an answer from the extension`);
  assert.equal(s.successCount + s.failedCount, 2);
  assert.equal(s.skippedCount, 1);
  assert.equal(s.memoryCount, 1 + s.successCount);
  const rows = fs.readFileSync(path.join(dir, 'results.csv'), 'utf8').trim().split('\n');
  assert.equal(rows[0], 'goodsId,name,price,outcome,time');
  assert.deepEqual(rows.slice(1).map((r) => r.split(',').slice(0, 1).concat(r.split(',')[3])), [
    ['100000001', presses(dir)[0].outcome],
    ['100000002', presses(dir)[1].outcome],
    ['100000003', 'mismatch'],
    ['100000004', 'skipped-memory'],
  ]);
  assert.deepEqual(rows.slice(1).map((r) => r.split(',')[2]), ['10.9', '11.9', '12.9', '13.9'], 'the card prices were read');
  assert.equal(fs.existsSync(path.join(dir, 'active.lock.json')), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a verification page pauses the run with its reason, and stop then ends it without a press', async () => {
  const dir = tempDir();
  const d = startDriver('pdd_driver.js', flags(dir, '验证'));
  try {
    const s = await waitState(dir, (x) => x.status === 'paused', 'blocked');
    assert.equal(s.blockReason, '检测到「验证码」，请在专用 Chrome 里人工处理后点继续');
    command(dir, 'stop');
    assert.equal(await d.exited, 0, d.output());
  } finally {
    d.kill();
  }
  assert.equal(readState(dir).status, 'stopped');
  assert.deepEqual(presses(dir), []);
  // The browser stays up for the next run: the driver only detached.
  assert.equal((await ext.context.pages()).length > 0, true);
  const page = await ext.context.newPage();
  await page.goto('about:blank');
  await page.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
