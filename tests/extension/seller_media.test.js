'use strict';
// Media of a listing: the library's answers, the two upload addresses, main
// images three at a time and option images fetched by the page first.
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../extension/seller/seller-media.js');
const { createSellerEnv, PNG } = require('./lib/fake_seller_env.js');

test('library answers: address and id keys anywhere, "//" addresses, query cut, raw-text fallback', () => {
  const cases = [
    ['image', { data: { image_url: 'https://cf.shopee.tw/file/abc' } }, '', { url: 'https://cf.shopee.tw/file/abc', id: 'abc' }],
    ['image', { data: { resource_id: 'xyz?t=1', url: '//cf.shopee.tw/file/xyz' } }, '', { url: 'https://cf.shopee.tw/file/xyz', id: 'xyz' }],
    ['image', { data: [{ meta: { path: 'relative/not/an/address' } }, { img_url: 'http://h.test/p.png' }] }, '', { url: 'http://h.test/p.png', id: '' }],
    ['image', { result: { imageId: 77 } }, '', { url: '', id: '77' }],
    ['image', { data: { image_url: 'https://cf.shopee.tw/file/q1?x=2' } }, '', { url: 'https://cf.shopee.tw/file/q1?x=2', id: 'q1' }],
    ['image', null, 'oops {"x":"https:\\/\\/cdn.test\\/a\\/b.jpeg?z"} end', { url: 'https://cdn.test/a/b.jpeg', id: '' }],
    ['image', { code: 0, data: {} }, '{"code":0}', { url: '', id: '' }],
    ['video', { data: { video_id: 'v1', video_url: 'https://cv.test/v1.mp4' } }, '', { url: 'https://cv.test/v1.mp4', id: 'v1' }],
    ['video', { data: { id: 9, src: '//cv.test/file/v9' } }, '', { url: 'https://cv.test/file/v9', id: '9' }],
    ['video', null, 'see https://cv.test/x/clip.webm', { url: 'https://cv.test/x/clip.webm', id: '' }],
  ];
  for (const [kind, json, raw, want] of cases) assert.deepEqual(M.readMediaAnswer(kind, json, raw), want, JSON.stringify(json) + raw);
});

test('media ids for the create request are bare ids', () => {
  const cases = [
    [{ id: 'tw-123?x=1' }, 'tw-123'],
    [{ id: '', url: 'https://cf.shopee.tw/file/tw-9?y' }, 'tw-9'],
    [{ id: 'https://cf.shopee.tw/file/tw-8' }, 'tw-8'],
    [{ url: 'https://cdn.test/a/b/last.jpg?q' }, 'last.jpg'],
    [{ url: '//cdn.test/only' }, 'only'],
  ];
  for (const [input, want] of cases) assert.equal(M.mediaImageId(input), want, JSON.stringify(input));
});

test('an upload tries the general address, then the mt address, and names its failures', async () => {
  const h = createSellerEnv();
  h.routes['/api/v3/general/upload_image/'] = () => ({ status: 500, json: { user_message: 'busy '.repeat(40) } });
  let r = await M.uploadToMedia('image', 'data:image/jpeg;base64,/9j/4AAQ', h.env);
  assert.equal(r.ok, true);
  assert.match(r.id, /^mt\d+$/);
  const [first, second] = h.requests;
  assert.equal(first.url, 'https://seller.shopee.tw/api/v3/general/upload_image/?SPC_CDS=sess%3D1&SPC_CDS_VER=2&ratio=1');
  assert.equal(second.url, 'https://seller.shopee.tw/api/v3/mt_image_upload/?SPC_CDS=sess%3D1&SPC_CDS_VER=2&ratio=1');
  const file = first.body.get('file');
  assert.equal(file.name, 'kelo.jpg');
  assert.equal(file.type, 'image/jpeg');
  assert.equal(file.size, 6);

  h.routes['/api/v3/mt_image_upload/'] = () => ({ status: 200, raw: 'not json at all' });
  r = await M.uploadToMedia('image', PNG, h.env);
  assert.deepEqual(r, { ok: false, error: '[mt_image_upload] 成功但未解析到图片地址，原始：not json at all' });

  h.routes['/api/v3/mt_image_upload/'] = () => ({ status: 403, json: { msg: 'denied' } });
  r = await M.uploadToMedia('image', PNG, h.env);
  assert.deepEqual(r, { ok: false, error: '[mt_image_upload] HTTP 403 denied' });

  const before = h.requests.length;
  assert.deepEqual(await M.uploadToMedia('image', 'data:image/png,plain', h.env), { ok: false, error: '图片数据非法' });
  assert.deepEqual(await M.uploadToMedia('image', 'https://cdn.test/a.jpg', h.env), { ok: false, error: '图片数据非法' });
  assert.equal(h.requests.length, before, 'nothing is sent for bad data');

  const v = createSellerEnv();
  v.routes['/api/v3/general/upload_video/'] = () => {
    throw new Error('请求超时(30s)：https://seller.shopee.tw/api/v3/general/upload_video/ | headers:Accept');
  };
  v.routes['/api/v3/mt_video_upload/'] = () => ({ status: 502, raw: 'bad gateway' });
  r = await M.uploadToMedia('video', 'data:video/mp4;base64,AAAA', v.env);
  assert.deepEqual(r, { ok: false, error: '[mt_video_upload] HTTP 502 bad gateway' });
  assert.equal(v.requests[1].url.endsWith('SPC_CDS_VER=2'), true, 'no ratio for videos');

  const none = createSellerEnv({ session: '' });
  assert.deepEqual(await M.uploadToMedia('image', PNG, none.env), { ok: false, error: '未获取到 SPC_CDS，请重新登录卖家中心' });
});

