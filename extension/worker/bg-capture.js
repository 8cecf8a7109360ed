// The storefront's own item requests: their headers are kept per tab and
// pushed to the tab's "shopee-collect" port. Memory only; a stopped worker
// forgets them and the pages reconnect when they next load.
import { PORT, PUSH } from '../common/messages.js';

const ITEM_PATH = '/api/v4/pdp/get_pc';
const PORT_NAME = PORT.COLLECT;

// Match patterns of the item endpoint; the listener checks the exact path.
function itemPatterns(hosts) {
  const list = hosts.storefronts().map((h) => 'https://' + h + ITEM_PATH + '*');
  list.push('*://*.' + hosts.LEGACY_TW_STOREFRONT + ITEM_PATH + '*');
  return list;
}

function isItemRequest(url) {
  try {
    return new URL(url).pathname === ITEM_PATH;
  } catch (_) {
    return false;
  }
}

function createCapture() {
  const captures = new Map(); // tab id -> {headers, url}
  const ports = new Map(); // tab id -> Port

  function onHeaders(details) {
    if (details.tabId < 0 || !isItemRequest(details.url)) return;
    const cap = { headers: details.requestHeaders || [], url: details.url };
    captures.set(details.tabId, cap);
    const port = ports.get(details.tabId);
    if (!port) return;
    try {
      port.postMessage({ type: PUSH.ITEM_HEADERS, data: { requestHeaders: cap.headers, url: cap.url } });
    } catch (_) {
      // The page went away between the request and the push.
    }
  }

  function onConnect(port) {
    if (port.name !== PORT_NAME || !port.sender || !port.sender.tab) return;
    const tabId = port.sender.tab.id;
    ports.set(tabId, port);
    port.onDisconnect.addListener(() => {
      if (ports.get(tabId) === port) ports.delete(tabId);
    });
  }

  function headersOf(tabId) {
    const cap = captures.get(tabId);
    return { ok: true, headers: cap ? cap.headers : [], url: cap ? cap.url : '' };
  }

  // A closed tab's capture is of no use to anyone.
  function forget(tabId) {
    captures.delete(tabId);
  }

  return { onHeaders, onConnect, headersOf, forget, captures, ports };
}

export { ITEM_PATH, PORT_NAME, itemPatterns, isItemRequest, createCapture };
