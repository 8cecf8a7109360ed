// Seller-centre media: images and the video of one listing go into the
// shop's media library, and the library's answers are read for an address
// and an id. Runs in the page world (the seller's cookies and origin), also
// loaded by Node's test runner. Every wait goes through timing.js.
//
// env (built by seller-payload.js from the page, or a fake in tests):
//   origin, session() (SPC_CDS or ""), uploadHeaders(),
//   request(url, init, limitMs) -> Response (rejects with the time-out text),
//   bridge(type, payload) -> {ok, dataUrl, error}, fetchDirect(url, limitMs) -> Response,
//   log(text).
import { BRIDGE_TYPE } from '../common/messages.js';

const MEDIA = {
  image: {
    tries: [
      ['general/upload_image', '/api/v3/general/upload_image/', '&ratio=1'],
      ['mt_image_upload', '/api/v3/mt_image_upload/', '&ratio=1'],
    ],
    urlKeys: ['image_url', 'imageUrl', 'url', 'file_path', 'path', 'img_url', 'src'],
    idKeys: ['resource_id', 'resourceId', 'image_id', 'imageId', 'img_id', 'image'],
    rawUrl: /https?:\/\/[^\s"'<>\\]+?\.(?:jpe?g|png|webp)(?![\w])/i,
    what: '图片地址',
    allFailed: '上传图片失败',
    bridgeType: BRIDGE_TYPE.FETCH_IMAGE,
  },
  video: {
    tries: [
      ['general/upload_video', '/api/v3/general/upload_video/', ''],
      ['mt_video_upload', '/api/v3/mt_video_upload/', ''],
    ],
    urlKeys: ['video_url', 'videoUrl', 'url', 'file_path', 'path', 'src'],
    idKeys: ['video_id', 'videoId', 'resource_id', 'resourceId', 'video', 'id'],
    rawUrl: /https?:\/\/[^\s"'<>\\]+?\.(?:mp4|mov|webm|m4v|avi)(?![\w])/i,
    what: '视频地址',
    allFailed: '上传视频失败',
    bridgeType: BRIDGE_TYPE.FETCH_VIDEO,
  },
};
// The library answers within seconds; a dropped request would hang forever.
const UPLOAD_LIMIT_MS = 30000;
// The marketplace's image CDN usually answers the seller's own page fast.
const DIRECT_LIMIT_MS = 15000;
const MAIN_IMAGES = 9; // the marketplace's cap on main images
const MAIN_PARALLEL = 3; // more in flight trips the library's rate limit
const FETCH_ERRS_MAX = 12; // enough to see a pattern, small enough for a dump
const NETWORK_WORDS = /failed to fetch|networkerror|net::err|err_|fetch failed|请求超时|timeout/i;

const NO_SESSION = '未获取到 SPC_CDS，请重新登录卖家中心';
const BAD_DATA = '图片数据非法';

function errText(e) {
  return (e && e.message) || String(e);
}

function cutQuery(s) {
  return String(s).replace(/[?#].*$/, '');
}

function isAddress(s) {
  return /^(?:https?:)?\/\//i.test(String(s));
}

// A library id for the create request: the part after the host and
// "/file/", query cut; a value still carrying a scheme gives its last
// path segment.
function bareImageId(value) {
  const s = cutQuery(String(value == null ? '' : value).trim());
  const m = /^(?:https?:)?\/\/[^/]+\/file\/(.+)$/i.exec(s);
  if (m) return m[1];
  if (/^(?:[a-z][a-z0-9+.-]*:|\/\/)/i.test(s)) {
    const parts = s.split('/').filter(Boolean);
    return parts.length ? parts[parts.length - 1] : '';
  }
  return s;
}

// The id of an uploaded image as the create request takes it.
function mediaImageId(media) {
  const id = media && media.id != null ? String(media.id) : '';
  if (id && !isAddress(id)) return cutQuery(id);
  return bareImageId(id || (media && media.url) || '');
}

// Depth-first in document order: the first text or number under one of keys
// that passes accept.
function firstUnder(value, keys, accept) {
  const stack = [value];
  while (stack.length) {
    const v = stack.pop();
    if (!v || typeof v !== 'object') continue;
    const entries = Array.isArray(v) ? v.map((x) => [null, x]) : Object.entries(v);
    for (const [k, x] of entries) {
      if (k !== null && keys.includes(k) && (typeof x === 'string' || typeof x === 'number')) {
        const s = String(x).trim();
        if (s && accept(s)) return s;
      }
    }
    for (let i = entries.length - 1; i >= 0; i--) {
      const x = entries[i][1];
      if (x && typeof x === 'object') stack.push(x);
    }
  }
  return '';
}

// {url, id} of a library answer ("" each when absent). kind: "image" or "video".
function readMediaAnswer(kind, json, raw) {
  const m = MEDIA[kind];
  let url = firstUnder(json, m.urlKeys, isAddress);
  if (url.startsWith('//')) url = 'https:' + url;
  if (!url) {
    const hit = m.rawUrl.exec(String(raw || '').replace(/\\\//g, '/'));
    if (hit) url = hit[0];
  }
  let id = cutQuery(firstUnder(json, m.idKeys, () => true));
  if (!id && url) {
    const f = /^https?:\/\/[^/]+\/file\/([^?#]+)/i.exec(url);
    if (f) id = f[1];
  }
  return { url, id };
}

function marketText(json, raw) {
  const t = json && (json.user_message || json.msg || json.message);
  return String(t || raw || '');
}

// A data address as the multipart file, or null when it holds no base64 data.
function dataUrlFile(dataUrl) {
  const m = /^data:([\w.+-]+\/([\w.+-]+))(?:;[^;,]*)*?;base64,([\s\S]*)$/i.exec(String(dataUrl || ''));
  if (!m) return null;
  let bin;
  try {
    bin = atob(m[3].replace(/\s+/g, ''));
  } catch (_) {
    return null;
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const sub = m[2].toLowerCase() === 'jpeg' ? 'jpg' : m[2].toLowerCase();
  return { blob: new Blob([bytes], { type: m[1] }), name: 'kelo.' + sub };
}

// A seller-centre address with the session query the marketplace wants.
function sellerUrl(env, path, extra) {
  return env.origin + path + '?SPC_CDS=' + encodeURIComponent(env.session()) + '&SPC_CDS_VER=2' + (extra || '');
}

// Tries the two library addresses in order. Resolves {ok, url, id} or {ok: false, error}.
async function uploadFile(kind, file, env) {
  const m = MEDIA[kind];
  if (!env.session()) return { ok: false, error: NO_SESSION };
  let last = '';
  for (const [label, path, extra] of m.tries) {
    const form = new FormData();
    form.append('file', file.blob, file.name);
    let res;
    let raw = '';
    try {
      res = await env.request(sellerUrl(env, path, extra), { method: 'POST', headers: env.uploadHeaders(), body: form, credentials: 'include' }, UPLOAD_LIMIT_MS);
      raw = await res.text();
    } catch (e) {
      last = errText(e);
      continue;
    }
    let json = null;
    try {
      json = JSON.parse(raw);
    } catch (_) {
      // Some answers are not JSON; the raw text is still searched.
    }
    if (res.status < 200 || res.status > 299) {
      last = '[' + label + '] HTTP ' + res.status + ' ' + marketText(json, raw).slice(0, 120);
      continue;
    }
    const got = readMediaAnswer(kind, json, raw);
    if (got.url || got.id) return { ok: true, url: got.url, id: got.id };
    last = '[' + label + '] 成功但未解析到' + m.what + '，原始：' + raw.slice(0, 180);
  }
  return { ok: false, error: last || m.allFailed };
}

async function uploadToMedia(kind, dataUrl, env) {
  if (!env.session()) return { ok: false, error: NO_SESSION };
  const file = dataUrlFile(dataUrl);
  if (!file) return { ok: false, error: BAD_DATA };
  return uploadFile(kind, file, env);
}

// The fetch errors of one listing, capped: {list, note(src, where, err)}.
function fetchErrors() {
  const list = [];
  const note = (src, where, err) => {
    if (list.length < FETCH_ERRS_MAX) list.push({ src: String(src).slice(0, 200), where, err: String(err).slice(0, 300) });
  };
  return { list, note };
}

async function viaBridge(kind, src, env) {
  try {
    const r = await env.bridge(MEDIA[kind].bridgeType, { url: src });
    if (r && r.ok && r.dataUrl) return { ok: true, dataUrl: r.dataUrl };
    return { ok: false, error: (r && r.error) || (r && r.status ? 'HTTP ' + r.status : '读取失败') };
  } catch (e) {
    return { ok: false, error: errText(e), thrown: true };
  }
}

// One image fetched (directly first for http(s), then through the worker)
// and uploaded; resolves {ok, url, id} or {ok: false, error}, noting failures.
async function fetchAndUpload(src, env, errs, direct) {
  if (direct && /^https?:\/\//i.test(src)) {
    try {
      const res = await env.fetchDirect(src, DIRECT_LIMIT_MS);
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const blob = await res.blob();
      const type = blob.type || 'image/jpeg';
      const sub = (type.split('/')[1] || 'jpg').replace('jpeg', 'jpg');
      const up = await uploadFile('image', { blob, name: 'kelo.' + sub }, env);
      if (up.ok) return up;
      errs.note(src, 'exception', up.error);
      return up;
    } catch (e) {
      errs.note(src, 'browser', errText(e));
    }
  }
  const got = await viaBridge('image', src, env);
  if (!got.ok) {
    errs.note(src, got.thrown ? 'exception' : 'proxy', got.error);
    return got;
  }
  const up = await uploadToMedia('image', got.dataUrl, env);
  if (!up.ok) errs.note(src, 'exception', up.error);
  return up;
}

// Main images: the first nine, three in flight, order kept; failed ones
// left out. Resolves {ok, ids} or {ok: false, error}.
async function uploadMainImages(images, env, errs) {
  const srcs = (Array.isArray(images) ? images : [])
    .map((s) => (typeof s === 'string' ? s.trim() : ''))
    .filter(Boolean)
    .slice(0, MAIN_IMAGES);
  const out = new Array(srcs.length).fill(null);
  const failures = [];
  let next = 0;
  async function lane() {
    while (next < srcs.length) {
      const i = next++;
      const up = await fetchAndUpload(srcs[i], env, errs, false);
      if (up.ok) out[i] = mediaImageId(up);
      else failures.push(up.error);
    }
  }
  await Promise.all(Array.from({ length: Math.min(MAIN_PARALLEL, srcs.length) }, lane));
  const ids = out.filter(Boolean);
  if (ids.length) return { ok: true, ids };
  const net = failures.find((f) => NETWORK_WORDS.test(f));
  if (net) return { ok: false, error: '网络异常：无法上传图片到虾皮，请检查 VPN 是否开启（' + net + '）' };
  return { ok: false, error: '图片上传媒体库失败，无可用图片' };
}

// Option and model images, one after another. dims: [{name, options, images}].
// Resolves {optionIds: [[id or ""]], modelIds: [id or ""], attempted, uploaded, failed}.
async function uploadOptionImages(dims, models, env, errs) {
  const stats = { attempted: 0, uploaded: 0, failed: 0 };
  async function one(src) {
    const s = typeof src === 'string' ? src.trim() : '';
    if (!s) return '';
    stats.attempted++;
    const up = await fetchAndUpload(s, env, errs, true);
    if (up.ok) {
      stats.uploaded++;
      return mediaImageId(up);
    }
    stats.failed++;
    return '';
  }
  const optionIds = [];
  for (const d of dims) {
    const ids = [];
    const imgs = Array.isArray(d.images) ? d.images : [];
    for (let o = 0; o < d.options.length; o++) ids.push(await one(imgs[o]));
    optionIds.push(ids);
  }
  const modelIds = [];
  for (const m of models) modelIds.push(await one(m && m.image));
  return { optionIds, modelIds, ...stats };
}

// Size chart (optional): resolves the value of size_chart, "" when absent or failed.
async function uploadSizeChart(src, env, errs) {
  const s = typeof src === 'string' ? src.trim() : '';
  if (!s) return '';
  const up = await fetchAndUpload(s, env, errs, true);
  if (!up.ok) {
    env.log('⚠️ 尺碼表上传失败，已跳过：' + up.error);
    return '';
  }
  return up.url || up.id || '';
}

// Video (optional): resolves [] or [{video_id, video_url}].
async function uploadListingVideo(src, name, env) {
  const s = typeof src === 'string' ? src.trim() : '';
  if (!s) return [];
  const got = await viaBridge('video', s, env);
  const up = got.ok ? await uploadToMedia('video', got.dataUrl, env) : got;
  if (!up.ok) {
    env.log('⚠️ 视频上传失败，已跳过（不带视频上架）：' + up.error);
    return [];
  }
  env.log('🎬 「' + name + '」视频已上传：' + up.url);
  return [{ video_id: up.id || bareImageId(up.url), video_url: up.url }];
}

export { MEDIA, sellerUrl, bareImageId, mediaImageId, readMediaAnswer, dataUrlFile, uploadToMedia, fetchErrors, uploadMainImages, uploadOptionImages, uploadSizeChart, uploadListingVideo };
