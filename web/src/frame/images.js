// Image addresses: where the page loads a product's image or video from.
// Generated files come from the desktop's image server, the backend's own
// image routes carry the token (an <img> cannot send a header), outside
// images go through the backend's proxy when a canvas must read them.

import { WORKER_BASE, genImgVer, state } from "./frame.js";

// The marketplace's image CDN: its current domain, and the per-site hosts
// the extension builds addresses on. Under "/file/" a "_tn" suffix selects
// the CDN's own 320×320 thumbnail.
var IMAGE_CDN_HOST = /(^|\.)(susercontent\.com|cf\.shopee\.(tw|sg|ph|vn|com\.my|co\.id|co\.th))$/i;

var GENERATED_PREFIX = "/generated/";
var BACKEND_GENERATED_PREFIX = "/api/v1/images/generated/";

function startsWith(s, prefix) {
  return s.slice(0, prefix.length) === prefix;
}

function isHttpUrl(u) {
  return /^https?:\/\//i.test(u);
}

function querySep(u) {
  return u.indexOf("?") >= 0 ? "&" : "?";
}

function verPart() {
  return genImgVer ? "&v=" + genImgVer : "";
}

function backendImageUrl(u, extra) {
  return state.serverUrl + u + querySep(u) + "token=" + encodeURIComponent(state.token) + (extra || "");
}

export function directUrl(u) {
  if (!u) return "";
  u = String(u);
  if (startsWith(u, "data:") || isHttpUrl(u)) return u;
  if (startsWith(u, GENERATED_PREFIX)) return WORKER_BASE + u;
  if (startsWith(u, BACKEND_GENERATED_PREFIX) && state.token) return backendImageUrl(u, verPart());
  return u;
}

function cdnThumb(u) {
  var parsed;
  try {
    parsed = new URL(u);
  } catch (e) {
    return "";
  }
  if (!IMAGE_CDN_HOST.test(parsed.hostname) || !startsWith(parsed.pathname, "/file/")) return "";
  if (/_tn$/i.test(parsed.pathname)) return u;
  // Only the path changes: the query and fragment stay as they were.
  var q = u.search(/[?#]/);
  return q < 0 ? u + "_tn" : u.slice(0, q) + "_tn" + u.slice(q);
}

export function thumbUrl(u) {
  if (!u) return "";
  u = String(u);
  if (isHttpUrl(u)) {
    var t = cdnThumb(u);
    if (t) return t;
  }
  if (startsWith(u, GENERATED_PREFIX)) return WORKER_BASE + u + querySep(u) + "w=320" + verPart();
  if (startsWith(u, BACKEND_GENERATED_PREFIX) && state.token) return backendImageUrl(u, "&w=320" + verPart());
  return directUrl(u);
}

export function proxyUrl(u) {
  if (!u) return "";
  u = String(u);
  if (startsWith(u, "data:")) return u;
  if (startsWith(u, GENERATED_PREFIX)) return WORKER_BASE + u;
  if (startsWith(u, BACKEND_GENERATED_PREFIX) && state.token) return backendImageUrl(u);
  if (isHttpUrl(u)) {
    return (
      state.serverUrl +
      "/api/v1/images/proxy?url=" +
      encodeURIComponent(u) +
      (state.token ? "&token=" + encodeURIComponent(state.token) : "")
    );
  }
  return u;
}

export function videoUrl(u) {
  if (!u) return "";
  var p = proxyUrl(u);
  return p + querySep(p) + "stream=1";
}

// Links and image sources built from stored data accept only these: http(s)
// and the app's own image routes. Anything else (javascript:, data:text…)
// becomes "".
export function safeHref(u) {
  if (!u) return "";
  u = String(u).trim();
  if (isHttpUrl(u) || startsWith(u, GENERATED_PREFIX) || startsWith(u, BACKEND_GENERATED_PREFIX)) return u;
  return "";
}
