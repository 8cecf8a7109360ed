// The administrator's image-generation AI settings: the global model and
// its OpenAI-compatible relays, and one member's own settings in a window
// ("AI 生图" of a member row). Keys are typed in password fields, never
// drawn back: a relay saved with an empty key keeps the stored one.

import { api } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { modalBox } from "../frame/modal.js";
import { toast } from "../frame/toast.js";

var MODELS = [
  ["gpt-image-2", "gpt-image-2"],
  ["gemini-3-pro-image", "Nano Banana Pro"],
];
var DEFAULT_MODEL = "gpt-image-2";
var DEFAULT_RATIO = "1:1";
var KEY_KEPT = "已配置（留空不改）";
var KEY_HINT = "sk-…";

function formHtml() {
  return `<div class="set-row">模型 <select data-af="model"></select>
尺寸 <input type="text" class="ed-num" data-af="size" placeholder="留空 = 默认">
质量 <input type="text" class="ed-num" data-af="quality" placeholder="留空 = 默认">
比例 <input type="text" class="ed-num" data-af="ratio" placeholder="1:1"></div>
<div class="set-row"><b>中转站</b><span data-af="count"></span>
<button type="button" class="btn btn-small" data-af="add">＋ 添加中转站</button></div>
<div data-af="relays"></div>`;
}

export var RELAY_SECTION_HTML = `<div class="set-section admin-only" id="ai-box" hidden><h3>AI 生图配置（多中转站 · OpenAI 兼容）</h3>
<div id="ai-form">${formHtml()}</div>
<div class="set-row"><button type="button" class="btn btn-primary" id="ai-save">保存 AI 配置</button><span id="ai-state"></span></div></div>`;

function relayRow(r) {
  return html`<div class="set-row relay-row" data-relay="1"><input type="text" data-rf="name" placeholder="名称（可空）" value="${r.name || ""}">
<input type="text" class="tt-wide" data-rf="baseUrl" placeholder="https://…/v1" value="${r.baseUrl || ""}">
<input type="password" data-rf="apiKey" autocomplete="off" placeholder="${r.hasKey ? KEY_KEPT : KEY_HINT}">
<button type="button" class="btn btn-small btn-danger" data-rrm="1">✕</button></div>`;
}

function formField(root, name) {
  return root.querySelector('[data-af="' + name + '"]');
}

function drawCount(root) {
  formField(root, "count").textContent = "（" + root.querySelectorAll("[data-relay]").length + " 个）";
}

// The model choice: the offered models, a stored one that is not offered,
// and for a member the empty choice that means the global one.
function fillModels(sel, model, member) {
  var list = MODELS.slice();
  if (
    model &&
    !list.some(function (m) {
      return m[0] === model;
    })
  )
    list.push([model, model]);
  if (member) list.unshift(["", "（沿用全局）"]);
  sel.innerHTML = html`${list.map(function (m) {
    return html`<option value="${m[0]}">${m[1]}</option>`;
  })}`;
  sel.value = model || (member ? "" : DEFAULT_MODEL);
}

function fillForm(root, ai, member) {
  ai = ai || {};
  fillModels(formField(root, "model"), ai.model || "", member);
  formField(root, "size").value = ai.size || "";
  formField(root, "quality").value = ai.quality || "";
  formField(root, "ratio").value = ai.ratio || (member ? "" : DEFAULT_RATIO);
  var relays = Array.isArray(ai.relays) ? ai.relays : [];
  formField(root, "relays").innerHTML = html`${relays.map(relayRow)}`;
  drawCount(root);
}

// What a save sends: every field trimmed, relays without an address left out.
export function readForm(root) {
  var relays = [];
  root.querySelectorAll("[data-relay]").forEach(function (row) {
    var v = function (k) {
      return row.querySelector('[data-rf="' + k + '"]').value.trim();
    };
    if (v("baseUrl")) relays.push({ name: v("name"), baseUrl: v("baseUrl"), apiKey: v("apiKey") });
  });
  return {
    model: formField(root, "model").value.trim(),
    size: formField(root, "size").value.trim(),
    quality: formField(root, "quality").value.trim(),
    ratio: formField(root, "ratio").value.trim(),
    relays: relays,
  };
}

function bindForm(root) {
  formField(root, "add").addEventListener("click", function () {
    formField(root, "relays").insertAdjacentHTML("beforeend", String(relayRow({})));
    drawCount(root);
  });
  formField(root, "relays").addEventListener("click", function (ev) {
    var rm = ev.target.closest("[data-rrm]");
    if (!rm) return;
    rm.closest("[data-relay]").remove();
    drawCount(root);
  });
}

