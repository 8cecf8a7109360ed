// The floating collection bar of the storefront and Pinduoduo pages
// ("kelo-bar"): folder badge, task counts and the action menu of the page
// kind, the render probe drivers read, the fallback button, and keeping the
// bar present across the sites' in-page navigation.
// Everything runs on the page's one script thread; renders may overlap after
// quick moves, so every element is looked up by id before it is made.
import { later, callLater } from './content-later.js';
import { askTaskCounts } from './tasks/content-task-store.js';

const BAR_ID = 'kelo-bar';
const STATS_ID = 'kelo-task-stats';
const MENU_ID = 'kelo-action-menu';
const PROBE_ID = 'kelo-render-probe';
const FALLBACK_ID = 'kelo-fallback-btn';
const PDD_INPUT_ID = 'kelo-pdd-auto-input';
// Collects only on a click of the user or of a driver's real input events.
const COLLECT_ID = 'kelo-collect-btn';

// The sites' routers settle the address a little after a history call.
const NAV_SETTLE_MS = 150;
// For routers that change the address without the history calls we see.
const WATCHDOG_MS = 1000;
// A page whose bar is still missing by then is reloaded, once per tab and address.
const RELOAD_AFTER_MS = 10000;
const RELOAD_FLAG_PREFIX = 'kelo-bar-reloaded:';
// Elements of ours at the end of the body are not page text.
const OWN_ID_PREFIX = 'kelo-';
const NOT_TEXT_TAGS = ['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE'];

const PRIMARY = '#ee4d2d';
const SECONDARY = '#4b5563';
const HINT = '#f59e0b';

const TEXT = Object.freeze({
  collect: '🛒 采集本商品',
  notOpen: '该功能暂未开放',
  redrawn: '已重画按钮栏',
  fallback: 'KELO',
  fallbackTip: 'KELO采集：点此重画按钮栏',
  pddPlaceholder: '输入关键词或店铺链接，回车自动采集',
});

// action: "collect" and "diag" are built here; any other names an entry of
// the later actions (content-later.js).
const btn = (id, label, action, primary = false) => ({ type: 'button', id, label, action, primary });
const hint = (label) => ({ type: 'hint', label });
const pddInput = { type: 'input', id: PDD_INPUT_ID, action: 'kelo-pdd-auto-btn' };

const VIEW_TASKS = btn('kelo-view-tasks-btn', '📋 查看任务', 'kelo-view-tasks-btn');
const SHOPEE_SETTINGS = btn('kelo-shopee-settings-btn', '⚙️ 采集设置', 'kelo-shopee-settings-btn');
const START_TASKS = btn('kelo-start-task-btn', '▶ 开始采集任务', 'kelo-start-task-btn');
const PDD_AUTO = btn('kelo-pdd-auto-btn', '🚀 自动采集（关键词/店铺链接）', 'kelo-pdd-auto-btn', true);
const PDD_DIAG = btn('kelo-diag-btn', '🔍 诊断', 'kelo-pdd-diag-btn');
const PDD_SETTINGS = btn('kelo-pdd-settings-btn', '⚙️ 采集设置', 'kelo-pdd-settings-btn');

// The action menu of each page kind (kinds from content-pages.js).
const MENUS = Object.freeze({
  'shopee-product': [
    btn(COLLECT_ID, TEXT.collect, 'collect', true),
    btn('kelo-diag-btn', '🔍 诊断', 'diag'),
    START_TASKS,
    VIEW_TASKS,
    SHOPEE_SETTINGS,
  ],
  'shopee-verify': [
    hint('🛑 虾皮风控验证，请手动通过验证码，过完自动继续采集'),
    btn('kelo-stop-verify-btn', '⏹ 停止采集任务', 'kelo-stop-verify-btn'),
    VIEW_TASKS,
  ],
  'shopee-shop': [
    btn('kelo-bulk-btn', '📥 采集本页', 'kelo-bulk-btn', true),
    btn('kelo-record-btn', '📋 记录本页', 'kelo-record-btn'),
    btn('kelo-auto-page-btn', '🔄 自动翻页采集', 'kelo-auto-page-btn'),
    START_TASKS,
    VIEW_TASKS,
    SHOPEE_SETTINGS,
  ],
  'shopee-other': [hint('当前虾皮页面不支持采集'), VIEW_TASKS],
  'pdd-product': [btn(COLLECT_ID, TEXT.collect, 'kelo-pdd-collect-btn', true), PDD_DIAG],
  'pdd-list': [pddInput, PDD_AUTO, btn('kelo-pdd-scroll-btn', '🚀 逐件采集', 'kelo-pdd-scroll-btn'), PDD_DIAG, PDD_SETTINGS],
  'pdd-other': [pddInput, PDD_AUTO, PDD_DIAG, PDD_SETTINGS],
});

const collectLabel = (folderName) => (folderName ? `${TEXT.collect} → 📁${folderName}` : TEXT.collect);

