// The shop bindings: the 3-second poll, the settings page's two lists and
// their actions, the top bar's alert and version badge. Other pages read the
// list through pairingsOf and hear of changes through onPairingsChange.

import { api } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { runHook, showPage } from "../frame/nav.js";
import {
  codeMinutes,
  heartbeatAge,
  isBroken,
  PAIR_CONC_BAD,
  pairingSignature,
  readPairConc,
  refreshReport,
  shopTitle,
  statusBadge,
  versionLabel,
} from "./pairings_logic.js";
import { toast } from "../frame/toast.js";

var POLL_MS = 3000;
var NEW_CODE_ASSUMED_S = 600;
var TAGS = [
  ["", "无备注"],
  ["采集用店", "采集用店"],
  ["正常店铺", "正常店铺"],
];

var pairings = [];
var latest = "";
var signature = null;
var pollTimer = 0;
var listeners = [];
// Reads overlap (the poll, a forced reload after a change). The list kept is
// the newest answer's; an answer older than the one on screen draws nothing,
// else a slow poll would draw a row as it was before a change.
var readSeq = 0;
var takenSeq = 0;
var drawnSeq = 0;

export function pairingsOf(username) {
  return pairings.filter(function (p) {
    return p.username === username;
  });
}

export function latestExtVersion() {
  return latest;
}

export function onPairingsChange(fn) {
  listeners.push(fn);
}

export function copyText(text) {
  try {
    return navigator.clipboard.writeText(String(text)).then(
      function () {
        return true;
      },
      function () {
        return false;
      },
    );
  } catch (e) {
    return Promise.resolve(false);
  }
}

// Loads the list; redraws only when what a row shows changed, or when
// forced. A failed load empties the list.
export async function loadPairings(force) {
  var list = [];
  var newest = "";
  var seq = ++readSeq;
  try {
    var r = await api("/api/v1/pairings");
    list = r && Array.isArray(r.pairings) ? r.pairings : [];
    newest = (r && r.latestVersion) || "";
  } catch (e) {
    list = [];
  }
  return takeAnswer(seq, list, newest, force);
}

// Keeps an answer read as the seq-th and draws the newest list when asked
// and not already on screen; answers whether it drew.
function takeAnswer(seq, list, newest, force) {
  if (seq > takenSeq) {
    takenSeq = seq;
    pairings = list;
    latest = newest;
  }
  if (seq < drawnSeq) return false;
  var sig = pairingSignature(pairings, latest);
  if (!force && sig === signature) return false;
  // A poll never redraws under the seller's typing: the next one draws it.
  if (!force && editingRow()) return false;
  signature = sig;
  drawnSeq = takenSeq;
  drawAll();
  return true;
}

function editingRow() {
  var a = document.activeElement;
  return !!a && (a.tagName === "INPUT" || a.tagName === "SELECT") && !!a.closest(".pair-row");
}

// Once per page life, from the first entry; signing in again adds nothing.
export function startPairingPoll() {
  if (pollTimer) return;
  pollTimer = setInterval(function () {
    if (state.token) loadPairings(false);
  }, POLL_MS);
}

function tagMenu(p) {
  var opts = TAGS.map(function (t) {
    return t[0] === (p.tag || "")
      ? html`<option value="${t[0]}" selected>${t[1]}</option>`
      : html`<option value="${t[0]}">${t[1]}</option>`;
  });
  return html`<select class="pair-tag" data-ptag="${p.id}">${opts}</select>`;
}

function pairRow(p, withOwner) {
  var badge = statusBadge(p.status);
  var age = heartbeatAge(p.status, p.ageSeconds);
  var ver = versionLabel(p.version, latest);
  return html`<div class="pair-row" data-pid="${p.id}">
<span class="pair-name">${shopTitle(p)}</span>${p.account ? html`<span class="muted pair-account">账号:${p.account}</span>` : ""}
${tagMenu(p)}<label class="pair-conc">并发 <input type="number" min="1" max="5" placeholder="3" data-pconc="${p.id}" value="${p.uploadConc > 0 ? p.uploadConc : ""}"></label>
${withOwner ? html`<span class="pair-owner">${p.username}</span>` : ""}<span class="badge badge-${badge.cls} pair-status">${badge.text}</span>
${age ? html`<span class="muted pair-age">${age}</span>` : ""}${ver.text ? html`<span class="pair-ver${ver.stale ? " badge badge-warn" : " muted"}">${ver.text}</span>` : ""}
<button type="button" class="btn btn-small" data-pact="repair">重新配对</button><button type="button" class="btn btn-small" data-pact="rename">改名</button><button type="button" class="btn btn-small btn-danger" data-pact="delete">删除</button></div>`;
}

function drawList(el, list, withOwner, empty) {
  if (!el) return;
  el.innerHTML = list.length
    ? html`${list.map(function (p) {
        return pairRow(p, withOwner);
      })}`
    : html`<div class="muted pair-empty">${empty}</div>`;
}

function drawAlert() {
  var b = byId("shop-expired-btn");
  if (b) {
    var n = pairings.filter(isBroken).length;
    b.hidden = n === 0;
    b.textContent = "店铺失效 " + n;
    if (!b.dataset.bound) {
      b.dataset.bound = "1";
      b.addEventListener("click", function () {
        showPage("settings");
        runHook("settings", "refresh");
      });
    }
  }
  var v = byId("ext-version-badge");
  if (v) {
    v.textContent = latest ? "v" + latest : "";
    v.hidden = !latest;
  }
}

