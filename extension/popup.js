'use strict';
// The popup page: reads storage anew on each opening and keeps nothing of its
// own. The backend is reached only through the worker's messages.
import * as P from './popup/popup-logic.js';
import * as timing from './common/timing.js';
import { MSG } from './common/messages.js';

const T = P.TEXT;
const $ = (id) => document.getElementById(id);
const el = {
  backendUrl: $('backendUrl'),
  token: $('token'),
  folder: $('folder'),
  refresh: $('refreshFolders'),
  save: $('save'),
  status: $('status'),
  pairCode: $('pairCode'),
  pair: $('pair'),
};

// The one status line. A newer text cancels the pending clear of an older
// one, so it is not wiped early. tone: P.TONE, its colour.
let cancelClear = () => {};
function show(message, tone, clearAfterMs) {
  cancelClear();
  cancelClear = () => {};
  el.status.textContent = message;
  el.status.dataset.tone = tone;
  if (clearAfterMs) cancelClear = timing.after(clearAfterMs, () => (el.status.textContent = ''));
}

// A message to the worker; a missing worker or reply answers {}.
async function ask(message) {
  try {
    return P.asObject(await chrome.runtime.sendMessage(message));
  } catch {
    return {};
  }
}

function option(value, label) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = label; // a folder name is text, never markup
  return o;
}

// Only the latest load draws: a reply to one asked before a pairing carries
// the old token's refusal.
let loads = 0;
async function loadFolders() {
  const load = ++loads;
  let keep = el.folder.value;
  if (!keep) keep = (await chrome.storage.sync.get({ collectFolderId: '' })).collectFolderId;
  const reply = await ask({ type: MSG.LIST_FOLDERS });
  if (load !== loads) return;
  if (!reply.ok) {
    el.folder.replaceChildren(option('', P.listFailedText(reply)));
    return;
  }
  const opts = [option('', T.uncategorised)];
  for (const f of P.flattenFolders(reply.folders)) opts.push(option(f.id, P.optionText(f.name, f.depth)));
  el.folder.replaceChildren(...opts);
  el.folder.value = opts.some((o) => o.value === keep) ? keep : '';
}

async function save() {
  const backendUrl = P.backendUrlOf(el.backendUrl.value);
  const token = el.token.value.trim();
  const collectFolderId = el.folder.value;
  const selected = el.folder.selectedOptions[0];
  const collectFolderName = collectFolderId && selected ? P.folderNameOf(selected.textContent) : '';
  await chrome.storage.sync.set({ backendUrl, token, collectFolderId, collectFolderName });
  el.backendUrl.value = backendUrl;
  show(P.savedText(collectFolderName), P.TONE.ok, P.STATUS_MS);
}

async function pair() {
  const backendUrl = el.backendUrl.value.trim();
  const code = el.pairCode.value.trim();
  if (!backendUrl) return show(T.needAddress, P.TONE.fail);
  if (!code) return show(T.needCode, P.TONE.fail);
  show(T.pairing, P.TONE.busy);
  const reply = await ask({ type: MSG.PAIR_CONFIG, backendUrl, code });
  if (!reply.ok) return show(P.pairFailedText(reply), P.TONE.fail);
  el.token.value = typeof reply.token === 'string' ? reply.token : '';
  el.pairCode.value = '';
  show(T.paired, P.TONE.ok, P.STATUS_MS);
  // The worker has stored the new token: the list it answers now is the account's.
  await loadFolders();
}

async function open() {
  const s = await chrome.storage.sync.get({ backendUrl: P.DEFAULT_BACKEND_URL, token: '', collectFolderId: '' });
  el.backendUrl.value = s.backendUrl;
  el.token.value = s.token;
  await loadFolders();
}

el.refresh.addEventListener('click', () => loadFolders());
el.save.addEventListener('click', () => save());
el.pair.addEventListener('click', () => pair());
// The web app's folder changes reach us through the configuration bridge.
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.foldersVersion) loadFolders();
});
open();
// The popup's one namespace, for a look from its console (and the page tests).
self.KeloPopup = Object.freeze({ timing });