function countTasks(tasks) {
  const list = Array.isArray(tasks) ? tasks : [];
  return {
    pending: list.filter((t) => t && t.status === 0).length,
    done: list.filter((t) => t && t.status === 1).length,
  };
}

const statsText = (c) => `待采集 ${c.pending} ｜ 已采集 ${c.done}`;

// The first chars of the page's own text, without our elements or scripts.
function pageTextHead(doc, limit) {
  let out = '';
  const body = doc.body;
  if (!body) return out;
  for (const n of body.childNodes) {
    if (out.length >= limit) break;
    if (n.nodeType === 3) out += n.textContent;
    else if (n.nodeType === 1 && !NOT_TEXT_TAGS.includes(n.tagName) && !String(n.id).startsWith(OWN_ID_PREFIX)) {
      out += (typeof n.innerText === 'string' ? n.innerText : n.textContent) + '\n';
    }
  }
  return out.slice(0, limit);
}

function pillStyle(el, background) {
  Object.assign(el.style, {
    padding: '7px 14px',
    border: '0',
    borderRadius: '999px',
    background,
    color: '#fff',
    font: '13px/1.4 sans-serif',
    cursor: 'pointer',
    boxShadow: '0 2px 8px rgba(0,0,0,.25)',
    whiteSpace: 'nowrap',
  });
}