export function relayState(relays) {
  var list = Array.isArray(relays) ? relays : [];
  if (!list.length) return { text: "尚未配置中转站", cls: "badge badge-bad" };
  var keyed = list.some(function (r) {
    return r && r.hasKey;
  });
  if (keyed) return { text: "已配置 " + list.length + " 个中转站", cls: "badge badge-ok" };
  return { text: "尚未填 API Key", cls: "badge badge-warn" };
}

export async function loadRelays() {
  var st = byId("ai-state");
  try {
    var c = (await api("/api/v1/config")) || {};
    var ai = c.ai || {};
    fillForm(byId("ai-form"), ai, false);
    var s = relayState(ai.relays);
    st.textContent = s.text;
    st.className = s.cls;
  } catch (e) {
    st.textContent = "加载失败";
    st.className = "badge badge-bad";
  }
}

async function saveRelays() {
  var b = byId("ai-save");
  b.disabled = true;
  b.textContent = "保存中…";
  try {
    await api("/api/v1/config", { method: "PUT", body: JSON.stringify(readForm(byId("ai-form"))) });
    toast("AI 配置已保存", "ok");
  } catch (e) {
    toast("保存失败：" + errorText(e), "err");
  } finally {
    b.disabled = false;
    b.textContent = "保存 AI 配置";
  }
  loadRelays();
}

export function bindRelays() {
  bindForm(byId("ai-form"));
  byId("ai-save").addEventListener("click", saveRelays);
}

// The member window.
var member = "";

function userAIPath(name) {
  return "/api/v1/users/" + encodeURIComponent(name) + "/ai";
}

function memberBox() {
  var box = modalBox(
    "mai-modal",
    `<div class="modal-card"><div class="modal-head"><span class="modal-title" id="mai-title"></span>
<button type="button" class="btn btn-small" id="mai-close">关闭</button></div>
<div class="muted">留空的项沿用全局默认配置。</div><div id="mai-state" class="set-row"></div>
<div id="mai-form">${formHtml()}</div>
<div class="set-row"><button type="button" class="btn btn-primary" id="mai-save">保存</button>
<button type="button" class="btn" id="mai-reset">沿用全局默认</button></div></div>`,
  );
  if (box.fresh) {
    bindForm(byId("mai-form"));
    byId("mai-close").addEventListener("click", closeMember);
    box.el.addEventListener("click", function (ev) {
      if (ev.target === box.el) closeMember();
    });
    byId("mai-save").addEventListener("click", saveMember);
    byId("mai-reset").addEventListener("click", resetMember);
  }
  return box.el;
}

function closeMember() {
  var m = byId("mai-modal");
  if (m) m.hidden = true;
  member = "";
}

async function loadMember(name) {
  var st = byId("mai-state");
  try {
    var r = (await api(userAIPath(name))) || {};
    if (name !== member) return;
    // Unconfigured, the answer carries the global settings: shown, a save
    // would copy them onto the member.
    fillForm(byId("mai-form"), r.configured ? r.ai : null, true);
    st.textContent = r.configured ? "已单独配置（区别于全局默认）" : "当前沿用全局默认（未单独配置）";
  } catch (e) {
    if (name === member) st.textContent = "加载失败：" + errorText(e);
  }
}

export function openMemberAI(name) {
  var m = memberBox();
  member = name;
  byId("mai-title").textContent = "AI 生图配置 · " + name;
  byId("mai-state").textContent = "";
  fillForm(byId("mai-form"), {}, true);
  m.hidden = false;
  return loadMember(name);
}

async function saveMember() {
  var name = member;
  if (!name) return;
  try {
    await api(userAIPath(name), { method: "PUT", body: JSON.stringify(readForm(byId("mai-form"))) });
    toast("已保存「" + name + "」的 AI 生图配置", "ok");
  } catch (e) {
    return toast("保存失败：" + errorText(e), "err");
  }
  loadMember(name);
}

async function resetMember() {
  var name = member;
  if (!name || !window.confirm("确定让「" + name + "」沿用全局默认 AI 生图配置？")) return;
  try {
    await api(userAIPath(name), { method: "PUT", body: JSON.stringify({ model: "", size: "", quality: "", ratio: "", relays: [] }) });
    toast("已重置为沿用全局默认", "ok");
  } catch (e) {
    return toast("重置失败：" + errorText(e), "err");
  }
  loadMember(name);
}
