// The one way to the desktop program: every call of a bound method goes
// through deskCall. The bridge rejects a name it does not bind with
// "未知方法：" and the name, so a method the desktop lacks shows as a
// rejected call, never as a missing function.

export var NO_BRIDGE = "桌面版桥未就绪，请重启软件";
var UNKNOWN_METHOD = "未知方法：";

// goApp() answers the object the desktop injects before the page runs, or
// null when there is none (a plain browser, or a frame of another origin).
export function goApp() {
  return window.keloApp || null;
}
// Handed to the page on purpose: the window tests call it.
window.goApp = goApp;

export function hasDesktop() {
  return goApp() !== null;
}

// name(...args) on the desktop: always a promise, which rejects with the
// desktop's text, or with NO_BRIDGE when the page runs without one.
export function deskCall(name, args) {
  var app = goApp();
  if (!app) return Promise.reject(new Error(NO_BRIDGE));
  try {
    var fn = app[name];
    if (typeof fn !== "function") return Promise.reject(UNKNOWN_METHOD + name);
    return Promise.resolve(fn.apply(app, args || []));
  } catch (e) {
    return Promise.reject(e);
  }
}
