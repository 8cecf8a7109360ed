// The settings page's two version panels: the desktop's own update (check,
// download with its progress, install) and the collection extension's. The
// settings page places VERSION_PANELS_HTML, binds it once and calls
// renderVersionPanel on every entry; the automatic update of the desktop
// runs without them, and the panel shows a download it started.

import { deskCall, hasDesktop } from "../frame/desk.js";
import { APP_VER } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { toast } from "../frame/toast.js";

var POLL_MS = 500;
var NOT_READY = "应用未就绪";
var pollTimer = null;
// Every entry and every click starts a check; only the newest one draws, so
// an older answer arriving late never overwrites what the seller asked last.
var updateCheckSeq = 0;
var pluginCheckSeq = 0;

export var VERSION_PANELS_HTML = `<div class="set-section" id="ver-box"><h3>版本更新</h3>
<div>当前版本 <b id="ver-current">${APP_VER}</b>，每 10 分钟自动检测一次更新；也可手动检查 / 立即更新。</div>
<div class="ver-status" id="ver-status"></div>
<div class="ver-progress" id="ver-progress" hidden><div class="ver-track"><div class="ver-bar" id="ver-bar"></div></div><div id="ver-percent"></div></div>
<div class="set-row"><button type="button" class="btn" id="ver-check">检查更新</button>
<button type="button" class="btn btn-primary" id="ver-update" hidden>立即更新</button>
<button type="button" class="btn btn-primary" id="ver-install" hidden>立即安装更新</button></div></div>
<div class="set-section" id="plug-box"><h3>采集插件更新</h3>
<div>插件（浏览器采集扩展）单独更新，不用更新整个软件。当前 <b id="plug-current">—</b>，最新 <b id="plug-latest">—</b>。</div>
<div class="ver-status" id="plug-status"></div>
<div class="set-row"><button type="button" class="btn" id="plug-check">检查插件更新</button>
<button type="button" class="btn btn-primary" id="plug-update" hidden>更新最新插件</button></div>
<div class="muted" id="plug-hint"></div></div>`;

function el(id) {
  return document.getElementById(id);
}

function shown(id, on) {
  var e = el(id);
  if (e) e.hidden = !on;
}

function versionText(v) {
  return v ? "v" + v : "—";
}

export async function checkUpdateIntoPanel() {
  var status = el("ver-status");
  if (!status || !hasDesktop()) return;
  status.textContent = "正在检查更新…";
  var seq = ++updateCheckSeq;
  var r;
  try {
    r = (await deskCall("CheckUpdate")) || {};
  } catch (e) {
    if (seq === updateCheckSeq) status.textContent = "检查失败，请稍后重试。";
    return;
  }
  if (seq !== updateCheckSeq) return;
  el("ver-current").textContent = "v" + (r.current || APP_VER.replace(/^v/, ""));
  if (r.hasUpdate) {
    var note = String(r.note || "").split("\n")[0];
    status.innerHTML = html`发现新版本 <b>v${r.latest}</b>，可点击「立即更新」下载安装。${note ? " 更新内容：" + note : ""}`;
    shown("ver-update", true);
  } else {
    status.textContent = "已是最新版本。";
    shown("ver-update", false);
  }
}

function stopPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

function setBar(pct) {
  el("ver-bar").style.width = pct + "%";
}

export async function syncUpdProgress() {
  if (!el("ver-progress") || !hasDesktop()) return;
  var s;
  try {
    s = (await deskCall("GetUpdateProgress")) || {};
  } catch (e) {
    return;
  }
  if (!el("ver-progress")) return;
  var percent = el("ver-percent");
  if (s.status === "downloading") {
    shown("ver-progress", true);
    var pct = Math.min(99, Number(s.progress) || 0);
    setBar(pct);
    percent.textContent = Math.floor(pct) + "%";
    shown("ver-install", false);
    if (pollTimer === null) pollTimer = setInterval(syncUpdProgress, POLL_MS);
  } else if (s.status === "done") {
    stopPolling();
    shown("ver-progress", true);
    setBar(100);
    percent.textContent = "下载完成，点击「立即安装更新」重启到新版本。";
    shown("ver-install", true);
    shown("ver-update", false);
  } else if (s.status === "error") {
    stopPolling();
    percent.textContent = "下载失败：" + (s.err || "未知错误");
    shown("ver-update", true);
  }
}

