// The trash window of the product page: trashed products, restore, empty,
// and what emptying would free on disk.

import { api, emptyTrash, listTrash, restoreTrash } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { localTimeText } from "../frame/clock.js";
import { intOrZero } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { thumbUrl } from "../frame/images.js";
import { onPageChange, registerInit } from "../frame/nav.js";
import { priceHtml } from "./plist_view.js";
import { buildProductsPage, refreshProducts } from "./products.js";
import { platformName } from "../frame/text.js";
import { toast } from "../frame/toast.js";

var KIB = 1024;
var MIB = 1024 * KIB;
var GIB = 1024 * MIB;

export function fmtSize(bytes) {
  var b = Number(bytes) || 0;
  if (b >= GIB) return (b / GIB).toFixed(2) + " GB";
  if (b >= MIB) return (b / MIB).toFixed(1) + " MB";
  if (b >= KIB) return (b / KIB).toFixed(1) + " KB";
  return b + " B";
}

// Local time as YYYY-MM-DD HH:MM; a time that does not parse is shown as it is.
export function fmtDeletedAt(t) {
  var s = t === null || t === undefined ? "" : String(t);
  return localTimeText(s).slice(0, 16) || s;
}

var trashItems = [];

function trashBox() {
  var m = byId("trash-modal");
  if (m) return m;
  m = document.createElement("div");
  m.id = "trash-modal";
  m.className = "modal";
  m.hidden = true;
  m.innerHTML =
    '<div class="modal-card trash-card">' +
    '<div class="modal-head"><span class="modal-title">回收站</span><span id="trash-count" class="muted"></span>' +
    '<button type="button" class="btn btn-small btn-danger" id="trash-empty">清空回收站</button>' +
    '<button type="button" class="btn btn-small" id="trash-close">关闭</button></div>' +
    '<div id="trash-disk" class="trash-disk"></div>' +
    '<div id="trash-list" class="trash-list"></div></div>';
  document.body.appendChild(m);
  byId("trash-close").addEventListener("click", closeTrash);
  byId("trash-empty").addEventListener("click", emptyTrashNow);
  byId("trash-list").addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-restore]");
    if (b) restoreFromTrash(b.getAttribute("data-restore"));
  });
  byId("trash-list").addEventListener(
    "error",
    function (ev) {
      if (ev.target && ev.target.tagName === "IMG") ev.target.style.display = "none";
    },
    true,
  );
  return m;
}

function trashEntry(p) {
  var img = p.images && p.images.length ? thumbUrl(p.images[0]) : "";
  var thumb = img ? html`<img class="trash-thumb" loading="lazy" alt="" src="${img}">` : html`<div class="trash-thumb"></div>`;
  return html`<div class="trash-item">${thumb}${[
    html`<div class="trash-info"><div class="trash-name">${p.name || "(未命名商品)"}</div>`,
    html`<div class="muted">${platformName(p.source && p.source.platform)} · ${priceHtml(p)}</div>`,
    html`<div class="muted">删除于 ${fmtDeletedAt(p.deletedAt)}</div></div>`,
    html`<button type="button" class="btn btn-small" data-restore="${p.id}">恢复</button></div>`,
  ]}`;
}

async function loadTrash() {
  var list;
  try {
    list = await listTrash();
    if (!Array.isArray(list)) list = [];
  } catch (e) {
    list = [];
  }
  trashItems = list;
  byId("trash-count").textContent = "共 " + list.length + " 件";
  byId("trash-list").innerHTML = list.length ? html`${list.map(trashEntry)}` : '<div class="plist-empty">回收站是空的</div>';
  var disk = byId("trash-disk");
  try {
    var u = await api("/api/v1/disk/usage");
    disk.textContent = u && u.trashCount > 0 ? "清空回收站将释放约 " + fmtSize(u.trashFreedBytes) + " 磁盘空间" : "";
  } catch (e) {
    disk.textContent = "";
  }
}

function openTrash() {
  trashBox().hidden = false;
  return loadTrash();
}

function closeTrash() {
  var m = byId("trash-modal");
  if (m) m.hidden = true;
}

async function restoreFromTrash(id) {
  try {
    await restoreTrash(id);
    toast("已恢复", "ok");
  } catch (e) {
    toast("恢复失败：" + errorText(e), "err");
    return;
  }
  await loadTrash();
  await refreshProducts();
}

async function emptyTrashNow() {
  if (trashItems.length === 0) {
    toast("回收站是空的");
    return;
  }
  if (!window.confirm("确定彻底清空回收站？将永久删除 " + trashItems.length + " 件商品及生成图，不可恢复。")) return;
  var out;
  try {
    out = await emptyTrash();
  } catch (e) {
    toast("清空失败：" + errorText(e), "err");
    return;
  }
  toast("已清空回收站（删除 " + intOrZero(out && out.deleted) + " 件）", "ok");
  await loadTrash();
  await refreshProducts();
}

registerInit("trash", function () {
  buildProductsPage();
  var b = byId("trash-open");
  if (b && !b.dataset.bound) {
    b.dataset.bound = "1";
    b.addEventListener("click", openTrash);
  }
});

onPageChange(closeTrash);
