// The one path from the worker to the backend: stored address and token,
// JSON in and out, a time limit per call. Failures come back as values.

const DEFAULT_BACKEND = 'http://127.0.0.1:8099';
// Routes without a limit of their own in the message tables.
const DEFAULT_LIMIT_MS = 15000;

function trimBase(url) {
  return String(url || '').replace(/\/+$/, '');
}

// Reads the sync settings every call: the worker keeps no state of its own.
async function readSettings(env, extraKeys) {
  const keys = Object.assign({ backendUrl: DEFAULT_BACKEND, token: '', pairingId: '' }, extraKeys || {});
  const got = await env.chrome.storage.sync.get(keys);
  got.base = trimBase(got.backendUrl || DEFAULT_BACKEND);
  return got;
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A body that is not JSON counts as an empty object; a failed read (a
// time-out mid-body) still throws, so it is reported as the failure it is.
async function readJSON(res) {
  const text = await res.text();
  try {
    return text ? JSON.parse(text) : {};
  } catch (_) {
    return {};
  }
}

function errorText(err) {
  return (err && err.message) || String(err);
}

// Sends one request; the time limit covers reading the answer too.
// Resolves {ok, status, data} for any HTTP answer and {ok: false, status: 0,
// error} for a network failure or time-out. opts: {url, method, body (or
// encoded: the JSON body already encoded, a text or Blob), token, limitMs,
// bytes}; with bytes a successful answer gives {bytes, type}
// (an ArrayBuffer and the Content-Type header) instead of data.
async function send(env, opts) {
  const headers = {};
  if (opts.token) headers.Authorization = 'Bearer ' + opts.token;
  const init = { method: opts.method || 'GET', headers };
  if (opts.encoded !== undefined || opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = opts.encoded !== undefined ? opts.encoded : JSON.stringify(opts.body);
  }
  const ctrl = new AbortController();
  init.signal = ctrl.signal;
  const cancel = env.timing.after(opts.limitMs || DEFAULT_LIMIT_MS, () => ctrl.abort());
  try {
    const res = await env.fetch(opts.url, init);
    if (opts.bytes && res.ok) {
      const bytes = await res.arrayBuffer();
      return { ok: true, status: res.status, bytes, type: res.headers.get('Content-Type') || '' };
    }
    const data = await readJSON(res);
    return { ok: res.ok, status: res.status, data };
  } catch (err) {
    return { ok: false, status: 0, error: errorText(err) };
  } finally {
    cancel();
  }
}

// A call to the stored backend with its token. route starts with "/";
// encoded: the body already encoded, instead of body.
async function call(env, method, route, body, limitMs, encoded) {
  const s = await readSettings(env);
  return send(env, { url: s.base + route, method, body, encoded, token: s.token, limitMs });
}

// The failure text of routes whose error member is shown to the user.
function answerError(r) {
  if (r.status === 0) return r.error;
  return (isPlainObject(r.data) && typeof r.data.error === 'string' && r.data.error) || 'HTTP ' + r.status;
}

// The failure text of routes that always report the bare status.
function statusError(r) {
  return r.status === 0 ? r.error : 'HTTP ' + r.status;
}

// {ok: HTTP success, status, ...answer}: the shape of the bridge replies.
function passThrough(r) {
  if (r.status === 0) return { ok: false, error: r.error };
  return Object.assign({}, isPlainObject(r.data) ? r.data : {}, { ok: r.ok, status: r.status });
}

export { DEFAULT_BACKEND, DEFAULT_LIMIT_MS, trimBase, readSettings, isPlainObject, readJSON, errorText, send, call, answerError, statusError, passThrough };
