// The "AI 优化" page: the side panel (folder, style, custom text, the run
// buttons, log, preview, failures) and the grid of the folder's products
// with their badges, shop filter, sorts and ticks. The runs themselves are
// in optimize_runs.js; they reach the page through the object handed to
// bindRuns.

import { getProduct } from "../frame/api.js";
import { activePage, byId } from "../frame/dom.js";
import { openEditor } from "../library/editor.js";
import { registerFolderPicker } from "../library/folders.js";
import { listEntry, state, storeText, storedText } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { directUrl, thumbUrl } from "../frame/images.js";
import { pageHook, registerInit, registerPage } from "../frame/nav.js";
import { cardBadges, copySnapshot, gridItems, keepFolderScopes, optCover, suiteOf, targetIds, thumbSource } from "./optimize_logic.js";
import { modeOptions } from "./optimize_prompts.js";
import { bindRuns, failurePanelHtml, initConcurrency } from "./optimize_runs.js";
import { onProductsChanged } from "../library/products.js";
import { optLogClear, toast } from "../frame/toast.js";
import { thumbBroken } from "../widgets/thumbs.js";
import { Ticks } from "../widgets/ticks.js";
import { fillCard, makeCard } from "../widgets/vcard.js";
import { bindDragSelect, ensureVGrid, setVGridItems, vMarkAll, vRedrawCards } from "../widgets/vgrid.js";
import { allTicked, tickAll, toggleTick } from "../widgets/vrows.js";
import { openZoom } from "../widgets/zoom.js";

var SIDE_MIN = 420;
var SIDE_MAX = 1600;
var SIDE_DEFAULT = 720;
var LOCKED_TEXT = "请先选择文件夹，才能勾选商品";
var CARD_MIN_PX = 140;
var CARD_GAP_PX = 12;

export var opt = {
  preview: null,
  previewCover: "",
  previewSuite: [],
  failedSlots: new Set(),
  ticked: new Ticks(),
  sortMissing: false,
  sortSku: false,
  shops: new Set(),
  visible: [],
  failures: [],
  grid: null,
};

function folder() {
  var sel = byId("optFolder");
  return sel ? sel.value : "";
}

function buildPage() {
  var page = byId("page-optimize");
  if (!page || byId("optProductGrid")) return;
  var modes = modeOptions().map(function (o) {
    return html`<option value="${o.value}">${o.label}</option>`;
  });
  page.innerHTML = String(html`<div class="opt-layout" id="optLayout">
<aside class="opt-side" id="optSide">
<h3>AI 优化图片</h3>
<label class="opt-field">文件夹筛选 <select id="optFolder"></select></label>
<div id="optFolderTree" class="opt-ftree"></div>
<label class="opt-field">风格 <select id="modeSelect">${modes}</select></label>
<button type="button" class="btn btn-small opt-prompt-toggle" id="optPromptToggle">自定义提示词（留空用风格默认）</button>
<div id="optPromptBody" hidden><textarea id="optPrompt" rows="3" placeholder="例如：主标题写「現貨免運」、强调金属质感……"></textarea></div>
<div class="opt-actions">
<button type="button" class="btn btn-primary" id="genCoverBtn">生成主图</button>
<button type="button" class="btn btn-primary" id="genSuiteBtn">生成套图</button>
<button type="button" class="btn" id="optDemarkBtn">去水印自动补跑</button>
<button type="button" class="btn" id="optFillBtn">补全缺图</button>
<button type="button" class="btn" id="optAutoBtn">自动补跑</button>
<button type="button" class="btn" id="optOverwriteBtn">覆盖补跑</button>
<button type="button" class="btn" id="optPauseBtn" hidden>⏸ 暂停</button>
<button type="button" class="btn btn-danger" id="optStopBtn" hidden>■ 停止</button>
</div>
<label class="opt-field">并发 <input id="optConcurrency" type="number" min="1" step="1"></label>
<span id="optLiveConc" class="opt-live" hidden></span>
<div id="optStatus" class="opt-status"></div>
<div class="opt-log-head">生成进展 <button type="button" class="btn btn-small" id="optLogClear">清空</button></div>
<pre id="optLog" class="opt-log"></pre>
<div id="optResult" class="opt-result"></div>
<div id="optFailPanel" class="opt-fail"></div>
</aside>
<div class="opt-splitter" id="optSplitter"><button type="button" class="btn btn-small" id="optLockBtn">固定宽度</button></div>
<div class="opt-main">
<div class="opt-bar">
<button type="button" class="btn btn-small" id="optSelectAll">全选</button>
<button type="button" class="btn btn-small" id="optSortBtn">排序：缺图优先</button>
<button type="button" class="btn btn-small" id="optSkuSortBtn">SKU 缺图优先</button>
<span class="opt-shop"><button type="button" class="btn btn-small" id="optShopBtn"></button><div id="optShopPanel" class="opt-shop-panel" hidden></div></span>
<span id="optSelCount" class="opt-sel"></span>
</div>
<div class="opt-hint muted">点卡片预览商品；按住卡片拖动连续范围勾选/取消，拖到顶/底自动滚动覆盖更多产品；点右上角 ✓ 单个勾选；左上角 👁 查看详情。</div>
<div id="optGridEmpty" class="opt-empty muted" hidden></div>
<div id="optProductGrid" class="opt-grid"></div>
</div>
</div>`);
}

