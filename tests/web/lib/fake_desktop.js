'use strict';
// The page tests' desktop: serves the built front end from 127.0.0.1 and
// injects, before any script runs, a keloApp whose methods land in this
// process. Each method answers from a script (a value, a function, a delay,
// a rejection) and every call is recorded. With a real kelo-erp given,
// ApiRequest, Login, Setup, Logout and Session behave like the desktop's:
// the token is kept here, as the desktop keeps it in its configuration.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { freshContext } = require('../../extension/lib/chromium.js');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function webDir() {
  const dir = process.env.KELO_WEB_DIR || path.join(__dirname, '..', '..', '..', 'build', 'web');
  if (!fs.existsSync(path.join(dir, 'app.js'))) throw new Error(`no built front end in ${dir} (set KELO_WEB_DIR)`);
  return dir;
}

// The front end's modules as they are, for tests of single modules that
// need a real DOM: a page imports them from /src/.
const SRC = path.join(__dirname, '..', '..', '..', 'web', 'src');

// A static server of the built page, and of the modules under /src/;
// answers { url, close }.
async function serveWeb(dir = webDir()) {
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    let root = dir;
    if (name.startsWith('src/')) {
      root = SRC;
      name = name.slice(4);
    }
    const file = path.join(root, name);
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// The page side: every method is a promise over the exposed function, and a
// failure rejects with its text, as the window's bridge does.
const BRIDGE_SCRIPT = `(() => {
  const call = (name, args) => window.__keloFakeCall(name, JSON.stringify(args)).then((out) => {
    const r = JSON.parse(out);
    if (r.err !== undefined) throw r.err;
    return r.ok;
  });
  const app = new Proxy({}, { get: (t, prop) => (typeof prop !== 'string' || prop === 'then' || prop === 'toJSON')
    ? undefined : (...args) => call(prop, args) });
  if (!window.__keloNoBridge) Object.defineProperty(window, 'keloApp', { value: app, configurable: false });
})();`;

class FakeDesktop {
  // backend: a started kelo-erp (tests/extension/lib/backend.js) or null.
  constructor({ backend = null, session = {} } = {}) {
    this.backend = backend;
    this.config = { serverUrl: 'http://127.0.0.1:8099', token: '', username: '', isAdmin: false, ...session };
    this.calls = [];
    this.scripts = {};
  }

  // answer: a value, or a function (args) => value / promise; a thrown
  // error or rejected promise becomes the page's rejection text.
  on(name, answer) {
    this.scripts[name] = answer;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  async forward(method, route, body) {
    const r = await this.backend.call(method, route, { token: this.config.token, body: method === 'GET' ? undefined : body });
    return { status: r.status, data: r.text === '' ? null : r.body };
  }

  async signIn(route, [username, password, serverUrl]) {
    if (serverUrl) this.config.serverUrl = serverUrl;
    const r = await this.backend.call('POST', route, { body: { username, password } });
    if (r.status !== 200) throw new Error(r.body.error || `HTTP ${r.status}`);
    Object.assign(this.config, { token: r.body.token, username: r.body.username, isAdmin: !!r.body.isAdmin });
    return { token: r.body.token, username: r.body.username, isAdmin: !!r.body.isAdmin, maxConc: r.body.maxConc || 0 };
  }

  async builtIn(name, args) {
    switch (name) {
      case 'WaitBackendReady':
      case 'BackendHealthy':
        return true;
      case 'BackendStartState':
        return { state: 'ready', message: '', restarts: 0 };
      case 'ReportError':
      case 'Log':
        return null;
      case 'Session':
        return { ...this.config };
      case 'Logout':
        Object.assign(this.config, { token: '', username: '', isAdmin: false });
        return null;
      case 'ApiRequest':
        if (!this.backend) throw new Error('no backend in this test');
        return this.forward(args[0], args[1], args[2]);
      case 'Login':
        return this.signIn('/api/v1/auth/login', args);
      case 'Setup':
        return this.signIn('/api/v1/auth/setup', args);
      default:
        throw new Error('未知方法：' + name);
    }
  }

  async handle(name, argsJson) {
    const args = JSON.parse(argsJson);
    this.calls.push({ name, args });
    try {
      const s = this.scripts[name];
      const out = s === undefined ? await this.builtIn(name, args) : typeof s === 'function' ? await s(args, this) : s;
      return JSON.stringify({ ok: out === undefined ? null : out });
    } catch (e) {
      return JSON.stringify({ err: e instanceof Error ? e.message : String(e) });
    }
  }
}

// Opens the built page with a fake desktop. Answers { page, desktop, close }.
// noBridge: the page runs without keloApp (a plain browser).
// extraArgs: more chromium flags (benchmarks: --js-flags=--expose-gc).
async function openApp({ backend = null, session, noBridge = false, beforeLoad, extraArgs = [] } = {}) {
  const web = await serveWeb();
  const browser = await freshContext({ extraArgs });
  const desktop = new FakeDesktop({ backend, session });
  const page = await browser.context.newPage();
  // A guard against a hang, not a measure: a full parallel run under the
  // sanitizers makes each backend call (password hashing included) slow.
  page.setDefaultTimeout(120000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeFunction('__keloFakeCall', (name, args) => desktop.handle(name, args));
  if (noBridge) await page.addInitScript(() => (window.__keloNoBridge = true));
  await page.addInitScript(BRIDGE_SCRIPT);
  if (beforeLoad) await beforeLoad(page, desktop);
  await page.goto(web.url);
  const close = async () => {
    await browser.close();
    await web.close();
  };
  return { page, desktop, errors, url: web.url, browser, close };
}

// A run log's text once the lines already logged are on screen: the page
// writes a log's new lines at the next animation frame, and a callback asked
// for after them runs after that write.
const logText = (page, sel) => page.evaluate((s) => new Promise((done) => {
  requestAnimationFrame(() => done(document.querySelector(s).textContent));
}), sel);

module.exports = { openApp, serveWeb, FakeDesktop, webDir, logText };