// deps: {doc, win, chrome, timing, pages (content-pages.js), toast, log, folder, diag, item (the product collector)}.
function createBar(deps) {
  const { doc, win, timing, pages } = deps;
  const made = new Map(); // id -> element, so a button is made once
  let lastHref = win.location.href;
  let historyHooked = false;
  let reloadArmed = false;

  const platform = () => pages.platformOf(win.location.href);
  const kind = () => pages.pageKind(win.location.href, pageTextHead(doc, pages.VERIFY_TEXT_CHARS));

  function byId(id, tag, init) {
    let el = doc.getElementById(id) || made.get(id);
    if (!el) {
      el = doc.createElement(tag);
      el.id = id;
      if (init) init(el);
    }
    made.set(id, el);
    return el;
  }

  function runAction(action, el) {
    if (action === 'collect') return deps.item.collectSingleProduct(el);
    if (action === 'diag') return deps.diag.openDiagBox();
    if (typeof later.actions[action] === 'function') return later.actions[action](el);
    deps.toast.showToast(TEXT.notOpen, false);
    return undefined;
  }

  function drawEntry(entry) {
    if (entry.type === 'hint') {
      const h = doc.createElement('span');
      h.className = 'kelo-hint';
      h.textContent = entry.label;
      Object.assign(h.style, { color: HINT, font: '600 13px/1.4 sans-serif', padding: '4px 2px' });
      return h;
    }
    if (entry.type === 'input') {
      const input = byId(entry.id, 'input', (el) => {
        el.type = 'text';
        Object.assign(el.style, { flex: '1 1 100%', padding: '6px 10px', borderRadius: '999px', border: '1px solid #d1d5db', font: '13px sans-serif' });
      });
      input.placeholder = TEXT.pddPlaceholder;
      input.onkeydown = (e) => e.key === 'Enter' && runAction(entry.action, input);
      return input;
    }
    const b = byId(entry.id, 'button', (el) => (el.type = 'button'));
    b.textContent = entry.label;
    pillStyle(b, entry.primary ? PRIMARY : SECONDARY);
    b.onclick = (e) => {
      // A page script's click() would submit a product nobody chose.
      if (entry.id === COLLECT_ID && !(e && e.isTrusted)) return;
      runAction(entry.action, b);
    };
    return b;
  }

  function writeProbe() {
    try {
      const probe = byId(PROBE_ID, 'div', (el) => (el.style.display = 'none'));
      const d = pages.describe(win.location.href, pageTextHead(doc, pages.VERIFY_TEXT_CHARS));
      probe.textContent = JSON.stringify({ ...d, at: timing.now() });
      if (!probe.isConnected) (doc.body || doc.documentElement).appendChild(probe);
    } catch (_) {
      // A driver then finds no probe; the buttons still come.
    }
  }

  async function refreshCollectLabel() {
    const b = doc.getElementById(COLLECT_ID);
    if (!b || b.disabled) return;
    const before = b.textContent;
    const t = await deps.folder.readTarget();
    // A collection that ran meanwhile has put its own outcome on the button.
    if (doc.getElementById(COLLECT_ID) === b && !b.disabled && b.textContent === before) {
      b.textContent = collectLabel(t.name);
    }
  }

  async function refreshCounts() {
    const c = await askTaskCounts(deps.chrome, deps.timing, platform());
    const el = doc.getElementById(STATS_ID);
    if (el) el.textContent = statsText(c);
  }

  // Drawn at once from the table; storage and network only fill in afterwards.
  function renderActionMenu(menu) {
    const k = kind();
    writeProbe();
    menu.replaceChildren(...(MENUS[k] || []).map(drawEntry));
    refreshCollectLabel();
    callLater(later.tasks, 'afterMenu', k);
    return k;
  }

  function renderBar() {
    const bar = byId(BAR_ID, 'div', (el) =>
      Object.assign(el.style, {
        position: 'fixed',
        right: '16px',
        bottom: '16px',
        zIndex: '2147483646',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'flex-end',
        gap: '8px',
      }),
    );
    const badge = deps.folder.badge();
    const stats = byId(STATS_ID, 'div', (el) =>
      Object.assign(el.style, { padding: '4px 10px', borderRadius: '999px', background: 'rgba(17,24,39,.8)', color: '#fff', font: '12px/1.4 sans-serif' }),
    );
    if (!stats.textContent) stats.textContent = statsText({ pending: 0, done: 0 });
    const menu = byId(MENU_ID, 'div', (el) =>
      Object.assign(el.style, { display: 'flex', flexWrap: 'wrap', justifyContent: 'flex-end', gap: '8px', maxWidth: '340px' }),
    );
    if (bar.children[0] !== badge || bar.children[1] !== stats || bar.children[2] !== menu) bar.replaceChildren(badge, stats, menu);
    if (!bar.isConnected) (doc.body || doc.documentElement).appendChild(bar);
    const k = renderActionMenu(menu);
    deps.folder.refreshBadge();
    refreshCounts();
    return k;
  }

  function addFallbackButton() {
    const b = byId(FALLBACK_ID, 'button', (el) => {
      el.type = 'button';
      Object.assign(el.style, {
        position: 'fixed',
        left: '16px',
        bottom: '16px',
        zIndex: '2147483646',
        width: '38px',
        height: '38px',
        borderRadius: '50%',
        border: '0',
        background: PRIMARY,
        color: '#fff',
        font: '700 10px sans-serif',
        cursor: 'pointer',
        boxShadow: '0 2px 8px rgba(0,0,0,.3)',
      });
    });
    b.textContent = TEXT.fallback;
    b.title = TEXT.fallbackTip;
    b.onclick = () => {
      renderBar();
      deps.toast.showToast(TEXT.redrawn, true);
    };
    if (!b.isConnected) (doc.body || doc.documentElement).appendChild(b);
  }

  function onAddressChange() {
    const href = win.location.href;
    if (href === lastHref) return;
    lastHref = href;
    renderBar();
    callLater(later.tasks, 'checkAutoCollect');
  }

  const settleThenCheck = () => timing.after(NAV_SETTLE_MS, onAddressChange);

  // Only history calls made in this script's world pass through the
  // wrappers; the page's own router is caught by the watchdog.
  function hookHistory() {
    if (historyHooked) return;
    historyHooked = true;
    try {
      for (const name of ['pushState', 'replaceState']) {
        const original = win.history[name];
        win.history[name] = function (...args) {
          const r = original.apply(this, args);
          settleThenCheck();
          return r;
        };
      }
    } catch (_) {
      // The watchdog still sees the move.
    }
    win.addEventListener('popstate', settleThenCheck);
    win.addEventListener('hashchange', settleThenCheck);
  }

  function startWatchdog() {
    const tick = () => {
      onAddressChange();
      timing.after(WATCHDOG_MS, tick);
    };
    timing.after(WATCHDOG_MS, tick);
  }

  const barMissing = () => {
    const menu = doc.getElementById(MENU_ID);
    return !doc.getElementById(BAR_ID) || !menu || menu.children.length === 0;
  };

  // The flag lives in the tab's session storage under the address, so the
  // reloaded page knows it was reloaded and never reloads again.
  function armOneTimeReload() {
    if (reloadArmed) return;
    reloadArmed = true;
    timing.after(RELOAD_AFTER_MS, () => {
      if (!barMissing()) return;
      const key = RELOAD_FLAG_PREFIX + win.location.href;
      let reloadedBefore = true;
      try {
        reloadedBefore = win.sessionStorage.getItem(key) === '1';
        if (!reloadedBefore) win.sessionStorage.setItem(key, '1');
      } catch (_) {
        reloadedBefore = true; // without the flag "once" cannot hold: do not reload
      }
      if (reloadedBefore) {
        deps.log.addLog('warn', '[按钮栏未显示] 本页已重新载入过一次，不再重载');
        return;
      }
      deps.log.addLog('warn', '[按钮栏未显示] 10 秒后仍没有按钮栏，重新载入页面一次');
      deps.log.flush();
      win.location.reload();
    });
  }

  return { renderBar, refreshCounts, refreshCollectLabel, addFallbackButton, hookHistory, startWatchdog, armOneTimeReload, kind, platform };
}

export { BAR_ID, STATS_ID, MENU_ID, PROBE_ID, FALLBACK_ID, TEXT, MENUS, collectLabel, countTasks, statsText, pageTextHead, createBar };