function makeOptCard() {
  return makeCard(true);
}

// One card of the grid.
function fillOptCard(el, p) {
  fillCard(
    el,
    p,
    p && {
      classes: (opt.ticked.has(p.id) ? " checked" : "") + (opt.preview && opt.preview.id === p.id ? " previewed" : ""),
      src: thumbUrl(thumbSource(p)),
      badges: cardBadges(p),
    },
  );
}

// allTickedNow: whether every listed product is ticked, when the caller knows.
function drawSelection(allTickedNow) {
  var line = byId("optSelCount");
  var locked = !folder();
  if (line) {
    line.classList.toggle("opt-locked", locked);
    line.textContent = locked ? LOCKED_TEXT : opt.ticked.size ? "已勾选 " + opt.ticked.size + " 件" : "";
  }
  var all = byId("optSelectAll");
  if (all) {
    all.disabled = locked;
    var every = allTickedNow === undefined ? allTicked(opt.ticked, opt.visible) : allTickedNow;
    all.textContent = !locked && every ? "取消全选" : "全选";
  }
}

function drawShopPanel(shops, total) {
  var btn = byId("optShopBtn");
  if (btn) btn.textContent = opt.shops.size ? "已选 " + opt.shops.size + " 个店铺" : "全部店铺（" + total + " 件）";
  var panel = byId("optShopPanel");
  if (!panel) return;
  panel.innerHTML = String(
    html`${shops.map(function (s) {
      return html`<label class="opt-shop-row"><input type="checkbox" data-shop="${s[0]}"${opt.shops.has(s[0]) ? html` checked` : ""}> ${s[0]} <span class="muted">${s[1]}</span></label>`;
    })}`,
  );
}

function drawSorts() {
  byId("optSortBtn").textContent = opt.sortMissing ? "✓ 排序：缺图优先" : "排序：缺图优先";
  byId("optSkuSortBtn").textContent = opt.sortSku ? "✓ SKU 缺图优先" : "SKU 缺图优先";
}

