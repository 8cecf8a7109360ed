// "批量编辑": a floating window over the product list that applies one set
// of ticked changes to many products through the batch route, and hosts the
// tabs of the batch tools (registered by batch_tools.js and
// batch_category.js). Opened on the list's selection, or by the upload page
// on its failed queue items.

import { batchEdit, changedRecords, productsLogistics, uploadImage } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { EMOJI_GROUPS } from "./batch_emoji.js";
import { APPLY_PART, channelUnion, clampWindow, editBody, partRows, sendInParts, TITLE_FLAGS } from "./batch_logic.js";
import { showBatchResult } from "./batch_result.js";
import { redrawFolderPickers, registerFolderPicker } from "../library/folders.js";
import { listEntry, state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { onPageChange, registerInit, registerPage } from "../frame/nav.js";
import { buildProductsPage, refreshProducts } from "../library/products.js";
import { toast } from "../frame/toast.js";

export var TABS = [
  "標題",
  "描述",
  "價格",
  "庫存",
  "物流",
  "出貨天數",
  "文件夾",
  "上傳方式",
  "尺碼表",
  "類目",
  "還原",
  "去重",
  "刪低價",
  "違規商品",
  "刪圖",
];
var MAIN_TOGGLE = {
  標題: "replace",
  描述: "description",
  價格: "price",
  庫存: "stock",
  物流: "logistics",
  出貨天數: "days",
  文件夾: "folder",
  上傳方式: "publish",
  尺碼表: "sizeChart",
};
var OWN_BUTTONS = { 類目: true, 去重: true, 刪低價: true, 違規商品: true, 刪圖: true };
var CLEANER_LABELS = [
  "删除方括号內容 [ ]",
  "删除括號內容 ( )",
  "删除【】內容",
  "删除多餘空格",
  "删除特殊符號",
  "删除 HTML 標籤",
  "删除物流/營銷雜詞",
  "删除尾部亂碼/貨號（如 0815a、PIIP、IKE2）",
];
var HELP =
  "切換標籤即默認開啟該分類的修改，其餘標籤一律關閉；只套用「打勾」的功能。標題最多 60 字（超出自動截斷）。";

export var be = {
  target: "selected",
  fixedIds: [],
  logistics: [],
  chart: { data: "", name: "" },
  tab: "標題",
  open: false,
  applying: false,
  seq: 0,
};

// Panes of other modules: name -> { html(), bind(pane), onShow(pane) }.
var extraTabs = {};
export function registerBatchTab(name, tab) {
  extraTabs[name] = tab;
}

// The ids the window works on: the failed queue items it was opened with,
// or the list's selection as it is now.
export function targetIds() {
  return be.target === "upFailed" ? be.fixedIds.slice() : Array.from(state.selected);
}

// Through the list's id index: result rows, runs and fills name every id of
// a selection that can hold the whole library.
export function nameOfId(id) {
  var p = listEntry(id);
  return (p && p.name) || "";
}

function toggle(key, label) {
  return html`<label class="be-tog"><input type="checkbox" data-tog="${key}"> ${label}</label>`;
}

function emojiHtml() {
  return html`<div class="be-emoji"><div class="be-emoji-to">插入表情到：<label><input type="radio" name="be-emoji-to" value="prefix" checked> 加前綴</label><label><input type="radio" name="be-emoji-to" value="suffix"> 加後綴</label></div>${EMOJI_GROUPS.map(
    function (g, i) {
      return html`<div class="be-emoji-group" data-group="${i}"><div class="be-emoji-title" data-fold="${i}">${g.name}（${g.items.length}）</div><div class="be-emoji-items">${g.items.map(
        function (e) {
          return html`<button type="button" class="be-emoji-btn" data-emoji="${e}">${e}</button>`;
        },
      )}</div></div>`;
    },
  )}</div>`;
}

function editPanes() {
  var days = [];
  for (var d = 2; d <= 10; d++) days.push(html`<option value="${d}">${d} 天</option>`);
  return {
    標題: html`${toggle("replace", "替換文本")}<div class="be-row"><textarea id="be-find" rows="3" placeholder="要替換的文字（每行一個）"></textarea><input id="be-replace" placeholder="替換為（留空 = 刪除）"></div>${toggle(
      "prefix",
      "加前綴",
    )}<input id="be-prefix" class="be-wide">${toggle("suffix", "加後綴")}<input id="be-suffix" class="be-wide"><div class="be-cleaners">${TITLE_FLAGS.map(
      function (k, i) {
        return toggle(k, CLEANER_LABELS[i]);
      },
    )}</div><textarea id="be-junk" rows="2" placeholder="雜詞（每行一個；留空 = 內置詞表）"></textarea>${emojiHtml()}`,
    描述: html`${toggle("description", "覆蓋重寫")}<textarea id="be-desc" rows="8" class="be-wide"></textarea>`,
    價格: html`${toggle("price", "打折")}<input id="be-discount" type="number" step="0.01" placeholder="折扣係數，如 0.9">`,
    庫存: html`${toggle("stock", "每規格隨機")}<input id="be-stock-min" type="number" placeholder="從"> – <input id="be-stock-max" type="number" placeholder="到">`,
    物流: html`${toggle("logistics", "開啟/關閉/包郵/運費")}<div id="be-logistics" class="be-logistics"></div>`,
    出貨天數: html`${toggle("days", "設定備貨天數")}<select id="be-days">${days}</select>`,
    文件夾: html`${toggle("folder", "移動到文件夾")}<select id="be-folder"></select>`,
    上傳方式: html`${toggle("publish", "設定上傳方式")}<label><input type="radio" name="be-publish" value="publish" checked> 直接上架商品</label><label><input type="radio" name="be-publish" value="unlisted"> 儲存商品並下架</label>`,
    尺碼表: html`${toggle("sizeChart", "設定尺碼表")}<div class="be-row"><button type="button" class="btn btn-small" id="be-chart-pick">🖼 選擇圖片</button><input type="file" id="be-chart-file" accept="image/*" hidden><span id="be-chart-name">尚未選擇</span><button type="button" class="btn btn-small" id="be-chart-clear">✕ 清除</button></div><img id="be-chart-preview" class="be-chart-preview" alt="" hidden>`,
  };
}

function windowEl() {
  var w = byId("be-win");
  if (w) return w;
  w = document.createElement("div");
  w.id = "be-win";
  w.className = "bewin";
  w.hidden = true;
  var panes = editPanes();
  w.innerHTML = html`<div class="bewin-head" id="be-head"><span class="bewin-title">批量编辑</span><span id="be-count" class="muted"></span><button type="button" class="btn btn-small" id="be-close">✕</button></div><div class="be-help">${HELP}</div><div class="be-tabs" id="be-tabs">${TABS.map(
    function (t) {
      return html`<button type="button" class="be-tab" data-tab="${t}">${t}</button>`;
    },
  )}</div><div class="be-panes">${TABS.map(function (t) {
    var extra = extraTabs[t];
    return html`<div class="be-pane" data-pane="${t}" hidden>${panes[t] || (extra ? extra.html() : "")}</div>`;
  })}</div><div class="be-foot"><button type="button" class="btn btn-primary" id="be-apply">套用</button></div>`;
  document.body.appendChild(w);
  bindWindow(w);
  TABS.forEach(function (t) {
    var extra = extraTabs[t];
    if (extra && extra.bind) extra.bind(paneOf(t));
  });
  registerFolderPicker(byId("be-folder"), "未分类");
  return w;
}

export function paneOf(tab) {
  return document.querySelector('#be-win [data-pane="' + tab + '"]');
}

function togs() {
  return document.querySelectorAll("#be-win [data-tog]");
}

export function switchTab(tab) {
  be.tab = tab;
  var all = togs();
  for (var i = 0; i < all.length; i++) all[i].checked = false;
  var main = MAIN_TOGGLE[tab];
  if (main) document.querySelector('#be-win [data-tog="' + main + '"]').checked = true;
  var tabs = document.querySelectorAll("#be-win [data-tab]");
  for (var j = 0; j < tabs.length; j++) tabs[j].classList.toggle("active", tabs[j].getAttribute("data-tab") === tab);
  var panes = document.querySelectorAll("#be-win [data-pane]");
  for (var k = 0; k < panes.length; k++) panes[k].hidden = panes[k].getAttribute("data-pane") !== tab;
  byId("be-apply").hidden = !!OWN_BUTTONS[tab];
  var extra = extraTabs[tab];
  if (extra && extra.onShow) extra.onShow(paneOf(tab));
}

function drawLogistics() {
  var box = byId("be-logistics");
  if (!box) return;
  box.innerHTML = be.logistics.length
    ? html`${be.logistics.map(function (c, i) {
        return html`<div class="be-chan" data-chan="${i}"><span class="be-chan-name">${c.name || c.channelId}</span><label><input type="checkbox" data-cf="enabled"${c.enabled ? " checked" : ""}> 開啟</label><label><input type="checkbox" data-cf="coverShippingFee"${
          c.coverShippingFee ? " checked" : ""
        }> 包郵</label><label>運費 <input type="number" step="0.01" data-cf="price" value="${c.price}"></label></div>`;
      })}`
    : '<div class="muted">目標商品沒有物流渠道</div>';
}

function drawChart() {
  byId("be-chart-name").textContent = be.chart.name || "尚未選擇";
  var img = byId("be-chart-preview");
  img.hidden = !be.chart.data;
  if (be.chart.data) img.src = be.chart.data;
  else img.removeAttribute("src");
}

export function drawCount() {
  var w = byId("be-win");
  if (!w || w.hidden) return;
  var n = targetIds().length;
  byId("be-count").textContent = "已選 " + n + " 件" + (be.target === "upFailed" ? "（失敗項）" : "");
  byId("be-apply").textContent = n ? "套用到 " + n + " 件" : "套用";
  Object.keys(extraTabs).forEach(function (t) {
    if (extraTabs[t].onCount) extraTabs[t].onCount(paneOf(t), n);
  });
}

// A batch call over ids sent in parts (send(part ids) answers one part),
// btn showing how far it got as label + "{d} / {n}"; count names the
// answer's count of successes. Answers partRows' { done, rows, failed };
// throws when no part was confirmed.
export async function batchInParts(ids, send, btn, label, count) {
  var r = await sendInParts({
    ids: ids,
    size: APPLY_PART,
    send: send,
    nameOf: nameOfId,
    count: count,
    onPart: function (d, n) {
      if (btn && d < n) btn.textContent = label + d + " / " + n;
    },
  });
  changedRecords(r.done);
  return partRows(r, nameOfId, errorText);
}

function val(id) {
  var el = byId(id);
  return el ? el.value : "";
}

function radio(name) {
  var el = document.querySelector('#be-win input[name="' + name + '"]:checked');
  return el ? el.value : "";
}

function formState() {
  var on = {};
  var all = togs();
  for (var i = 0; i < all.length; i++) on[all[i].getAttribute("data-tog")] = all[i].checked;
  return {
    on: on,
    values: {
      find: val("be-find"),
      replace: val("be-replace"),
      prefix: val("be-prefix"),
      suffix: val("be-suffix"),
      junkWords: val("be-junk"),
      description: val("be-desc"),
      discount: val("be-discount"),
      stockMin: val("be-stock-min"),
      stockMax: val("be-stock-max"),
      days: val("be-days"),
      folderId: val("be-folder"),
      publishMode: radio("be-publish"),
    },
    logistics: be.logistics,
  };
}

async function apply() {
  if (be.applying) return;
  var ids = targetIds();
  var f = formState();
  var built = editBody(ids, f);
  if (built.error) return toast(built.error, "err");
  var btn = byId("be-apply");
  be.applying = true;
  btn.disabled = true;
  btn.textContent = "套用中…";
  try {
    if (f.on.sizeChart && be.chart.data) {
      var up = await uploadImage(be.chart.data);
      built.body.sizeChart = String((up && up.url) || "");
    }
    var r = await batchInParts(ids, function (part) {
      return batchEdit(Object.assign({}, built.body, { ids: part }));
    }, btn, "套用中… ", "updated");
    var rows = r.rows;
    var failed = r.failed;
    showBatchResult("批量编辑结果", rows);
    toast("批量编辑完成：已更新 " + r.done + " 件" + (failed ? "，失敗 " + failed + " 件" : ""), failed ? "err" : "ok");
    await refreshProducts();
  } catch (e) {
    toast("批量编辑失败：" + errorText(e), "err");
  } finally {
    be.applying = false;
    btn.disabled = false;
    drawCount();
  }
}

function insertEmoji(e) {
  var to = radio("be-emoji-to") === "suffix" ? "suffix" : "prefix";
  var field = byId("be-" + to);
  field.value += e;
  field.focus();
  document.querySelector('#be-win [data-tog="' + to + '"]').checked = true;
}

function readChart(file) {
  if (!file) return;
  var reader = new FileReader();
  reader.onload = function () {
    be.chart = { data: String(reader.result || ""), name: file.name };
    drawChart();
  };
  reader.onerror = function () {
    toast("讀取圖片失敗", "err");
  };
  reader.readAsDataURL(file);
}

function bindDrag(w) {
  var head = byId("be-head");
  head.addEventListener("mousedown", function (ev) {
    if (ev.button !== 0 || ev.target.closest("button")) return;
    var r = w.getBoundingClientRect();
    var dx = ev.clientX - r.left;
    var dy = ev.clientY - r.top;
    function move(m) {
      var p = clampWindow(m.clientX - dx, m.clientY - dy, r.width, window.innerWidth, window.innerHeight);
      w.style.left = p.left + "px";
      w.style.top = p.top + "px";
      w.style.right = "auto";
      w.style.transform = "none";
    }
    function up() {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    }
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    ev.preventDefault();
  });
}

function bindWindow(w) {
  byId("be-close").addEventListener("click", closeBatchEdit);
  byId("be-tabs").addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-tab]");
    if (b) switchTab(b.getAttribute("data-tab"));
  });
  byId("be-apply").addEventListener("click", apply);
  w.addEventListener("click", function (ev) {
    var e = ev.target.closest("[data-emoji]");
    if (e) return insertEmoji(e.getAttribute("data-emoji"));
    var fold = ev.target.closest("[data-fold]");
    if (fold) fold.parentNode.classList.toggle("folded");
  });
  byId("be-logistics").addEventListener("input", function (ev) {
    var row = ev.target.closest("[data-chan]");
    var k = ev.target.getAttribute("data-cf");
    if (!row || !k) return;
    var c = be.logistics[Number(row.getAttribute("data-chan"))];
    if (k === "price") c.price = Number(ev.target.value) || 0;
    else c[k] = ev.target.checked;
  });
  byId("be-chart-pick").addEventListener("click", function () {
    byId("be-chart-file").click();
  });
  byId("be-chart-file").addEventListener("change", function (ev) {
    readChart(ev.target.files && ev.target.files[0]);
    ev.target.value = "";
  });
  byId("be-chart-clear").addEventListener("click", function () {
    be.chart = { data: "", name: "" };
    drawChart();
  });
  bindDrag(w);
}

async function loadLogistics(ids, seq) {
  var out;
  try {
    out = await productsLogistics(ids);
  } catch (e) {
    return;
  }
  if (seq !== be.seq) return;
  be.logistics = channelUnion(ids, out && out.logistics);
  drawLogistics();
}

// opts.target: "selected" (the list's selection) or "upFailed" (ids are
// the upload queue's failed items).
export function openBatchEdit(ids, opts) {
  var w = windowEl();
  be.target = opts && opts.target === "upFailed" ? "upFailed" : "selected";
  be.fixedIds = (ids || []).slice();
  be.logistics = [];
  drawLogistics();
  drawChart();
  redrawFolderPickers();
  var seq = ++be.seq;
  w.hidden = false;
  be.open = true;
  switchTab(be.tab);
  drawCount();
  return loadLogistics(targetIds(), seq);
}

export function closeBatchEdit() {
  var w = byId("be-win");
  if (w) w.hidden = true;
  be.open = false;
}

registerPage("batchEdit", { open: openBatchEdit, selectionChanged: drawCount });
registerInit("batchEdit", function () {
  buildProductsPage();
});
onPageChange(closeBatchEdit);
