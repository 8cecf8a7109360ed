// FETCH_IMAGE and FETCH_VIDEO: a media address becomes a data address. The
// token goes only to the backend's own origin, never to the local image server.
import * as backend from './bg-backend.js';
import { BRIDGE_TYPE, PORT } from '../common/messages.js';

const LOCAL_IMAGE_SERVER = 'http://localhost:9000';
const IMAGE_ROUTES = '/api/v1/images/';
const GENERATED = '/generated/';
// Left encoded, these survive the address parser and a server that decodes
// before it splits the path would climb out of the folder with them.
const ENCODED_STEP = /%2e|%2f|%5c/i;
// String.fromCharCode takes its arguments on the stack; larger runs overflow it.
const RUN = 32768;

const KINDS = {
  image: { limitMs: 30000, missing: '缺少图片地址', refused: '不支持的图片地址', fallbackType: 'image/jpeg' },
  video: { limitMs: 120000, missing: '缺少视频地址', refused: '不支持的视频地址', fallbackType: 'video/mp4' },
};

// The backend address for a relative reference, or '' when it is refused:
// only a single-"/" path that stays under the image routes of the backend's
// own origin once resolved. A concatenation such as base + ".evil.example/x"
// would otherwise carry the token to another host, and any GET route of the
// backend would be readable from the seller page.
function backendMediaUrl(base, ref) {
  if (ref[0] !== '/' || ref[1] === '/' || ref[1] === '\\') return '';
  let origin;
  let resolved;
  try {
    origin = new URL(base).origin;
    resolved = new URL(base + ref);
  } catch (_) {
    return '';
  }
  if (origin === 'null' || resolved.origin !== origin) return '';
  if (!resolved.pathname.startsWith(IMAGE_ROUTES)) return '';
  return resolved.href;
}

// The image server's address for a "/generated/" reference, or '' when the
// resolved path leaves the folder: the page would otherwise read any path of
// that server.
function generatedMediaUrl(ref) {
  let resolved;
  try {
    resolved = new URL(LOCAL_IMAGE_SERVER + ref);
  } catch (_) {
    return '';
  }
  const path = resolved.pathname;
  if (resolved.origin !== LOCAL_IMAGE_SERVER || !path.startsWith(GENERATED)) return '';
  if (ENCODED_STEP.test(path)) return '';
  return resolved.href;
}

// Where a reference is fetched from, or '' when it is refused.
function mediaSource(base, ref) {
  if (/^https?:\/\//i.test(ref)) return base + IMAGE_ROUTES + 'proxy?url=' + encodeURIComponent(ref);
  if (ref.startsWith(GENERATED)) return generatedMediaUrl(ref);
  return backendMediaUrl(base, ref);
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch (_) {
    return '';
  }
}

// The token for a request to src: only the backend's own origin gets it.
function tokenFor(s, src) {
  const origin = originOf(s.base);
  return origin && origin !== 'null' && originOf(src) === origin ? s.token : '';
}

// Base64 of the bytes as a list of pieces. Each run of three RUN-sized
// slices is a multiple of 3 bytes, so the pieces join without padding
// inside, and no single binary string of the whole file is ever built.
function base64Pieces(buffer) {
  const bytes = new Uint8Array(buffer);
  const parts = [];
  const block = RUN * 3;
  for (let at = 0; at < bytes.length; at += block) {
    const end = Math.min(at + block, bytes.length);
    let bin = '';
    for (let i = at; i < end; i += RUN) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(i + RUN, end)));
    }
    parts.push(btoa(bin));
  }
  return parts;
}

function toBase64(buffer) {
  return base64Pieces(buffer).join('');
}

// Resolves {ok: true, dataUrl} for a data address, {ok: true, pieces} (the
// data address in pieces) for a fetched one, or {ok: false, error}.
async function fetchPieces(env, kind, url) {
  const k = KINDS[kind];
  const ref = typeof url === 'string' ? url : '';
  if (!ref) return { ok: false, error: k.missing };
  if (ref.startsWith('data:')) return { ok: true, dataUrl: ref };
  const s = await backend.readSettings(env);
  const src = mediaSource(s.base, ref);
  if (!src) return { ok: false, error: k.refused };
  const r = await backend.send(env, { url: src, token: tokenFor(s, src), limitMs: k.limitMs, bytes: true });
  if (!r.ok) return { ok: false, error: backend.answerError(r) };
  const pieces = base64Pieces(r.bytes);
  pieces.unshift('data:' + (r.type || k.fallbackType) + ';base64,');
  return { ok: true, pieces };
}

// kind: "image" or "video". Resolves {ok: true, dataUrl} or {ok: false, error}.
async function fetchMedia(env, kind, url) {
  const r = await fetchPieces(env, kind, url);
  return r.ok && r.pieces ? { ok: true, dataUrl: r.pieces.join('') } : r;
}

// The bridge's media port: one request {type, payload} in; the data address
// goes out in pieces, then {end: reply without dataUrl}. One message of the
// whole address would be serialized at once, several times its size.
const MEDIA_PORT = PORT.MEDIA;
const PIECE_CHARS = 1 << 20;
const PORT_KINDS = { [BRIDGE_TYPE.FETCH_IMAGE]: 'image', [BRIDGE_TYPE.FETCH_VIDEO]: 'video' };

function onMediaPort(env, port) {
  if (port.name !== MEDIA_PORT) return;
  let gone = false;
  port.onDisconnect.addListener(() => (gone = true));
  port.onMessage.addListener(async (msg) => {
    const kind = msg && PORT_KINDS[msg.type];
    if (!kind) return;
    const payload = msg.payload && typeof msg.payload === 'object' ? msg.payload : {};
    const r = await fetchPieces(env, kind, payload.url).catch((err) => ({ ok: false, error: (err && err.message) || String(err) }));
    try {
      if (!r.ok) {
        if (!gone) port.postMessage({ end: r });
        return;
      }
      const pieces = r.pieces || [r.dataUrl];
      let group = [];
      let size = 0;
      for (let i = 0; i < pieces.length && !gone; i++) {
        group.push(pieces[i]);
        size += pieces[i].length;
        pieces[i] = null; // sent pieces can go before the last is out
        if (size >= PIECE_CHARS || i === pieces.length - 1) {
          port.postMessage({ piece: group.join('') });
          group = [];
          size = 0;
        }
      }
      if (!gone) port.postMessage({ end: { ok: true } });
    } catch (_) {
      // The page went away while the pieces were sent.
    }
  });
}

export { LOCAL_IMAGE_SERVER, KINDS, MEDIA_PORT, backendMediaUrl, mediaSource, toBase64, fetchPieces, fetchMedia, onMediaPort };
