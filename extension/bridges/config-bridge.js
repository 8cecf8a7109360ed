// Configuration bridge on the local backend's own pages: the web app hands
// its address and token to the extension. Only this window at the page's own
// origin is listened to, and the only address stored is that origin: any other
// would send collections and listings, with the token, to another server.
import { WINDOW } from '../common/messages.js';

// The pages this bridge runs on (the manifest's patterns).
const BACKEND_PAGE_ORIGINS = ['http://127.0.0.1:8099', 'http://localhost:8099'];

// The backend address that text names when it is the sending page's own
// origin, a backend page; else ''.
function ownBackend(text, pageOrigin) {
  if (!BACKEND_PAGE_ORIGINS.includes(pageOrigin)) return '';
  let u;
  try {
    u = new URL(text);
  } catch (_) {
    return '';
  }
  if (u.username || u.password || u.pathname !== '/' || u.search || u.hash) return '';
  return u.origin === pageOrigin ? pageOrigin : '';
}

function nonEmptyText(v) {
  return typeof v === 'string' && v.trim() !== '';
}

// The sync-storage change a config message asks for ({} when nothing).
function configChange(msg, pageOrigin) {
  const change = {};
  const backendUrl = nonEmptyText(msg.backendUrl) ? ownBackend(msg.backendUrl.trim(), pageOrigin) : '';
  if (backendUrl) change.backendUrl = backendUrl;
  if (nonEmptyText(msg.token)) change.token = msg.token.trim();
  return change;
}

function start(win) {
  const storage = win.chrome.storage;
  const origin = win.location.origin;
  const ignore = () => {};

  function store(area, change) {
    if (Object.keys(change).length === 0) return Promise.resolve();
    try {
      return area.set(change).catch(ignore);
    } catch (_) {
      // The extension was reloaded; this page's bridge is orphaned.
      return Promise.resolve();
    }
  }

  win.addEventListener('message', (e) => {
    if (e.source !== win || e.origin !== origin) return;
    const d = e.data;
    if (!d || typeof d !== 'object') return;
    if (d.source === WINDOW.CONFIG) {
      store(storage.sync, configChange(d, origin)).then(() => win.postMessage({ source: WINDOW.CONFIG_DONE, ok: true }, origin));
    } else if (d.source === WINDOW.FOLDERS_CHANGED) {
      store(storage.local, { foldersVersion: Date.now() });
    }
  });

  let token = '';
  try {
    token = win.localStorage.getItem('keloToken') || '';
  } catch (_) {
    token = '';
  }
  if (token) store(storage.sync, configChange({ backendUrl: origin, token }, origin));
}

export { BACKEND_PAGE_ORIGINS, ownBackend, configChange, start };
