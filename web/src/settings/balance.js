// The points balance on the settings page and the administrator's points
// ledger window of one member.

import { api } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { localTimeText } from "../frame/clock.js";
import { intOrZero, state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { modalBox } from "../frame/modal.js";
import { toast } from "../frame/toast.js";

var DAILY_ROWS = 14;

export function fmtPoints(v) {
  var n = Number(v);
  if (v === null || v === undefined || v === "" || !isFinite(n)) return "—";
  return Math.round(n).toLocaleString("en-US");
}

function usageTables(b) {
  var days = Array.isArray(b.dailyUsage) ? b.dailyUsage.slice(0, DAILY_ROWS) : [];
  var models = Array.isArray(b.modelStats) ? b.modelStats : [];
  var unit = b.unit || "";
  return html`<h4>每日用量</h4>${
    days.length
      ? html`<table class="bal-table">${days.map(function (d) {
          return html`<tr><td>${d.date}</td><td>${intOrZero(d.requests)} 次</td><td>${d.cost} ${unit}</td></tr>`;
        })}</table>`
      : html`<div class="muted">暂无使用记录</div>`
  }<h4>模型用量</h4>${
    models.length
      ? html`<table class="bal-table">${models.map(function (m) {
          return html`<tr><td>${m.model}</td><td>${intOrZero(m.requests)} 次</td><td>${m.cost} ${unit}</td></tr>`;
        })}</table>`
      : html`<div class="muted">暂无模型用量</div>`
  }`;
}

// withRelay: the relay's real remainder; withUsage: the usage tables.
export function balancePanel(b, withRelay, withUsage) {
  b = b || {};
  var relay = b.balance !== undefined && b.balance !== null ? b.balance : b.relayRemaining;
  return html`<div class="bal-points"><b>${fmtPoints(b.points)}</b> 积分</div>
<div class="muted">每张图扣 ${intOrZero(b.pointsPerImage)} 积分</div>${
    b.isLedger ? html`<div class="muted">已生成 ${intOrZero(b.totalImages)} 张 · 累计消耗 ${fmtPoints(b.totalSpent)} 积分</div>` : ""
  }${
    withRelay && relay !== undefined && relay !== null
      ? html`<div>中转站真实剩余：${relay} ${b.unit || ""}${b.planName ? "（" + b.planName + "）" : ""}</div>`
      : ""
  }${withUsage ? usageTables(b) : ""}`;
}

export async function loadBalance() {
  var panel = byId("bal-panel");
  if (!panel) return;
  try {
    var b = await api("/api/v1/ai/balance");
    panel.innerHTML = html`${balancePanel(b, state.isAdmin, state.isAdmin)}`;
    byId("bal-time").textContent = "更新于 " + localTimeText(Date.now());
  } catch (e) {
    panel.innerHTML = html`<div class="err">余额加载失败：${errorText(e)}</div>`;
  }
}

function pointsPath(name) {
  return "/api/v1/users/" + encodeURIComponent(name) + "/points";
}

function pointsBox() {
  var box = modalBox(
    "points-modal",
    '<div class="modal-card"><div class="modal-head"><span class="modal-title" id="points-title"></span>' +
    '<button type="button" class="btn btn-small" id="points-close">关闭</button></div><div id="points-panel"></div>' +
    '<div class="set-row"><input id="points-add" type="number" placeholder="增加积分（负数为扣减）">' +
    '<input id="points-per" type="number" placeholder="每张图积分"></div>' +
    '<div class="set-row"><button type="button" class="btn" id="points-refresh">刷新</button>' +
    '<button type="button" class="btn btn-primary" id="points-save">保存</button></div></div>',
  );
  var m = box.el;
  if (!box.fresh) return m;
  byId("points-close").addEventListener("click", function () {
    m.hidden = true;
  });
  byId("points-refresh").addEventListener("click", function () {
    loadPoints(m.dataset.user);
  });
  byId("points-save").addEventListener("click", function () {
    savePoints(m.dataset.user);
  });
  return m;
}

async function loadPoints(name) {
  try {
    var b = await api(pointsPath(name));
    byId("points-panel").innerHTML = html`${balancePanel(b, true, false)}`;
    byId("points-per").value = intOrZero(b && b.pointsPerImage) > 0 ? String(intOrZero(b.pointsPerImage)) : "";
  } catch (e) {
    byId("points-panel").innerHTML = html`<div class="err">积分加载失败：${errorText(e)}</div>`;
  }
}

async function savePoints(name) {
  var body = { add: intOrZero(byId("points-add").value) };
  var per = intOrZero(byId("points-per").value);
  if (per > 0) body.pointsPerImage = per;
  try {
    await api(pointsPath(name), { method: "PUT", body: JSON.stringify(body) });
  } catch (e) {
    return toast("保存失败：" + errorText(e), "err");
  }
  toast("已更新「" + name + "」的积分账本", "ok");
  byId("points-add").value = "";
  await loadPoints(name);
}

export function openPointsWindow(name) {
  var m = pointsBox();
  m.dataset.user = name;
  byId("points-title").textContent = "积分账本 · " + name;
  byId("points-add").value = "";
  m.hidden = false;
  return loadPoints(name);
}
