// A member's own image-generation settings ("AI 生图" in a member row): a
// window whose empty fields leave the global settings in force.

import { api } from "./api.js";
import { byId } from "./auth.js";
import { errorText } from "./hooks.js";
import { html } from "./html.js";
import { modalBox } from "./modal.js";
import { toast } from "./toast.js";

var MODELS = [
  ["gpt-image-2", "gpt-image-2"],
  ["gemini-3-pro-image", "Nano Banana Pro"],
];
var KEPT_KEY = "已配置（留空不改）";
var NEW_KEY = "sk-…";

function aiPath(name) {
  return "/api/v1/users/" + encodeURIComponent(name) + "/ai";
}

function text(v) {
  return typeof v === "string" ? v : "";
}

// The model menu: empty = the global model; a stored model not offered is kept.
function modelOptions(current) {
  var list = MODELS.slice();
  if (
    current &&
    !list.some(function (m) {
      return m[0] === current;
    })
  ) {
    list.push([current, current]);
  }
  return html`<option value="">（沿用全局）</option>${list.map(function (m) {
    return html`<option value="${m[0]}"${m[0] === current ? " selected" : ""}>${m[1]}</option>`;
  })}`;
}

function relayRow(r) {
  return html`<div class="set-row mai-relay"><input data-mai="name" type="text" placeholder="名称（可选）" value="${text(r.name)}">
<input data-mai="baseUrl" type="text" placeholder="https://…/v1" value="${text(r.baseUrl)}">
<input data-mai="apiKey" type="password" autocomplete="off" placeholder="${r.hasKey ? KEPT_KEY : NEW_KEY}">
<button type="button" class="btn btn-small" data-mai-drop>✕</button></div>`;
}

function aiBox() {
  var box = modalBox(
    "member-ai-modal",
    '<div class="modal-card"><div class="modal-head"><span class="modal-title" id="mai-title"></span>' +
      '<button type="button" class="btn btn-small" id="mai-close">关闭</button></div>' +
      '<div id="mai-state" class="set-hint"></div>' +
      '<div class="set-row">模型 <select id="mai-model"></select> 尺寸 <input id="mai-size" type="text" placeholder="沿用全局">' +
      ' 质量 <input id="mai-quality" type="text" placeholder="沿用全局"> 比例 <input id="mai-ratio" type="text" placeholder="沿用全局"></div>' +
      '<div id="mai-relays"></div><div class="set-row"><button type="button" class="btn btn-small" id="mai-add">＋ 添加中转站</button></div>' +
      '<div class="set-row"><button type="button" class="btn btn-primary" id="mai-save">保存</button>' +
      '<button type="button" class="btn" id="mai-reset">沿用全局默认</button></div></div>',
  );
  var m = box.el;
  if (!box.fresh) return m;
  m.addEventListener("click", function (ev) {
    var t = ev.target;
    if (t === m || t.id === "mai-close") m.hidden = true;
    else if (t.id === "mai-add") byId("mai-relays").insertAdjacentHTML("beforeend", String(relayRow({})));
    else if (t.hasAttribute("data-mai-drop")) t.closest(".mai-relay").remove();
    else if (t.id === "mai-save") save(m.dataset.user);
    else if (t.id === "mai-reset") reset(m.dataset.user);
  });
  return m;
}

function fill(ai) {
  ai = ai || {};
  byId("mai-model").innerHTML = String(modelOptions(text(ai.model)));
  byId("mai-size").value = text(ai.size);
  byId("mai-quality").value = text(ai.quality);
  byId("mai-ratio").value = text(ai.ratio);
  var relays = Array.isArray(ai.relays) ? ai.relays : [];
  byId("mai-relays").innerHTML = String(html`${relays.map(relayRow)}`);
}

async function load(name) {
  var state = byId("mai-state");
  try {
    var r = await api(aiPath(name));
    var configured = !!(r && r.configured);
    // A member without own settings shows empty fields: the global ones apply.
    fill(configured ? r.ai : null);
    state.textContent = configured ? "已单独配置（区别于全局默认）" : "当前沿用全局默认（未单独配置）";
  } catch (e) {
    fill(null);
    state.textContent = "加载失败：" + errorText(e);
  }
}

// Rows without an address are left out; an empty key keeps the stored one.
function readRelays() {
  var out = [];
  document.querySelectorAll("#mai-relays .mai-relay").forEach(function (row) {
    var get = function (k) {
      return row.querySelector('[data-mai="' + k + '"]').value.trim();
    };
    if (get("baseUrl")) out.push({ name: get("name"), baseUrl: get("baseUrl"), apiKey: get("apiKey") });
  });
  return out;
}

async function save(name) {
  var body = {
    model: byId("mai-model").value.trim(),
    size: byId("mai-size").value.trim(),
    quality: byId("mai-quality").value.trim(),
    ratio: byId("mai-ratio").value.trim(),
    relays: readRelays(),
  };
  try {
    await api(aiPath(name), { method: "PUT", body: JSON.stringify(body) });
  } catch (e) {
    return toast("保存失败：" + errorText(e), "err");
  }
  toast("已保存「" + name + "」的 AI 生图配置", "ok");
  await load(name);
}

async function reset(name) {
  if (!window.confirm("确定让「" + name + "」沿用全局默认 AI 生图配置？")) return;
  try {
    await api(aiPath(name), { method: "PUT", body: JSON.stringify({ model: "", size: "", quality: "", ratio: "", relays: [] }) });
  } catch (e) {
    return toast("重置失败：" + errorText(e), "err");
  }
  toast("已重置为沿用全局默认", "ok");
  await load(name);
}

export function openMemberAI(name) {
  var m = aiBox();
  m.dataset.user = name;
  byId("mai-title").textContent = "AI 生图配置 · " + name;
  byId("mai-state").textContent = "";
  fill(null);
  m.hidden = false;
  return load(name);
}
