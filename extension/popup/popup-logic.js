// What the popup shows, without the page: the folder list, the address and
// the status texts.
import * as tree from '../common/folder-tree.js';

const DEFAULT_BACKEND_URL = 'http://127.0.0.1:8099';
// How long a save or pairing result stays on the status line.
const STATUS_MS = 2600;

// Kept as they are: sellers and the desktop's guides quote them.
const TEXT = Object.freeze({
  uncategorised: '未分类（不指定）',
  loadFailed: '加载失败',
  saved: '已保存 ✓',
  savedNoFolder: '（未分类）',
  needAddress: '请先填「后端地址」',
  needCode: '请填配对码',
  pairing: '配对中…',
  paired: '配置成功 ✓ 已保存后端地址与 Token',
  pairFailed: '配对失败',
});

// The status line's colours (popup.css, by data-tone).
const TONE = Object.freeze({ ok: 'ok', fail: 'fail', busy: 'busy' });

// A reply that is not an object (none, or not JSON) counts as {}.
const asObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const text = (v) => (typeof v === 'string' ? v : '');

const backendUrlOf = (input) => text(input).trim() || DEFAULT_BACKEND_URL;

// The folder name back from an option's text.
const folderNameOf = (optText) => text(optText).replace(/^[\s\u3000└]+/, '');

const savedText = (folderName) => TEXT.saved + (folderName ? `（采集到：${folderName}）` : TEXT.savedNoFolder);

const listFailedText = (reply) => `（加载失败：${text(asObject(reply).error) || TEXT.loadFailed}）`;

function pairFailedText(reply) {
  const error = text(asObject(reply).error);
  return error ? `${TEXT.pairFailed}：${error}` : TEXT.pairFailed;
}

const { flattenFolders, optionText } = tree;
export { DEFAULT_BACKEND_URL, STATUS_MS, TEXT, TONE, asObject, backendUrlOf, flattenFolders, optionText, folderNameOf, savedText, listFailedText, pairFailedText };
