// The administrator's default shipping channels, which new collections
// receive: rows edited in place and saved as one list.

import { api } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { toast } from "../frame/toast.js";

export var LOGISTICS_SECTION_HTML = `<div class="set-section admin-only" id="logi-box" hidden><h3>默认物流渠道（采集自动套用）</h3>
<div id="logi-rows"></div>
<div class="set-row"><button type="button" class="btn btn-small" id="logi-add">＋ 添加渠道</button>
<button type="button" class="btn btn-small btn-primary" id="logi-save">保存默认物流</button></div></div>`;

function rowHtml(c, i) {
  return html`<div class="set-row logi-row" data-lrow="${i}"><input type="text" data-lf="name" placeholder="渠道名称" value="${c.name || ""}">
<input type="number" class="ed-num" data-lf="channelId" placeholder="渠道ID(可空)" value="${c.channelId ? c.channelId : ""}">
<label><input type="checkbox" data-lf="enabled"${c.enabled ? " checked" : ""}> 開啟</label>
<input type="number" class="ed-num" data-lf="price" placeholder="官方默認" value="${c.price ? c.price : ""}">
<label><input type="checkbox" data-lf="coverShippingFee"${c.coverShippingFee ? " checked" : ""}> 包郵</label>
<button type="button" class="btn btn-small btn-danger" data-lrm="${i}">✕</button></div>`;
}

function draw(rows) {
  byId("logi-rows").innerHTML = rows.length ? html`${rows.map(rowHtml)}` : html`<div class="muted">暂无默认渠道</div>`;
}

function field(row, name) {
  return row.querySelector('[data-lf="' + name + '"]');
}

// The rows as the fields hold them.
export function readRows(box) {
  return Array.prototype.map.call(box.querySelectorAll("[data-lrow]"), function (row) {
    var id = parseInt(field(row, "channelId").value, 10);
    var price = Number(field(row, "price").value);
    return {
      channelId: isFinite(id) && id > 0 ? id : 0,
      name: field(row, "name").value.trim(),
      enabled: field(row, "enabled").checked,
      price: isFinite(price) && price > 0 ? price : 0,
      coverShippingFee: field(row, "coverShippingFee").checked,
    };
  });
}

export async function loadLogistics() {
  try {
    var r = (await api("/api/v1/settings/logistics")) || {};
    draw(Array.isArray(r.defaultLogistics) ? r.defaultLogistics : []);
  } catch (e) {
    draw([]);
    toast("加载默认物流失败：" + errorText(e), "err");
  }
}

async function save() {
  var b = byId("logi-save");
  b.disabled = true;
  b.textContent = "保存中…";
  try {
    await api("/api/v1/settings/logistics", { method: "PUT", body: JSON.stringify({ defaultLogistics: readRows(byId("logi-rows")) }) });
    toast("默认物流渠道已保存", "ok");
  } catch (e) {
    toast("保存失败：" + errorText(e), "err");
  } finally {
    b.disabled = false;
    b.textContent = "保存默认物流";
  }
}

export function bindLogistics() {
  byId("logi-add").addEventListener("click", function () {
    var rows = readRows(byId("logi-rows"));
    rows.push({ channelId: 0, name: "", enabled: true, price: 0, coverShippingFee: false });
    draw(rows);
  });
  byId("logi-rows").addEventListener("click", function (ev) {
    var rm = ev.target.closest("[data-lrm]");
    if (!rm) return;
    var rows = readRows(byId("logi-rows"));
    rows.splice(Number(rm.getAttribute("data-lrm")), 1);
    draw(rows);
  });
  byId("logi-save").addEventListener("click", save);
}
