'use strict';
// The title page against the real kelo-erp, with the desktop's title and
// keyword methods scripted: the settings and keyword library, the locked
// list and one folder's products, the current product rewritten and written
// back, the batch run with its worker pool, stop, and drag selection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { adminApp } = require('./lib/erp_app.js');
const { waitFor } = require('../extension/lib/timing.js');
const { logText } = require('./lib/fake_desktop.js');
const { checkFling, holdImages } = require('./lib/thumb_fling.js');

const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);
// Error toasts of the page carry a diagnostic number after the text.
const toastStarts = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent.startsWith(t + ' · 诊断编号 '), text);
const text = (page, sel) => page.locator(sel).textContent();

const MODES = [
  { key: 'plain', displayName: '普通', clientHint: '', recommended: false },
  { key: 'rocket', displayName: '火箭', clientHint: '', recommended: true },
];
// Out of index order, with the fallbacks of the keyword line.
const LIBRARY = [
  { word: '拖鞋', searchIdx: 50, searchVal: '', itemCount: '', cat: '' },
  { word: '衛生紙', searchIdx: 900, searchVal: '1.2万', itemCount: '300', cat: '' },
  { word: '雨傘', searchIdx: 0, searchVal: '', itemCount: '7', cat: '' },
];

// A folder "夏季" with the given names, and one product outside it.
async function library(backend, token, names) {
  const folder = await backend.createFolder(token, '夏季');
  const ids = [];
  for (let i = 0; i < names.length; i++) {
    const body = { name: names[i], folderId: folder.id, source: { platform: 'shopee', itemId: 'item' + i, shopName: i === 1 ? '好物小舖' : '' } };
    ids.push((await backend.must('POST', '/api/v1/products', { token, body })).id);
  }
  await backend.must('POST', '/api/v1/products', { token, body: { name: '不在文件夹里' } });
  return { folder: folder.id, ids };
}

function scriptDesktop(desktop) {
  desktop.on('ListTitleModes', MODES);
  desktop.on('GetTitleConfig', { baseUrl: 'https://chat.example/v1', model: 'm1', hasKey: false });
  desktop.on('LoadKeywordLibrary', JSON.stringify(LIBRARY));
}

async function openTitle(t, names) {
  const app = await adminApp(t, { fill: (b, token) => library(b, token, names), setup: ({ desktop }) => scriptDesktop(desktop) });
  await app.page.click('.tab[data-page="title"]');
  return app;
}

async function chooseFolder(page, id) {
  await page.locator(`#tt-folder-tree [data-pick="${id}"]`).click();
  await waitFor(async () => (await page.locator('#tt-list .tt-row').count()) > 0, { what: 'the folder rows' });
}

const storedName = async (backend, token, id) => (await backend.must('GET', '/api/v1/products/' + id, { token })).name;

