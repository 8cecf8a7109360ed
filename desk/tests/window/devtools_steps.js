'use strict';
// What a window case does by hand in the dedicated Chrome, over its DevTools
// endpoint: the seller's steps in the extension's popup and on a page, and
// looks at what the browser holds. One step a run; prints its answer as JSON.
//
//   node devtools_steps.js ENDPOINT pair BACKEND_URL CODE
//   node devtools_steps.js ENDPOINT pick-folder PAGE_URL FOLDER_NAME
//   node devtools_steps.js ENDPOINT cookies URL
//   node devtools_steps.js ENDPOINT extension-sync
const { chromium } = require('playwright-core');

const LIMIT_MS = 60000;

// The extension's id from its worker, which may start a while after the
// browser's port.
async function extensionId(endpoint) {
  for (const end = Date.now() + LIMIT_MS; ; ) {
    const targets = await (await fetch(`${endpoint}/json/list`)).json();
    const worker = targets.find((t) => t.type === 'service_worker' && t.url.startsWith('chrome-extension://'));
    if (worker) return new URL(worker.url).host;
    if (Date.now() > end) throw new Error('the extension has no worker');
    await new Promise((r) => setTimeout(r, 500));
  }
}

async function withPage(context, url, fn) {
  const page = await context.newPage();
  try {
    await page.goto(url, { waitUntil: 'load', timeout: LIMIT_MS });
    return await fn(page);
  } finally {
    await page.close().catch(() => {});
  }
}

const popup = async (endpoint, context, fn) => withPage(context, `chrome-extension://${await extensionId(endpoint)}/popup.html`, fn);

const STEPS = {
  // The popup's pairing: backend address and code, "用配对码配置".
  pair: (endpoint, context, backendUrl, code) =>
    popup(endpoint, context, async (page) => {
      // The popup fills the address from storage as it opens.
      await page.waitForFunction(() => document.getElementById('backendUrl').value !== '', null, { timeout: LIMIT_MS });
      await page.fill('#backendUrl', backendUrl);
      await page.fill('#pairCode', code);
      await page.click('#pair');
      await page.waitForFunction(() => !/配对中/.test(document.getElementById('status').textContent), null, { timeout: LIMIT_MS });
      return { status: await page.textContent('#status') };
    }),

  // The folder badge of a marketplace page and its picker.
  'pick-folder': (endpoint, context, url, name) =>
    withPage(context, url, async (page) => {
      await page.click('#kelo-collect-folder', { timeout: LIMIT_MS });
      await page.click(`#kelo-collect-folder-menu .kelo-fp-item:text-is("📁 ${name}")`, { timeout: LIMIT_MS });
      const badge = `📁 采集到：${name} ▾`;
      await page.waitForFunction((want) => document.getElementById('kelo-collect-folder').textContent === want, badge, { timeout: LIMIT_MS });
      return { badge };
    }),

  cookies: (endpoint, context, url) => context.cookies(url),

  'extension-sync': (endpoint, context) => popup(endpoint, context, (page) => page.evaluate(() => chrome.storage.sync.get(null))),
};

async function main() {
  const [endpoint, step, ...args] = process.argv.slice(2);
  if (!STEPS[step]) throw new Error(`unknown step ${step}`);
  const browser = await chromium.connectOverCDP(endpoint, { timeout: LIMIT_MS });
  try {
    const out = await STEPS[step](endpoint, browser.contexts()[0], ...args);
    process.stdout.write(`${JSON.stringify(out)}\n`);
  } finally {
    // Detaches only: the browser is the desktop's.
    await browser.close().catch(() => {});
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  },
);
