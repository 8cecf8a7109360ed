'use strict';
// A storefront page test's setting: the real kelo-erp with an administrator
// and a target folder, chromium with the extension paired to it, and the
// storefront routed by the test.
const { startBackend } = require('./backend.js');
const { openExtension } = require('./worker_page.js');

// route(context) installs the test's storefront routes.
async function startStorefront(route, folderName) {
  const backend = await startBackend();
  const token = await backend.setupAdmin();
  const folder = await backend.createFolder(token, folderName);
  const ext = await openExtension();
  await route(ext.context);
  await ext.setSync({ backendUrl: backend.url, token, collectFolderId: folder.id, collectFolderName: folderName });
  const close = async () => {
    await ext.close();
    await backend.stop();
  };
  return { ext, backend, token, folder, close };
}

// A new tab on url, once the bar has drawn its menu.
async function openBarPage(ext, url) {
  const page = await ext.context.newPage();
  await page.goto(url);
  await page.waitForSelector('#kelo-bar #kelo-action-menu > *', { state: 'attached' });
  return page;
}

module.exports = { startStorefront, openBarPage };