test('settings, keywords, the locked list, and the current product rewritten and written back', async (t) => {
  const names = ['保温杯 大容量', '收纳盒', '拖鞋 夏季'];
  const { backend, token, made, page, desktop } = await openTitle(t, names);

  // First opening: the modes with the recommended one chosen, the settings, the library silently.
  await waitFor(async () => (await page.locator('#tt-mode option').count()) === 2, { what: 'modes' });
  assert.deepEqual(await page.locator('#tt-mode option').allTextContents(), ['普通', '火箭（推荐）']);
  assert.equal(await page.locator('#tt-mode').inputValue(), 'rocket');
  await waitFor(async () => (await text(page, '#tt-key-state')) === '未填 Key', { what: 'key state' });
  assert.equal(await page.locator('#tt-base').inputValue(), 'https://chat.example/v1');
  assert.equal(await text(page, '#tt-kw-count'), '共 3 词');
  assert.equal(await text(page, '#tt-kw-text'), ['衛生紙｜搜索量：1.2万｜产品数：300', '拖鞋｜搜索量：50｜产品数：0', '雨傘｜搜索量：0｜产品数：7'].join('\n'));

  // "全部": locked.
  assert.equal(await text(page, '#tt-empty'), '请先选择文件夹，才能勾选商品优化标题');
  assert.equal(await text(page, '#tt-count'), '请先选择文件夹，才能勾选商品');
  assert.equal(await page.locator('#tt-count').getAttribute('class'), 'sel-warn');
  assert.equal(await page.locator('#tt-list .tt-row').count(), 0);
  assert.ok(await page.locator('#tt-one').isDisabled());

  // One folder: only its products; the search by item id and by shop.
  await chooseFolder(page, made.folder);
  assert.deepEqual(await page.locator('#tt-list .tt-name').allTextContents(), names);
  for (const [q, want] of [['ITEM2', ['拖鞋 夏季']], ['好物', ['收纳盒']], ['不在', []]]) {
    await page.fill('#tt-search', q);
    assert.deepEqual(await page.locator('#tt-list .tt-name').allTextContents(), want, q);
  }
  await page.fill('#tt-search', '');

  // A click on a row makes it current without ticking it.
  desktop.on('OptimizeTitle', ([req]) => ({ title: '  保溫杯 大容量 304不鏽鋼  ', raw: 'x', stripped: ['品牌', '正品'] }));
  await page.locator(`#tt-list [data-pick="${made.ids[0]}"] .tt-name`).click();
  assert.equal(await text(page, '#tt-count'), '已勾选 0 件');
  await page.click('#tt-one');
  await toastIs(page, '标题已优化并写回');
  const [req] = desktop.callsOf('OptimizeTitle')[0];
  assert.deepEqual(req, { mode: 'rocket', title: names[0], keywords: await text(page, '#tt-kw-text'), requirements: '', minLen: 50, maxLen: 60, prefix: '' });
  assert.equal(await storedName(backend, token, made.ids[0]), '保溫杯 大容量 304不鏽鋼');
  assert.equal(await text(page, `#tt-list [data-pick="${made.ids[0]}"] .tt-name`), '保溫杯 大容量 304不鏽鋼');
  assert.equal(await text(page, '#tt-result'), '优化结果（已写回商品名）保溫杯 大容量 304不鏽鋼已移除禁用词：品牌、正品');
  await waitFor(async () => (await text(page, '#tt-log')) === '✓ 保温杯 大容量 → 保溫杯 大容量 304不鏽鋼', { what: 'log line' });
  const puts = desktop.callsOf('ApiRequest').filter(([m]) => m === 'PUT');
  assert.deepEqual(puts, [['PUT', '/api/v1/products/' + made.ids[0], { name: '保溫杯 大容量 304不鏽鋼' }]]);

  // An empty answer and a failing call write nothing.
  for (const [answer, why] of [[() => ({ title: '   ' }), '优化结果为空'], [() => { throw new Error('AI 服务超时'); }, 'AI 服务超时']]) {
    desktop.on('OptimizeTitle', answer);
    await page.click('#tt-one');
    await toastStarts(page, '优化失败：' + why);
    await waitFor(async () => (await text(page, '#tt-log')).endsWith('✗ 保溫杯 大容量 304不鏽鋼：' + why), { what: why });
  }
  assert.equal(desktop.callsOf('ApiRequest').filter(([m]) => m === 'PUT').length, 1);
  await page.click('#tt-log-clear');
  assert.equal(await text(page, '#tt-log'), '');

  // The settings: trimmed, the key field cleared, read again 500 ms later.
  desktop.on('SaveTitleConfig', null);
  await page.fill('#tt-key', ' sk-new ');
  await page.fill('#tt-base', ' https://other.example/v1 ');
  await page.fill('#tt-model', ' m2 ');
  const reads = desktop.callsOf('GetTitleConfig').length;
  desktop.on('GetTitleConfig', { baseUrl: 'https://other.example/v1', model: 'm2', hasKey: true });
  await page.click('#tt-save');
  await toastIs(page, '标题优化配置已保存');
  assert.deepEqual(desktop.callsOf('SaveTitleConfig'), [['https://other.example/v1', 'm2', 'sk-new']]);
  assert.equal(await page.locator('#tt-key').inputValue(), '');
  assert.equal(await text(page, '#tt-save-state'), '已保存');
  await waitFor(async () => (await text(page, '#tt-key-state')) === '已填 Key', { what: 'reloaded settings' });
  assert.equal(desktop.callsOf('GetTitleConfig').length, reads + 1);
  desktop.on('SaveTitleConfig', () => { throw new Error('写入失败'); });
  await page.click('#tt-save');
  await toastStarts(page, '保存失败：写入失败');

  // The library: a cancelled import changes nothing; an import; the word count stored.
  desktop.on('ImportKeywordLibrary', '');
  await page.click('#tt-kw-import');
  await waitFor(() => desktop.callsOf('ImportKeywordLibrary').length === 1, { what: 'import call' });
  assert.equal(await text(page, '#tt-kw-count'), '共 3 词');
  const more = [...LIBRARY, { word: '風扇', searchIdx: 2000, searchVal: '', itemCount: '' }];
  desktop.on('ImportKeywordLibrary', JSON.stringify({ added: 1, total: 4, list: more }));
  await page.click('#tt-kw-import');
  await toastIs(page, '导入成功，新增 1 词');
  assert.equal(await text(page, '#tt-kw-count'), '共 4 词，本次新增 1');
  assert.ok((await text(page, '#tt-kw-text')).startsWith('風扇｜搜索量：2000｜产品数：0\n'));
  desktop.on('ImportKeywordLibrary', () => { throw new Error('不是 xlsx'); });
  await page.click('#tt-kw-import');
  await toastStarts(page, '导入失败：不是 xlsx');
  const loads = desktop.callsOf('LoadKeywordLibrary').length;
  await page.selectOption('#tt-kw-limit', '100');
  await waitFor(() => desktop.callsOf('LoadKeywordLibrary').length === loads + 1, { what: 'silent reload' });
  assert.equal(await page.evaluate(() => localStorage.getItem('keloTitleKwLimit')), '100');
  desktop.on('LoadKeywordLibrary', '[]');
  await page.click('#tt-kw-load');
  await toastIs(page, '词库为空');
});