export function refreshOptProducts() {
  if (!byId("optProductGrid")) return;
  var f = folder();
  var g = gridItems(state.products, { folder: f, shops: opt.shops, byMissing: opt.sortMissing, bySku: opt.sortSku });
  var present = new Set(
    g.shops.map(function (s) {
      return s[0];
    }),
  );
  var dropped = false;
  opt.shops.forEach(function (s) {
    if (!present.has(s)) {
      opt.shops.delete(s);
      dropped = true;
    }
  });
  if (dropped) g = gridItems(state.products, { folder: f, shops: opt.shops, byMissing: opt.sortMissing, bySku: opt.sortSku });
  opt.visible = g.items;
  drawShopPanel(g.shops, g.scoped.length);
  drawSorts();
  var empty = byId("optGridEmpty");
  empty.hidden = g.items.length > 0;
  empty.textContent = f ? "该文件夹暂无商品" : LOCKED_TEXT;
  opt.grid = ensureVGrid("optProductGrid", { mode: "grid", minCol: CARD_MIN_PX, gap: CARD_GAP_PX, make: makeOptCard, fill: fillOptCard });
  changedIds.clear();
  setVGridItems(opt.grid, g.items);
  drawSelection();
  // Every folder's scope, in a task of its own (at once over a list they were
  // worked out for), so that a folder's first draw finds its scope.
  setTimeout(function () {
    keepFolderScopes(state.products);
  }, 0);
}

// Runs finish products many times a second; the grid follows once a frame.
// A finished product changes only its own entry, so without a sort only the
// cards of the products finished since are drawn again, and the folder is
// not filtered again.
var refreshQueued = false;
var changedIds = new Set();
export function scheduleOptRefresh() {
  if (refreshQueued) return;
  refreshQueued = true;
  requestAnimationFrame(function () {
    refreshQueued = false;
    if (opt.grid && !opt.sortMissing && !opt.sortSku) vRedrawCards(opt.grid, changedIds);
    else refreshOptProducts();
    changedIds.clear();
  });
}

function thumbFig(u, caption) {
  return html`<figure class="opt-fig"><img alt="" src="${thumbUrl(u)}" data-zoom="${directUrl(u)}"><figcaption>${caption}</figcaption></figure>`;
}

export function renderOptResult() {
  var box = byId("optResult");
  if (!box) return;
  var p = opt.preview;
  if (!p) {
    box.innerHTML = "";
    return;
  }
  var orig = Array.isArray(p.originalImages) && p.originalImages.length ? p.originalImages : null;
  var refs = orig || p.images || [];
  var refHead = orig ? "参考图 · 原图（留存对比，" + orig.length + " 张）" : "参考图（原商品 " + refs.length + " 张，生成时自动作为参考）";
  var cover = opt.previewCover || optCover(p) || suiteOf(p)[0] || "";
  var stored = suiteOf(p);
  var n = Math.max((p.images || []).length, stored.length);
  var suite = [];
  for (var k = 0; k < n; k++) {
    var label = k === 0 ? "封面" : "图" + (k + 1);
    var u = opt.previewSuite[k] || stored[k] || "";
    if (u) {
      suite.push(html`<div class="opt-slot">${thumbFig(u, label)}<button type="button" class="btn btn-small" data-regen="${k}" title="重新生成">↻</button></div>`);
    } else if (opt.failedSlots.has(k)) {
      suite.push(html`<div class="opt-slot failed"><span>${label} 失败</span><button type="button" class="btn btn-small" data-regen="${k}" title="生成该槽位">▶</button></div>`);
    } else {
      suite.push(html`<div class="opt-slot"><span class="muted">${label} 未生成</span></div>`);
    }
  }
  var chart = p.sizeChart || (p.optimized && p.optimized.sizeChart) || "";
  box.innerHTML = String(html`<div class="opt-cur">当前商品：${p.name || "未命名"}</div>
<div class="opt-sec">${refHead}</div><div class="opt-figs">${
    refs.length
      ? refs.map(function (u, i) {
          return u ? thumbFig(u, "原图" + (i + 1)) : "";
        })
      : html`<span class="muted">该商品没有图片</span>`
  }</div>
<div class="opt-sec">首图（封面）</div><div class="opt-figs">${cover ? thumbFig(cover, "封面") : html`<span class="muted">尚未生成</span>`}</div>
<div class="opt-sec">套图（逐张）</div><div class="opt-figs">${suite}</div>
<div class="opt-sec">规格图片（尺碼表）</div><div class="opt-figs">${chart ? thumbFig(chart, "规格图片") : html`<span class="muted">该商品没有规格图片</span>`}</div>`);
}

