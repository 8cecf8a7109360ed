// The watermark page "水印": the shop watermark's settings, and the batch
// that stamps the ticked products' images on a canvas, saves them through
// the desktop's image server and writes the new addresses into each product.
// Rules in watermark_logic.js, drawing in watermark_draw.js.

import { getProduct, saveWatermarkUrls } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { deskCall } from "../frame/desk.js";
import { openEditor } from "../library/editor.js";
import { registerFolderPicker } from "../library/folders.js";
import { APP_VER, WORKER_BASE, listEntry, raiseGenImgVer, state, storeText, storedText } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { proxyUrl, thumbUrl } from "../frame/images.js";
import { registerInit, registerPage } from "../frame/nav.js";
import { coverOf } from "../library/plist_logic.js";
import { onProductsChanged } from "../library/products.js";
import { thumbBroken } from "../widgets/thumbs.js";
import { folderProducts } from "../title/title_logic.js";
import { fillCard, makeCard } from "../widgets/vcard.js";
import { clearLog, logTo, toast } from "../frame/toast.js";
import { bindDragSelect, ensureVGrid, setVGridItems, vRedraw } from "../widgets/vgrid.js";
import { allTicked, tickAll, toggleTick } from "../widgets/vrows.js";
import { applyWatermark } from "./watermark_draw.js";
import {
  WM_IMAGES_AT_ONCE,
  WM_KEY,
  WM_POSITIONS,
  WM_PRODUCT_CONC,
  WM_SAVES_AT_ONCE,
  makeLane,
  opacityOf,
  parseWmCfg,
  runWmBatch,
  wmActive,
  wmApplyOne,
  wmAsCfg,
  wmReported,
} from "./watermark_logic.js";

var CARD_MIN_PX = 140;
var CARD_GAP_PX = 12;
var LOCKED_GRID = "请先选择文件夹，才能勾选商品加水印";
var LOCKED_COUNT = "请先选择文件夹，才能勾选商品";
var NO_FOLDER = "请先在左侧选择文件夹";
// Shared by every product of a batch.
var stampLane = makeLane(WM_IMAGES_AT_ONCE);
var saveLane = makeLane(WM_SAVES_AT_ONCE);

var wm = {
  built: false,
  panelBound: false,
  grid: null,
  visible: [],
  ticks: new Set(),
  running: false,
  stop: false,
  // The settings as loaded once, then changed in place: a text opacity
  // typed as 10 stays 10 for this page's life.
  cfg: null,
};

export function loadWmCfg() {
  if (!wm.cfg) wm.cfg = parseWmCfg(storedText(WM_KEY));
  return wm.cfg;
}

function saveWmCfg(cfg) {
  storeText(WM_KEY, JSON.stringify(cfg));
}

function changeCfg(patch) {
  var cfg = Object.assign(loadWmCfg(), patch);
  saveWmCfg(cfg);
  return cfg;
}

export function wmLog(line) {
  logTo(byId("wmLog"), line);
  deskCall("Log", ["[WM] " + line]).catch(function () {});
  if (wmReported(line)) deskCall("ReportError", [line]).catch(function () {});
}

function folderValue() {
  var sel = byId("wmFolder");
  return sel ? sel.value : "";
}

function locked() {
  return !folderValue();
}

// ---- settings panel ----

function drawPreview(cfg) {
  var box = byId("optWmPreview");
  if (!box) return;
  box.hidden = !cfg.image;
  byId("optWmThumb").src = cfg.image || "";
  byId("optWmInfo").textContent = cfg.image ? "已选择图片水印" : "";
}

function showCfg() {
  var cfg = loadWmCfg();
  byId("optWmEnabled").checked = !!cfg.enabled;
  byId("optWmText").value = cfg.text || "";
  byId("optWmPos").value = cfg.pos || "fill";
  byId("optWmImageOpacity").value = String(opacityOf(cfg.imageOpacity, 100));
  byId("optWmTextOpacity").value = String(opacityOf(cfg.textOpacity, 10));
  drawPreview(cfg);
}

