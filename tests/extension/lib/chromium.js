'use strict';
// The one Chromium launcher of the page tests: Debian's chromium through
// playwright-core, a fresh profile each time, and host rules that let nothing
// but 127.0.0.1 and localhost resolve, so a test cannot reach the outside
// even when a route is missing.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const EXECUTABLE = process.env.KELO_CHROMIUM || '/usr/bin/chromium';

// Fixed by the team: every page test runs with exactly these.
const HOST_RULES = 'MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost';
const FLAGS_BUT_RULES = [
  '--no-sandbox', // CI runs as root, where the sandbox cannot start
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// The first matching rule wins, so mapped hosts go before the catch-all.
function hostRules(mapHosts) {
  const maps = mapHosts ? mapHosts.hosts.map((h) => `MAP ${h} 127.0.0.1:${mapHosts.port} , `).join('') : '';
  return `--host-resolver-rules=${maps}${HOST_RULES}`;
}

const BASE_FLAGS = [...FLAGS_BUT_RULES, hostRules()];

// The id Chromium gives an unpacked extension without a "key": the first
// 128 bits of the SHA-256 of its absolute path, each hex digit moved to a-p.
function unpackedExtensionId(dir) {
  const hex = crypto.createHash('sha256').update(fs.realpathSync(dir)).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// Starts chromium headless with a fresh profile. With `extensionDir` the
// extension at that folder is loaded, and only it.
// `mapHosts` ({ hosts, port }) sends those hosts to a local fixture server
// (lib/https-fixture.js) and ignores certificate errors in this profile
// (`ignoreHTTPSErrors` alone does the latter for pages only).
// `developerMode` turns on the extension error console before anything loads,
// so manifest and runtime errors are recorded for chrome://extensions.
// `debuggingPort` opens the DevTools endpoint on 127.0.0.1 as the desktop's
// Chrome has it, for a program that attaches on its own; 0 lets chromium
// choose a free port.
// Returns { context, extensionId, userDataDir, endpoint, close }.
async function launch({ extensionDir, mapHosts, ignoreHTTPSErrors = false, developerMode = false, extraArgs = [], debuggingPort } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-chromium-'));
  if (developerMode) {
    fs.mkdirSync(path.join(userDataDir, 'Default'));
    const prefs = { extensions: { ui: { developer_mode: true } } };
    fs.writeFileSync(path.join(userDataDir, 'Default', 'Preferences'), JSON.stringify(prefs));
  }
  const args = [...FLAGS_BUT_RULES, hostRules(mapHosts), ...extraArgs];
  // Requests of the extension's worker are not covered by the page option below.
  if (mapHosts) args.push('--ignore-certificate-errors');
  if (debuggingPort !== undefined) args.push('--remote-debugging-address=127.0.0.1', `--remote-debugging-port=${debuggingPort}`);
  if (extensionDir) {
    const dir = fs.realpathSync(extensionDir);
    args.push(`--disable-extensions-except=${dir}`, `--load-extension=${dir}`);
  }
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: EXECUTABLE,
    headless: true, // playwright's --headless is Chromium's new headless mode, which runs extensions
    args,
    // Playwright turns extensions off by default; the flags above choose them.
    ignoreDefaultArgs: extensionDir ? ['--disable-extensions'] : [],
    ignoreHTTPSErrors: ignoreHTTPSErrors || Boolean(mapHosts),
  });
  const extensionId = extensionDir ? unpackedExtensionId(extensionDir) : '';
  const endpoint = debuggingPort === undefined ? '' : await activeDebuggingEndpoint(userDataDir);
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, extensionId, userDataDir, endpoint, close };
}

// Pages without an extension: one browser per test process (per set of extra
// flags), and each caller a fresh context of its own, a profile in memory
// that shares nothing with the others. A launch costs seconds of CPU, a
// context milliseconds, and a page file opens a window per test.
// Returns { context, close }; the browser ends a moment after its last
// context closes, so the test process can end.
const shared = new Map(); // flags -> { browser: Promise, open, timer }
const SHARED_IDLE_MS = 1000;

async function freshContext({ extraArgs = [] } = {}) {
  const args = [...BASE_FLAGS, ...extraArgs];
  const key = JSON.stringify(args);
  let s = shared.get(key);
  if (!s) {
    s = { browser: chromium.launch({ executablePath: EXECUTABLE, headless: true, args }), open: 0, timer: null };
    shared.set(key, s);
    s.browser.then(
      (b) => b.on('disconnected', () => shared.get(key) === s && shared.delete(key)),
      () => shared.get(key) === s && shared.delete(key),
    );
  }
  clearTimeout(s.timer);
  s.open++;
  let context;
  try {
    context = await (await s.browser).newContext();
  } catch (e) {
    s.open--;
    throw e;
  }
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await context.close().catch(() => {});
    if (--s.open > 0) return;
    s.timer = setTimeout(() => {
      if (s.open > 0) return;
      if (shared.get(key) === s) shared.delete(key);
      s.browser.then((b) => b.close()).catch(() => {});
    }, SHARED_IDLE_MS);
  };
  return { context, close };
}

// Chromium names the port it listens on in the profile's DevToolsActivePort.
async function activeDebuggingEndpoint(userDataDir) {
  const file = path.join(userDataDir, 'DevToolsActivePort');
  for (let i = 0; i < 200; i++) {
    const port = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n')[0].trim() : '';
    if (/^\d+$/.test(port)) return `http://127.0.0.1:${port}`;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('chromium did not open its DevTools port');
}

module.exports = { launch, freshContext, unpackedExtensionId, BASE_FLAGS, EXECUTABLE };
