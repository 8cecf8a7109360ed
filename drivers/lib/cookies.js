'use strict';
// The seller's pasted cookie text as DevTools cookies for the shop's host:
// a JSON array as cookie-export extensions write it, or "name=value; ...".

const SAME_SITE = { strict: 'Strict', lax: 'Lax', none: 'None', no_restriction: 'None' };

// The cookie's own domain when the host is inside it, else the host itself.
function domainFor(host, domain) {
  const d = String(domain || '').replace(/^\./, '').toLowerCase();
  if (d && (host === d || host.endsWith(`.${d}`))) return `.${d}`;
  return host;
}

function fromJson(list, host) {
  const out = [];
  for (const c of list) {
    if (!c || typeof c !== 'object' || typeof c.name !== 'string' || !c.name || c.value === undefined) return null;
    const cookie = { name: c.name, value: String(c.value), domain: domainFor(host, c.domain), path: typeof c.path === 'string' && c.path ? c.path : '/' };
    const exp = Number(c.expirationDate !== undefined ? c.expirationDate : c.expires);
    if (Number.isFinite(exp) && exp > 0) cookie.expires = exp;
    if (c.httpOnly === true) cookie.httpOnly = true;
    if (c.secure === true) cookie.secure = true;
    const ss = SAME_SITE[String(c.sameSite || '').toLowerCase()];
    if (ss) cookie.sameSite = ss;
    if (ss === 'None') cookie.secure = true;
    out.push(cookie);
  }
  return out;
}

const PAIR = /^([^=;\s]+)=([^;]*)$/;

function fromPairs(textValue, host) {
  const out = [];
  for (const part of textValue.split(';')) {
    const p = part.trim();
    if (!p) continue;
    const m = PAIR.exec(p);
    if (!m) return null;
    out.push({ name: m[1], value: m[2].trim(), domain: host, path: '/' });
  }
  return out.length ? out : null;
}

// The cookies to plant, or null when the text is neither form.
function parseCookieText(raw, host) {
  const t = String(raw || '').trim();
  if (!t) return null;
  if (t.startsWith('[')) {
    let list;
    try {
      list = JSON.parse(t);
    } catch (_) {
      return null;
    }
    return Array.isArray(list) && list.length ? fromJson(list, host) : null;
  }
  return fromPairs(t, host);
}

module.exports = { parseCookieText, COOKIE_UNREADABLE: 'Cookie 格式无法识别' };
