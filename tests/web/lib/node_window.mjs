// Just enough of a browser, installed as Node's globals before any module of
// web/src/ is imported, for the logic tests: local storage in memory, the
// listeners the modules add at load, elements that exist once asked for, and
// the desktop's bridge, which a test sets with setBridge.
function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    clear: () => m.clear(),
  };
}

// An element with the members the frame's code touches outside a real page.
function element(id) {
  return {
    id,
    style: {},
    value: '',
    textContent: '',
    className: '',
    disabled: false,
    classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    addEventListener() {},
    focus() {},
  };
}

export const listeners = {};
export const posted = [];
const elements = new Map();

globalThis.window = globalThis;
globalThis.localStorage = memoryStorage();
globalThis.addEventListener = (name, fn) => (listeners[name] = listeners[name] || []).push(fn);
globalThis.postMessage = (msg, origin) => posted.push([msg, origin]);
globalThis.document = {
  addEventListener() {},
  getElementById(id) {
    if (!elements.has(id)) elements.set(id, element(id));
    return elements.get(id);
  },
  querySelector: () => null,
  querySelectorAll: () => [],
};

export function setBridge(app) {
  if (app) globalThis.keloApp = app;
  else delete globalThis.keloApp;
}
