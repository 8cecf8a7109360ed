'use strict';
// A local HTTPS server standing in for marketplace hosts where a routed
// answer is not enough: requests the extension watches with webRequest must
// really go out on the network to be seen. The launcher maps the hosts here
// (launch({ mapHosts })) and that profile alone ignores certificate errors.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

// A throwaway self-signed certificate; chromium is told to ignore it.
function selfSignedCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-cert-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-keyout', key, '-out', cert], { stdio: 'ignore' });
    return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Starts the server on a free 127.0.0.1 port. handler(req, res) answers; every
// request is also kept in `requests` as { method, host, url, headers }.
async function startHttpsFixture(handler) {
  const requests = [];
  const server = https.createServer(selfSignedCertificate(), (req, res) => {
    requests.push({ method: req.method, host: req.headers.host, url: req.url, headers: req.headers });
    handler(req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startHttpsFixture };