test('an AI answer carrying markup is shown in the result box and the log as text, never run', async (t) => {
  const img = '<img src=x onerror="window.__pwned=1">';
  const script = '</script><script>window.__pwned=2</script>';
  const { made, page, desktop } = await openTitle(t, ['保温杯']);
  await chooseFolder(page, made.folder);
  desktop.on('OptimizeTitle', () => ({ title: '保溫杯 ' + img, stripped: [script] }));
  await page.locator(`#tt-list [data-pick="${made.ids[0]}"] .tt-name`).click();
  await page.click('#tt-one');
  await toastIs(page, '标题已优化并写回');
  assert.equal(await text(page, '#tt-result'), `优化结果（已写回商品名）保溫杯 ${img}已移除禁用词：${script}`);
  assert.equal(await page.locator('#tt-result img, #tt-result script, #tt-log img').count(), 0);
  assert.ok((await text(page, '#tt-log')).includes(img));
  assert.equal(await text(page, `#tt-list [data-pick="${made.ids[0]}"] .tt-name`), '保溫杯 ' + img);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('batches: three at once at 350, one after another at 20, a stop keeps returned titles', async (t) => {
  const names = Array.from({ length: 45 }, (_, i) => '商品' + String(i).padStart(2, '0'));
  const { backend, token, made, page, desktop } = await openTitle(t, names);
  // Each batch call waits until the test lets it go.
  const held = [];
  desktop.on('OptimizeTitleBatch', ([reqs]) => new Promise((resolve) => held.push({ reqs, go: () => resolve(reqs.map((r) => (r.title === '商品07' ? { title: '', error: '含违禁词' } : { title: r.title + ' 新', error: '' }))) })));
  await chooseFolder(page, made.folder);
  await page.click('#tt-all');
  assert.equal(await text(page, '#tt-count'), '已勾选 45 件');
  assert.equal(await text(page, '#tt-all'), '取消全选');

  await page.click('#tt-batch');
  await waitFor(() => held.length === 3, { what: 'three batches in flight' });
  assert.deepEqual(held.map((h) => h.reqs.length), [20, 20, 5]);
  assert.equal(await text(page, '#tt-status'), '批量优化 0/45…');
  assert.ok(await page.locator('#tt-stop').isVisible());
  assert.ok(await page.locator('#tt-batch').isDisabled());
  held[2].go();
  await waitFor(async () => (await text(page, '#tt-status')) === '批量优化 5/45（成功 5 / 失败 0）', { what: 'first progress' });
  held[0].go();
  held[1].go();
  await waitFor(async () => (await text(page, '#tt-status')) === '完成：成功 44，失败 1', { what: 'the end' });
  await waitFor(async () => (await text(page, '#tt-log')).endsWith('======== 批量优化结束：成功 44 / 失败 1 ========'), { what: 'end line' });
  assert.ok((await logText(page, '#tt-log')).includes('✗ 商品07：含违禁词'));
  assert.equal(await storedName(backend, token, made.ids[44]), '商品44 新');
  assert.equal(await storedName(backend, token, made.ids[7]), '商品07');
  assert.ok(await page.locator('#tt-stop').isHidden());

  // At 20 one batch at a time; a stop lets the one in flight finish.
  held.length = 0;
  await page.fill('#tt-conc', '20');
  await page.click('#tt-batch');
  await waitFor(() => held.length === 1, { what: 'one batch' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(held.length, 1, 'no second batch while the first runs');
  await page.click('#tt-stop');
  assert.equal(await text(page, '#tt-status'), '正在停止…');
  held[0].go();
  await waitFor(async () => (await text(page, '#tt-status')) === '完成：成功 19，失败 1（已停止）', { what: 'stopped' });
  assert.equal(held.length, 1, 'no batch after the stop');
  assert.equal(await storedName(backend, token, made.ids[0]), '商品00 新 新', 'the returned titles are written');
  assert.equal(await storedName(backend, token, made.ids[20]), '商品20 新');

  // A batch call that throws fails its products only.
  desktop.on('OptimizeTitleBatch', () => { throw new Error('网络错误'); });
  await page.click('#tt-batch');
  await waitFor(async () => (await text(page, '#tt-status')) === '完成：成功 0，失败 45', { what: 'failed batches' });
  assert.ok((await logText(page, '#tt-log')).includes('✗ 批次失败：网络错误'));

  // A folder change clears the ticks and the current product.
  await page.locator('#tt-folder-tree [data-pick=""]').click();
  assert.equal(await text(page, '#tt-count'), '请先选择文件夹，才能勾选商品');
  await chooseFolder(page, made.folder);
  assert.equal(await text(page, '#tt-count'), '已勾选 0 件');
});

// Counts the reads of `id` on the entries of the page's product list: the
// list answers are wrapped as the bridge parses them.
const COUNT_ID_READS = () => {
  window.__idReads = 0;
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const v = parse.call(this, text, reviver);
    const data = v && v.ok && v.ok.data;
    if (data && typeof data.version === 'string' && Array.isArray(data.products)) {
      data.products = data.products.map((p) => new Proxy(p, { get: (o, k, r) => { if (k === 'id') window.__idReads++; return Reflect.get(o, k, r); } }));
    }
    return v;
  };
};

test('a batch over many ticked products looks each one up once, not through the whole list', async (t) => {
  const N = 300;
  const names = Array.from({ length: N }, (_, i) => '商品' + i);
  const app = await adminApp(t, {
    fill: (b, token) => library(b, token, names),
    beforeLoad: (page) => page.addInitScript(COUNT_ID_READS),
    setup: ({ desktop }) => scriptDesktop(desktop),
  });
  const { page, desktop, made } = app;
  desktop.on('OptimizeTitleBatch', ([reqs]) => reqs.map(() => ({ title: '', error: '跳过' })));
  await page.click('.tab[data-page="title"]');
  await chooseFolder(page, made.folder);
  await page.click('#tt-all');
  assert.equal(await text(page, '#tt-count'), `已勾选 ${N} 件`);
  const before = await page.evaluate(() => window.__idReads);
  await page.click('#tt-batch');
  await waitFor(async () => (await text(page, '#tt-status')) === `完成：成功 0，失败 ${N}`, { what: 'the end' });
  const reads = (await page.evaluate(() => window.__idReads)) - before;
  // A few passes over the folder; a scan of the list per ticked product reads ids N * N / 2 times.
  assert.ok(reads < 10 * (N + 1), `id reads during the batch: ${reads}`);
});

test('drag selection: range, baseline, the swallowed click, a short press, edge scrolling', async (t) => {
  const names = Array.from({ length: 60 }, (_, i) => 'p' + i);
  const { made, page } = await openTitle(t, names);
  await chooseFolder(page, made.folder);
  const row = (i) => page.locator(`#tt-list [data-pick="${made.ids[i]}"]`);
  const ticked = () => page.$$eval('#tt-list .tt-row.ticked .tt-name', (els) => els.map((e) => e.textContent));
  const centre = async (i) => {
    const b = await row(i).boundingBox();
    return [b.x + b.width / 2, b.y + b.height / 2];
  };
  // Row 3 is ticked before the drag.
  await row(3).locator('[data-tick]').click();

  const [x0, y0] = await centre(0);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0, y0 + 5);
  assert.deepEqual(await ticked(), ['p3'], 'under 6 px nothing happens');
  await page.mouse.move(x0, (await centre(4))[1], { steps: 4 });
  assert.deepEqual(await ticked(), ['p0', 'p1', 'p2', 'p3', 'p4']);
  assert.equal(await text(page, '#tt-count'), '已勾选 5 件');
  await page.mouse.move(x0, (await centre(1))[1], { steps: 4 });
  assert.deepEqual(await ticked(), ['p0', 'p1', 'p3'], 'rows that left the range are back as before');
  await page.mouse.up();
  assert.equal(await page.locator('#tt-list .tt-row.current').count(), 0, 'the click that ended the drag is swallowed');

  // A press and release within 5 px is a click: the row becomes current.
  const [x5, y5] = await centre(5);
  await page.mouse.move(x5, y5);
  await page.mouse.down();
  await page.mouse.move(x5 + 4, y5 + 3);
  await page.mouse.up();
  assert.deepEqual(await page.$$eval('#tt-list .tt-row.current .tt-name', (els) => els.map((e) => e.textContent)), ['p5']);
  assert.equal(await text(page, '#tt-count'), '已勾选 3 件');

  // From a ticked row the drag unticks; held at the bottom edge, the list scrolls on.
  const box = await page.locator('#tt-list .vscroll').boundingBox();
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0, box.y + box.height - 5, { steps: 6 });
  await waitFor(() => page.$eval('#tt-list .vscroll', (e) => e.scrollTop > 300), { what: 'edge scrolling' });
  await page.mouse.up();
  assert.deepEqual(await ticked(), [], 'every row passed is unticked');
  assert.equal(await text(page, '#tt-count'), '已勾选 0 件');
});

// Rows whose product has a broken thumbnail, a good one or none, in a
// pattern that does not repeat with the rows a scroll moves, in a folder of
// their own.
async function mixedLibrary(backend, token, n) {
  const folder = await backend.createFolder(token, '夏季');
  const ids = [];
  for (let i = 0; i < n; i++) {
    const kind = ['bad', 'ok', 'none'][(i + Math.floor(i / 11)) % 3];
    const body = { name: 'p' + i, folderId: folder.id, images: kind === 'none' ? [] : [`https://img.test/${kind}-${i}.jpg`] };
    ids.push((await backend.must('POST', '/api/v1/products', { token, body })).id);
  }
  return { folder: folder.id, ids };
}

// What each row in the list shows against its product: one consecutive run
// of the folder in document order, each row at its own place, with its own
// name, tick, current mark and thumbnail (its address held, set in view).
const ROW_FAULTS = ([ids, ticks, current]) => {
  const lines = [...document.querySelectorAll('#tt-list .vline')];
  const box = document.querySelector('#tt-list .vscroll');
  const out = [];
  const first = ids.indexOf(lines[0].querySelector('.tt-row').getAttribute('data-pick'));
  lines.forEach((line, k) => {
    const i = first + k;
    const row = line.querySelector('.tt-row');
    const where = 'row ' + k + ' (p' + i + ')';
    if (row.getAttribute('data-pick') !== ids[i] || row.querySelector('[data-view]').getAttribute('data-view') !== ids[i]) out.push(where + ' is ' + row.getAttribute('data-pick'));
    if (line.offsetTop !== i * 48) out.push(where + ' at ' + line.offsetTop);
    const name = row.querySelector('.tt-name');
    if (name.textContent !== 'p' + i || name.title !== 'p' + i) out.push(where + ' named ' + name.textContent);
    const on = ticks.includes(ids[i]);
    if (row.classList.contains('ticked') !== on || row.querySelector('[data-tick]').textContent !== (on ? '☑' : '☐')) out.push(where + ' tick');
    if (row.classList.contains('current') !== (ids[i] === current)) out.push(where + ' current');
    const img = row.querySelector('img.tt-thumb');
    const kind = ['bad', 'ok', 'none'][(i + Math.floor(i / 11)) % 3];
    if (kind === 'none') {
      if (img || !row.querySelector('span.tt-thumb')) out.push(where + ' has an image');
    } else {
      const url = `https://img.test/${kind}-${i}.jpg`;
      const shown = line.offsetTop < box.scrollTop + box.clientHeight && line.offsetTop + 48 > box.scrollTop;
      const src = img && img.getAttribute('src');
      if (!img || img.getAttribute('data-src') !== url) out.push(where + ' holds ' + (img && img.getAttribute('data-src')));
      else if (shown ? src !== url : src !== null && src !== url) out.push(where + ' src ' + src);
      else if (kind === 'ok' && img.style.visibility === 'hidden') out.push(where + ' good image hidden');
    }
  });
  return out;
};

test('scrolled by small steps, rows and jumps both ways: every row shows its own product', async (t) => {
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const app = await adminApp(t, {
    fill: (b, token) => mixedLibrary(b, token, 240),
    beforeLoad: (page) => page.route('https://img.test/**', (route) => (route.request().url().includes('/bad-') ? route.fulfill({ status: 404, body: '' }) : route.fulfill({ status: 200, contentType: 'image/png', body: PNG }))),
    setup: ({ desktop }) => scriptDesktop(desktop),
  });
  const { page, made } = app;
  await page.click('.tab[data-page="title"]');
  await chooseFolder(page, made.folder);
  const row = (i) => page.locator(`#tt-list [data-pick="${made.ids[i]}"]`);
  await row(1).locator('[data-tick]').click();
  await row(2).locator('[data-tick]').click();
  await row(4).locator('.tt-name').click();
  const state = [made.ids, [made.ids[1], made.ids[2]], made.ids[4]];
  const box = page.locator('#tt-list .vscroll');
  const view = await box.evaluate((e) => e.clientHeight);
  const steps = [['half a row down', 24], ['a row down', 48], ['three rows down', 144], ['two views down', 2 * view], ['two rows up', -96], ['a view up', -view], ['to the end', 1e6], ['back to the top', -1e6]];
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (const [what, dy] of steps) {
    await box.evaluate((e, d) => (e.scrollTop += d), dy);
    await frames();
    assert.deepEqual(await page.evaluate(ROW_FAULTS, state), [], what);
  }
  // The broken thumbnails in view are hidden, and a row that showed one
  // shows the next product's good one.
  await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#tt-list img[src*="/bad-"]')].every((i) => i.style.visibility === 'hidden')), { what: 'broken thumbnails hidden' });
  await box.evaluate((e) => (e.scrollTop += 2 * e.clientHeight + 48));
  await frames();
  assert.deepEqual(await page.evaluate(ROW_FAULTS, state), [], 'after the broken ones were hidden');
});

test('a fling starts no thumbnail outside the view; at rest the view\'s thumbnails load', async (t) => {
  let hold;
  const app = await adminApp(t, {
    fill: (b, token) => mixedLibrary(b, token, 300),
    beforeLoad: async (page) => (hold = await holdImages(page, 'img.test')),
    setup: ({ desktop }) => scriptDesktop(desktop),
  });
  const { page, made } = app;
  await page.click('.tab[data-page="title"]');
  await chooseFolder(page, made.folder);
  await checkFling(page, hold, '#tt-list', '#tt-list .vscroll', 2000, 6);
});
