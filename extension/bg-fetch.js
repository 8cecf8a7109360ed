'use strict';
// FETCH_IMAGE and FETCH_VIDEO: a media address becomes a data address. The
// token goes only to the backend's own image routes and the local image server.
(function (root, factory) {
  const api = factory(typeof require === 'function' ? require('./bg-backend.js') : root.KeloBackend);
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KeloFetch = api;
})(typeof self !== 'undefined' ? self : globalThis, function (backend) {
  const LOCAL_IMAGE_SERVER = 'http://localhost:9000';
  const IMAGE_ROUTES = '/api/v1/images/';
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

  // Where a reference is fetched from, or '' when it is refused.
  function mediaSource(base, ref) {
    if (/^https?:\/\//i.test(ref)) return base + IMAGE_ROUTES + 'proxy?url=' + encodeURIComponent(ref);
    if (ref.startsWith('/generated/')) return LOCAL_IMAGE_SERVER + ref;
    return backendMediaUrl(base, ref);
  }

  // Base64 of the bytes. Each run of three RUN-sized slices is a multiple of
  // 3 bytes, so the pieces join without padding inside, and no single binary
  // string of the whole file is ever built.
  function toBase64(buffer) {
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
    return parts.join('');
  }

  // kind: "image" or "video". Resolves {ok: true, dataUrl} or {ok: false, error}.
  async function fetchMedia(env, kind, url) {
    const k = KINDS[kind];
    const ref = typeof url === 'string' ? url : '';
    if (!ref) return { ok: false, error: k.missing };
    if (ref.startsWith('data:')) return { ok: true, dataUrl: ref };
    const s = await backend.readSettings(env);
    const src = mediaSource(s.base, ref);
    if (!src) return { ok: false, error: k.refused };
    const r = await backend.send(env, { url: src, token: s.token, limitMs: k.limitMs, bytes: true });
    if (!r.ok) return { ok: false, error: backend.answerError(r) };
    return { ok: true, dataUrl: 'data:' + (r.type || k.fallbackType) + ';base64,' + toBase64(r.bytes) };
  }

  return { LOCAL_IMAGE_SERVER, KINDS, backendMediaUrl, mediaSource, toBase64, fetchMedia };
});
