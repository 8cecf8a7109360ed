'use strict';
// What chrome://extensions knows of a loaded extension. Chromium records
// manifest errors only while its error console is on, so the extension is
// reloaded once with it on (launch with developerMode: true) before reading.
const { waitFor } = require('./timing.js');

async function extensionReport(b) {
  const page = await b.context.newPage();
  try {
    await page.goto('chrome://extensions');
    const info = () =>
      page.evaluate(async (id) => (await chrome.developerPrivate.getExtensionsInfo()).find((e) => e.id === id), b.extensionId);
    if (!(await info())) return undefined; // did not load at all
    await page.evaluate(
      (id) => chrome.developerPrivate.reload(id, { failQuietly: true, populateErrorForUnpacked: true }),
      b.extensionId,
    );
    const e = await waitFor(async () => {
      const x = await info();
      return x && x.state === 'ENABLED' && x;
    }, { what: 'the reloaded extension' });
    const texts = (list) => (list || []).map((p) => (typeof p === 'string' ? p : p.message));
    return {
      name: e.name,
      version: e.version,
      state: e.state,
      problems: [...texts(e.installWarnings), ...texts(e.manifestErrors), ...texts(e.runtimeErrors)],
    };
  } finally {
    await page.close();
  }
}

module.exports = { extensionReport };
