// The collection target folder of a storefront page: the badge
// ("kelo-collect-folder"), its picker, the check before every collection,
// and keeping the stored target in step with the web app's folder changes.
// Shopee and Pinduoduo keep separate targets in sync storage.
import * as tree from '../common/folder-tree.js';
import { MSG } from '../common/messages.js';

const BADGE_ID = 'kelo-collect-folder';
const MENU_ID = 'kelo-collect-folder-menu';
const STYLE_ID = 'kelo-fp-style';
// Long enough to cross the gap between badge and picker with the pointer.
const LEAVE_CLOSE_MS = 260;
// The picker never touches the window edge.
const EDGE_PX = 8;

const KEYS = Object.freeze({
  shopee: Object.freeze({ id: 'collectFolderId', name: 'collectFolderName' }),
  pdd: Object.freeze({ id: 'pddCollectFolderId', name: 'pddCollectFolderName' }),
});

const TEXT = Object.freeze({
  choose: '📁 选择目标文件夹 ▾',
  tooltip: '点击选择采集目标文件夹',
  uncategorised: '📁 未分类',
  needFolder: '请先选择采集目标文件夹（点上方徽章）',
});

const str = (v) => (typeof v === 'string' ? v : '');
const keysOf = (platform) => KEYS[platform] || KEYS.shopee;
const badgeText = (name) => (name ? `📁 采集到：${name} ▾` : TEXT.choose);

// The picker's lines: "📁 未分类" (id "") first, then the tree.
function pickerEntries(folders) {
  const entries = [{ id: '', name: '', text: TEXT.uncategorised }];
  for (const f of tree.flattenFolders(folders)) entries.push({ id: f.id, name: f.name, text: '📁 ' + tree.optionText(f.name, f.depth) });
  return entries;
}

// What a folder list means for the stored target: null (keep it as it is),
// or the {id, name} to store ({"", ""} when the folder is gone).
function reconcile(target, folders) {
  if (!target.id) return null;
  const found = (Array.isArray(folders) ? folders : []).find((f) => f && str(f.id) === target.id);
  if (!found) return { id: '', name: '' };
  return str(found.name) === target.name ? null : { id: target.id, name: str(found.name) };
}

const PICKER_CSS = `
#${MENU_ID}{position:fixed;z-index:2147483647;min-width:180px;max-width:320px;max-height:50vh;overflow:auto;
background:#fff;color:#111827;border:1px solid #d1d5db;border-radius:8px;box-shadow:0 6px 20px rgba(0,0,0,.2);
padding:4px 0;font:13px/1.4 sans-serif}
#${MENU_ID} .kelo-fp-item{padding:6px 12px;cursor:pointer;white-space:pre}
#${MENU_ID} .kelo-fp-item:hover{background:#f3f4f6}
#${MENU_ID} .kelo-fp-item.kelo-fp-current{background:#fee2e2;font-weight:600}`;

