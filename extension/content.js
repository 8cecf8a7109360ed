'use strict';
// Storefront and Pinduoduo pages: puts the collection bar together and starts
// it in a fixed order. The item script and the later actions find the bar
// through globalThis.KeloBar; their own globals (KeloShopee, KeloTasks,
// KeloActions) are used only when present.
(function (root) {
  const chrome = root.chrome;
  const doc = root.document;
  const timing = root.KeloTiming;
  const pages = root.KeloPages;

  function later(obj, name) {
    try {
      if (obj && typeof obj[name] === 'function') return obj[name]();
    } catch (_) {
      // A later step's failure never stops the bar.
    }
    return undefined;
  }

  function start() {
    const version = chrome.runtime.getManifest().version;
    const platform = pages.platformOf(root.location.href);
    const toast = root.KeloToast.createToast(doc, timing);
    const log = root.KeloPageLog.createPageLog(chrome, timing);
    const targets = new Map();
    let bar = null;
    const targetOf = (p) => {
      if (!targets.has(p)) {
        targets.set(
          p,
          root.KeloFolder.createFolderTarget({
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
    const shopee = () => root.KeloShopee;
    const diag = root.KeloDiag.createDiagBox({
      doc,
      win: root,
      timing,
      version,
      readStash: () => (shopee() && shopee().readStash ? shopee().readStash() : root.KeloDiag.readStashElement(doc)),
      pageIds: (href) => (shopee() && shopee().pageIds ? shopee().pageIds(href) : pages.productIds(href)),
    });
    bar = root.KeloBarParts.createBar({ doc, win: root, chrome, timing, pages, toast, log, folder, diag });

    root.KeloBar = Object.freeze({
      showToast: toast.showToast,
      requireFolder: (p) => targetOf(p || platform).requireFolder(),
      openDiagBox: diag.openDiagBox,
      addLog: log.addLog,
      renderBar: bar.renderBar,
      refreshCounts: bar.refreshCounts,
      badgeTarget: folder.badgeTarget,
    });

    log.start(version, root.location.href);
    if (platform === 'shopee') later(shopee(), 'startHeaderCapture');
    later(root.KeloTasks, 'splitOldStorage');
    bar.renderBar();
    bar.addFallbackButton();
    bar.hookHistory();
    bar.armOneTimeReload();
    bar.startWatchdog();
    folder.watch(bar.refreshCounts);
    if (platform === 'pdd') later(root.KeloActions, 'pddOnStart');
    Promise.resolve(later(root.KeloTasks, 'mergeWithBackend')).then(() => {
      bar.refreshCounts();
      later(root.KeloTasks, 'checkAutoCollect');
    });
    later(root.KeloTasks, 'checkAutoCollect');
  }

  if (doc.body) start();
  else doc.addEventListener('DOMContentLoaded', start, { once: true });
})(globalThis);
