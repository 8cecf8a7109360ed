'use strict';
// The seller centre's page world gets one script, the built seller-upload.js:
// a listing run finds every call it needs in it (nothing stubbed: category
// on the fake's tree, attributes, media, create, report), and a second copy
// on the same page changes nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createSellerPage } = require('./lib/seller_page.js');
const { createSellerFake } = require('./lib/seller_fake.js');

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const LOGGED_IN = 'SPC_CDS=sess-1; shop_id=5566';

function product() {
  return {
    id: 'p1',
    name: '機車置物掛鉤 通用款',
    status: 'ready',
    price: 199,
    stock: 10,
    images: [PNG],
    variations: [],
    models: [],
    attributes: { categoryId: 102551, categoryPath: ['汽機車百貨／交通用品', '機車配件', '機車百貨', '其他周邊'] },
    logistics: [{ name: '7-11 取貨' }],
  };
}

test('one script gives the page every call of the listing run, and a queued product is listed', async () => {
  const fake = createSellerFake();
  const page = createSellerPage({
    cookie: LOGGED_IN,
    fake,
    start: true,
    bridge: { PULL_QUEUE: () => ({ ok: true, queue: [product()], counts: { ready: 1 }, conc: 1 }) },
  });
  const calls = [
    'start',
    'runAutoList',
    'checkRunCmd',
    'listOneProduct',
    'listingShop',
    'resolveListingCategory',
    'resolveAttributes',
    'rejectListingPath',
    'uploadMainImages',
    'assembleProductInfo',
    'bridge',
    'sellerFetch',
    'pushSession',
    'pairingInfo',
    'sigReport',
    'installWatchers',
  ];
  assert.deepEqual(calls.filter((name) => typeof page.KS[name] !== 'function'), []);
  assert.equal(page.KS.started(), true);
  assert.deepEqual(page.globalsAdded, ['KeloSeller'], 'the page world gets one namespace and nothing else');

  const done = page.KS.runAutoList(null, false);
  await page.timing.advance(120000);
  await done;
  assert.deepEqual(
    page.of('REPORT').map((r) => r.payload.results[0]),
    [{ id: 'p1', status: 'uploaded', itemId: '9000001', error: '' }],
    page.lines().join('\n'),
  );
  assert.equal(fake.count('create_product_info'), 1);
  assert.equal(page.plain(fake.of('create_product_info')[0].json.product_info.category_path).at(-1), 102551);
});

test('a second copy of the script on the same page does nothing', async () => {
  const page = createSellerPage({ cookie: LOGGED_IN, start: true });
  const KS = page.KS;
  const pageFetch = page.ctx.fetch;
  const timers = page.timing.pending();
  page.loadAgain();
  assert.equal(page.ctx.KeloSeller, KS, 'the namespace is the first one');
  assert.equal(page.ctx.fetch, pageFetch, "the page's fetch is wrapped once");
  assert.equal(page.timing.pending(), timers, 'no timer is started twice');
  assert.equal(page.elements.filter((e) => e.id === 'kelo-upload-panel').length, 1);
  await page.timing.advance(9000);
  // The run command is asked for as by one script: every 3 s and once at 5 s.
  assert.deepEqual(page.of('GET_RUN_CMD').map((r) => r.at), [3000, 5000, 6000, 9000]);
});
