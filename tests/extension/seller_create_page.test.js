'use strict';
// listOneProduct in the seller-centre page world under Node, with the page's
// own request, bridge and session helpers and the fake seller centre: the
// wiring of the listing modules to the page. The category functions are
// stubbed; their own tests cover them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createSellerPage } = require('./lib/seller_page.js');
const { createSellerFake, MEDIA_SHAPES } = require('./lib/seller_fake.js');

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const CREATE_URL = 'https://seller.shopee.tw/api/v3/product/create_product_info';

function listingPage(fake) {
  const page = createSellerPage({
    cookie: 'SPC_CDS=sess 1; shop_id=5566',
    fake,
    bridge: { FETCH_IMAGE: () => ({ ok: true, dataUrl: PNG }) },
  });
  const shop = { shop: 5566, channels: new Map() };
  Object.assign(page.KS, {
    listingShop: () => shop,
    resolveListingCategory: async () => ({ id: 102551, path: [100100, 101201, 101475, 102551] }),
    resolveAttributes: async () => [],
    rejectListingPath: () => {},
  });
  page.shop = shop;
  return page;
}

function product() {
  return {
    id: 'p1',
    name: '電動車擋風被',
    price: 250,
    stock: 4,
    images: ['/api/v1/images/generated/p1_cover.jpg', '/generated/p1_1.jpg', '/generated/p1_2.jpg', '/generated/p1_3.jpg'],
    variations: [],
    models: [],
    attributes: { categoryId: 102551, categoryPath: ['汽機車百貨／交通用品', '機車配件', '機車百貨', '其他周邊'] },
    logistics: [{ name: '7-11 取貨' }],
    maxPurchase: 2,
  };
}

async function list(page, p) {
  const done = page.KS.listOneProduct(p, false, page.shop);
  await page.timing.advance(60000);
  return page.plain(await done);
}

test('a listing from the page: media through the bridge, upload headers, the session query, every media answer shape', async () => {
  for (const shape of Object.keys(MEDIA_SHAPES)) {
    const fake = createSellerFake({ mediaShape: shape });
    const page = listingPage(fake);
    const r = await list(page, product());
    assert.equal(r.ok, true, shape + ': ' + r.error);
    assert.equal(r.itemId, '9000001', shape);
    assert.deepEqual(
      page.of('FETCH_IMAGE').map((q) => q.payload.url),
      product().images,
      shape,
    );
    const [create] = fake.of('create_product_info');
    assert.equal(create.query.get('SPC_CDS'), 'sess 1', shape);
    assert.equal(create.query.get('SPC_CDS_VER'), '2', shape);
    assert.equal(create.headers.Origin, 'https://seller.shopee.tw', shape);
    assert.ok(create.headers['upload-session-ID'], shape);
    const info = create.json.product_info;
    assert.deepEqual(info.images, ['img1', 'img2', 'img3', 'img4'], shape);
    assert.deepEqual(info.logistics_channels.map((c) => c.channelid), [30005], shape);
    assert.equal(fake.count('upload_image'), 4, shape);
    assert.ok(page.lines().includes('⚠️ 限购 2 件未写入刊登，请在卖家中心手动设置'), shape);
  }
});

test('a create that never answers is unconfirmed after 30 s and names the address without its query', async () => {
  const fake = createSellerFake().createOutcomes('hang');
  const page = listingPage(fake);
  const r = await list(page, product());
  assert.equal(r.ok, false);
  assert.equal(r.noRetry, true);
  assert.ok(r.error.startsWith('刊登结果未确认，请先在卖家中心核对该商品。请求超时(30s)：' + CREATE_URL + ' | headers:'), r.error);
  assert.ok(!r.error.includes('SPC_CDS'), 'the session stays out of the text');
  assert.equal(fake.count('create_product_info'), 1);
});
