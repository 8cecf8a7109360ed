// Configuration bridge on the local backend's own pages: the web app hands
// its address and token to the extension. Only this window at the page's own
// origin is listened to, and only a loopback address is stored: any other
// would send collections and listings, with the token, to another server.
import { WINDOW } from './messages.js';

const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

function isLoopbackBackend(text) {
  let u;
  try {
    u = new URL(text);
  } catch (_) {
    return false;
  }
  return (u.protocol === 'http:' || u.protocol === 'https:') && LOOPBACK_HOSTS.includes(u.hostname);
}

function nonEmptyText(v) {
  return typeof v === 'string' && v.trim() !== '';
}

// The sync-storage change a config message asks for ({} when nothing).
function configChange(msg) {
  const change = {};
  if (nonEmptyText(msg.backendUrl) && isLoopbackBackend(msg.backendUrl.trim())) change.backendUrl = msg.backendUrl.trim();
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
      store(storage.sync, configChange(d)).then(() => win.postMessage({ source: WINDOW.CONFIG_DONE, ok: true }, origin));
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
  if (token) store(storage.sync, configChange({ backendUrl: origin, token }));
}

export { isLoopbackBackend, configChange, start };
