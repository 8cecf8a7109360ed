'use strict';
// The marketplace fixture as a program of its own, for tests in another
// language (the desktop's window cases): one HTTPS server on 127.0.0.1 for
// the PDD mobile host and the Shopee storefront, told apart by the Host
// header.
//
//   node market_server.js CONFIG_JSON REQUEST_LOG
//
// CONFIG_JSON: {pdd: pddSite's options, shopee: shopeeSite's options}.
// Prints {"port": N} as its first line once it listens; appends every
// request to REQUEST_LOG as a JSON line {host, url, cookie}. A line
// "pass-verify" on stdin lets the storefront's captcha pass; the end of
// stdin ends the server.
const fs = require('node:fs');
const readline = require('node:readline');
const { startHttpsFixture } = require('../../extension/lib/https-fixture.js');
const { PDD_HOST, pddSite, shopeeSite } = require('./market_sites.js');

async function main() {
  const [configText, logFile] = process.argv.slice(2);
  const config = JSON.parse(configText);
  const pdd = pddSite(config.pdd || { lists: {} });
  const shopee = shopeeSite(config.shopee || { lists: {} });
  const site = await startHttpsFixture((req, res) => {
    fs.appendFileSync(logFile, `${JSON.stringify({ host: req.headers.host, url: req.url, cookie: req.headers.cookie || '' })}\n`);
    return String(req.headers.host).split(':')[0] === PDD_HOST ? pdd(req, res) : shopee.handler(req, res);
  });
  process.stdout.write(`${JSON.stringify({ port: site.port })}\n`);
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => line.trim() === 'pass-verify' && shopee.passVerify());
  // The browser keeps its connections open: no waiting for them to close.
  input.on('close', () => process.exit(0));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
