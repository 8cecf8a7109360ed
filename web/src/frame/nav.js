// Pages and the tab bar. Pages register what they need with registerPage;
// a page that is not built is simply absent from the registry, and whoever
// needs one of its hooks asks pageHook and gets null. Hooks asked for
// before their page exists: precheck.holdBlocksEnqueue(ids) and
// precheck.clearSelection() (the pre-check page), batchEdit.open(ids) (batch
// edit), collection.start() (the collection panels, at load),
// watermark.initWatermark() (its settings, set up with the AI image page).

import { activePage } from "./dom.js";
import { state } from "./frame.js";
import { errorText } from "./hooks.js";
import { toast } from "./toast.js";

var PAGES = [
  "products",
  "editor",
  "optimize",
  "title",
  "watermark",
  "upload",
  "precheck",
  "pdd",
  "shopee",
  "exportpdd",
  "settings",
];

// name -> { init, refresh, onTab } of the pages that exist.
var pageHooks = {};
// Initialisers run at sign-in, in this order.
var PAGE_INIT_ORDER = [
  "settings",
  "batchEdit",
  "folderBar",
  "trash",
  "viewSwitch",
  "optimize",
  "upload",
  "precheck",
  "title",
  "watermark",
  "collection",
];
var pageInits = {};
// Windows that belong to one moment and close on every page change.
var transientClosers = [];
var scrollMemory = {};

export function registerPage(name, hooks) {
  pageHooks[name] = hooks || {};
}

export function registerInit(name, fn) {
  pageInits[name] = fn;
}

// The hook function of a registered page, or null.
export function pageHook(name, hook) {
  var h = pageHooks[name];
  return h && typeof h[hook] === "function" ? h[hook] : null;
}

export function onPageChange(fn) {
  transientClosers.push(fn);
}

export function pageScroller() {
  return document.scrollingElement || document.documentElement;
}

export function showPage(name) {
  for (var i = 0; i < transientClosers.length; i++) {
    try {
      transientClosers[i](name);
    } catch (e) {
      console.error(e);
    }
  }
  var leaving = document.querySelector(".page.active");
  if (leaving) scrollMemory[leaving.id] = pageScroller().scrollTop;
  var pages = document.querySelectorAll(".page");
  for (var p = 0; p < pages.length; p++) pages[p].classList.toggle("active", pages[p].id === "page-" + name);
  var tabs = document.querySelectorAll(".tab[data-page]");
  for (var t = 0; t < tabs.length; t++) tabs[t].classList.toggle("active", tabs[t].getAttribute("data-page") === name);
  pageScroller().scrollTop = scrollMemory["page-" + name] || 0;
}

export function runHook(name, hook) {
  var fn = pageHook(name, hook);
  if (!fn) return;
  Promise.resolve()
    .then(function () {
      return fn();
    })
    .catch(function (e) {
      toast(errorText(e), "err");
    });
}

function onTabClick(name) {
  if (name === "products" && state.editing && activePage() === "editor") {
    runHook("editor", "close");
    state.editing = null;
  }
  showPage(name);
  runHook(name, "refresh");
}

export function bindTabs() {
  var tabs = document.querySelectorAll(".tab[data-page]");
  for (var i = 0; i < tabs.length; i++) {
    (function (tab) {
      tab.addEventListener("click", function () {
        onTabClick(tab.getAttribute("data-page"));
      });
    })(tabs[i]);
  }
}

export function runPageInits() {
  for (var i = 0; i < PAGE_INIT_ORDER.length; i++) {
    var fn = pageInits[PAGE_INIT_ORDER[i]];
    if (typeof fn !== "function") continue;
    try {
      fn();
    } catch (e) {
      console.error("init " + PAGE_INIT_ORDER[i] + ": " + e);
    }
  }
}