// deps: {doc, win, chrome, timing, platform, showToast (text, ok), onTargetChange ()}.
function createFolderTarget(deps) {
  const { doc, win, chrome, timing } = deps;
  const keys = keysOf(deps.platform);
  let cancelLeave = () => {};
  let listenersAttached = false;

  async function readTarget() {
    try {
      const got = await chrome.storage.sync.get({ [keys.id]: '', [keys.name]: '' });
      return { id: str(got[keys.id]), name: str(got[keys.name]) };
    } catch (_) {
      return { id: '', name: '' };
    }
  }

  async function storeTarget(t) {
    try {
      await chrome.storage.sync.set({ [keys.id]: t.id, [keys.name]: t.name });
    } catch (_) {
      // The extension was reloaded under this page.
    }
  }

  // {ok, folders}; a failure is an empty list, and says so.
  async function listFolders() {
    try {
      const r = await chrome.runtime.sendMessage({ type: MSG.LIST_FOLDERS });
      if (r && r.ok && Array.isArray(r.folders)) return { ok: true, folders: r.folders };
    } catch (_) {
      // Worker unreachable: as a failed list.
    }
    return { ok: false, folders: [] };
  }

  const menu = () => doc.getElementById(MENU_ID);
  const isPickerOpen = () => Boolean(menu());

  function closePicker() {
    cancelLeave();
    const m = menu();
    if (m) m.remove();
  }

  function closeSoon() {
    cancelLeave();
    cancelLeave = timing.after(LEAVE_CLOSE_MS, closePicker);
  }

  function keepOpen() {
    cancelLeave();
  }

  // Kept once made: a driver's data-id and data-name live on this element,
  // so a bar the page took away is redrawn with the same badge.
  let badgeEl = null;
  const badgeNow = () => doc.getElementById(BADGE_ID) || badgeEl;

  function badge() {
    let el = badgeNow();
    if (!el) {
      el = doc.createElement('div');
      el.id = BADGE_ID;
      el.textContent = TEXT.choose;
      Object.assign(el.style, {
        padding: '6px 12px',
        borderRadius: '999px',
        background: '#111827',
        color: '#fff',
        font: '13px/1.4 sans-serif',
        cursor: 'pointer',
        boxShadow: '0 2px 8px rgba(0,0,0,.25)',
        maxWidth: '340px',
        overflow: 'hidden',
        textOverflow: 'ellipsis',
        whiteSpace: 'nowrap',
      });
    }
    badgeEl = el;
    el.title = TEXT.tooltip;
    el.onclick = () => (isPickerOpen() ? closePicker() : openPicker());
    el.onmouseenter = keepOpen;
    el.onmouseleave = () => isPickerOpen() && closeSoon();
    return el;
  }

  // The badge text and the caller's labels, from storage.
  async function refreshBadge() {
    const t = await readTarget();
    const el = badgeNow();
    if (el) el.textContent = badgeText(t.name);
    return t;
  }

  async function changed() {
    await refreshBadge();
    if (deps.onTargetChange) deps.onTargetChange();
  }

  function placeUnderBadge(m) {
    const el = badgeNow();
    const r = el && el.isConnected ? el.getBoundingClientRect() : { top: win.innerHeight - 16, right: win.innerWidth - 16 };
    m.style.bottom = `${Math.max(EDGE_PX, win.innerHeight - r.top + 6)}px`;
    m.style.right = `${Math.max(EDGE_PX, win.innerWidth - r.right)}px`;
  }

  function drawEntries(m, entries, currentId) {
    const items = entries.map((e) => {
      const item = doc.createElement('div');
      item.className = 'kelo-fp-item' + (e.id === currentId ? ' kelo-fp-current' : '');
      item.dataset.id = e.id;
      item.textContent = e.text;
      item.onclick = async (ev) => {
        ev.stopPropagation();
        await storeTarget({ id: e.id, name: e.name });
        closePicker();
        await changed();
      };
      return item;
    });
    m.replaceChildren(...items);
  }

  function ensureStyle() {
    if (doc.getElementById(STYLE_ID)) return;
    const s = doc.createElement('style');
    s.id = STYLE_ID;
    s.textContent = PICKER_CSS;
    (doc.head || doc.documentElement).appendChild(s);
  }

  // Opens at once with "未分类" and fills in the folders when they come.
  async function openPicker() {
    attachGlobalListeners();
    ensureStyle();
    let m = menu();
    if (!m) {
      m = doc.createElement('div');
      m.id = MENU_ID;
      m.onmouseenter = keepOpen;
      m.onmouseleave = closeSoon;
      (doc.body || doc.documentElement).appendChild(m);
    }
    placeUnderBadge(m);
    const target = await readTarget();
    drawEntries(m, pickerEntries([]), target.id);
    const { folders } = await listFolders();
    if (menu() !== m) return; // closed meanwhile
    drawEntries(m, pickerEntries(folders), target.id);
  }

  // A click elsewhere or Escape closes the picker; attached once per page.
  function attachGlobalListeners() {
    if (listenersAttached) return;
    listenersAttached = true;
    doc.addEventListener(
      'click',
      (e) => {
        const m = menu();
        const b = badgeNow();
        if (!m || m.contains(e.target) || (b && b.contains(e.target))) return;
        closePicker();
      },
      true,
    );
    doc.addEventListener('keydown', (e) => e.key === 'Escape' && closePicker());
  }

  // The driver-set badge attributes; the extension never writes them.
  function badgeTarget() {
    const b = badgeNow();
    return { id: (b && b.getAttribute('data-id')) || '', name: (b && b.getAttribute('data-name')) || '' };
  }

  async function requireFolder() {
    if (badgeTarget().id) return true;
    if ((await readTarget()).id) return true;
    deps.showToast(TEXT.needFolder, false);
    openPicker();
    return false;
  }

  // The web app changed its folders: keep, rename or drop the stored target.
  // A list that failed says nothing about the folders: the target is kept.
  async function syncWithFolders() {
    const { ok, folders } = await listFolders();
    const change = ok ? reconcile(await readTarget(), folders) : null;
    if (change) await storeTarget(change);
    await changed();
    if (isPickerOpen()) openPicker();
  }

  // onTasksChange: called when this platform's task list changes.
  function watch(onTasksChange) {
    const tasksKey = deps.platform === 'pdd' ? 'keloPddTasks' : 'keloShopTasks';
    try {
      chrome.storage.onChanged.addListener((changes, area) => {
        if (area !== 'local') return;
        if (changes.foldersVersion) syncWithFolders();
        // The list is its head under the key and one record per task beside it.
        if (onTasksChange && Object.keys(changes).some((k) => k === tasksKey || k.startsWith(tasksKey + '.'))) onTasksChange();
      });
    } catch (_) {
      // The extension was reloaded under this page.
    }
  }

  return { badge, refreshBadge, readTarget, badgeTarget, requireFolder, openPicker, closePicker, isPickerOpen, watch, syncWithFolders };
}

export { BADGE_ID, MENU_ID, STYLE_ID, KEYS, TEXT, keysOf, badgeText, pickerEntries, reconcile, createFolderTarget };
