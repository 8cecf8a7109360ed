// The storefront pages' collection log: lines go to the worker as
// "COLLECT_LOG" in batches (collect-log.js), under "ext-" + the hash of the
// paired token read from sync storage. A batch that cannot be sent is dropped.
import * as buffer from './collect-log.js';
import { MSG } from '../common/messages.js';

// chrome: the extension API; timing: timing.js.
function createPageLog(chrome, timing) {
  let token = '';
  const log = buffer.createLogBuffer({
    timing,
    now: () => timing.now(),
    account: () => buffer.accountFor(token),
    send: (batch) => {
      try {
        const sent = chrome.runtime.sendMessage({ type: MSG.COLLECT_LOG, account: batch.account, lines: batch.lines });
        if (sent && typeof sent.catch === 'function') sent.catch(() => {});
      } catch (_) {
        // The extension was reloaded under this page; the batch is lost.
      }
    },
  });

  // Reads the token first, so the first batch already carries its account.
  async function start(version, href) {
    try {
      const got = await chrome.storage.sync.get({ token: '' });
      token = typeof got.token === 'string' ? got.token : '';
      chrome.storage.onChanged.addListener((changes, area) => {
        if (area === 'sync' && changes.token) token = typeof changes.token.newValue === 'string' ? changes.token.newValue : '';
      });
    } catch (_) {
      token = '';
    }
    log.addLog('info', `[插件已加载] 版本=${version} URL=${href}`);
  }

  return { start, addLog: log.addLog, flush: log.flush };
}

export { createPageLog };
