'use strict';
// The product page in Chromium with a scripted backend: views, paging and
// search within the page, selection rules, deletes, the refresh counter,
// the administrator's tree and drops, the shared pickers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openApp } = require('./lib/fake_desktop.js');
const { waitFor } = require('../extension/lib/timing.js');

// A backend of three lists; hold(route) keeps a route's answer until released.
function scripted(desktop, { products = [], folders = [], trash = [], user = 'ann', isAdmin = false } = {}) {
  const db = { products, folders, trash, held: new Map(), fail: new Map() };
  desktop.config.token = 'tok';
  desktop.config.username = user;
  desktop.config.isAdmin = isAdmin;
  desktop.on('ApiRequest', async ([method, route, body]) => {
    // The page asks for the list's page form; this backend answers it whole.
    const pageForm = route.startsWith('/api/v1/products?view=page');
    const key = method + ' ' + (pageForm ? '/api/v1/products' : route);
    if (db.held.has(key)) await db.held.get(key).promise;
    if (db.fail.has(key)) return { status: 500, data: { error: db.fail.get(key) } };
    if (route === '/api/v1/auth/me') return { status: 200, data: { username: user, isAdmin, maxConc: 2 } };
    if (key === 'GET /api/v1/products') return { status: 200, data: pageForm ? { version: '', products: db.products } : db.products };
    if (key === 'GET /api/v1/folders') return { status: 200, data: db.folders };
    if (key === 'POST /api/v1/products') return { status: 200, data: { id: 'new1', name: '' } };
    if (key === 'GET /api/v1/products/new1') return { status: 200, data: { id: 'new1', name: '' } };
    if (key === 'POST /api/v1/folders') {
      const f = { id: 'n' + db.folders.length, owner: user, name: body.name, parentId: body.parentId };
      db.folders.push(f);
      return { status: 200, data: f };
    }
    let m = route.match(/^\/api\/v1\/products\/(.+)$/);
    if (m && method === 'DELETE') {
      db.products = db.products.filter((p) => p.id !== decodeURIComponent(m[1]));
      return { status: 200, data: { ok: true } };
    }
    m = route.match(/^\/api\/v1\/folders\/([^/]+)(\/move)?$/);
    if (m && method === 'PUT') {
      const f = db.folders.find((x) => x.id === m[1]);
      if (m[2]) f.parentId = body.parentId;
      else f.name = body.name;
      return { status: 200, data: { ok: true } };
    }
    if (m && method === 'DELETE') {
      db.folders = db.folders.filter((x) => x.id !== m[1]);
      return { status: 200, data: { ok: true } };
    }
    return { status: 200, data: [] };
  });
  db.hold = (key) => {
    let release;
    const promise = new Promise((r) => (release = r));
    db.held.set(key, { promise });
    return () => {
      db.held.delete(key);
      release();
    };
  };
  return db;
}

const P = (id, o = {}) => ({
  id, name: o.name === undefined ? '商品' + id : o.name, owner: o.owner || 'ann', folderId: o.f || '', price: o.price === undefined ? 10 : o.price,
  currency: 'TWD', status: o.status || 'collected', images: o.images || [], video: o.video || '', description: o.desc || '',
  source: { platform: o.platform === undefined ? 'shopee' : o.platform, shopName: o.shop || '', itemId: 'i' + id }, shipping: o.shipping || { daysToShip: 2 },
  specCount: o.spec,
});

async function open(t, data, beforeLoad) {
  let db;
  const app = await openApp({
    beforeLoad: async (page, d) => {
      db = scripted(d, data);
      if (beforeLoad) await beforeLoad(page, d);
    },
  });
  t.after(() => app.close());
  app.db = db;
  app.dialogs = [];
  app.answer = null;
  app.page.on('dialog', (d) => {
    app.dialogs.push([d.type(), d.message(), d.defaultValue()]);
    if (d.type() === 'prompt') d.accept(app.answer);
    else if (app.refuse) d.dismiss();
    else d.accept();
  });
  await app.page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  return app;
}

const text = (page, sel) => page.locator(sel).textContent();
const texts = (page, sel) => page.locator(sel).allTextContents();
const toastIs = (page, t) => page.waitForFunction((x) => document.querySelector('#toast')?.textContent.startsWith(x), t);

