// The settings page: the account panel with the token, the one-click
// extension set-up, the version panels (settings_version.js), the shop
// bindings (pairings.js), the members (members.js) and the points balance
// (balance.js).

import { byId } from "../frame/dom.js";
import { loadBalance } from "./balance.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { bindMemberControls, loadMembers } from "./members.js";
import { registerInit, registerPage } from "../frame/nav.js";
import { bindPairingControls, copyText, loadPairings, requestPairCode, startPairingPoll } from "./pairings.js";
import { codeMinutes } from "./pairings_logic.js";
import { buildExtraSections, enterExtraSections } from "./settings_extra.js";
import { VERSION_PANELS_HTML, bindVersionPanels, renderVersionPanel } from "./settings_version.js";
import { toast } from "../frame/toast.js";

// How long the extension of this browser has to answer the set-up message.
var CONFIG_REPLY_MS = 2500;
var SETUP_CODE_ASSUMED_S = 300;
var CONFIG_DONE_LINE = "✅ 本浏览器插件已自动配置成功（下方配对码可忽略，或用于其他浏览器）。";

var built = false;

// The token is never shown whole; "复制" copies it.
export function maskToken(t) {
  var s = String(t || "");
  if (s.length <= 8) return s ? "••••••" : "";
  return s.slice(0, 4) + "••••••" + s.slice(-4);
}

function buildPage() {
  var page = byId("page-settings");
  if (!page || built) return;
  built = true;
  page.innerHTML = `<div class="set-section" id="set-account-box">
<h3>账号</h3><div id="set-account"></div>
<div class="set-row">我的 API Token（采集插件弹窗里填这个） <code id="set-token"></code>
<button type="button" class="btn btn-small" id="set-token-copy">复制</button></div></div>
<div class="set-section"><h3>采集插件</h3>
<button type="button" class="btn btn-primary" id="set-ext-config">一键配置采集插件</button>
<div id="set-ext-hint" class="set-hint" hidden></div></div>
${VERSION_PANELS_HTML}
<div class="set-section"><h3>我的店铺</h3>
<div class="set-row"><input id="pair-name" type="text" placeholder="店铺名（可选）">
<button type="button" class="btn btn-primary" id="pair-new">＋ 绑定新店铺</button>
<button type="button" class="btn" id="pair-refresh">🔄 刷新链接状态</button></div>
<div id="pair-hint" class="set-hint" hidden></div><div id="pair-own" class="pair-list"></div></div>
<div class="set-section admin-only" id="pair-all-box" hidden><h3>成员店铺总览</h3><div id="pair-all" class="pair-list"></div></div>
<div class="set-section admin-only" id="member-box" hidden><h3>成员管理</h3>
<div class="set-row"><input id="member-name" type="text" placeholder="用户名" autocomplete="off">
<input id="member-pass" type="password" placeholder="密码（至少 6 位）" autocomplete="new-password">
<button type="button" class="btn btn-primary" id="member-add">添加成员</button></div>
<div id="member-list" class="member-list"></div></div>
<div class="set-section"><h3>我的积分余额</h3>
<div class="set-row"><button type="button" class="btn btn-small" id="bal-refresh">刷新</button><span class="muted" id="bal-time"></span></div>
<div class="muted">1 元 = 1000 积分</div><div id="bal-panel"></div></div>`;
  buildExtraSections(page);
  bindVersionPanels();
  byId("set-token-copy").addEventListener("click", function () {
    copyText(state.token).then(function (ok) {
      toast(ok ? "已复制" : "请手动复制", ok ? "ok" : "err");
    });
  });
  byId("set-ext-config").addEventListener("click", configureExtension);
  byId("bal-refresh").addEventListener("click", loadBalance);
  bindPairingControls();
  bindMemberControls();
}

function drawAccount() {
  byId("set-account").textContent =
    "当前登录：" + state.username + (state.isAdmin ? "（管理员）" : "（成员）") + " · 后端：" + state.serverUrl;
  byId("set-token").textContent = maskToken(state.token);
  var admin = document.querySelectorAll("#page-settings .admin-only");
  for (var i = 0; i < admin.length; i++) admin[i].hidden = !state.isAdmin;
}

// Waits for this browser's extension to confirm the set-up message.
function configReply() {
  return new Promise(function (resolve) {
    var timer = setTimeout(finish, CONFIG_REPLY_MS, false);
    function onMessage(ev) {
      if (ev.source === window && ev.data && ev.data.source === "kelo-erp-config-done") finish(true);
    }
    function finish(ok) {
      clearTimeout(timer);
      window.removeEventListener("message", onMessage);
      resolve(ok);
    }
    window.addEventListener("message", onMessage);
  });
}

async function configureExtension() {
  if (!state.token) {
    toast("请先登录", "err");
    return;
  }
  var hint = byId("set-ext-hint");
  var done = "";
  var code = null;
  function draw() {
    hint.innerHTML = html`${done ? html`<div>${done}</div>` : ""}${code || ""}`;
  }
  hint.hidden = false;
  hint.textContent = "正在检测同浏览器插件并生成配对码…";
  var reply = configReply();
  // The message carries the token: only this page's own origin may read it.
  window.postMessage({ source: "kelo-erp-config", backendUrl: state.serverUrl, token: state.token }, "/");
  reply.then(function (ok) {
    if (!ok) return;
    done = CONFIG_DONE_LINE;
    draw();
    toast("插件配置成功 ✓", "ok");
  });
  try {
    var r = (await requestPairCode({})) || {};
    code = html`<div>配对码：<b class="pair-code">${r.code}</b>（${codeMinutes(r.expiresIn, SETUP_CODE_ASSUMED_S)} 分钟内有效）</div><div>后端地址：${r.backendUrl || state.serverUrl}</div><div class="muted">在插件弹窗里填入后端地址和配对码即可完成配置。</div>`;
    draw();
    if (await copyText(r.code)) toast("配对码已复制，直接粘贴到插件弹窗", "ok");
  } catch (e) {
    code = html`<div>生成配对码失败：${errorText(e)}</div>`;
    draw();
  }
}

function enterSettings() {
  buildPage();
  drawAccount();
  startPairingPoll();
  loadPairings(true);
  loadBalance();
  if (state.isAdmin) loadMembers();
  enterExtraSections();
  renderVersionPanel();
}

registerInit("settings", enterSettings);
registerPage("settings", { refresh: enterSettings });
