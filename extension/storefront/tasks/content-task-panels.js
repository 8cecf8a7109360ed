// The pacing panel ("kelo-shopee-settings") and the task list
// ("kelo-task-modal") of the storefront pages. Every name from the site
// reaches the page as text, never markup.
import { productIds } from '../content-pages.js';
import { PACING_KEY, PACING_DEFAULTS, readPacing } from './content-task-store.js';
import { countTasks, statsText } from '../content-bar.js';

const SETTINGS_ID = 'kelo-shopee-settings';
const MODAL_ID = 'kelo-task-modal';

// The panel's rows: label and the one or two keys of its fields.
const PACING_ROWS = Object.freeze([
  ['每件间隔（秒，最小-最大）', ['itemMin', 'itemMax']],
  ['每采几件短休息', ['shortEvery']],
  ['短休息（秒，最小-最大）', ['shortMin', 'shortMax']],
  ['每采几件长休息', ['restEvery']],
  ['长休息（秒，最小-最大）', ['restMin', 'restMax']],
  ['限流冷却（秒，最小-最大）', ['coolMin', 'coolMax']],
]);

const TEXT = Object.freeze({
  settingsTitle: '⚙️ 虾皮采集设置（防风控）',
  saved: '已保存虾皮采集设置',
  save: '保存',
  close: '关闭',
  listTitle: '采集任务',
  empty: '暂无任务',
  remove: '移除',
  clearDone: '清除已采集',
  clearAll: '清除全部',
});

const STATUS_MARK = { 1: '✅', '-1': '❌' };

// "#" + the item id of the task's address, else of the task.
function rowText(t) {
  const ids = productIds(t && t.url);
  return (STATUS_MARK[t && t.status] || '⏳') + ' #' + (ids ? ids.itemId : String((t && t.sourceId) || ''));
}

// A number field's value as stored: a positive number, else null (read as the default).
function storedValue(raw) {
  const n = Number(raw);
  return raw !== '' && Number.isFinite(n) && n > 0 ? n : null;
}

function panelStyle(el) {
  Object.assign(el.style, {
    position: 'fixed',
    right: '16px',
    top: '70px',
    zIndex: '2147483647',
    width: '340px',
    maxHeight: '70vh',
    overflow: 'auto',
    background: '#fff',
    color: '#111827',
    border: '1px solid #d1d5db',
    borderRadius: '10px',
    boxShadow: '0 8px 24px rgba(0,0,0,.25)',
    padding: '12px 14px',
    font: '13px/1.5 sans-serif',
  });
}

// deps: {doc, chrome, store (content-task-store.js), platform () -> the page's platform, showToast, refreshCounts}.
function createTaskPanels(deps) {
  const { doc, chrome, store } = deps;

  const el = (tag, text, cls) => {
    const e = doc.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  };
  const button = (text, cls, onclick) => {
    const b = el('button', text, cls);
    b.type = 'button';
    b.onclick = onclick;
    return b;
  };
  const close = (id) => {
    const old = doc.getElementById(id);
    if (old) old.remove();
    return Boolean(old);
  };

  async function openSettings() {
    close(SETTINGS_ID);
    let stored = null;
    try {
      stored = (await chrome.storage.sync.get({ [PACING_KEY]: null }))[PACING_KEY];
    } catch (_) {
      stored = null;
    }
    const values = readPacing(stored);
    const box = el('div');
    box.id = SETTINGS_ID;
    panelStyle(box);
    box.appendChild(el('div', TEXT.settingsTitle, 'kelo-panel-title'));
    const inputs = {};
    for (const [label, keys] of PACING_ROWS) {
      const row = el('label', undefined, 'kelo-pacing-row');
      Object.assign(row.style, { display: 'flex', alignItems: 'center', gap: '6px', margin: '6px 0' });
      const name = el('span', label);
      name.style.flex = '1';
      row.appendChild(name);
      for (const k of keys) {
        const input = el('input');
        input.type = 'number';
        input.min = '1';
        input.name = k;
        input.value = String(values[k]);
        input.style.width = '64px';
        inputs[k] = input;
        row.appendChild(input);
      }
      box.appendChild(row);
    }
    const save = button(TEXT.save, 'kelo-pacing-save', async () => {
      const out = {};
      for (const k of Object.keys(PACING_DEFAULTS)) out[k] = storedValue(inputs[k].value);
      try {
        await chrome.storage.sync.set({ [PACING_KEY]: out });
      } catch (_) {
        return;
      }
      close(SETTINGS_ID);
      deps.showToast(TEXT.saved, true);
    });
    box.append(save, button(TEXT.close, 'kelo-pacing-close', () => close(SETTINGS_ID)));
    (doc.body || doc.documentElement).appendChild(box);
    return box;
  }

  async function change(edit) {
    const platform = deps.platform();
    await store.save(platform, edit(await store.load(platform)));
    if (deps.refreshCounts) deps.refreshCounts();
    close(MODAL_ID);
    return openList();
  }

  async function openList() {
    close(MODAL_ID);
    const tasks = await store.load(deps.platform());
    const box = el('div');
    box.id = MODAL_ID;
    panelStyle(box);
    box.appendChild(el('div', TEXT.listTitle, 'kelo-panel-title'));
    box.appendChild(el('div', statsText(countTasks(tasks)), 'kelo-task-counts'));
    const rows = el('div', undefined, 'kelo-task-rows');
    if (!tasks.length) rows.appendChild(el('div', TEXT.empty, 'kelo-task-empty'));
    for (let i = tasks.length - 1; i >= 0; i--) {
      const t = tasks[i];
      const row = el('div', undefined, 'kelo-task-row');
      row.appendChild(el('span', rowText(t), 'kelo-task-text'));
      if (t && t.status === 0) {
        const id = t.id;
        row.appendChild(button(TEXT.remove, 'kelo-task-remove', () => change((list) => list.filter((x) => !(x && x.id === id)))));
      }
      rows.appendChild(row);
    }
    box.appendChild(rows);
    box.append(
      button(TEXT.clearDone, 'kelo-task-clear-done', () => change((list) => list.filter((x) => !(x && x.status === 1)))),
      button(TEXT.clearAll, 'kelo-task-clear-all', () => change(() => [])),
      button(TEXT.close, 'kelo-task-close', () => close(MODAL_ID)),
    );
    (doc.body || doc.documentElement).appendChild(box);
    return box;
  }

  // A second click closes the list.
  const toggleList = () => (close(MODAL_ID) ? null : openList());

  return { openSettings, openList, toggleList };
}

export { SETTINGS_ID, MODAL_ID, PACING_ROWS, TEXT, rowText, storedValue, createTaskPanels };