function pickLogo(ev) {
  var file = ev.target.files && ev.target.files[0];
  ev.target.value = "";
  if (!file) return;
  var reader = new FileReader();
  reader.onload = function () {
    drawPreview(changeCfg({ image: String(reader.result || "") }));
  };
  reader.onerror = function () {
    toast("读取水印图片失败", "err");
  };
  reader.readAsDataURL(file);
}

// Bound once, by the AI image page's start-up or by this page's.
export function initWatermark() {
  if (wm.panelBound || !byId("optWmToggle")) return;
  wm.panelBound = true;
  showCfg();
  byId("optWmToggle").addEventListener("click", function () {
    var body = byId("optWmBody");
    body.hidden = !body.hidden;
  });
  byId("optWmEnabled").addEventListener("change", function (ev) {
    changeCfg({ enabled: ev.target.checked });
  });
  byId("optWmText").addEventListener("input", function (ev) {
    changeCfg({ text: ev.target.value });
  });
  byId("optWmPos").addEventListener("change", function (ev) {
    changeCfg({ pos: ev.target.value });
  });
  byId("optWmImageOpacity").addEventListener("input", function (ev) {
    changeCfg({ imageOpacity: opacityOf(ev.target.value, 100) });
  });
  byId("optWmTextOpacity").addEventListener("input", function (ev) {
    changeCfg({ textOpacity: opacityOf(ev.target.value, 10) });
  });
  byId("optWmPick").addEventListener("click", function () {
    byId("optWmFile").click();
  });
  byId("optWmFile").addEventListener("change", pickLogo);
  byId("optWmClear").addEventListener("click", function () {
    drawPreview(changeCfg({ image: "" }));
  });
}

// ---- one product ----

export async function fetchImageForWatermark(url) {
  var u = String(url);
  if (/^data:/i.test(u)) return u;
  if (/^https?:\/\//i.test(u)) {
    try {
      var data = await deskCall("FetchImageData", [u]);
      if (typeof data === "string" && /^data:/i.test(data)) return data;
      throw new Error("返回的不是图片数据");
    } catch (e) {
      wmLog("  桌面端取图失败，改走图片代理：" + errorText(e));
      return proxyUrl(u);
    }
  }
  return proxyUrl(u);
}

