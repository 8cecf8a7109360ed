'use strict';
// Storefront and Pinduoduo pages: puts the collection bar together and starts
// it in a fixed order. The product collector and the later steps
// (content-later.js) reach the bar through the calls made here; the world's
// one namespace, globalThis.KeloBar, holds the same calls.
import * as timing from './common/timing.js';
import * as pages from './storefront/content-pages.js';
import { createToast } from './storefront/content-toast.js';
import { createPageLog } from './storefront/content-log.js';
import { createFolderTarget } from './storefront/content-folder.js';
import { createDiagBox } from './storefront/content-diag.js';
import { createBar } from './storefront/content-bar.js';
import { createShopeeItem, pageEnv } from './storefront/shopee/content-shopee-item.js';
import { later, callLater, provide } from './storefront/content-later.js';
import { createTaskStore } from './storefront/tasks/content-task-store.js';
import { createTaskWalk } from './storefront/tasks/content-task-walk.js';
import { createTaskPanels } from './storefront/tasks/content-task-panels.js';
import { createShopPage } from './storefront/shopee/content-shop.js';
import { createPaging } from './storefront/shopee/content-shop-paging.js';
import { createPddItem } from './storefront/pdd/content-pdd-item.js';
import { createPddDiag } from './storefront/pdd/content-pdd-diag.js';
import { getPddListItems, autoScrollPddList } from './storefront/pdd/content-pdd-list.js';
import { createPddWalk, readPddPacing, KEY as PDD_KEY } from './storefront/pdd/content-pdd-walk.js';
import { pageTextHead } from './storefront/content-bar.js';

const root = globalThis;
const chrome = root.chrome;
const doc = root.document;

function start() {
  const version = chrome.runtime.getManifest().version;
  const platform = pages.platformOf(root.location.href);
  const toast = createToast(doc, timing);
  const log = createPageLog(chrome, timing);
  const targets = new Map();
  let bar = null;
  let calls = null;
  const targetOf = (p) => {
    if (!targets.has(p)) {
      targets.set(
        p,
        createFolderTarget({
          doc,
          win: root,
          chrome,
          timing,
          platform: p,
          showToast: toast.showToast,
          onTargetChange: () => bar && bar.refreshCollectLabel(),
        }),
      );
    }
    return targets.get(p);
  };
  const folder = targetOf(platform);
  const item = createShopeeItem(pageEnv(root, () => calls));
  const diag = createDiagBox({
    doc,
    win: root,
    timing,
    version,
    readStash: item.readStash,
    pageIds: item.pageIds,
  });
  bar = createBar({ doc, win: root, chrome, timing, pages, toast, log, folder, diag, item });

  calls = Object.freeze({
    showToast: toast.showToast,
    requireFolder: (p) => targetOf(p || platform).requireFolder(),
    openDiagBox: diag.openDiagBox,
    addLog: log.addLog,
    flushLog: log.flush,
    renderBar: bar.renderBar,
    refreshCounts: bar.refreshCounts,
    badgeTarget: folder.badgeTarget,
  });
  root.KeloBar = calls;
  provideTasks({ version, toast, log, item, bar: () => calls });
  if (platform === 'pdd') providePdd({ version, bar: () => calls });

  log.start(version, root.location.href);
  if (platform === 'shopee') item.startHeaderCapture();
  callLater(later.tasks, 'splitOldStorage');
  bar.renderBar();
  bar.addFallbackButton();
  bar.hookHistory();
  bar.armOneTimeReload();
  bar.startWatchdog();
  folder.watch(bar.refreshCounts);
  if (platform === 'pdd') callLater(later.actions, 'pddOnStart');
  Promise.resolve(callLater(later.tasks, 'mergeWithBackend')).then(() => {
    bar.refreshCounts();
    callLater(later.tasks, 'checkAutoCollect');
  });
  callLater(later.tasks, 'checkAutoCollect');
}

// The task list, the walk and the list actions, reached through later.
function provideTasks({ version, toast, log, item, bar }) {
  const store = createTaskStore({ chrome, timing, addLog: log.addLog, showToast: toast.showToast });
  const walk = createTaskWalk({ chrome, timing, doc, win: root, store, item, bar });
  const panels = createTaskPanels({
    doc,
    chrome,
    store,
    platform: () => pages.platformOf(root.location.href),
    showToast: toast.showToast,
    refreshCounts: () => bar().refreshCounts(),
  });
  const shop = createShopPage({ doc, win: root, chrome, timing, store, bar });
  const paging = createPaging({ doc, win: root, chrome, timing, shop, bar, version });
  provide('tasks', {
    splitOldStorage: store.splitOldStorage,
    mergeWithBackend: () => store.mergeWithBackend(pages.platformOf(root.location.href)),
    checkAutoCollect: walk.checkAutoCollect,
    afterMenu: (kind) => {
      walk.afterMenu(kind).catch(() => {});
      if (kind === pages.KIND.SHOPEE_SHOP) paging.afterMenu().catch(() => {});
    },
    markDone: store.markDone,
  });
  provide('actions', {
    'kelo-record-btn': () => shop.recordCurrentPage(),
    'kelo-bulk-btn': (el) => shop.collectCurrentPageBulk(el),
    'kelo-auto-page-btn': () => paging.toggle(),
    'kelo-start-task-btn': () => walk.onStartButton(),
    'kelo-view-tasks-btn': () => panels.toggleList(),
    'kelo-shopee-settings-btn': () => panels.openSettings(),
    'kelo-stop-verify-btn': () => walk.stopFromPage(),
  });
}

// The Pinduoduo goods page and list walk actions.
function providePdd({ version, bar }) {
  let diag = null;
  const item = createPddItem({
    doc,
    win: root,
    chrome,
    timing,
    fetch: (url, init) => root.fetch(url, init),
    bar,
    openDiag: () => diag && diag.openPddDiag(),
  });
  const stateItems = () => getPddListItems(item.ownRawData());
  diag = createPddDiag({ doc, win: root, timing, version, item, kind: () => pddKindName(), listCount: () => stateItems().length });
  const walk = createPddWalk({
    doc,
    win: root,
    chrome,
    timing,
    item,
    pages,
    bar,
    listItems: () => autoScrollPddList({ doc, win: root, timing, stateItems }),
    pageText: () => pageTextHead(doc, 4000),
  });
  const target = async () => readPddPacing((await chrome.storage.sync.get({ [PDD_KEY.pacing]: null }))[PDD_KEY.pacing]).keywordTarget;
  provide('actions', {
    'kelo-pdd-collect-btn': (el) => item.collectPddSingleProduct(el),
    'kelo-pdd-diag-btn': () => diag.openPddDiag(),
    'kelo-pdd-auto-btn': () => walk.startPddAutoCollectFromInput((doc.getElementById('kelo-pdd-auto-input') || {}).value),
    'kelo-pdd-scroll-btn': async () => walk.startPddGridCollect([], 0, await target()),
    'kelo-pdd-settings-btn': () => walk.openPddSettingsPanel(),
    pddOnStart: () => walk.onPageLoad(),
  });
  // A page restored from the back-forward cache runs no script again.
  root.addEventListener('pageshow', (e) => e.persisted && walk.onPageLoad());
}

function pddKindName() {
  const href = root.location.href;
  if (pages.isPddProduct(href)) return '详情页';
  return pages.isPddList(href) ? '列表页' : '其它';
}

if (doc.body) start();
else doc.addEventListener('DOMContentLoaded', start, { once: true });