test('main images: the first nine, three in flight, order kept, failed ones left out', async () => {
  let inFlight = 0;
  let most = 0;
  const release = [];
  const h = createSellerEnv({
    bridge: (type, { url }) =>
      new Promise((resolve) => {
        inFlight++;
        most = Math.max(most, inFlight);
        release.push(() => {
          inFlight--;
          resolve(url.includes('bad') ? { ok: false, error: 'HTTP 404' } : { ok: true, dataUrl: 'data:image/png;base64,' + btoa(url) });
        });
      }),
  });
  // The id names the image it was made from.
  h.routes['/api/v3/general/upload_image/'] = async (req) => ({ json: { data: { resource_id: await req.body.get('file').text() } } });
  const images = ['a', ' ', 'b', 'bad1', '', 'c', 'd', 'e', 'f', 'g', 'h', 'i'].map((s) => (s.trim() ? '/generated/' + s + '.jpg' : s));
  const errs = M.fetchErrors();
  const done = M.uploadMainImages(images, h.env, errs);
  // Release the slowest-looking order: always the newest request first.
  while (release.length || h.bridgeCalls.length < 9) {
    await new Promise((r) => setImmediate(r));
    if (release.length) release.pop()();
  }
  const r = await done;
  assert.equal(most, 3);
  assert.deepEqual(
    h.bridgeCalls.map((c) => c.payload.url),
    ['a', 'b', 'bad1', 'c', 'd', 'e', 'f', 'g', 'h'].map((s) => '/generated/' + s + '.jpg'),
  );
  assert.equal(r.ok, true);
  // Ids stand in image order although the uploads finished newest first.
  assert.deepEqual(
    r.ids,
    ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((s) => '/generated/' + s + '.jpg'),
  );
  assert.deepEqual(errs.list, [{ src: '/generated/bad1.jpg', where: 'proxy', err: 'HTTP 404' }]);
});

test('main images: when none is left the failure says whether the network was at fault', async () => {
  const cases = [
    [['net::ERR_CONNECTION_RESET', 'HTTP 404'], '网络异常：无法上传图片到虾皮，请检查 VPN 是否开启（net::ERR_CONNECTION_RESET）'],
    [['HTTP 404', 'Request TIMEOUT'], '网络异常：无法上传图片到虾皮，请检查 VPN 是否开启（Request TIMEOUT）'],
    [['HTTP 404', 'HTTP 500'], '图片上传媒体库失败，无可用图片'],
    [[], '图片上传媒体库失败，无可用图片'],
  ];
  for (const [errors, want] of cases) {
    let i = 0;
    const h = createSellerEnv({ bridge: () => ({ ok: false, error: errors[i++] }) });
    const r = await M.uploadMainImages(errors.map((_, k) => 'https://cdn.test/' + k + '.jpg'), h.env, M.fetchErrors());
    assert.deepEqual(r, { ok: false, error: want }, errors.join());
  }
});