test('stored "100" is all; no products: no pager, the empty text; table cells', async (t) => {
  const app = await open(t, {}, (page) => page.addInitScript(() => localStorage.setItem('keloPageSize', '100')));
  const { page } = app;
  await page.waitForFunction(() => document.querySelector('#prod-count')?.textContent === '共 0 个商品');
  assert.equal(await page.locator('#page-size').inputValue(), 'all');
  assert.equal(await page.locator('#pager').isHidden(), true);
  assert.match(await text(page, '#prod-list'), /^暂无商品/);

  app.db.products = [
    P('1', { name: '', price: 12.345, desc: '  第一行\n\n  第二行\t' + '长'.repeat(120), shipping: { daysToShip: 7, preOrder: true }, spec: 4 }),
    P('2', { price: 5, shipping: {}, desc: '' }),
  ];
  await page.click('#prod-refresh');
  await page.waitForFunction(() => document.querySelectorAll('#prod-list .prow:not(.phead)').length === 2);
  assert.deepEqual(await texts(page, '.phead .pcell'), ['', '名稱 ↕', '價格 ↕', '描述', '規格數量 ↕', '出貨天數 ↕', '操作']);
  const cells = await page.locator('#prod-list .prow:not(.phead)').first().locator('.pcell').allTextContents();
  assert.deepEqual(cells, ['', '(未命名商品)', 'TWD 12.35', '第一行 第二行 ' + '长'.repeat(92) + '…', '4', '7天 預售', '详情删除']);
  const second = await page.locator('#prod-list .prow:not(.phead)').nth(1).locator('.pcell').allTextContents();
  assert.deepEqual(second.slice(2, 6), ['TWD 5', '—', '1', '1天']);
  assert.deepEqual(app.errors, []);
});

