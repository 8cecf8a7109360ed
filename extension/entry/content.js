'use strict';
// Storefront and Pinduoduo pages: puts the collection bar together and starts
// it in a fixed order. The product collector and the later steps
// (content-later.js) reach the bar through the calls made here; the world's
// one namespace, globalThis.KeloBar, holds the same calls.
import * as timing from '../timing.js';
import * as pages from '../content-pages.js';
import { createToast } from '../content-toast.js';
import { createPageLog } from '../content-log.js';
import { createFolderTarget } from '../content-folder.js';
import { createDiagBox } from '../content-diag.js';
import { createBar } from '../content-bar.js';
import { createShopeeItem, pageEnv } from '../content-shopee-item.js';
import { later, callLater } from '../content-later.js';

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
    renderBar: bar.renderBar,
    refreshCounts: bar.refreshCounts,
    badgeTarget: folder.badgeTarget,
  });
  root.KeloBar = calls;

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

if (doc.body) start();
else doc.addEventListener('DOMContentLoaded', start, { once: true });