async function saveStamped(body) {
  var res = await fetch(WORKER_BASE + "/watermark", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  var answer = null;
  try {
    answer = await res.json();
  } catch (e) {
    // An answer that is not JSON carries no error text.
  }
  if (!res.ok) throw new Error("HTTP " + res.status + (answer && answer.error ? "：" + answer.error : ""));
  if (!answer || !answer.url) throw new Error("本地保存返回异常");
  return answer.url;
}

// The list entry follows the stored product, so the grid needs no new list.
function noteWritten(id, product) {
  var p = listEntry(id);
  if (!p) return;
  p.watermarked = true;
  if (product) {
    if (Array.isArray(product.images) && product.images[0]) p.cover = product.images[0];
    if (product.updatedAt) p.updatedAt = product.updatedAt;
  }
}

function targets() {
  return {
    cover: byId("wmTargetCover").checked,
    sku: byId("wmTargetSku").checked,
    sizechart: byId("wmTargetSizechart").checked,
    onlyUnopt: byId("wmOnlyUnoptimized").checked,
  };
}

export function wmApplyProduct(id) {
  var cfg = loadWmCfg();
  var w = wmAsCfg(cfg);
  return wmApplyOne(
    {
      active: wmActive(cfg),
      targets: targets(),
      getProduct: getProduct,
      fetchImage: fetchImageForWatermark,
      stamp: function (src) {
        return applyWatermark(src, w, wmLog);
      },
      save: saveStamped,
      writeBack: async function (pid, items) {
        var r = await saveWatermarkUrls(pid, items);
        noteWritten(pid, r && r.product);
      },
      log: wmLog,
      done: raiseGenImgVer,
      stampLane: stampLane,
      saveLane: saveLane,
    },
    id,
  );
}

// ---- the batch ----

function setStatus(text) {
  byId("wmStatus").textContent = text;
}

function drawButtons() {
  byId("wmBatchBtn").disabled = wm.running || locked() || wm.ticks.size === 0;
  byId("wmStopBtn").hidden = !wm.running;
}

async function wmBatch() {
  if (locked()) return toast(NO_FOLDER, "warn");
  if (wm.running) return;
  if (!wm.ticks.size) return toast("请先勾选商品", "warn");
  if (!wmActive(loadWmCfg())) return toast("水印未启用（请先填文字或选图片水印）", "warn");
  var ids = Array.from(wm.ticks);
  wm.running = true;
  wm.stop = false;
  drawButtons();
  wmLog("[调试] APP_VER=" + APP_VER + " serverUrl=" + state.serverUrl + " 本次 " + ids.length + " 件");
  setStatus("批量加水印 0/" + ids.length + "…");
  var s;
  try {
    s = await runWmBatch({
      ids: ids,
      conc: WM_PRODUCT_CONC,
      applyOne: wmApplyProduct,
      nameOf: function (id) {
        var p = listEntry(id);
        return (p && p.name) || id;
      },
      stopped: function () {
        return wm.stop;
      },
      log: wmLog,
      progress: function (st) {
        if (!wm.stop) setStatus("批量加水印 " + st.handled + "/" + st.total + "（成功 " + st.ok + " / 失败 " + st.failed + "）");
      },
    });
  } finally {
    wm.running = false;
    drawButtons();
  }
  setStatus(
    "完成：商品 " + s.ok + " 件成功，" + s.failed + " 件失败（图片 " + s.imgOk + " 张成功 / " + s.imgFail + " 张失败）" + (s.stopped ? "（已停止）" : ""),
  );
  wmLog("======== 批量加水印结束：成功 " + s.ok + " / 失败 " + s.failed + " ========");
  if (wm.grid) vRedraw(wm.grid);
}

function stopBatch() {
  if (!wm.running) return;
  wm.stop = true;
  setStatus("正在停止…");
}

// ---- the grid ----

function thumbOf(p) {
  return coverOf(p) || p.optimizedCover || (p.optimized && p.optimized.cover) || "";
}

function fillWmCard(el, p) {
  fillCard(el, p, p && { classes: wm.ticks.has(p.id) ? " checked" : "", src: thumbUrl(thumbOf(p)) });
}

function drawSelection() {
  var line = byId("wmSelCount");
  line.textContent = locked() ? LOCKED_COUNT : "已勾选 " + wm.ticks.size + " 件";
  line.className = locked() ? "sel-warn" : "";
  byId("wmSelectAll").textContent = !locked() && allTicked(wm.ticks, wm.visible) ? "取消全选" : "全选";
  drawButtons();
}

function drawGrid() {
  if (!wm.built) return;
  var folder = folderValue();
  wm.visible = folderProducts(state.products, folder, byId("wmSearch").value);
  var empty = byId("wmGridEmpty");
  empty.hidden = !!folder && wm.visible.length > 0;
  empty.textContent = folder ? "该文件夹暂无商品" : LOCKED_GRID;
  setVGridItems(wm.grid, wm.visible);
  drawSelection();
}

function onGridClick(ev) {
  var card = ev.target.closest("[data-vid]");
  if (!card) return;
  var id = card.getAttribute("data-vid");
  var act = ev.target.closest("[data-act]");
  if (act && act.getAttribute("data-act") === "view") return openEditor(id, "watermark");
  if (locked()) return toast(NO_FOLDER, "err");
  toggleTick(wm.ticks, id);
  card.classList.toggle("checked", wm.ticks.has(id));
  drawSelection();
}

var PANEL_HTML = `<div class="set-section wm-panel"><h3 id="optWmToggle" class="wm-toggle">水印设置 ▾</h3>
<div id="optWmBody">
<label class="set-row"><input type="checkbox" id="optWmEnabled"> 添加店铺水印</label>
<label class="set-row">水印文字 <input id="optWmText" type="text" placeholder="例如：XX优品 官方店" autocomplete="off"></label>
<label class="set-row">位置 <select id="optWmPos">${String(
  html`${WM_POSITIONS.map(function (p) {
    return html`<option value="${p[0]}">${p[1]}</option>`;
  })}`,
)}</select></label>
<label class="set-row">图片透明度 <input id="optWmImageOpacity" type="number" min="0" max="100" class="ed-num"> %</label>
<label class="set-row">文字透明度 <input id="optWmTextOpacity" type="number" min="0" max="100" class="ed-num"> %</label>
<div class="set-row"><button type="button" class="btn btn-small" id="optWmPick">选择水印图片</button>
<button type="button" class="btn btn-small" id="optWmClear">✕ 清除</button>
<input type="file" id="optWmFile" accept="image/*" hidden></div>
<div id="optWmPreview" class="wm-preview" hidden><img id="optWmThumb" class="wm-logo" alt=""><span id="optWmInfo" class="muted"></span></div>
</div></div>`;

function buildPage() {
  var page = byId("page-watermark");
  if (!page || wm.built) return;
  wm.built = true;
  page.innerHTML = `<div class="pc-layout"><div class="pc-left wm-side">
<h2>水印</h2>
${PANEL_HTML}
<div class="set-section"><h3>加水印目标（默认全选）</h3>
<label class="set-row"><input type="checkbox" id="wmTargetCover" checked> 主图（封面 + 套图）</label>
<label class="set-row"><input type="checkbox" id="wmTargetSku" checked> 规格图（SKU 图）</label>
<label class="set-row"><input type="checkbox" id="wmTargetSizechart" checked> 尺碼表</label>
<label class="set-row"><input type="checkbox" id="wmOnlyUnoptimized"> 只给「未优化」的原图加水印（已优化好的跳过）</label>
<div class="set-row"><button type="button" class="btn btn-primary" id="wmBatchBtn" disabled>🚀 批量加水印（勾选）</button>
<button type="button" class="btn btn-danger" id="wmStopBtn" hidden>■ 停止</button></div>
<div id="wmStatus" class="muted"></div></div>
<div class="set-section"><div class="set-row"><b>加水印日志</b><button type="button" class="btn btn-small" id="wmLogClear">清空</button></div>
<pre id="wmLog" class="log-box"></pre></div></div>
<div class="pc-main"><div class="tt-body"><div class="tt-folders"><select id="wmFolder" hidden></select><div id="wmFolderTree" class="ftree"></div></div>
<div class="tt-main"><div class="plist-bar"><input id="wmSearch" type="search" placeholder="搜索商品名称..." autocomplete="off">
<button type="button" class="btn btn-small" id="wmSelectAll">全选</button><span id="wmSelCount"></span></div>
<div class="muted">点卡片勾选；按住卡片拖动连续勾选/取消，拖到顶/底自动滚动；左上角 👁 查看详情。</div>
<div id="wmGridEmpty" class="tt-empty"></div><div id="wmProductGrid" class="opt-grid"></div></div></div></div></div>`;
  initWatermark();
  wm.grid = ensureVGrid("wmProductGrid", { mode: "grid", minCol: CARD_MIN_PX, gap: CARD_GAP_PX, scroller: true, make: makeCard, fill: fillWmCard });
  var grid = byId("wmProductGrid");
  grid.addEventListener("click", onGridClick);
  grid.addEventListener(
    "error",
    function (ev) {
      if (thumbBroken(ev.target)) ev.target.style.display = "none";
    },
    true,
  );
  bindDragSelect(wm.grid, {
    ticked: function () {
      return wm.ticks;
    },
    locked: locked,
    changed: drawSelection,
    ended: drawSelection,
  });
  registerFolderPicker(byId("wmFolder"), "全部", byId("wmFolderTree"), "文件夹");
  byId("wmFolder").addEventListener("change", function () {
    wm.ticks.clear();
    drawGrid();
  });
  byId("wmSearch").addEventListener("input", drawGrid);
  byId("wmSelectAll").addEventListener("click", function () {
    if (locked()) return toast(NO_FOLDER, "err");
    tickAll(wm.ticks, wm.visible);
    vRedraw(wm.grid);
    drawSelection();
  });
  byId("wmBatchBtn").addEventListener("click", wmBatch);
  byId("wmStopBtn").addEventListener("click", stopBatch);
  byId("wmLogClear").addEventListener("click", function () {
    clearLog(byId("wmLog"));
  });
  onProductsChanged(drawGrid);
}

registerInit("watermark", buildPage);
registerPage("watermark", { initWatermark: initWatermark, refresh: drawGrid });
