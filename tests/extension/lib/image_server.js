'use strict';
// A stand-in for the desktop's image server: files under "/generated/" on
// port 9000 of both loopback addresses ("localhost" may resolve to either).
// Records each request's path and Authorization header.
const http = require('node:http');

const PORT = 9000;

// files: { "a.jpg": { body: Buffer, type } }.
async function startImageServer(files) {
  const seen = [];
  const handler = (req, res) => {
    seen.push({ url: req.url, auth: req.headers.authorization });
    const name = req.url.startsWith('/generated/') ? decodeURIComponent(req.url.slice('/generated/'.length)) : '';
    const f = Object.prototype.hasOwnProperty.call(files, name) ? files[name] : null;
    if (!f) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': f.type, 'Content-Length': f.body.length });
    res.end(f.body);
  };
  const servers = [];
  for (const host of ['127.0.0.1', '::1']) {
    const srv = http.createServer(handler);
    const ok = await new Promise((resolve, reject) => {
      srv.once('error', (e) => (host === '::1' && e.code === 'EADDRNOTAVAIL' ? resolve(false) : reject(e)));
      srv.listen(PORT, host, () => resolve(true));
    });
    if (ok) servers.push(srv);
  }
  const close = () => Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return { seen, close };
}

module.exports = { startImageServer, PORT };
