// Uncaught errors of the page reach the desktop's failure report. A report
// that fails is dropped: there is nowhere further to send it.
function reportToDesktop(text) {
  var app = goApp();
  if (!app || typeof app.ReportError !== "function") return;
  try {
    Promise.resolve(app.ReportError(text)).catch(function () {});
  } catch (e) {
    // The bridge is gone; nothing to do.
  }
}

function errorText(v) {
  if (v && typeof v === "object" && "message" in v) return String(v.message);
  return String(v);
}

window.addEventListener("error", function (ev) {
  reportToDesktop("[JS错误] " + ev.message + " @ " + (ev.filename || "") + ":" + (ev.lineno || 0));
});
window.addEventListener("unhandledrejection", function (ev) {
  reportToDesktop("[未处理Promise] " + errorText(ev.reason));
});
