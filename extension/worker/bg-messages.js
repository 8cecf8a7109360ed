// Runtime messages to the worker, by type. Every handler resolves a reply
// value and never throws; an unknown type is answered with an error, so its
// sender learns at once that no handler took it.
import * as backend from './bg-backend.js';
import * as submit from './bg-submit.js';
import * as bridge from './bg-bridge.js';
import * as rules from './bg-rules.js';
import { MSG as T } from '../common/messages.js';
import { createTaskBook } from './task-book.js';

const TYPES = T;
// The backend takes at most this many log lines per post.
const MAX_LOG_LINES = 100;
const UNKNOWN_ACCOUNT = 'ext-unknown';
const UNKNOWN_MESSAGE = '未知的消息类型: ';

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

// encoded: the body as the worker's task book has encoded it (never from a page).
async function saveTasks(env, msg, encoded) {
  const body = { platform: str(msg.platform) || 'shopee', tasks: Array.isArray(msg.tasks) ? msg.tasks : [] };
  const r = await backend.call(env, 'PUT', '/api/v1/collect/tasks', body, undefined, encoded);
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

// One task book per worker env; it reaches the backend through the
// worker's own "GET_TASKS" and "SAVE_TASKS", the list sent as it encoded it.
const books = new WeakMap();
function bookOf(env) {
  const remote = (m) => (m.type === T.SAVE_TASKS && m.body !== undefined ? saveTasks(env, m, m.body) : dispatch(env, null, m));
  if (!books.has(env)) books.set(env, createTaskBook({ chrome: env.chrome, timing: env.timing, remote }));
  return books.get(env);
}

// The reply promise of a message; anything but a known type answers an error.
// capture: the worker's header capture (memory of this worker run).
function dispatch(env, capture, message, sender) {
  const msg = backend.isPlainObject(message) ? message : {};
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
    case T.TASKS:
      return bookOf(env).handle(msg);
    case T.PAIR_CONFIG:
      return pairConfig(env, msg);
    case T.PAIRING_HEARTBEAT:
      return pairingHeartbeat(env, msg);
    default:
      return Promise.resolve({ ok: false, error: UNKNOWN_MESSAGE + msg.type });
  }
}

// The onMessage listener: true keeps the channel open for the async reply.
// A handler that throws anyway answers {ok: false, error}.
function listener(env, capture) {
  return (msg, sender, sendResponse) => {
    Promise.resolve(dispatch(env, capture, msg, sender))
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

export { TYPES, MAX_LOG_LINES, UNKNOWN_MESSAGE, dispatch, listener };
