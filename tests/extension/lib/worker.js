'use strict';
// The extension's service worker seen from a test: find it, and stop it on
// purpose (as Chromium does when it is idle) to test what survives a restart.
const { waitFor } = require('./timing.js');

function workerOf(context, extensionId) {
  const prefix = `chrome-extension://${extensionId}/`;
  return context.serviceWorkers().find((w) => w.url().startsWith(prefix));
}

// Resolves with the running worker of the extension, waiting for it to register.
async function serviceWorker(context, extensionId, timeoutMs = 15000) {
  const found = workerOf(context, extensionId);
  if (found) return found;
  return waitFor(() => workerOf(context, extensionId), { timeoutMs, what: 'the service worker' });
}

// Stops every service worker and resolves once the extension's reports
// "stopped". The next event (a message, an alarm) starts it afresh, with its
// globals gone.
async function stopServiceWorkers(context, extensionId) {
  const page = await context.newPage();
  try {
    const cdp = await context.newCDPSession(page);
    const status = new Map(); // versionId -> runningStatus
    const scope = `chrome-extension://${extensionId}/`;
    cdp.on('ServiceWorker.workerVersionUpdated', ({ versions }) => {
      for (const v of versions) if (v.scriptURL.startsWith(scope)) status.set(v.versionId, v.runningStatus);
    });
    await cdp.send('ServiceWorker.enable');
    await cdp.send('ServiceWorker.stopAllWorkers');
    await waitFor(() => [...status.values()].every((s) => s === 'stopped'), { what: 'the worker to stop' });
    await cdp.detach();
  } finally {
    await page.close();
  }
}

module.exports = { serviceWorker, stopServiceWorkers };
