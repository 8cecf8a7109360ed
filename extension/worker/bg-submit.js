// SUBMIT and SUBMIT_BATCH: collected items go to the backend, filed into the
// stored default folder of their platform when they name none.
import * as backend from './bg-backend.js';

const SUBMIT_ROUTE = '/api/v1/collection/submit';
const SUBMIT_LIMIT_MS = 15000;
// A batch reply stays small however many items fail.
const MAX_BATCH_ERRORS = 20;
// The start of the backend's warning for a folder it would not file into.
const FOLDER_REFUSED = '目标文件夹不存在或无权使用';

const FOLDER_KEYS = {
  pdd: { id: 'pddCollectFolderId', name: 'pddCollectFolderName' },
  shopee: { id: 'collectFolderId', name: 'collectFolderName' },
};

function platformOf(payload) {
  return payload && payload.source && payload.source.platform === 'pdd' ? 'pdd' : 'shopee';
}

// Settings plus the default folder {id, name} of the platform.
async function readTarget(env, platform) {
  const keys = FOLDER_KEYS[platform];
  const s = await backend.readSettings(env, { [keys.id]: '', [keys.name]: '' });
  return { base: s.base, token: s.token, folderId: s[keys.id] || '', folderName: s[keys.name] || '' };
}

function withFolder(payload, target) {
  const copy = Object.assign({}, backend.isPlainObject(payload) ? payload : {});
  if (target.folderId && !copy.folderId) copy.folderId = target.folderId;
  return copy;
}

function post(env, target, body) {
  return backend.send(env, { url: target.base + SUBMIT_ROUTE, method: 'POST', body, token: target.token, limitMs: SUBMIT_LIMIT_MS });
}

async function submit(env, payload) {
  const target = await readTarget(env, platformOf(payload));
  const body = withFolder(payload, target);
  const r = await post(env, target, body);
  if (!r.ok) return { ok: false, error: backend.answerError(r) };
  const d = backend.isPlainObject(r.data) ? r.data : {};
  const collectionIssues = Array.isArray(d.collectionIssues) ? d.collectionIssues : [];
  // The backend files nothing into a folder it refused, and says so in an issue.
  const refused = collectionIssues.some((i) => backend.isPlainObject(i) && String(i.message || '').startsWith(FOLDER_REFUSED));
  return {
    ok: true,
    id: d.id,
    updated: d.updated === true,
    collectionIssues,
    folderName: body.folderId && !refused ? body.folderName || target.folderName || '' : '',
  };
}

function labelOf(payload) {
  const p = backend.isPlainObject(payload) ? payload : {};
  return p.name || (p.source && p.source.itemId) || '?';
}

// One payload after another; a failure never stops the batch. The first
// payload alone decides the platform and with it the default folder.
async function submitBatch(env, payloads) {
  const list = Array.isArray(payloads) ? payloads : [];
  const target = await readTarget(env, platformOf(list[0]));
  const out = { ok: true, imported: 0, updated: 0, failed: 0, errors: [] };
  for (const payload of list) {
    const r = await post(env, target, withFolder(payload, target));
    if (r.ok) {
      if (backend.isPlainObject(r.data) && r.data.updated === true) out.updated++;
      else out.imported++;
      continue;
    }
    out.failed++;
    if (out.errors.length < MAX_BATCH_ERRORS) out.errors.push(labelOf(payload) + ': ' + backend.answerError(r));
  }
  return out;
}

export { FOLDER_KEYS, platformOf, submit, submitBatch };