function setStatus(text) {
  var el = byId("optStatus");
  if (el) el.textContent = text || "";
}

export function applyProductSnapshot(p) {
  if (!p || !p.id) return;
  var entry = listEntry(p.id);
  if (entry) copySnapshot(entry, p);
  changedIds.add(p.id);
  if (opt.preview && opt.preview.id === p.id) {
    opt.preview = p;
    opt.previewCover = optCover(p);
    opt.previewSuite = suiteOf(p).slice();
  }
}

var previewSeq = 0;
async function previewProduct(id) {
  var seq = ++previewSeq;
  var p = listEntry(id);
  if (!p || !Array.isArray(p.images)) {
    try {
      p = await getProduct(id);
    } catch (e) {
      if (seq === previewSeq) toast("加载商品失败：" + errorText(e), "err");
      return;
    }
  }
  if (seq !== previewSeq) return;
  opt.preview = p;
  opt.previewCover = optCover(p);
  opt.previewSuite = suiteOf(p).slice();
  opt.failedSlots = new Set();
  renderOptResult();
  refreshOptProducts();
  setStatus("");
}

export function optTargetIds() {
  return targetIds(folder(), opt.ticked, opt.preview ? opt.preview.id : "");
}

function onFolderChange() {
  opt.preview = null;
  opt.previewCover = "";
  opt.previewSuite = [];
  opt.failedSlots = new Set();
  opt.ticked.clear();
  opt.shops.clear();
  opt.failures = [];
  drawFailures();
  refreshOptProducts();
  renderOptResult();
}

export function drawFailures() {
  var el = byId("optFailPanel");
  if (el) el.innerHTML = String(failurePanelHtml(opt.failures));
}

function onGridClick(e) {
  var card = e.target.closest("[data-vid]");
  if (!card) return;
  var id = card.getAttribute("data-vid");
  var act = e.target.closest("[data-act]");
  if (act && act.getAttribute("data-act") === "view") return openEditor(id, "optimize");
  if (act && act.getAttribute("data-act") === "tick") {
    if (!folder()) return toast("请先在左侧选择文件夹", "err");
    toggleTick(opt.ticked, id);
    card.classList.toggle("checked", opt.ticked.has(id));
    return drawSelection();
  }
  previewProduct(id);
}

function bindGrid() {
  var grid = byId("optProductGrid");
  opt.grid = ensureVGrid("optProductGrid", { mode: "grid", minCol: CARD_MIN_PX, gap: CARD_GAP_PX, make: makeOptCard, fill: fillOptCard });
  grid.addEventListener("click", onGridClick);
  // A thumbnail that does not load leaves the card without a broken image.
  grid.addEventListener(
    "error",
    function (e) {
      if (thumbBroken(e.target)) e.target.style.display = "none";
    },
    true,
  );
  bindDragSelect(opt.grid, {
    ticked: function () {
      return opt.ticked;
    },
    locked: function () {
      return !folder();
    },
    changed: drawSelection,
    ended: drawSelection,
  });
  byId("optSelectAll").addEventListener("click", function () {
    if (!folder()) return;
    // The cards in the page are of the listed products: all take the state.
    var every = tickAll(opt.ticked, opt.visible);
    vMarkAll(opt.grid, every);
    drawSelection(every);
  });
  byId("optSortBtn").addEventListener("click", function () {
    opt.sortMissing = !opt.sortMissing;
    refreshOptProducts();
  });
  byId("optSkuSortBtn").addEventListener("click", function () {
    opt.sortSku = !opt.sortSku;
    refreshOptProducts();
  });
  var panel = byId("optShopPanel");
  byId("optShopBtn").addEventListener("click", function () {
    panel.hidden = !panel.hidden;
  });
  panel.addEventListener("change", function (e) {
    var s = e.target.getAttribute("data-shop");
    if (s === null) return;
    if (e.target.checked) opt.shops.add(s);
    else opt.shops.delete(s);
    opt.ticked.clear();
    refreshOptProducts();
  });
  document.addEventListener("click", function (e) {
    if (panel.hidden || e.target.closest(".opt-shop")) return;
    panel.hidden = true;
  });
}

