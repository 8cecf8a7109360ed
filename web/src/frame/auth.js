// Start-up, sign-in and the session the page keeps. The token lives in the
// desktop's configuration and in memory here, never in page storage.

import { api, onSessionLost } from "./api.js";
import { deskCall, hasDesktop, NO_BRIDGE } from "./desk.js";
import { byId } from "./dom.js";
import { flushReportOutboxes } from "./diagnostics.js";
import { intOrZero, noteSignIn, state, storeText } from "./frame.js";
import { errorText, reportToDesktop } from "./hooks.js";
import { pageHook, runHook, runPageInits } from "./nav.js";
import { toast } from "./toast.js";

var START_POLL_MS = 500;
var OVERLAY_CHECK_MS = 1200;

function setShown(el, shown) {
  if (el) el.style.display = shown ? "" : "none";
}

function takeSession(a) {
  a = a || {};
  state.token = a.token || "";
  state.username = a.username || "";
  state.isAdmin = !!a.isAdmin;
  state.maxConc = intOrZero(a.maxConc);
  storeText("keloMaxConc", String(state.maxConc));
}

export function clearSession() {
  var clearPrecheck = pageHook("precheck", "clearSelection");
  if (clearPrecheck) clearPrecheck();
  state.token = "";
  state.username = "";
  state.isAdmin = false;
  state.maxConc = 0;
  storeText("keloMaxConc", null);
  deskCall("Logout").catch(function () {});
}

function showWaitReason(text) {
  var el = byId("auth-wait-reason");
  if (!el) return;
  el.textContent = text;
  setShown(el, text !== "");
}

function showOverlayWaiting() {
  var ov = byId("auth-overlay");
  ov.style.display = "flex";
  ov.classList.add("waiting");
  setShown(byId("auth-wait"), true);
  showWaitReason("");
  setShown(byId("auth-server-row"), false);
  setShown(byId("login-form"), false);
  setShown(byId("setup-form"), false);
}

function showAuthForm(which) {
  var ov = byId("auth-overlay");
  ov.style.display = "flex";
  ov.classList.remove("waiting");
  setShown(byId("auth-wait"), false);
  showWaitReason("");
  setShown(byId("auth-server-row"), true);
  setShown(byId("login-form"), which === "login");
  setShown(byId("setup-form"), which === "setup");
  byId("login-error").textContent = "";
  byId("setup-error").textContent = "";
  var first = byId(which === "login" ? "login-username" : "setup-username");
  if (first) first.focus();
}

// A request answered 401 outside the login itself ends the session.
onSessionLost(function () {
  clearSession();
  showLoginForm();
});

export function showLoginForm() {
  showAuthForm("login");
}

function showSetupForm() {
  showAuthForm("setup");
}

function takeServerUrl(session) {
  if (session && session.serverUrl) {
    state.serverUrl = session.serverUrl;
    byId("auth-server").value = session.serverUrl;
  }
}

// Why the backend is not there yet, in the user's words; "" while ours just starts.
export function waitReason(st) {
  if (st.state === "foreign") return st.message;
  if (st.state === "failed") return "本地服务启动失败：" + st.message + "，正在自动重试…";
  if (st.restarts > 0) return "本地服务异常退出，正在自动重启（第 " + st.restarts + " 次）…";
  return "";
}

function sleep(ms) {
  return new Promise(function (r) {
    setTimeout(r, ms);
  });
}

// Waits as long as the desktop's own backend starts, restarts or loads (a
// large library takes tens of seconds), so a stored login is never asked for
// again because the backend was slow. A foreign program on the port or a
// failed start is named on the waiting line; the desktop keeps retrying.
async function waitForBackend() {
  for (;;) {
    var st;
    try {
      st = await deskCall("BackendStartState");
    } catch (e) {
      return; // no desktop to ask: the checks below tell the user
    }
    if (!st || st.state === "ready") return;
    showWaitReason(waitReason(st));
    await sleep(START_POLL_MS);
  }
}

export async function initAuth() {
  showOverlayWaiting();
  await waitForBackend();
  showWaitReason("");
  var session = null;
  try {
    session = await deskCall("Session");
  } catch (e) {
    session = null;
  }
  takeServerUrl(session);
  if (session && session.token) {
    takeSession(session);
    try {
      var me = await api("/api/v1/auth/me");
      if (me && me.username) state.username = me.username;
      state.isAdmin = !!(me && me.isAdmin);
      state.maxConc = intOrZero(me && me.maxConc);
      storeText("keloMaxConc", String(state.maxConc));
      enterApp();
      return;
    } catch (e) {
      // An unknown token falls through to the forms.
    }
  }
  var needsSetup = false;
  try {
    var st = await api("/api/v1/auth/status");
    needsSetup = !!(st && st.needsSetup === true);
  } catch (e) {
    needsSetup = false;
  }
  if (needsSetup) showSetupForm();
  else showLoginForm();
}

function fillUserBar() {
  var name = byId("user-name");
  if (name) name.textContent = state.username + (state.isAdmin ? "（管理员）" : "");
  var zip = byId("ext-download");
  if (zip) zip.href = state.serverUrl + "/api/v1/extension/download";
}

function enterApp() {
  noteSignIn();
  var ov = byId("auth-overlay");
  ov.style.display = "none";
  setTimeout(function () {
    var display = getComputedStyle(ov).display;
    if (display !== "none") {
      reportToDesktop("【登录弹层诊断】登录成功但弹层仍可见 display=" + display + "（应为 none）");
    }
  }, OVERLAY_CHECK_MS);
  fillUserBar();
  runPageInits();
  try {
    flushReportOutboxes();
  } catch (e) {
    console.error(e);
  }
  runHook("products", "refresh");
}

async function signIn(method, button, errorLine, username, password) {
  button.disabled = true;
  errorLine.textContent = "";
  try {
    var answer = await deskCall(method, [username, password, byId("auth-server").value.trim()]);
    takeSession(answer);
    try {
      takeServerUrl(await deskCall("Session"));
    } catch (e) {
      // The address stays as it was.
    }
    enterApp();
  } catch (e) {
    errorLine.textContent = errorText(e);
  } finally {
    button.disabled = false;
  }
}

function installExtension() {
  if (!hasDesktop()) {
    toast(NO_BRIDGE, "err");
    return;
  }
  toast("正在复制插件到桌面…", "ok");
  deskCall("InstallExtensionToDesktop").then(
      function (r) {
        if (r && r.ok) {
          toast(
            "已安装到桌面 kelo-erp-extension" +
              (r.version ? "（v" + r.version + "）" : "") +
              "，请到 chrome://extensions 点 ↻ 刷新，再在插件弹窗里用配对码配置",
            "ok",
          );
        } else {
          toast("安装失败：" + ((r && r.err) || "未知错误"), "err");
        }
      },
      function (e) {
        toast("安装失败：" + errorText(e), "err");
      },
    );
}

export function bindAuthUI() {
  byId("login-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    signIn("Login", byId("login-btn"), byId("login-error"), byId("login-username").value.trim(), byId("login-password").value);
  });
  byId("setup-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var pw = byId("setup-password").value;
    if (pw !== byId("setup-password2").value) {
      byId("setup-error").textContent = "两次密码不一致";
      return;
    }
    signIn("Setup", byId("setup-btn"), byId("setup-error"), byId("setup-username").value.trim(), pw);
  });
  byId("logout-btn").addEventListener("click", function () {
    clearSession();
    location.reload();
  });
  byId("install-ext-btn").addEventListener("click", installExtension);
}
