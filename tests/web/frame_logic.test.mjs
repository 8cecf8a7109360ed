// The frame's pure helpers: text helpers, image addresses and the request
// wrapper's messages, with a scripted bridge.
import { listeners, posted, setBridge } from './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { api, createFolder, deleteProduct, moveFolder, uploadQueue, uploadRunSession } from '../../web/src/frame/api.js';
// The sign-in hands the requests what an expired session does, as in the page.
import '../../web/src/frame/auth.js';
import { genImgVer, noteSignIn, raiseGenImgVer, state } from '../../web/src/frame/frame.js';
import { esc } from '../../web/src/frame/html.js';
import { directUrl, proxyUrl, safeHref, thumbUrl, videoUrl } from '../../web/src/frame/images.js';
import { clip, disAttr, fmtMoney, platformBadge, platformName, statusClass, statusText } from '../../web/src/frame/text.js';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('text helpers', () => {
  assert.equal(esc(null), '');
  assert.equal(esc(`<a href="x">&'`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
  const money = [
    [12, '12'],
    [12.5, '12.50'],
    ['7', '7'],
    ['abc', ''],
    [null, ''],
    [NaN, ''],
    [0.125, '0.13'],
  ];
  for (const [v, want] of money) assert.equal(fmtMoney(v), want, `fmtMoney(${v})`);
  assert.equal(clip('一二三四', 3), '一二三…');
  assert.equal(clip('😀😀😀', 2), '😀😀…', 'cut by code points');
  assert.equal(clip('ab', 2), 'ab');
  const platforms = [
    ['Shopee', '虾皮', 'badge-platform badge-shopee'],
    ['PDD', '拼多多', 'badge-platform badge-pdd'],
    ['拼多多', '拼多多', 'badge-platform badge-pdd'],
    ['1688', '1688', 'badge-platform badge-1688'],
    ['taobao', 'taobao', 'badge-platform'],
    ['', '未知', 'badge-platform'],
  ];
  for (const [p, name, cls] of platforms) {
    assert.equal(platformName(p), name);
    assert.match(String(platformBadge(p)), new RegExp(`class="${cls}"`));
  }
  assert.equal(String(platformBadge('<b>')), '<span class="badge-platform">&lt;b&gt;</span>');
  assert.equal(statusText('uploading'), '上传中');
  assert.equal(statusText('weird'), 'weird');
  assert.equal(statusText(''), '未知');
  assert.equal(statusText('constructor'), 'constructor', 'no prototype member is a status');
  assert.equal(statusClass('ready'), 'badge badge-status ready');
  assert.equal(statusClass('failed'), 'badge badge-status');
  state.curFolder = '';
  assert.equal(disAttr(), ' disabled');
  state.curFolder = 'f1';
  assert.equal(disAttr(), '');
});

test('image addresses', () => {
  state.serverUrl = 'http://127.0.0.1:8099';
  const cdn = 'https://down-tw.img.susercontent.com/file/abc';
  const rows = [
    // [fn, token, genImgVer, input, want]
    ['directUrl', '', 0, '', ''],
    ['directUrl', '', 0, 'data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['directUrl', '', 0, 'http://x.test/a.jpg', 'http://x.test/a.jpg'],
    ['directUrl', '', 0, '/generated/1_cover.png', 'http://localhost:9000/generated/1_cover.png'],
    ['directUrl', '', 0, '/api/v1/images/generated/1_cover.png', '/api/v1/images/generated/1_cover.png'],
    ['directUrl', 't k', 0, '/api/v1/images/generated/1_cover.png', 'http://127.0.0.1:8099/api/v1/images/generated/1_cover.png?token=t%20k'],
    ['directUrl', 'tk', 3, '/api/v1/images/generated/1.png?a=1', 'http://127.0.0.1:8099/api/v1/images/generated/1.png?a=1&token=tk&v=3'],
    ['thumbUrl', '', 0, cdn, cdn + '_tn'],
    ['thumbUrl', '', 0, cdn + '_TN', cdn + '_TN'],
    ['thumbUrl', '', 0, cdn + '?x=1', cdn + '_tn?x=1'],
    ['thumbUrl', '', 0, 'https://cf.shopee.tw/file/abc', 'https://cf.shopee.tw/file/abc_tn'],
    ['thumbUrl', '', 0, 'https://evil-susercontent.com/file/abc', 'https://evil-susercontent.com/file/abc'],
    ['thumbUrl', '', 0, 'https://down-tw.img.susercontent.com/other/abc', 'https://down-tw.img.susercontent.com/other/abc'],
    ['thumbUrl', '', 0, '/generated/1_cover.png', 'http://localhost:9000/generated/1_cover.png?w=320'],
    ['thumbUrl', '', 3, '/generated/1_cover.png?x=1', 'http://localhost:9000/generated/1_cover.png?x=1&w=320&v=3'],
    ['thumbUrl', 'tk', 0, '/api/v1/images/generated/1.png', 'http://127.0.0.1:8099/api/v1/images/generated/1.png?token=tk&w=320'],
    ['thumbUrl', 'tk', 3, '/api/v1/images/generated/1.png', 'http://127.0.0.1:8099/api/v1/images/generated/1.png?token=tk&w=320&v=3'],
    ['thumbUrl', '', 0, '/api/v1/images/generated/1.png', '/api/v1/images/generated/1.png'],
    ['proxyUrl', '', 0, 'data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['proxyUrl', '', 0, '/generated/a.png', 'http://localhost:9000/generated/a.png'],
    ['proxyUrl', 'tk', 3, '/api/v1/images/generated/a.png', 'http://127.0.0.1:8099/api/v1/images/generated/a.png?token=tk'],
    ['proxyUrl', '', 0, 'https://x.test/a b.jpg', 'http://127.0.0.1:8099/api/v1/images/proxy?url=https%3A%2F%2Fx.test%2Fa%20b.jpg'],
    ['proxyUrl', 'tk', 0, 'https://x.test/a.jpg', 'http://127.0.0.1:8099/api/v1/images/proxy?url=https%3A%2F%2Fx.test%2Fa.jpg&token=tk'],
    ['videoUrl', 'tk', 0, 'https://x.test/v.mp4', 'http://127.0.0.1:8099/api/v1/images/proxy?url=https%3A%2F%2Fx.test%2Fv.mp4&token=tk&stream=1'],
    ['videoUrl', '', 0, '/generated/v.mp4', 'http://localhost:9000/generated/v.mp4?stream=1'],
    ['videoUrl', '', 0, '', ''],
  ];
  const fns = { directUrl, thumbUrl, proxyUrl, videoUrl };
  // The counter only rises: the rows of each value in turn.
  for (const ver of [0, 3]) {
    while (genImgVer < ver) raiseGenImgVer();
    for (const [fn, token, v, input, want] of rows) {
      if (v !== ver) continue;
      state.token = token;
      assert.equal(fns[fn](input), want, `${fn}(${input}) token=${token} v=${ver}`);
    }
  }
  const links = [
    ['https://a.test/x', 'https://a.test/x'],
    ['javascript:alert(1)', ''],
    [' JAVASCRIPT:alert(1)', ''],
    ['data:text/html,<b>', ''],
    ['/generated/1.png', '/generated/1.png'],
  ];
  for (const [u, want] of links) assert.equal(safeHref(u), want, u);
});

// A bridge whose ApiRequest answers from a script and records its calls.
function scriptedBridge(answer) {
  const calls = [];
  return {
    calls,
    app: {
      ApiRequest: async (method, path, body) => {
        calls.push({ method, path, body });
        return answer(method, path, body);
      },
      ReportError: async (text) => calls.push({ report: text }),
      Logout: async () => calls.push({ logout: true }),
    },
  };
}

async function rejection(p) {
  try {
    await p;
  } catch (e) {
    return e.message;
  }
  assert.fail('expected a rejection');
}

test('api: messages of every failure step', async () => {
  setBridge(null);
  assert.equal(await rejection(api('/api/v1/settings/logistics')), '后端未就绪，请稍后重试');

  const cases = [
    [{ status: 502, data: null }, '服务暂时出问题了，请稍后再试。'],
    [{ status: 503, data: {} }, '服务暂时出问题了，请稍后再试。'],
    [{ status: 504, data: null }, '服务暂时出问题了，请稍后再试。'],
    [{ status: 500, data: null }, '服务器出错了，请稍后再试。'],
    [{ status: 0, data: null }, '无法连接服务器，请检查网络或服务器地址。'],
    [{ status: 418, data: null }, '请求失败 (418)'],
    [{ status: 400, data: { error: '名称不能为空' } }, '名称不能为空'],
    [{}, '无法连接服务器，请检查网络或服务器地址。'],
  ];
  for (const [answer, want] of cases) {
    setBridge(scriptedBridge(() => answer).app);
    assert.equal(await rejection(api('/api/v1/settings/logistics')), want, JSON.stringify(answer));
  }

  const thrown = scriptedBridge(() => {
    throw 'socket closed';
  });
  setBridge(thrown.app);
  assert.equal(await rejection(api('/api/v1/products')), '无法连接后端：socket closed');
});

test('api: method, body forms and success', async () => {
  const b = scriptedBridge(() => ({ status: 200, data: { ok: 1 } }));
  setBridge(b.app);
  assert.deepEqual(await api('/api/v1/x', { method: 'put', body: '{"a":1}' }), { ok: 1 });
  await api('/api/v1/x', { method: 'post', body: 'not json' });
  await api('/api/v1/x', { body: '' });
  await api('/api/v1/x', { method: 'POST', body: { b: 2 } });
  assert.deepEqual(
    plain(b.calls.map((x) => [x.method, x.body])),
    [
      ['PUT', { a: 1 }],
      ['POST', 'not json'],
      ['GET', {}],
      ['POST', { b: 2 }],
    ],
  );
  setBridge(scriptedBridge(() => ({ status: 204 })).app);
  assert.equal(await api('/api/v1/x'), null);
});

test('api: a 401 shortly after sign-in is only reported; later it signs out', async () => {
  const b = scriptedBridge(() => ({ status: 401, data: { error: '未登录' } }));
  setBridge(b.app);
  const form = document.getElementById('login-form');
  form.style.display = 'none';
  state.username = 'ann';
  noteSignIn();
  assert.equal(await rejection(api('/api/v1/folders')), '未登录');
  assert.equal(form.style.display, 'none', 'no login form');
  assert.equal(state.username, 'ann');
  assert.deepEqual(b.calls.filter((x) => x.report).map((x) => x.report), [
    '【登录弹层诊断】登录后 5 秒内接口 /api/v1/folders 返回 401（已拦截，不踢回登录页）',
  ]);

  const now = Date.now;
  Date.now = () => now() + 6000;
  try {
    assert.equal(await rejection(api('/api/v1/folders')), '未登录');
  } finally {
    Date.now = now;
  }
  assert.equal(form.style.display, '', 'the login form is shown');
  assert.equal(state.username, '');
  assert.ok(b.calls.some((x) => x.logout));

  // The login route's own 401 is just a wrong password.
  form.style.display = 'none';
  state.username = 'ann';
  setBridge(scriptedBridge(() => ({ status: 401, data: null })).app);
  assert.equal(await rejection(api('/api/v1/auth/login', { method: 'POST' })), '登录已失效，请重新登录');
  assert.equal(await rejection(api('/api/v1/auth/setup', { method: 'POST' })), '登录已失效，请重新登录');
  assert.equal(form.style.display, 'none');
});

test('route helpers: paths, bodies and the folder-change message', async () => {
  const b = scriptedBridge(() => ({ status: 200, data: {} }));
  setBridge(b.app);
  posted.length = 0;
  await createFolder('新', undefined);
  await moveFolder('a/b', null);
  await uploadQueue('');
  await uploadQueue('李 四');
  await uploadRunSession(['1'], undefined, undefined, 1);
  await deleteProduct('p1');
  assert.deepEqual(
    plain(b.calls.map((x) => [x.method, x.path, x.body])),
    [
      ['POST', '/api/v1/folders', { name: '新', parentId: '' }],
      ['PUT', '/api/v1/folders/a%2Fb/move', { parentId: '' }],
      ['GET', '/api/v1/upload/queue', {}],
      ['GET', '/api/v1/upload/queue?username=%E6%9D%8E%20%E5%9B%9B', {}],
      ['POST', '/api/v1/upload/run-session', { ids: ['1'], username: '', pairingId: '', uploadVideo: true }],
      ['DELETE', '/api/v1/products/p1', {}],
    ],
  );
  assert.deepEqual(JSON.parse(JSON.stringify(posted)), [
    [{ source: 'kelo-erp-folders-changed' }, '*'],
    [{ source: 'kelo-erp-folders-changed' }, '*'],
  ]);
});

test('error hooks report through the desktop', async () => {
  const b = scriptedBridge(() => ({ status: 200 }));
  setBridge(b.app);
  listeners.error[0]({ message: 'x is not defined', filename: 'app.js', lineno: 12 });
  listeners.unhandledrejection[0]({ reason: new Error('boom') });
  listeners.unhandledrejection[0]({ reason: 'plain' });
  await Promise.resolve();
  assert.deepEqual(b.calls.map((x) => x.report), [
    '[JS错误] x is not defined @ app.js:12',
    '[未处理Promise] boom',
    '[未处理Promise] plain',
  ]);
});