test('option images: http(s) from the page first, then the worker; others only through the worker', async () => {
  const direct = new Set(['https://cf.test/ok.jpg']);
  const h = createSellerEnv({
    fetchDirect: (url) => {
      if (direct.has(url)) return new Response(new Blob([new Uint8Array([1, 2, 3])], { type: 'image/webp' }));
      if (url.includes('403')) return new Response('no', { status: 403 });
      throw new Error('Failed to fetch');
    },
    bridge: (type, { url }) => (url.includes('lost') ? { ok: false, error: 'HTTP 404' } : { ok: true, dataUrl: PNG }),
  });
  const dims = [
    { name: 'C', options: ['a', 'b', 'c', 'd', 'e'], images: ['https://cf.test/ok.jpg', 'https://cf.test/403.jpg', '/generated/p_var-0-2.jpg', ' ', 'https://cf.test/lost.jpg'] },
  ];
  const errs = M.fetchErrors();
  const r = await M.uploadOptionImages(dims, [{ image: '' }, { image: 'data:image/png;base64,AAAA' }], h.env, errs);
  assert.deepEqual(
    h.directCalls.map((c) => [c.url, c.limitMs]),
    [
      ['https://cf.test/ok.jpg', 15000],
      ['https://cf.test/403.jpg', 15000],
      ['https://cf.test/lost.jpg', 15000],
    ],
  );
  assert.deepEqual(
    h.bridgeCalls.map((c) => c.payload.url),
    ['https://cf.test/403.jpg', '/generated/p_var-0-2.jpg', 'https://cf.test/lost.jpg', 'data:image/png;base64,AAAA'],
  );
  const names = h.byPath('/api/v3/general/upload_image/').map((q) => q.body.get('file').name);
  assert.deepEqual(names, ['kelo.webp', 'kelo.png', 'kelo.png', 'kelo.png']);
  assert.deepEqual(
    r.optionIds[0].map(Boolean),
    [true, true, true, false, false],
  );
  assert.ok(!r.optionIds[0].some((id) => id.includes('http')), 'a failed option never keeps its source address');
  assert.equal(r.modelIds[0], '');
  assert.ok(r.modelIds[1]);
  assert.deepEqual([r.attempted, r.uploaded, r.failed], [5, 4, 1]);
  assert.deepEqual(errs.list, [
    { src: 'https://cf.test/403.jpg', where: 'browser', err: 'HTTP 403' },
    { src: 'https://cf.test/lost.jpg', where: 'browser', err: 'Failed to fetch' },
    { src: 'https://cf.test/lost.jpg', where: 'proxy', err: 'HTTP 404' },
  ]);
});

test('fetch errors keep at most 12 entries and cut their texts', () => {
  const errs = M.fetchErrors();
  for (let i = 0; i < 20; i++) errs.note('s'.repeat(250), 'proxy', 'e'.repeat(400));
  assert.equal(errs.list.length, 12);
  assert.equal(errs.list[0].src.length, 200);
  assert.equal(errs.list[0].err.length, 300);
});

test('size chart and video failures are logged and skipped', async () => {
  const h = createSellerEnv({ bridge: (type) => (type === 'FETCH_VIDEO' ? { ok: false, error: 'HTTP 404' } : { ok: false, error: 'HTTP 500' }) });
  assert.equal(await M.uploadSizeChart('/generated/p_sizechart.jpg', h.env, M.fetchErrors()), '');
  assert.deepEqual(await M.uploadListingVideo('/generated/v.mp4', '好物', h.env), []);
  assert.deepEqual(h.logs, ['⚠️ 尺碼表上传失败，已跳过：HTTP 500', '⚠️ 视频上传失败，已跳过（不带视频上架）：HTTP 404']);

  const ok = createSellerEnv();
  ok.routes['/api/v3/general/upload_image/'] = () => ({ json: { data: { url: 'https://cf.shopee.tw/file/chart1' } } });
  assert.equal(await M.uploadSizeChart('/generated/p_sizechart.jpg', ok.env, M.fetchErrors()), 'https://cf.shopee.tw/file/chart1');
  ok.bridge = null;
  const video = await M.uploadListingVideo('/generated/v.mp4', '好物', { ...ok.env, bridge: async () => ({ ok: true, dataUrl: 'data:video/mp4;base64,AAAA' }) });
  assert.deepEqual(video, [{ video_id: 'vid1', video_url: 'https://cv.example.test/v/vid1.mp4' }]);
  assert.deepEqual(ok.logs, ['🎬 「好物」视频已上传：https://cv.example.test/v/vid1.mp4']);
  assert.equal(ok.byPath('/api/v3/general/upload_video/')[0].body.get('file').name, 'kelo.mp4');
});
