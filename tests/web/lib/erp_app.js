'use strict';
// The built page signed in as the administrator of a fresh kelo-erp, with
// the dialogs answered and recorded, and the product shapes the backend's
// rules pass.
const { startBackend } = require('../../extension/lib/backend.js');
const { openApp } = require('./fake_desktop.js');

// A listing category the rules accept, by id and name.
const CATEGORY = { categoryId: '102569', categoryName: '汽機車百貨／交通用品/汽機車美容用品/洗車劑及洗車用品' };
const IMG = ['https://img.example/a.jpg'];

// fill(backend, token) makes the data before the page opens; its answer is
// `made`. setup(app) runs before sign-in; other options go to openApp.
// Dialogs: prompts get the text given to answer(), confirms are accepted.
async function adminApp(t, { fill, setup, ...open } = {}) {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const token = await backend.setupAdmin('admin');
  const made = fill ? await fill(backend, token) : undefined;
  const app = await openApp({ backend, session: { token, username: 'admin', isAdmin: true }, ...open });
  t.after(() => app.close());
  if (setup) await setup(app);
  const dialogs = [];
  let reply = null;
  app.page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message()]);
    if (d.type() === 'prompt') d.accept(reply);
    else d.accept();
  });
  await app.page.locator('#auth-overlay').waitFor({ state: 'hidden' });
  return { backend, token, made, dialogs, answer: (v) => (reply = v), ...app };
}

module.exports = { adminApp, CATEGORY, IMG };
