// Bridge messages relayed from the seller-centre listing script. Each type is
// one backend call; the reply is the answer with `ok` and `status` added.
import * as backend from './bg-backend.js';
import * as media from './bg-fetch.js';
import { BRIDGE as BRIDGE_NAME, BRIDGE_TYPE as B } from '../common/messages.js';

const BRIDGE = BRIDGE_NAME;
const NOT_PAIRED = '尚未配对';
const UNKNOWN_TYPE = '未知的桥接类型: ';
const HEARTBEAT_ROUTE = '/api/v1/pairing/heartbeat';

// Heartbeat members are texts; a number (a shop id) keeps its digits.
function text(v) {
  if (typeof v === 'string') return v;
  return typeof v === 'number' && Number.isFinite(v) ? String(v) : '';
}

function obj(v) {
  return backend.isPlainObject(v) ? v : {};
}

async function relay(env, method, route, body, limitMs) {
  return backend.passThrough(await backend.call(env, method, route, body, limitMs));
}

async function withPairing(env, route, limitMs) {
  const s = await backend.readSettings(env);
  const q = s.pairingId ? '?pairingId=' + encodeURIComponent(s.pairingId) : '';
  return backend.passThrough(await backend.send(env, { url: s.base + route + q, token: s.token, limitMs }));
}

// Both heartbeats: unpaired means no request at all.
async function heartbeat(env, fields) {
  const s = await backend.readSettings(env);
  if (!s.token || !s.pairingId) return { ok: false, error: NOT_PAIRED };
  const body = Object.assign({ pairingId: s.pairingId }, fields, { version: env.chrome.runtime.getManifest().version });
  return backend.passThrough(await backend.send(env, { url: s.base + HEARTBEAT_ROUTE, method: 'POST', body, token: s.token }));
}

const HANDLERS = {
  [B.PULL_QUEUE]: (env) => withPairing(env, '/api/v1/upload/queue', 10000),
  [B.CLAIM]: (env, p) => relay(env, 'POST', '/api/v1/upload/claim', { ids: p.ids }),
  [B.REPORT]: (env, p) => relay(env, 'POST', '/api/v1/upload/report', { results: p.results }),
  [B.SIG_DUMP]: (env, p) => relay(env, 'POST', '/api/v1/upload/sig-dump', { msg: p.msg }),
  [B.FAILURE_DUMP]: (env, p) => relay(env, 'POST', '/api/v1/upload/failure-dump', { msg: p.msg }),
  [B.FETCH_IMAGE]: (env, p) => media.fetchMedia(env, 'image', p.url),
  [B.FETCH_VIDEO]: (env, p) => media.fetchMedia(env, 'video', p.url),
  [B.PUT_SESSION]: (env, p) => relay(env, 'POST', '/api/v1/shopee/session', obj(p.session)),
  [B.GET_RUN_CMD]: (env) => withPairing(env, '/api/v1/upload/run-cmd', 10000),
  [B.PAIRING_INFO]: (env, p) =>
    heartbeat(env, {
      shopName: text(p.shopName),
      account: text(p.account),
      shopId: text(p.shopId),
      loggedIn: Boolean(p.loggedIn),
      debug: text(p.debug),
    }),
};

function handleBridge(env, msg) {
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, msg.type) ? HANDLERS[msg.type] : null;
  if (!handler) return Promise.resolve({ ok: false, error: UNKNOWN_TYPE + msg.type });
  return handler(env, obj(msg.payload));
}

export { BRIDGE, NOT_PAIRED, UNKNOWN_TYPE, text, handleBridge, heartbeat };
