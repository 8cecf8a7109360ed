'use strict';
// The real kelo-erp for page tests: a free 127.0.0.1 port, a temporary data
// folder, empty -frontend and -extension folders (so "/" serves nothing of
// ours), stopped with SIGTERM. The program comes from KELO_ERP (set by CTest).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { waitFor } = require('./timing.js');

function erpPath() {
  const p = process.env.KELO_ERP;
  if (!p) throw new Error('KELO_ERP is not set: run through ctest, or export the path of kelo-erp');
  return p;
}

// A port the kernel just handed out and released; kelo-erp binds it next.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

class Backend {
  constructor(proc, port, root) {
    this.proc = proc;
    this.port = port;
    this.root = root;
    this.url = `http://127.0.0.1:${port}`;
    this.log = '';
    this.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  }

  // One JSON call; answers { status, body } with body parsed, or {} when the answer is not JSON.
  async call(method, route, { token, body, headers = {} } = {}) {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    if (body !== undefined && !h['Content-Type']) h['Content-Type'] = 'application/json';
    const res = await fetch(this.url + route, {
      method,
      headers: h,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = {};
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = {};
    }
    return { status: res.status, body: parsed, text };
  }

  async must(method, route, opts) {
    const r = await this.call(method, route, opts);
    if (r.status !== 200) throw new Error(`${method} ${route}: ${r.status} ${r.text}`);
    return r.body;
  }

  // The first-run administrator; answers its token.
  async setupAdmin(username = 'admin', password = 'secret-123') {
    const b = await this.must('POST', '/api/v1/auth/setup', { body: { username, password } });
    return b.token;
  }

  async createFolder(token, name, parentId = '') {
    return this.must('POST', '/api/v1/folders', { token, body: { name, parentId } });
  }

  // A six-digit code as the web app asks for it; answers { code, pairingId, ... }.
  async pairingCode(token, body = {}) {
    return this.must('POST', '/api/v1/extension/pair', { token, body });
  }

  // Stops the program but keeps its port and data, as a backend that is
  // unreachable for a while; resume() starts it again on both.
  async halt() {
    this.proc.kill('SIGTERM');
    await this.exited;
  }

  async resume() {
    const proc = spawn(erpPath(), this.args, this.spawnOpts);
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    await waitForHealth(this, proc);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const end = await this.exited;
    fs.rmSync(this.root, { recursive: true, force: true });
    return end;
  }
}

// Starts kelo-erp and resolves once /api/v1/health answers 200.
// extraArgs: more command-line flags, e.g. ['-gendir', dir]; env: more
// environment variables, e.g. the test knobs the program reads at start.
// port: a fixed one (the desktop's 8099, under its lock) instead of a free one.
async function startBackend({ extraArgs = [], env = {}, port: fixedPort } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-erp-'));
  const dirs = {};
  for (const d of ['data', 'frontend', 'extension']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d]);
  }
  const port = fixedPort || (await freePort());
  const args = ['-addr', '127.0.0.1', '-port', String(port), '-data', dirs.data];
  args.push('-frontend', dirs.frontend, '-extension', dirs.extension, ...extraArgs);
  const spawnOpts = { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } };
  const proc = spawn(erpPath(), args, spawnOpts);
  const b = new Backend(proc, port, root);
  b.spawnOpts = spawnOpts;
  b.dirs = dirs;
  b.args = args;
  try {
    await waitForHealth(b, proc);
  } catch (e) {
    await b.stop();
    throw e;
  }
  return b;
}

// Keeps the program's output and resolves once /api/v1/health answers 200.
async function waitForHealth(b, proc) {
  const keep = (chunk) => {
    b.log += chunk.toString();
  };
  proc.stdout.on('data', keep);
  proc.stderr.on('data', keep);
  let gone = false;
  b.exited.then(() => {
    gone = true;
  });
  await waitFor(
    async () => {
      if (gone) throw new Error(`kelo-erp exited:\n${b.log}`);
      const r = await fetch(`${b.url}/api/v1/health`).catch(() => null);
      return r && r.status === 200;
    },
    { timeoutMs: 60000, what: 'kelo-erp health' },
  );
}

module.exports = { startBackend, freePort };