function sideWidth(v) {
  var n = parseInt(v, 10);
  if (!isFinite(n)) return SIDE_DEFAULT;
  return Math.min(SIDE_MAX, Math.max(SIDE_MIN, n));
}

function bindSplitter() {
  var layout = byId("optLayout");
  var split = byId("optSplitter");
  var lockBtn = byId("optLockBtn");
  var width = sideWidth(storedText("optSideW"));
  var locked = storedText("optSideLocked") === "1";
  var apply = function () {
    layout.style.setProperty("--opt-side-w", width + "px");
    lockBtn.textContent = locked ? "解除固定" : "固定宽度";
    split.classList.toggle("locked", locked);
  };
  apply();
  lockBtn.addEventListener("click", function () {
    locked = !locked;
    storeText("optSideLocked", locked ? "1" : "0");
    apply();
  });
  var drag = null;
  split.addEventListener("pointerdown", function (e) {
    if (locked || e.target === lockBtn) return;
    drag = { x: e.clientX, w: width, id: e.pointerId };
    split.setPointerCapture(e.pointerId);
  });
  split.addEventListener("pointermove", function (e) {
    if (!drag || e.pointerId !== drag.id) return;
    width = sideWidth(drag.w + (e.clientX - drag.x));
    apply();
  });
  var end = function (e) {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    storeText("optSideW", String(width));
  };
  split.addEventListener("pointerup", end);
  split.addEventListener("pointercancel", end);
}

function bindPreview() {
  byId("optResult").addEventListener("click", function (e) {
    var img = e.target.closest("img[data-zoom]");
    if (img) return openZoom(img.getAttribute("data-zoom"), img.getAttribute("src"));
    var b = e.target.closest("[data-regen]");
    if (b && opt.preview) runs.single(parseInt(b.getAttribute("data-regen"), 10));
  });
}

var runs = null;
var inited = false;

function initOptimize() {
  buildPage();
  if (inited) {
    initConcurrency();
    refreshOptProducts();
    return;
  }
  inited = true;
  bindSplitter();
  var toggle = byId("optPromptToggle");
  toggle.addEventListener("click", function () {
    var body = byId("optPromptBody");
    body.hidden = !body.hidden;
  });
  var sel = byId("optFolder");
  registerFolderPicker(sel, "全部", byId("optFolderTree"));
  sel.addEventListener("change", onFolderChange);
  bindGrid();
  byId("optLogClear").addEventListener("click", optLogClear);
  bindPreview();
  runs = bindRuns({
    targets: optTargetIds,
    folder: folder,
    entry: listEntry,
    snapshot: applyProductSnapshot,
    refresh: scheduleOptRefresh,
    redraw: function () {
      refreshOptProducts();
      renderOptResult();
    },
    renderPreview: renderOptResult,
    preview: function () {
      return opt.preview;
    },
    failedSlots: function () {
      return opt.failedSlots;
    },
    setFailures: function (list) {
      opt.failures = list;
      drawFailures();
    },
    shown: function () {
      return activePage() === "optimize";
    },
  });
  initConcurrency();
  var wm = pageHook("watermark", "initWatermark");
  if (wm) wm();
  refreshOptProducts();
}

registerInit("optimize", initOptimize);
registerPage("optimize", { refresh: refreshOptProducts });
onProductsChanged(refreshOptProducts);
