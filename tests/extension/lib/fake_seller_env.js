'use strict';
// A seller-centre env for the listing modules under Node: seller-centre
// requests go to handlers by path and are recorded; the bridge answers media
// fetches with a small data address; the category functions are stubs a test
// can replace. Nothing leaves the process.
const ORIGIN = 'https://seller.shopee.tw';
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

function okJson(json) {
  return { status: 200, json };
}

function createSellerEnv(over = {}) {
  const requests = [];
  const bridgeCalls = [];
  const directCalls = [];
  const logs = [];
  const rejected = [];
  let shop = over.shopCtx || { shop: 7, channels: new Map() };
  let seq = 0;
  const routes = {
    '/api/v3/general/upload_image/': () => okJson({ code: 0, data: { resource_id: 'img' + ++seq } }),
    '/api/v3/mt_image_upload/': () => okJson({ code: 0, data: { resource_id: 'mt' + ++seq } }),
    '/api/v3/general/upload_video/': () => okJson({ code: 0, data: { video_id: 'vid1', video_url: 'https://cv.example.test/v/vid1.mp4' } }),
    '/api/v3/listing-upload/component/get_product_channel_info': () =>
      okJson({ code: 0, data: { list: [{ channel_id: 30005, channel_name: '7-11取货', price: 60 }, { channel_id: 30006, channel_name: '全家取货', default_price: 55 }] } }),
    '/api/v3/product/create_product_info': () => okJson({ code: 0, data: { product_id: 900001 } }),
    ...over.routes,
  };
  const env = {
    origin: ORIGIN,
    session: () => (over.session === undefined ? 'sess=1' : over.session),
    uploadHeaders: () => ({ Accept: 'application/json, text/plain, */*' }),
    async request(url, init, limitMs) {
      const u = new URL(url);
      let body = init.body;
      if (typeof body === 'string') body = JSON.parse(body);
      const rec = { path: u.pathname, url, init, body, limitMs };
      requests.push(rec);
      const h = routes[u.pathname];
      if (!h) return new Response('{"code":404}', { status: 404 });
      const r = await h(rec);
      const text = r.raw !== undefined ? r.raw : JSON.stringify(r.json);
      return new Response(text, { status: r.status || 200 });
    },
    async bridge(type, payload) {
      bridgeCalls.push({ type, payload });
      if (over.bridge) return over.bridge(type, payload);
      return { ok: true, dataUrl: PNG };
    },
    async fetchDirect(url, limitMs) {
      directCalls.push({ url, limitMs });
      if (over.fetchDirect) return over.fetchDirect(url);
      throw new Error('Failed to fetch');
    },
    log: (text) => logs.push(text),
    listingShop: () => shop,
    resolveListingCategory: async () => ({ id: 102551, path: [100, 200, 102551] }),
    resolveAttributes: async () => [{ attribute_id: 1, attribute_values: [{ value_id: 2 }] }],
    rejectListingPath: (ctx, path) => rejected.push(path),
  };
  for (const k of ['resolveListingCategory', 'resolveAttributes', 'listingShop']) if (over[k]) env[k] = over[k];
  return {
    env,
    ctx: shop,
    requests,
    bridgeCalls,
    directCalls,
    logs,
    rejected,
    routes,
    switchShop: () => (shop = { shop: 8, channels: new Map() }),
    byPath: (p) => requests.filter((r) => r.path === p),
  };
}

module.exports = { createSellerEnv, ORIGIN, PNG };