test('card and video views: badges, status, lazy thumbnails, the player, videos first; the view is kept', async (t) => {
  const products = [
    P('1', { status: 'uploaded', platform: 'pdd', images: ['/generated/a.jpg'] }),
    P('2', { status: 'weird', platform: '', images: ['https://cf.shopee.tw/file/abc'], video: 'https://v.example/x.mp4' }),
  ];
  const app = await open(t, { products });
  const { page } = app;
  await page.click('#view-switch [data-view="card"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('keloViewMode')), 'card');
  await page.locator('.pcard').nth(1).waitFor();
  assert.deepEqual(await texts(page, '.pcard .pcard-badges'), ['拼多多已上传', '未知weird']);
  assert.deepEqual(await page.locator('.pcard img').evaluateAll((e) => e.map((i) => [i.getAttribute('src'), i.loading])), [
    ['http://localhost:9000/generated/a.jpg?w=320', 'lazy'], ['https://cf.shopee.tw/file/abc_tn', 'lazy']]);
  assert.deepEqual(await texts(page, '.pcard button'), ['进入详情', '进入详情']);
  assert.equal(await page.locator('video').count(), 0);

  await page.click('#view-switch [data-view="video"]');
  await page.locator('video').waitFor({ state: 'attached' });
  assert.deepEqual(await texts(page, '.pcard .pcard-name'), ['商品2', '商品1'], 'videos first');
  const v = await page.locator('video').evaluate((e) => [e.getAttribute('preload'), e.getAttribute('poster'), e.getAttribute('src')]);
  assert.deepEqual(v, ['none', 'https://cf.shopee.tw/file/abc_tn',
    'http://127.0.0.1:8099/api/v1/images/proxy?url=' + encodeURIComponent('https://v.example/x.mp4') + '&token=tok&stream=1']);
  assert.deepEqual(await texts(page, '.badge-video'), ['🎬 视频']);

  await page.reload();
  await page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  await page.locator('video').waitFor({ state: 'attached' });
  assert.equal(await page.locator('#view-switch .active').textContent(), '视频');
});

test('page size 50: pager, sort and search stay inside the page', async (t) => {
  const products = Array.from({ length: 120 }, (_, i) => P(String(i + 1), { name: '货' + (i + 1), price: 200 - i, f: 'F' }));
  const app = await open(t, { products });
  const { page } = app;
  await page.selectOption('#page-size', '50');
  assert.equal(await page.evaluate(() => localStorage.getItem('keloPageSize')), '50');
  assert.equal(await text(page, '.pager-info'), '第 1 / 3 页 · 共 120 件');
  assert.deepEqual(await texts(page, '#pager button'), ['‹ 上一页', '1', '2', '3', '下一页 ›']);
  assert.equal(await page.locator('#pager button', { hasText: '上一页' }).isDisabled(), true);
  await page.click('#pager [data-goto="3"]');
  assert.equal(await text(page, '.pager-info'), '第 3 / 3 页 · 共 120 件');
  assert.equal(await text(page, '#pager .current'), '3');
  // Page 3 sorted by price ascending holds only its own 20 products.
  await page.click('[data-sort="price"]');
  assert.equal(await text(page, '.pager-info'), '第 1 / 3 页 · 共 120 件', 'sorting returns to page 1');
  await page.click('#pager [data-goto="3"]');
  const first = await texts(page, '#prod-list .prow:not(.phead) .ptitle');
  assert.deepEqual(first.slice(0, 3), ['货120', '货119', '货118']);
  // A search for a product of page 1 finds nothing here.
  await page.fill('#prod-search', '货7');
  assert.equal(await text(page, '#prod-count'), '匹配 0 个（共 120 个商品）');
  assert.equal(await text(page, '.plist-empty'), '当前页未找到匹配商品搜索只在当前页内进行（本页共 20 件商品）试试把「每页」切到「全部」再搜');
  await page.fill('#prod-search', '货11');
  assert.equal(await text(page, '#prod-count'), '匹配 10 个（共 120 个商品）');
  // The virtual list draws only a window of 1,000 rows.
  await page.fill('#prod-search', '');
  await page.selectOption('#page-size', 'all');
  app.db.products = Array.from({ length: 1000 }, (_, i) => P(String(i), { name: 'n' + i }));
  await page.click('#prod-refresh');
  await page.waitForFunction(() => document.querySelector('#prod-count').textContent === '共 1000 个商品');
  const drawn = await page.locator('#prod-list .prow:not(.phead)').count();
  assert.ok(drawn > 5 && drawn < 60, String(drawn));
  await page.locator('#prod-list .vscroll').evaluate((e) => (e.scrollTop = 44 * 900));
  await page.locator('.ptitle', { hasText: /^n905$/ }).waitFor();
});

test('selection: locked in all, kept when the folder vanishes; batch delete one by one with a failure', async (t) => {
  const products = [P('a', { f: 'F' }), P('b', { f: 'F' }), P('c', { f: 'F' }), P('d')];
  const app = await open(t, { products, folders: [{ id: 'F', name: '夹', parentId: '', owner: 'ann' }] });
  const { page, db, desktop } = app;
  await page.locator('.ftree-node[data-folder="F"]').click();
  await page.locator('#prod-list input[data-sel="a"]').check();
  assert.equal(await text(page, '#sel-line'), '已選 1 件');
  assert.equal(await page.locator('#batch-edit').isDisabled(), false);
  await page.click('#select-all');
  assert.equal(await text(page, '#sel-line'), '已選 3 件');
  await page.click('#select-all');
  assert.equal(await text(page, '#sel-line'), '已選 0 件');
  assert.equal(await text(page, '#select-all'), '全选');
  await page.click('#select-all');

  // Batch delete: the second delete fails; the button counts while it runs.
  db.fail.set('DELETE /api/v1/products/b', '不行');
  const release = db.hold('DELETE /api/v1/products/c');
  await page.click('#batch-del');
  await page.waitForFunction(() => document.querySelector('#batch-del').textContent === '删除中 3/3…');
  assert.equal(await page.locator('#batch-del').isDisabled(), true);
  release();
  await toastIs(page, '批量删除完成：成功 2，失败 1');
  assert.deepEqual(app.dialogs.at(-1)[1], '确定删除选中的 3 个商品？将移入回收站，可在回收站找回。');
  assert.deepEqual(desktop.callsOf('ApiRequest').filter(([m]) => m === 'DELETE').map(([, r]) => r),
    ['/api/v1/products/a', '/api/v1/products/b', '/api/v1/products/c']);
  assert.equal(await text(page, '#batch-del'), '批量删除');
  await waitFor(async () => (await text(page, '#sel-line')) === '已選 0 件', { what: 'selection cleared' });

  // A selection survives the folder's deletion; "all" locks it.
  await page.locator('#prod-list input[data-sel="b"]').check();
  await page.locator('.ftree-node[data-folder="F"] [data-fact="del"]').click();
  await toastIs(page, '已删除');
  await waitFor(async () => (await text(page, '#prod-count')) === '共 2 个商品', { what: 'all scope' });
  assert.equal(await text(page, '#sel-line'), '请先进入指定文件夹，才能全选 / 批量修改（已选 1 件）');
  assert.equal(await page.locator('#sel-line .sel-warn').evaluate((e) => getComputedStyle(e).color), await page.evaluate(() => {
    const s = document.createElement('span');
    s.style.color = 'var(--red)';
    document.body.appendChild(s);
    return getComputedStyle(s).color;
  }));
  for (const sel of ['#batch-edit', '#batch-del', '#select-all']) assert.equal(await page.locator(sel).isDisabled(), true, sel);
  assert.deepEqual(await page.locator('#prod-list input[data-sel]').evaluateAll((e) => e.map((i) => i.disabled)), [true, true]);

  // Single delete: refused confirm does nothing; a failure names the reason.
  app.refuse = true;
  await page.locator('[data-act="del"][data-id="d"]').click();
  assert.equal(app.dialogs.at(-1)[1], '确定删除该商品？将移入回收站，可在回收站找回。');
  app.refuse = false;
  db.fail.set('DELETE /api/v1/products/d', '被锁');
  await page.locator('[data-act="del"][data-id="d"]').click();
  await toastIs(page, '删除失败：被锁');
  db.fail.delete('DELETE /api/v1/products/d');
  await page.locator('[data-act="del"][data-id="d"]').click();
  await toastIs(page, '已删除');
  await waitFor(async () => (await text(page, '#prod-count')) === '共 1 个商品', { what: 'deleted' });
});

test('refresh counter, a failed list, a failed folder list', async (t) => {
  const app = await open(t, { products: [P('1')] });
  const { page, db } = app;
  await page.waitForFunction(() => document.querySelector('#prod-count')?.textContent === '共 1 个商品');
  const release = db.hold('GET /api/v1/products');
  await page.click('#prod-refresh');
  await page.waitForFunction(() => document.querySelector('#prod-refresh').textContent === '刷新中…');
  assert.equal(await page.locator('#prod-refresh').isDisabled(), true);
  assert.equal(await page.locator('#prod-refresh .spinner').count(), 1);
  db.fail.set('GET /api/v1/products', '库坏了');
  db.fail.set('GET /api/v1/folders', '树坏了');
  release();
  await toastIs(page, '加载商品失败：库坏了');
  await page.waitForFunction(() => document.querySelector('#prod-refresh').textContent === '刷新');
  assert.equal(await text(page, '#prod-count'), '共 0 个商品');
  assert.equal(await page.locator('.ftree-node').count(), 0);
  assert.deepEqual(await texts(page, '.ftree-chip'), ['全部0', '未分类0']);
});

test('refresh after the current folder vanished elsewhere: the whole library\'s list, shops and count', async (t) => {
  const products = [P('a', { f: 'F', shop: '甲店' }), P('b', { shop: '乙店' }), P('c', { shop: '乙店' })];
  const app = await open(t, { products, folders: [{ id: 'F', name: '夹', parentId: '', owner: 'ann' }] });
  const { page, db } = app;
  await page.locator('.ftree-node[data-folder="F"]').click();
  await waitFor(async () => (await text(page, '#prod-count')) === '共 1 个商品', { what: 'the folder' });
  assert.deepEqual(await texts(page, '#shop-filter .shop-chip'), ['甲店 1']);
  db.folders = [];
  await page.click('#prod-refresh');
  await page.waitForFunction(() => document.querySelector('#prod-refresh').textContent === '刷新');
  assert.equal(await text(page, '#prod-count'), '共 3 个商品');
  assert.deepEqual(await texts(page, '#shop-filter .shop-chip'), ['乙店 2', '甲店 1']);
  assert.deepEqual(await page.locator('#prod-list .prow:not(.phead)').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['a', 'b', 'c']);
  assert.deepEqual(await texts(page, '.ftree-chip'), ['全部3', '未分类2']);
});

test('administrator tree: own roots, member nodes, toggles, rename, drops', async (t) => {
  const folders = [
    { id: 'b1', owner: 'bob', name: 'B根', parentId: '' },
    { id: 'm1', owner: 'admin', name: '我的', parentId: '' },
    { id: 'm2', owner: 'admin', name: '子夹', parentId: 'm1' },
  ];
  const products = [P('1', { owner: 'bob', f: 'b1' }), P('2', { owner: 'bob' }), P('3', { owner: 'admin', f: 'm2' })];
  const app = await open(t, { products, folders, user: 'admin', isAdmin: true });
  const { page, desktop } = app;
  await page.locator('.ftree-node[data-folder="m2"]').waitFor();
  const tree = () => page.locator('#folder-tree .ftree-chip, #folder-tree .ftree-node').evaluateAll((e) =>
    e.map((n) => [n.querySelector('.ftree-name').textContent, n.querySelector('.ftree-count').textContent, n.style.paddingLeft]));
  assert.deepEqual(await tree(), [
    ['全部', '3', ''], ['未分类', '1', ''], ['我的', '0', '8px'], ['子夹', '1', '28px'], ['👤 bob', '2', '8px'], ['B根', '1', '28px'],
  ]);
  assert.equal(await text(page, '.ftree-hint'), '拖拽文件夹到另一文件夹上＝设为子文件夹');
  assert.deepEqual(await texts(page, '.ftree-node[data-folder="m2"] .ftree-actions button'), ['＋', '⤴', '✎', '×']);
  assert.deepEqual(await texts(page, '.ftree-node[data-folder="m1"] .ftree-actions button'), ['＋', '✎', '×']);
  assert.equal(await page.locator('.ftree-node[data-folder="owner:bob"] .ftree-actions').count(), 0);
  await page.click('[data-toggle="m1"]');
  assert.equal(await page.locator('.ftree-node[data-folder="m2"]').count(), 0);
  assert.equal(await text(page, '[data-toggle="m1"]'), '▶');
  await page.click('[data-toggle="m1"]');
  // The member node scopes to that member's products.
  await page.click('.ftree-node[data-folder="owner:bob"]');
  assert.equal(await text(page, '#prod-count'), '共 2 个商品');
  assert.equal(await text(page, '#sel-line'), '已選 0 件');

  // Rename: prefilled, unchanged does nothing, a new name is sent trimmed.
  app.answer = '我的';
  await page.locator('.ftree-node[data-folder="m1"] [data-fact="rename"]').click();
  assert.deepEqual(app.dialogs.at(-1), ['prompt', '重命名文件夹：', '我的']);
  app.answer = ' 新名 ';
  await page.locator('.ftree-node[data-folder="m1"] [data-fact="rename"]').click();
  await toastIs(page, '已改名');
  await page.locator('.ftree-node[data-folder="m1"]', { hasText: '新名' }).waitFor();
  const puts = () => desktop.callsOf('ApiRequest').filter(([m]) => m === 'PUT');
  assert.deepEqual(puts(), [['PUT', '/api/v1/folders/m1', { name: '新名' }]]);

  // Drops: onto a member node and onto itself nothing; onto 全部 to the root.
  await page.locator('.ftree-node[data-folder="m2"]').dragTo(page.locator('.ftree-node[data-folder="owner:bob"]'));
  await page.locator('.ftree-node[data-folder="m2"]').dragTo(page.locator('.ftree-node[data-folder="m2"]'));
  await page.locator('.ftree-node[data-folder="m2"]').dragTo(page.locator('.ftree-chip[data-folder=""]'));
  await waitFor(() => puts().length === 2, { what: 'the move' });
  assert.deepEqual(puts()[1], ['PUT', '/api/v1/folders/m2/move', { parentId: '' }]);
  await waitFor(async () => (await page.locator('.ftree-node[data-folder="m2"]').getAttribute('style')) === 'padding-left:8px', { what: 'at root' });
  // Blank new-folder answers do nothing; a new subfolder opens its folded parent.
  const creates = () => desktop.callsOf('ApiRequest').filter(([m, r]) => m === 'POST' && r === '/api/v1/folders');
  app.answer = '   ';
  await page.click('#folder-add-root');
  assert.equal(creates().length, 0);
  await page.click('[data-toggle="owner:bob"]');
  app.answer = ' 新子 ';
  await page.locator('.ftree-node[data-folder="m1"] [data-fact="add"]').click();
  await toastIs(page, '已创建文件夹「新子」');
  assert.deepEqual(creates(), [['POST', '/api/v1/folders', { name: '新子', parentId: 'm1' }]]);
  await page.locator('.ftree-node', { hasText: '新子' }).waitFor();
  await page.click('[data-toggle="m1"]');
  assert.equal(await page.locator('.ftree-node', { hasText: '新子' }).count(), 0);
  app.answer = '又一';
  await page.locator('.ftree-node[data-folder="m1"] [data-fact="add"]').click();
  await toastIs(page, '已创建文件夹「又一」');
  await page.locator('.ftree-node', { hasText: '又一' }).waitFor();
  assert.equal(await page.locator('.ftree-node', { hasText: '新子' }).count(), 1, 'the parent opened');
  assert.equal(await page.locator('.ftree-node[data-folder="b1"]').count(), 0, 'other folds stay');
  app.db.fail.set('POST /api/v1/folders', '重名');
  app.answer = 'x';
  await page.click('#folder-add-root');
  await toastIs(page, '创建失败：重名');
});

test('shared pickers and filter trees; new product opens the editor', async (t) => {
  const folders = [
    { id: 'A', name: 'A', parentId: '' }, { id: 'B', name: 'B<b>', parentId: '' }, { id: 'A1', name: 'A1', parentId: 'A' },
  ];
  const app = await open(t, { products: [P('1', { f: 'A1' }), P('2', { f: 'A1' })], folders });
  const { page } = app;
  await page.locator('.ftree-node[data-folder="A1"]').waitFor();
  // The pickers have no page of their own yet: their modules, imported here
  // beside the page's own copy, fill them from the same desktop.
  const out = await page.evaluate(async () => {
    const { registerFolderPicker, redrawFolderPickers } = await import('/src/library/folders.js');
    const { refreshProducts } = await import('/src/library/products.js');
    const { state } = await import('/src/frame/frame.js');
    state.token = 'tok';
    await refreshProducts();
    const sel = document.createElement('select');
    const box = document.createElement('div');
    document.body.append(sel, box);
    let changes = 0;
    sel.addEventListener('change', () => changes++);
    registerFolderPicker(sel, '全部文件夹', box, '文件夹');
    const plain = document.createElement('select');
    document.body.append(plain);
    registerFolderPicker(plain, '未分类');
    const opts = () => Array.from(sel.options).map((o) => [o.value, o.textContent]);
    const first = opts();
    box.querySelector('[data-pick="A1"]').click();
    const picked = [sel.value, changes, box.querySelector('.fchip.active').textContent];
    const chips = Array.from(box.querySelectorAll('.fchip')).map((c) => [c.textContent, c.style.paddingLeft]);
    const head = box.querySelector('.ftree-head').textContent;
    // A redraw keeps A1; once it is gone the choice falls back to the first option.
    redrawFolderPickers();
    const kept = sel.value;
    state.folders = state.folders.filter((f) => f.id !== 'A1');
    redrawFolderPickers();
    return { first, picked, chips, head, kept, gone: sel.value, plainFirst: plain.options[0].textContent };
  });
  assert.deepEqual(out.first, [['', '全部文件夹'], ['A', 'A'], ['A1', '　└ A1'], ['B', 'B<b>']]);
  assert.deepEqual(out.picked, ['A1', 1, 'A12']);
  assert.deepEqual(out.chips, [['全部文件夹', '14px'], ['A0', '14px'], ['A12', '30px'], ['B<b>0', '14px']]);
  assert.deepEqual([out.head, out.kept, out.gone, out.plainFirst], ['文件夹', 'A1', '', '未分类']);

  await page.evaluate(() => {
    document.getElementById('page-products').style.height = '5000px';
    window.scrollTo(0, 300);
  });
  await page.click('#prod-new');
  await page.waitForFunction(() => document.querySelector('.page.active').id === 'page-editor');
  assert.equal(await page.locator('#toast').textContent(), '已新建空白商品，请填写字段');
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
  const calls = app.desktop.callsOf('ApiRequest').map(([m, r, b]) => [m, r, b]);
  assert.deepEqual(calls.filter(([m, r]) => m === 'POST' && r === '/api/v1/products'), [['POST', '/api/v1/products', {}]]);
  assert.equal(calls.filter(([m, r]) => m === 'GET' && r === '/api/v1/products/new1').length, 1);
});

test('trash window: entries, unparsable time, failures, the empty trash', async (t) => {
  const trash = [
    { ...P('t1', { name: '旧杯', price: 8.5, platform: 'pdd', images: ['/generated/t1.jpg'] }), deletedAt: '2026-03-04T05:06:07Z' },
    { ...P('t2', { name: '<i>坏</i>', platform: 'x' }), deletedAt: '某天' },
  ];
  const app = await open(t, { trash });
  const { page, db, desktop } = app;
  desktop.on('ApiRequest', ((inner) => async (args, d) => {
    const [method, route] = args;
    if (route === '/api/v1/trash' && method === 'GET') {
      if (db.fail.has('GET /api/v1/trash')) return { status: 500, data: { error: 'x' } };
      return { status: 200, data: db.trash };
    }
    if (route === '/api/v1/disk/usage') {
      if (db.fail.has('GET /api/v1/disk/usage')) return { status: 500, data: { error: 'x' } };
      return { status: 200, data: { trashCount: db.trash.length, trashFreedBytes: 3 * 1048576 + 524288 } };
    }
    if (route === '/api/v1/trash/empty') {
      if (db.fail.has('POST /api/v1/trash/empty')) return { status: 500, data: { error: '盘满' } };
      const n = db.trash.length;
      db.trash = [];
      return { status: 200, data: { deleted: n } };
    }
    const m = route.match(/^\/api\/v1\/trash\/(.+)\/restore$/);
    if (m) {
      if (db.fail.has('restore')) return { status: 404, data: { error: '商品不存在' } };
      db.trash = db.trash.filter((p) => p.id !== m[1]);
      return { status: 200, data: { ok: true } };
    }
    return inner(args, d);
  })(desktop.scripts.ApiRequest));
  await page.click('#trash-open');
  await page.waitForFunction(() => document.querySelector('#trash-count').textContent === '共 2 件');
  await page.waitForFunction(() => document.querySelector('#trash-disk').textContent !== '');
  assert.equal(await text(page, '#trash-disk'), '清空回收站将释放约 3.5 MB 磁盘空间');
  const local = await page.evaluate(() => {
    const d = new Date('2026-03-04T05:06:07Z');
    const two = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  });
  assert.deepEqual(await texts(page, '.trash-info'), [
    '旧杯拼多多 · TWD 8.50删除于 ' + local, '<i>坏</i>x · TWD 10删除于 某天']);
  assert.equal(await page.locator('.trash-item img').getAttribute('src'), 'http://localhost:9000/generated/t1.jpg?w=320');

  db.fail.set('restore', 1);
  await page.locator('[data-restore="t1"]').click();
  await toastIs(page, '恢复失败：商品不存在');
  db.fail.delete('restore');
  await page.locator('[data-restore="t1"]').click();
  await toastIs(page, '已恢复');
  await page.waitForFunction(() => document.querySelector('#trash-count').textContent === '共 1 件');

  db.fail.set('POST /api/v1/trash/empty', 1);
  await page.click('#trash-empty');
  await toastIs(page, '清空失败：盘满');
  db.fail.delete('POST /api/v1/trash/empty');
  app.refuse = true;
  await page.click('#trash-empty');
  assert.equal(app.dialogs.at(-1)[1], '确定彻底清空回收站？将永久删除 1 件商品及生成图，不可恢复。');
  assert.equal(db.trash.length, 1, 'a refused confirm keeps the trash');
  app.refuse = false;
  await page.click('#trash-empty');
  await toastIs(page, '已清空回收站（删除 1 件）');
  await page.waitForFunction(() => document.querySelector('#trash-list').textContent === '回收站是空的');
  const asked = app.dialogs.length;
  await page.click('#trash-empty');
  await toastIs(page, '回收站是空的');
  assert.equal(app.dialogs.length, asked, 'no confirm for an empty trash');

  // Failed lists: an empty trash, a blank disk line.
  db.trash = trash;
  db.fail.set('GET /api/v1/trash', 1);
  db.fail.set('GET /api/v1/disk/usage', 1);
  await page.click('#trash-close');
  await page.click('#trash-open');
  await page.waitForFunction(() => document.querySelector('#trash-count').textContent === '共 0 件');
  await page.waitForFunction(() => document.querySelector('#trash-disk').textContent === '');
  assert.deepEqual(app.errors, []);
});
