// The frame: the desktop's events and the state every page shares.

import { perList } from "./perlist.js";

// The version the badge shows; raise it with every front-end release.
export var APP_VER = "v470";

// Desktop events reach the page as (name, payload): the payload is already a
// value, never script text. Pages listen with keloEvents.on(name, fn); the
// desktop calls window.keloEvents.dispatch, so the page hands it to window.
export var keloEvents = (window.keloEvents = (function () {
  var listeners = {};
  return {
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
    off: function (name, fn) {
      var list = listeners[name] || [];
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    },
    // Called by the desktop.
    dispatch: function (name, payload) {
      var list = (listeners[name] || []).slice();
      for (var i = 0; i < list.length; i++) {
        try {
          list[i](payload);
        } catch (e) {
          console.error("event " + name + ": " + e);
        }
      }
    },
  };
})());

// Folder ids that are not folders: products without one, and a member's
// products (the prefix followed by the member's name).
export var UNCAT = "__uncategorized__";
export var OWNER_PREFIX = "owner:";
// The desktop's own image server.
export var WORKER_BASE = "http://localhost:9000";
// The backend the desktop starts; the window's server address until the
// session names another one.
var DEFAULT_SERVER_URL = "http://127.0.0.1:8099";

export function storedText(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

export function storeText(key, value) {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch (e) {
    // A full or refused storage only loses the remembered choice.
  }
}

export function intOrZero(v) {
  var n = parseInt(v, 10);
  return isFinite(n) ? n : 0;
}

export var state = {
  products: [],
  editing: null,
  search: "",
  token: "",
  username: "",
  isAdmin: false,
  maxConc: intOrZero(storedText("keloMaxConc")),
  serverUrl: DEFAULT_SERVER_URL,
  selected: new Set(),
  viewMode: storedText("keloViewMode") || "table",
  folders: [],
  curFolder: "",
  collapsed: new Set(),
  users: [],
};

// The entry of state.products with this id, else null. Indexed once per
// list, so a batch over many ticked ids looks each one up at once.
var entriesById = perList(function (list) {
  var m = new Map();
  for (var i = 0; i < list.length; i++) m.set(list[i].id, list[i]);
  return m;
});
export function listEntry(id) {
  return entriesById(state.products).get(id) || null;
}

// Time of the last successful sign-in (0 before any): a 401 right after it
// is a race of the first page loads, not an expired login.
export var lastLoginAt = 0;
export function noteSignIn() {
  lastLoginAt = Date.now();
}
// Raised after each successful generation so image addresses change.
export var genImgVer = 0;
export function raiseGenImgVer() {
  genImgVer++;
}
