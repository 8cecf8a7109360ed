'use strict';
// The built extension loads in chromium as it ships: no manifest warnings or
// errors, the popup opens without console errors, and the worker registers.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./lib/chromium.js');
const { copyExtension } = require('./lib/extension-copy.js');
const { serviceWorker } = require('./lib/worker.js');
const { extensionReport } = require('./lib/extension-info.js');

const cases = [
  { what: 'the folder as it is', change: () => {}, clean: true },
  {
    // How the desktop program copies it for the seller's own Chrome.
    what: 'a private copy (folders 0700, files 0600)',
    change: (dir) => {
      const walk = (d) => {
        fs.chmodSync(d, 0o700);
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
          const p = path.join(d, e.name);
          if (e.isDirectory()) walk(p);
          else fs.chmodSync(p, 0o600);
        }
      };
      walk(dir);
    },
    clean: true,
  },
  {
    // Shows that a fault in the manifest is seen at all.
    what: 'a manifest with a key chromium does not know',
    change: (dir) => {
      const file = path.join(dir, 'manifest.json');
      const m = JSON.parse(fs.readFileSync(file, 'utf8'));
      fs.writeFileSync(file, JSON.stringify({ ...m, no_such_key: true }));
    },
    clean: false,
  },
];

for (const c of cases) {
  test(`loads ${c.what} ${c.clean ? 'without' : 'with'} a warning`, async () => {
    const ext = copyExtension();
    c.change(ext.dir);
    const b = await launch({ extensionDir: ext.dir, developerMode: true });
    try {
      const info = await extensionReport(b);
      assert.ok(info, 'the extension is loaded');
      assert.equal(info.name, 'KELOVentu助手采集插件');
      assert.equal(info.version, '1.8.103');
      if (c.clean) assert.deepEqual(info.problems, []);
      else assert.deepEqual(info.problems, ["Unrecognized manifest key 'no_such_key'."]);
    } finally {
      await b.close();
      ext.remove();
    }
  });
}

test('the popup opens without console errors and the worker registers', async () => {
  const ext = copyExtension();
  const b = await launch({ extensionDir: ext.dir });
  try {
    const page = await b.context.newPage();
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`chrome-extension://${b.extensionId}/popup.html`);
    await page.waitForSelector('#folder option', { state: 'attached' });
    assert.equal(await page.textContent('h1'), '🛒 KELOVentu助手采集插件');
    // popup.js ran: it put the stored (default) address in the field.
    assert.equal(await page.inputValue('#backendUrl'), 'http://127.0.0.1:8099');
    assert.deepEqual(errors, []);

    const w = await serviceWorker(b.context, b.extensionId);
    assert.equal(w.url(), `chrome-extension://${b.extensionId}/background.js`);
  } finally {
    await b.close();
    ext.remove();
  }
});
