'use strict';
// Marketplace pages as fixtures under their real hosts. Requests never leave
// Chromium: a routed host answers from here, and everything else is refused
// by the launcher's host rules.
const fs = require('node:fs');
const path = require('node:path');

const FIXTURE_DIR = path.join(__dirname, '..', 'fixtures');

// Routes `url` (a string or a glob/RegExp as playwright takes them) to an
// answer: { body | file, status = 200, contentType = 'text/html; charset=utf-8', headers }.
// With `abort` set the connection is reset instead ('connectionreset' by default).
async function routeFixture(context, url, answer) {
  await context.route(url, async (route) => {
    if (answer.abort) return route.abort(answer.abort === true ? 'connectionreset' : answer.abort);
    const body = answer.file ? fs.readFileSync(path.join(FIXTURE_DIR, answer.file)) : (answer.body ?? '');
    return route.fulfill({
      status: answer.status ?? 200,
      contentType: answer.contentType ?? 'text/html; charset=utf-8',
      headers: answer.headers,
      body,
    });
  });
}

// A minimal HTML page with an optional inline script, for pages whose content does not matter.
function htmlPage(title, script = '') {
  const s = script ? `<script>${script}</script>` : '';
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${s}</body></html>`;
}

module.exports = { routeFixture, htmlPage, FIXTURE_DIR };
