// The administrator's member accounts on the settings page: list, add,
// delete, password, token, generation concurrency and own AI settings. The
// list is also the upload page's account picker (state.users).

import { api } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { openPointsWindow } from "./balance.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { readMemberConc } from "./pairings_logic.js";
import { openMemberAI } from "./settings_relays.js";
import { toast } from "../frame/toast.js";

function userPath(name, tail) {
  return "/api/v1/users/" + encodeURIComponent(name) + (tail || "");
}

function memberRow(u) {
  var conc = u.isAdmin
    ? ""
    : html`<label class="member-conc">并发 <input type="number" min="0" max="500" placeholder="30" data-mconc="${u.username}" value="${u.maxConc > 0 ? u.maxConc : ""}"></label>`;
  return html`<div class="member-row" data-user="${u.username}"><span class="member-name">${u.username}${u.isAdmin ? " · 管理员" : ""}</span>
<span class="muted">${String(u.createdAt || "").slice(0, 10)}</span>${conc}
<button type="button" class="btn btn-small" data-mact="ai">AI 生图</button><button type="button" class="btn btn-small" data-mact="points">积分</button><button type="button" class="btn btn-small" data-mact="password">改密</button>
<button type="button" class="btn btn-small" data-mact="token">重置Token</button><button type="button" class="btn btn-small btn-danger" data-mact="delete">删除</button></div>`;
}

export async function loadMembers() {
  var el = byId("member-list");
  try {
    var r = await api("/api/v1/users");
    state.users = r && Array.isArray(r.users) ? r.users : [];
  } catch (e) {
    state.users = [];
    if (el) el.innerHTML = html`<div class="err">加载失败：${errorText(e)}</div>`;
    return;
  }
  if (el) el.innerHTML = html`${state.users.map(memberRow)}`;
}

async function addMember() {
  var name = byId("member-name").value.trim();
  var pass = byId("member-pass").value;
  if (!name) return toast("请输入用户名", "err");
  if (pass.length < 6) return toast("密码至少 6 位", "err");
  try {
    await api("/api/v1/users", { method: "POST", body: JSON.stringify({ username: name, password: pass }) });
  } catch (e) {
    return toast("添加失败：" + errorText(e), "err");
  }
  byId("member-name").value = "";
  byId("member-pass").value = "";
  toast("已添加成员「" + name + "」，请把其 Token 发给对方", "ok");
  await loadMembers();
}

async function concChanged(input) {
  var name = input.getAttribute("data-mconc");
  var v = readMemberConc(input.value);
  if (v.clear) {
    input.value = "";
    return;
  }
  input.value = v.send > 0 ? String(v.send) : "";
  try {
    await api(userPath(name, "/concurrency"), { method: "PUT", body: JSON.stringify({ maxConc: v.send }) });
    toast("已设「" + name + "」并发上限为 " + (v.send > 0 ? v.send : "默认 30"), "ok");
  } catch (e) {
    toast("设置失败：" + errorText(e), "err");
    await loadMembers();
  }
}

async function act(what, name) {
  if (what === "ai") return openMemberAI(name);
  if (what === "points") return openPointsWindow(name);
  if (what === "delete") {
    if (!window.confirm("确定删除账号「" + name + "」？删除后该账号无法登录。")) return;
    try {
      await api(userPath(name), { method: "DELETE" });
      toast("已删除 " + name, "ok");
    } catch (e) {
      toast("删除失败：" + errorText(e), "err");
    }
    return loadMembers();
  }
  if (what === "password") {
    var pw = window.prompt("为「" + name + "」设置新密码（至少 6 位）：", "");
    if (!pw) return;
    try {
      await api(userPath(name, "/password"), { method: "PUT", body: JSON.stringify({ password: pw }) });
      toast("密码已重置", "ok");
    } catch (e) {
      toast("重置失败：" + errorText(e), "err");
    }
    return;
  }
  if (what === "token") {
    if (!window.confirm("重置「" + name + "」的 Token？旧 Token 会立即失效（对方需重新登录）。")) return;
    try {
      // The new token is the member's: it is not shown here.
      await api(userPath(name, "/token"), { method: "PUT" });
      toast("已为「" + name + "」签发新 Token", "ok");
    } catch (e) {
      toast("重置失败：" + errorText(e), "err");
    }
  }
}

export function bindMemberControls() {
  byId("member-add").addEventListener("click", addMember);
  var list = byId("member-list");
  list.addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-mact]");
    var row = ev.target.closest("[data-user]");
    if (b && row) act(b.getAttribute("data-mact"), row.getAttribute("data-user"));
  });
  list.addEventListener("change", function (ev) {
    if (ev.target.hasAttribute("data-mconc")) concChanged(ev.target);
  });
}