function drawAll() {
  drawList(byId("pair-own"), pairingsOf(state.username), false, "还没有绑定店铺。点上方「＋ 绑定新店铺」生成配对码。");
  if (state.isAdmin) drawList(byId("pair-all"), pairings, true, "还没有成员绑定店铺。");
  drawAlert();
  for (var i = 0; i < listeners.length; i++) {
    try {
      listeners[i](pairings);
    } catch (e) {
      console.error(e);
    }
  }
}

function byPid(id) {
  for (var i = 0; i < pairings.length; i++) if (pairings[i].id === id) return pairings[i];
  return null;
}

function showCode(title, r) {
  var hint = byId("pair-hint");
  var text =
    title +
    " 配对码：" +
    r.code +
    "（" +
    codeMinutes(r.expiresIn, NEW_CODE_ASSUMED_S) +
    " 分钟内有效） 👉 到装好插件的浏览器 → 插件弹窗「用配对码配置」填这个码。";
  if (hint) {
    hint.textContent = text;
    hint.hidden = false;
  }
  copyText(r.code).then(function (ok) {
    if (ok) toast("配对码已复制", "ok");
  });
}

export function requestPairCode(extra) {
  var body = { backendUrl: state.serverUrl };
  for (var k in extra) body[k] = extra[k];
  return api("/api/v1/extension/pair", { method: "POST", body: JSON.stringify(body) });
}

async function newShop() {
  var input = byId("pair-name");
  var name = input ? input.value.trim() : "";
  var r;
  try {
    r = await requestPairCode(name ? { shopName: name } : {});
  } catch (e) {
    toast("生成配对码失败：" + errorText(e), "err");
    return;
  }
  if (input) input.value = "";
  showCode("新店铺", r || {});
  await loadPairings(true);
}

async function repair(p) {
  var extra = { pairingId: p.id };
  if (state.isAdmin && p.username && p.username !== state.username) extra.username = p.username;
  var r;
  try {
    r = await requestPairCode(extra);
  } catch (e) {
    toast("生成配对码失败：" + errorText(e), "err");
    return;
  }
  showCode("重新配对", r || {});
  await loadPairings(true);
}

function putPairing(id, body) {
  return api("/api/v1/pairings/" + encodeURIComponent(id), { method: "PUT", body: JSON.stringify(body) });
}

async function change(id, body, done, failPrefix) {
  try {
    await putPairing(id, body);
    toast(done, "ok");
  } catch (e) {
    toast(failPrefix + errorText(e), "err");
  }
  await loadPairings(true);
}

async function rename(p) {
  var name = window.prompt("为这家店设置店铺名：", p.shopName || "");
  if (name === null || !name.trim()) return;
  await change(p.id, { shopName: name.trim() }, "店铺名已更新", "改名失败：");
}

async function remove(p) {
  if (!window.confirm("确定删除这条店铺绑定？删除后插件若还在线将无法上报。")) return;
  try {
    await api("/api/v1/pairings/" + encodeURIComponent(p.id), { method: "DELETE" });
    toast("已删除", "ok");
  } catch (e) {
    toast("删除失败：" + errorText(e), "err");
  }
  await loadPairings(true);
}

async function concChanged(id, text) {
  var v = readPairConc(text);
  if (v.bad) {
    toast(PAIR_CONC_BAD, "err");
    await loadPairings(true);
    return;
  }
  await change(id, { uploadConc: v.send }, "上传并发数已更新", "设置失败：");
}

async function refreshNow(button) {
  var label = button.textContent;
  button.disabled = true;
  button.textContent = "检查中…";
  var seq = ++readSeq;
  try {
    var r = await api("/api/v1/pairings");
    takeAnswer(seq, r && Array.isArray(r.pairings) ? r.pairings : [], (r && r.latestVersion) || "", true);
    var rep = refreshReport(pairingsOf(state.username), latest);
    toast(rep.text, rep.broken ? "err" : "ok");
  } catch (e) {
    toast("刷新失败：" + errorText(e), "err");
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

function bindList(el) {
  if (!el) return;
  el.addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-pact]");
    var row = ev.target.closest("[data-pid]");
    var p = row && byPid(row.getAttribute("data-pid"));
    if (!b || !p) return;
    var act = b.getAttribute("data-pact");
    if (act === "repair") repair(p);
    else if (act === "rename") rename(p);
    else if (act === "delete") remove(p);
  });
  el.addEventListener("change", function (ev) {
    var t = ev.target;
    if (t.hasAttribute("data-ptag")) change(t.getAttribute("data-ptag"), { tag: t.value }, "备注已更新", "备注失败：");
    else if (t.hasAttribute("data-pconc")) concChanged(t.getAttribute("data-pconc"), t.value);
  });
}

// The settings page's pairing controls; called once when the page is built.
export function bindPairingControls() {
  byId("pair-new").addEventListener("click", newShop);
  byId("pair-refresh").addEventListener("click", function () {
    refreshNow(byId("pair-refresh"));
  });
  bindList(byId("pair-own"));
  bindList(byId("pair-all"));
}
