'use strict';
// Runtime messages to the worker, by type. Every handler resolves a reply
// value and never throws; an unknown type gets no reply at all.
(function (root, factory) {
  const req = typeof require === 'function' ? require : null;
  const api = factory(
    req ? req('./bg-backend.js') : root.KeloBackend,
    req ? req('./bg-submit.js') : root.KeloSubmit,
    req ? req('./bg-bridge.js') : root.KeloBridge,
    req ? req('./bg-rules.js') : root.KeloRules,
  );
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KeloMessages = api;
})(typeof self !== 'undefined' ? self : globalThis, function (backend, submit, bridge, rules) {
  const T = {
    SET_IMAGE_BLOCK: 'SET_IMAGE_BLOCK',
    COLLECT_LOG: 'COLLECT_LOG',
    GET_HEADERS: 'GetShopeeReqHeaders',
    LIST_FOLDERS: 'LIST_FOLDERS',
    SUBMIT: 'SUBMIT',
    SUBMIT_BATCH: 'SUBMIT_BATCH',
    GET_COOKIE: 'GET_COOKIE',
    PDD_GOODS_INFO: 'PDD_GOODS_INFO',
    GET_TASKS: 'GET_TASKS',
    SAVE_TASKS: 'SAVE_TASKS',
    PAIR_CONFIG: 'PAIR_CONFIG',
    PAIRING_HEARTBEAT: 'PAIRING_HEARTBEAT',
  };
  // The backend takes at most this many log lines per post.
  const MAX_LOG_LINES = 100;
  const UNKNOWN_ACCOUNT = 'ext-unknown';

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  async function collectLog(env, msg) {
    const lines = Array.isArray(msg.lines) ? msg.lines : [];
    if (lines.length === 0) return { ok: true };
    const body = { account: str(msg.account) || UNKNOWN_ACCOUNT, lines: lines.slice(0, MAX_LOG_LINES) };
    const r = await backend.call(env, 'POST', '/api/v1/collect/log', body, 8000);
    return r.status === 0 ? { ok: false, error: r.error } : { ok: true };
  }

  async function listFolders(env) {
    const r = await backend.call(env, 'GET', '/api/v1/folders', undefined, 10000);
    return r.ok ? { ok: true, folders: r.data } : { ok: false, error: backend.statusError(r) };
  }

  async function getTasks(env, msg) {
    const platform = str(msg.platform) || 'shopee';
    const r = await backend.call(env, 'GET', '/api/v1/collect/tasks?platform=' + encodeURIComponent(platform), undefined, 8000);
    if (!r.ok) return { ok: false, error: backend.statusError(r) };
    return { ok: true, tasks: backend.isPlainObject(r.data) && Array.isArray(r.data.tasks) ? r.data.tasks : [] };
  }

  async function saveTasks(env, msg) {
    const body = { platform: str(msg.platform) || 'shopee', tasks: Array.isArray(msg.tasks) ? msg.tasks : [] };
    const r = await backend.call(env, 'PUT', '/api/v1/collect/tasks', body);
    return r.ok ? { ok: true } : { ok: false, error: backend.statusError(r) };
  }

  async function getCookie(env, msg) {
    const name = str(msg.name);
    const url = str(msg.url);
    if (!name || !url) return { ok: false, error: '缺少 name/url' };
    const c = await env.chrome.cookies.get({ name, url });
    return { ok: true, value: c ? c.value : '' };
  }

  async function pddGoodsInfo(env, msg) {
    const body = {
      goodsId: str(msg.goodsId),
      pdduid: str(msg.pdduid),
      accesstoken: str(msg.accesstoken),
      pageFrom: Number.isFinite(msg.pageFrom) ? msg.pageFrom : 0,
      referPageSn: str(msg.referPageSn),
    };
    const r = await backend.call(env, 'POST', '/api/v1/pdd/goods-info', body, 20000);
    if (!r.ok) return { ok: false, error: backend.answerError(r) };
    return { ok: true, data: backend.isPlainObject(r.data) ? r.data.data : undefined };
  }

  async function pairConfig(env, msg) {
    const base = backend.trimBase(str(msg.backendUrl).trim());
    if (!base) return { ok: false, error: '请先填后端地址' };
    const body = { code: str(msg.code).trim() };
    const r = await backend.send(env, { url: base + '/api/v1/extension/claim', method: 'POST', body });
    if (!r.ok) return { ok: false, error: backend.answerError(r) };
    const d = backend.isPlainObject(r.data) ? r.data : {};
    const token = str(d.token);
    const pairingId = str(d.pairingId);
    await env.chrome.storage.sync.set({ backendUrl: base, token, pairingId });
    return { ok: true, token, pairingId };
  }

  function pairingHeartbeat(env, msg) {
    return bridge.heartbeat(env, {
      shopName: bridge.text(msg.shopName),
      shopId: bridge.text(msg.shopId),
      loggedIn: Boolean(msg.loggedIn),
    });
  }

  async function setImageBlock(env, msg, sender) {
    const tabId = sender && sender.tab ? sender.tab.id : undefined;
    if (tabId !== undefined) await rules.setBlock(env, tabId, msg.enabled === true);
    return { ok: true };
  }

  // The reply promise of a message, or null when the message gets no reply.
  // capture: the worker's header capture (memory of this worker run).
  function dispatch(env, capture, msg, sender) {
    if (!backend.isPlainObject(msg)) return null;
    if (msg.bridge === bridge.BRIDGE) return bridge.handleBridge(env, msg);
    switch (msg.type) {
      case T.SET_IMAGE_BLOCK:
        return setImageBlock(env, msg, sender);
      case T.COLLECT_LOG:
        return collectLog(env, msg);
      case T.GET_HEADERS:
        return Promise.resolve(capture.headersOf(sender && sender.tab ? sender.tab.id : -1));
      case T.LIST_FOLDERS:
        return listFolders(env);
      case T.SUBMIT:
        return submit.submit(env, msg.payload);
      case T.SUBMIT_BATCH:
        return submit.submitBatch(env, msg.payloads);
      case T.GET_COOKIE:
        return getCookie(env, msg);
      case T.PDD_GOODS_INFO:
        return pddGoodsInfo(env, msg);
      case T.GET_TASKS:
        return getTasks(env, msg);
      case T.SAVE_TASKS:
        return saveTasks(env, msg);
      case T.PAIR_CONFIG:
        return pairConfig(env, msg);
      case T.PAIRING_HEARTBEAT:
        return pairingHeartbeat(env, msg);
      default:
        return null;
    }
  }

  // The onMessage listener: true keeps the channel open for the async reply.
  // A handler that throws anyway answers {ok: false, error}.
  function listener(env, capture) {
    return (msg, sender, sendResponse) => {
      const reply = dispatch(env, capture, msg, sender);
      if (!reply) return false;
      Promise.resolve(reply)
        .catch((err) => ({ ok: false, error: backend.errorText(err) }))
        .then((value) => {
          try {
            sendResponse(value);
          } catch (_) {
            // The sender has gone away.
          }
        });
      return true;
    };
  }

  return { TYPES: T, MAX_LOG_LINES, dispatch, listener };
});
