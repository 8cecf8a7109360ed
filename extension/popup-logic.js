'use strict';
// What the popup shows, without the page: the folder list, the address and
// the status texts. A plain global for popup.html; also a CommonJS module.
(function (root) {
  const DEFAULT_BACKEND_URL = 'http://127.0.0.1:8099';
  // How long a save or pairing result stays on the status line.
  const STATUS_MS = 2600;
  const FULL_WIDTH_SPACE = '\u3000';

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

  // A reply that is not an object (none, or not JSON) counts as {}.
  const asObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const text = (v) => (typeof v === 'string' ? v : '');

  const backendUrlOf = (input) => text(input).trim() || DEFAULT_BACKEND_URL;

  // Folders depth-first from the top level, children after their parent in
  // the order given. A folder whose parent is not in the list is left out,
  // and so is everything below it; a loop of parents is never entered.
  function flattenFolders(folders) {
    const list = Array.isArray(folders) ? folders.map(asObject).filter((f) => text(f.id)) : [];
    const children = new Map();
    for (const f of list) {
      const parent = text(f.parentId);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(f);
    }
    const out = [];
    const seen = new Set();
    const visit = (parent, depth) => {
      for (const f of children.get(parent) || []) {
        if (seen.has(f.id)) continue;
        seen.add(f.id);
        out.push({ id: f.id, name: text(f.name), depth });
        visit(f.id, depth + 1);
      }
    };
    visit('', 0);
    return out;
  }

  const optionText = (name, depth) => FULL_WIDTH_SPACE.repeat(depth) + (depth > 0 ? '└ ' : '') + name;

  // The folder name back from an option's text.
  const folderNameOf = (optText) => text(optText).replace(/^[\s\u3000└]+/, '');

  const savedText = (folderName) => TEXT.saved + (folderName ? `（采集到：${folderName}）` : TEXT.savedNoFolder);

  const listFailedText = (reply) => `（加载失败：${text(asObject(reply).error) || TEXT.loadFailed}）`;

  function pairFailedText(reply) {
    const error = text(asObject(reply).error);
    return error ? `${TEXT.pairFailed}：${error}` : TEXT.pairFailed;
  }

  const KeloPopup = Object.freeze({
    DEFAULT_BACKEND_URL,
    STATUS_MS,
    TEXT,
    asObject,
    backendUrlOf,
    flattenFolders,
    optionText,
    folderNameOf,
    savedText,
    listFailedText,
    pairFailedText,
  });

  root.KeloPopup = KeloPopup;
  if (typeof module === 'object' && module.exports) module.exports = KeloPopup;
})(typeof self !== 'undefined' ? self : globalThis);
