// Uncaught errors of the page reach the desktop's failure report. A report
// that fails is dropped: there is nowhere further to send it.

import { deskCall } from "./desk.js";

export function reportToDesktop(text) {
  deskCall("ReportError", [text]).catch(function () {});
}

export function errorText(v) {
  if (v && typeof v === "object" && "message" in v) return String(v.message);
  return String(v);
}

window.addEventListener("error", function (ev) {
  reportToDesktop("[JS错误] " + ev.message + " @ " + (ev.filename || "") + ":" + (ev.lineno || 0));
});
window.addEventListener("unhandledrejection", function (ev) {
  reportToDesktop("[未处理Promise] " + errorText(ev.reason));
});
