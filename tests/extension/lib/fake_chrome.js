'use strict';
// A small stand-in for the chrome.* calls the worker and bridges make, for
// tests under Node. Storage and rules are kept in memory; tab calls are
// recorded; events can be fired by the test.

function createEvent() {
  const listeners = [];
  return {
    addListener: (fn) => listeners.push(fn),
    removeListener: (fn) => listeners.splice(listeners.indexOf(fn) >>> 0, 1),
    fire: (...args) => listeners.map((fn) => fn(...args)),
    listeners,
  };
}

function createStorageArea(initial) {
  const data = Object.assign({}, initial || {});
  const copy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  return {
    data,
    async get(keys) {
      const out = {};
      if (keys === null || keys === undefined) return copy(data);
      if (typeof keys === 'string') keys = [keys];
      if (Array.isArray(keys)) {
        for (const k of keys) if (k in data) out[k] = copy(data[k]);
        return out;
      }
      for (const [k, def] of Object.entries(keys)) out[k] = k in data ? copy(data[k]) : def;
      return out;
    },
    async set(items) {
      for (const [k, v] of Object.entries(items)) data[k] = copy(v);
    },
    async remove(keys) {
      for (const k of [].concat(keys)) delete data[k];
    },
  };
}

// opts: {sync, local, session} initial contents; cookies: [{name, url, value}].
function createFakeChrome(opts) {
  const o = opts || {};
  const rules = new Map();
  const calls = { update: [], reload: [], sendMessage: [], alarms: [], rulesUpdates: 0 };
  const chrome = {
    storage: {
      sync: createStorageArea(o.sync),
      local: createStorageArea(o.local),
      session: createStorageArea(o.session),
    },
    declarativeNetRequest: {
      failNext: null,
      async updateDynamicRules(change) {
        calls.rulesUpdates++;
        if (this.failNext) {
          const err = this.failNext;
          this.failNext = null;
          throw err;
        }
        for (const id of change.removeRuleIds || []) rules.delete(id);
        for (const r of change.addRules || []) {
          if (rules.has(r.id)) throw new Error('Rule with id ' + r.id + ' does not have a unique ID.');
          rules.set(r.id, r);
        }
      },
      async getDynamicRules() {
        return [...rules.values()];
      },
    },
    tabs: {
      onRemoved: createEvent(),
      openTabs: [],
      // tab id -> reply, or an Error to reject with
      messageReplies: new Map(),
      async update(tabId, props) {
        calls.update.push([tabId, props]);
      },
      async reload(tabId) {
        calls.reload.push(tabId);
      },
      async query(q) {
        calls.query = q;
        return chrome.tabs.openTabs;
      },
      async sendMessage(tabId, msg) {
        calls.sendMessage.push([tabId, msg]);
        const r = chrome.tabs.messageReplies.get(tabId);
        if (r instanceof Error) throw r;
        return r;
      },
    },
    cookies: {
      async get({ name, url }) {
        return (o.cookies || []).find((c) => c.name === name && c.url === url) || null;
      },
    },
    runtime: {
      onMessage: createEvent(),
      onConnect: createEvent(),
      getManifest: () => ({ version: '1.8.103' }),
      getURL: (p) => 'chrome-extension://kelo/' + p,
    },
    alarms: {
      onAlarm: createEvent(),
      all: new Map(),
      async create(name, info) {
        calls.alarms.push([name, info]);
        chrome.alarms.all.set(name, Object.assign({ name }, info));
      },
      async get(name) {
        return chrome.alarms.all.get(name);
      },
    },
  };
  return { chrome, rules, calls };
}

// A port of chrome.runtime.onConnect for the given tab. A test delivers
// messages with onMessage.fire and reads what was posted in `sent`; onPost
// (when set) sees each posted message as it goes.
function createPort(name, tabId) {
  const sent = [];
  const port = {
    name,
    sender: { tab: { id: tabId } },
    onDisconnect: createEvent(),
    onMessage: createEvent(),
    onPost: null,
    postMessage: (m) => {
      sent.push(m);
      if (port.onPost) port.onPost(m);
    },
    disconnect: () => {
      port.disconnected = true;
    },
    sent,
  };
  return port;
}

module.exports = { createFakeChrome, createEvent, createPort, createStorageArea };
