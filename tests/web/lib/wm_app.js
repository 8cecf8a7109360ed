'use strict';
// The watermark page's test app: the built page signed in on a real
// kelo-erp with a folder of products, the desktop's image server on port
// 9000 answered by routes, and the helpers both watermark test files use.
const { adminApp } = require('./erp_app.js');
const { waitFor } = require('../../extension/lib/timing.js');

const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent === t, text);
const toastStarts = (page, text) => page.waitForFunction((t) => document.querySelector('#toast')?.textContent.startsWith(t), text);
const text = (page, sel) => page.locator(sel).textContent();
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('keloWatermark') || 'null'));
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// A folder "店铺图" with the given products (name -> other fields).
async function library(backend, token, products) {
  const folder = await backend.createFolder(token, '店铺图');
  const ids = {};
  for (const [name, fields] of Object.entries(products)) {
    ids[name] = (await backend.must('POST', '/api/v1/products', { token, body: { name, folderId: folder.id, ...fields } })).id;
  }
  return { folder: folder.id, ids };
}

// A solid-colour PNG drawn by the page itself.
const solidPng = (page, colour, w, h) => page.evaluate(([c, cw, ch]) => {
  const cv = document.createElement('canvas');
  cv.width = cw;
  cv.height = ch;
  const ctx = cv.getContext('2d');
  ctx.fillStyle = c;
  ctx.fillRect(0, 0, cw, ch);
  return cv.toDataURL('image/png');
}, [colour, w, h]);

// The image server's watermark route: answers(body) -> { status, json }.
async function imageServer(page, answers) {
  const posts = [];
  await page.route('http://localhost:9000/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    if (url.pathname !== '/watermark') return route.fulfill({ status: 200, contentType: 'image/png', headers: CORS, body: PNG });
    const body = JSON.parse(req.postData());
    posts.push(body);
    const a = await answers(body);
    return route.fulfill({ status: a.status || 200, contentType: 'application/json', headers: CORS, body: JSON.stringify(a.json) });
  });
  return posts;
}

const savedUrl = (b) => ({ json: { url: `/generated/${b.id}_${b.slot}.wm.jpg` } });

async function openWatermark(t, products, { settings, setup, beforeLoad } = {}) {
  const app = await adminApp(t, {
    fill: (b, token) => library(b, token, products),
    beforeLoad: async (page, desktop) => {
      if (settings) await page.addInitScript((s) => localStorage.setItem('keloWatermark', s), JSON.stringify(settings));
      if (beforeLoad) await beforeLoad(page, desktop);
    },
    setup,
  });
  await app.page.click('.tab[data-page="watermark"]');
  return app;
}

async function chooseFolder(page, id) {
  await page.locator(`#wmFolderTree [data-pick="${id}"]`).click();
  await waitFor(async () => (await page.locator('#wmProductGrid [data-vid]').count()) > 0, { what: 'the folder cards' });
}


module.exports = { toastIs, toastStarts, text, stored, PNG, library, solidPng, imageServer, savedUrl, openWatermark, chooseFolder };
