// A Pinduoduo page whose load failed on the connection is loaded once more.

const RETRY_DELAY_MS = 2000;
// How long a retried address stays marked: a failure inside it is final.
const MARK_MS = 20000;
const RETRIED_ERRORS = [
  'net::ERR_CONNECTION_CLOSED',
  'net::ERR_CONNECTION_RESET',
  'net::ERR_CONNECTION_REFUSED',
  'net::ERR_TIMED_OUT',
  'net::ERR_NETWORK_CHANGED',
  'net::ERR_INTERNET_DISCONNECTED',
  'net::ERR_NAME_NOT_RESOLVED',
  'net::ERR_EMPTY_RESPONSE',
];

function isPddAddress(url, hosts) {
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  return hosts.isPddHost(u.hostname);
}

function isRetriedError(text) {
  const t = String(text || '').toUpperCase();
  return RETRIED_ERRORS.some((e) => t.includes(e.toUpperCase()));
}

function createRetry(env) {
  const marks = new Set(); // tab id + "::" + address

  // Resolves when the handling is over (the mark removed, or nothing to do).
  async function onError(details) {
    if (details.frameId !== 0) return;
    if (!isPddAddress(details.url, env.hosts) || !isRetriedError(details.error)) return;
    const key = details.tabId + '::' + details.url;
    if (marks.has(key)) return;
    marks.add(key);
    try {
      await env.timing.sleep(RETRY_DELAY_MS);
      await env.chrome.tabs.update(details.tabId, { url: details.url });
    } catch (err) {
      env.log.warn('pdd retry:', err && err.message);
    }
    await env.timing.sleep(MARK_MS);
    marks.delete(key);
  }

  return { onError, marks };
}

export { RETRY_DELAY_MS, MARK_MS, isPddAddress, isRetriedError, createRetry };