export async function startManualUpdate() {
  if (!hasDesktop()) {
    toast(NOT_READY, "err");
    return;
  }
  shown("ver-update", false);
  shown("ver-progress", true);
  setBar(0);
  el("ver-percent").textContent = "正在下载…";
  try {
    await deskCall("StartUpdateDownload");
  } catch (e) {
    el("ver-percent").textContent = "下载失败：" + errorText(e);
    shown("ver-update", true);
    return;
  }
  await syncUpdProgress();
}

async function installUpdate() {
  if (!hasDesktop()) return;
  var b = el("ver-install");
  b.disabled = true;
  b.textContent = "安装中…";
  try {
    await deskCall("ApplyUpdate");
  } catch (e) {
    b.disabled = false;
    b.textContent = "立即安装更新";
    toast("安装失败：" + errorText(e), "err");
  }
}

function fillPlugin(r) {
  if ("current" in r) el("plug-current").textContent = versionText(r.current);
  if ("latest" in r) el("plug-latest").textContent = versionText(r.latest);
}

export async function checkPluginIntoPanel() {
  var status = el("plug-status");
  if (!status || !hasDesktop()) return;
  status.textContent = "正在检查插件更新…";
  var seq = ++pluginCheckSeq;
  var r;
  try {
    r = (await deskCall("CheckPluginUpdate")) || {};
  } catch (e) {
    if (seq !== pluginCheckSeq) return;
    status.textContent = "检查失败，请稍后重试。";
    shown("plug-update", false);
    return;
  }
  if (seq !== pluginCheckSeq) return;
  fillPlugin(r);
  if (r.ok && r.hasUpdate) {
    status.innerHTML = html`发现新插件 <b>v${r.latest}</b>，可点击「更新最新插件」更新。`;
    shown("plug-update", true);
    el("plug-hint").textContent = "";
  } else if (r.ok) {
    status.textContent = "插件已是最新版本。";
    shown("plug-update", false);
    el("plug-hint").textContent = "";
  } else {
    status.textContent = r.err ? "检查失败：" + r.err : "检查失败，请稍后重试。";
    shown("plug-update", false);
  }
}

export async function updatePluginNow() {
  if (!hasDesktop()) {
    toast(NOT_READY, "err");
    return;
  }
  var b = el("plug-update");
  var status = el("plug-status");
  b.disabled = true;
  b.textContent = "更新中…";
  pluginCheckSeq++; // a check still on its way draws nothing over the update
  status.textContent = "正在下载并更新插件…";
  try {
    var r = (await deskCall("UpdatePlugin")) || {};
    fillPlugin(r);
    if (r.ok && r.updated) {
      status.textContent = "";
      shown("plug-update", false);
      el("plug-hint").textContent =
        "✅ 插件已更新到 v" + r.latest + "。请在 chrome://extensions 里点插件「重新加载」（或重启浏览器）后生效。";
      toast("插件已更新到 v" + r.latest, "ok");
    } else if (r.ok) {
      status.textContent = "插件已是最新版本（v" + (r.current || r.latest) + "）。";
      shown("plug-update", false);
      el("plug-hint").textContent = "";
    } else {
      status.textContent = "更新失败：" + (r.err || "未知错误");
      shown("plug-update", true);
    }
  } catch (e) {
    status.textContent = "更新失败：" + errorText(e);
    shown("plug-update", true);
  } finally {
    b.disabled = false;
    b.textContent = "更新最新插件";
  }
}

// Once, after VERSION_PANELS_HTML is in the page.
export function bindVersionPanels() {
  el("ver-check").addEventListener("click", checkUpdateIntoPanel);
  el("ver-update").addEventListener("click", startManualUpdate);
  el("ver-install").addEventListener("click", installUpdate);
  el("plug-check").addEventListener("click", checkPluginIntoPanel);
  el("plug-update").addEventListener("click", updatePluginNow);
}

export function renderVersionPanel() {
  checkUpdateIntoPanel();
  syncUpdProgress();
  checkPluginIntoPanel();
}
