// The title page "AI 优化标题": the title AI's settings, the hot-search
// keyword library, one folder's products in a 48-px list with drag
// selection, and the single and batch rewrites that write each new title
// straight back into the product (title_logic.js holds the rules).

import { updateProduct } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { deskCall, hasDesktop } from "../frame/desk.js";
import { openEditor } from "../library/editor.js";
import { registerFolderPicker } from "../library/folders.js";
import { listEntry, state, storeText, storedText } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html, parsed } from "../frame/html.js";
import { thumbUrl } from "../frame/images.js";
import { registerInit, registerPage } from "../frame/nav.js";
import { coverOf } from "../library/plist_logic.js";
import { onProductsChanged } from "../library/products.js";
import { fillThumb, thumbBroken } from "../widgets/thumbs.js";
import {
  CONC_DEFAULT,
  KW_LIMITS,
  MAX_LEN_DEFAULT,
  MIN_LEN_DEFAULT,
  chosenMode,
  folderProducts,
  keywordText,
  kwLimitOf,
  lenOf,
  modeLabel,
  parseLibrary,
  runTitleBatches,
  titleRequest,
} from "./title_logic.js";
import { clearLog, logTo, toast } from "../frame/toast.js";
import { allTicked, bindRowDrag, tickAll, toggleTick, virtualRows } from "../widgets/vrows.js";

var ROW_PX = 48;
var KW_LIMIT_KEY = "keloTitleKwLimit";
var CONFIG_RELOAD_MS = 500;
var NO_BACKEND = "后端未就绪";
var LOCKED_LIST = "请先选择文件夹，才能勾选商品优化标题";
var LOCKED_COUNT = "请先选择文件夹，才能勾选商品";

var tt = {
  built: false,
  opened: false,
  list: null,
  items: [],
  ticks: new Set(),
  current: "",
  running: false,
  // Whether the run is a batch, which "■ 停止" can stop.
  batch: false,
  stop: false,
  kwText: "",
};

function folderValue() {
  var sel = byId("tt-folder");
  return sel ? sel.value : "";
}

function thumbOf(p) {
  return (p.optimized && p.optimized.cover) || p.optimizedCover || coverOf(p);
}

var ROW_SKELETON =
  '<div class="tt-row"><button type="button" class="btn btn-small" title="查看详情">👁</button>' +
  '<span class="tt-tick" data-tick="1"></span><span class="tt-thumb"></span><span class="tt-name"></span></div>';
var rowMade = null;

function makeRow() {
  if (!rowMade) rowMade = parsed(ROW_SKELETON);
  return rowMade.cloneNode(true);
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// One row, filled in place: the list keeps its rows' elements as it scrolls.
function fillRow(el, p) {
  var ticked = tt.ticks.has(p.id);
  setAttr(el, "class", "tt-row" + (ticked ? " ticked" : "") + (tt.current === p.id ? " current" : ""));
  setAttr(el, "data-pick", String(p.id));
  setAttr(el.children[0], "data-view", String(p.id));
  setText(el.children[1], ticked ? "☑" : "☐");
  fillThumb(el.children[2], thumbUrl(thumbOf(p)), '<span class="tt-thumb"></span>', "tt-thumb");
  var name = el.children[3];
  setAttr(name, "title", p.name || "");
  setText(name, p.name || "未命名");
}

function rowEl(id) {
  return byId("tt-list").querySelector('[data-pick="' + CSS.escape(id) + '"]');
}

function markRow(id, on) {
  var el = rowEl(id);
  if (!el) return;
  el.classList.toggle("ticked", on);
  var t = el.querySelector("[data-tick]");
  if (t) t.textContent = on ? "☑" : "☐";
}

function locked() {
  return !folderValue();
}

function drawButtons() {
  var folder = !locked();
  byId("tt-one").disabled = !(folder && tt.current && !tt.running);
  byId("tt-batch").disabled = !(folder && tt.ticks.size > 0 && !tt.running);
  byId("tt-stop").hidden = !tt.running || !tt.batch;
}

function drawCount() {
  var line = byId("tt-count");
  if (locked()) {
    line.textContent = LOCKED_COUNT;
    line.className = "sel-warn";
  } else {
    line.textContent = "已勾选 " + tt.ticks.size + " 件";
    line.className = "";
  }
  var all = byId("tt-all");
  all.disabled = locked();
  all.textContent = allTicked(tt.ticks, tt.items) ? "取消全选" : "全选";
  drawButtons();
}

function drawList() {
  if (!tt.built) return;
  var folder = folderValue();
  tt.items = folderProducts(state.products, folder, byId("tt-search").value);
  if (tt.current && !tt.items.some(isCurrent)) tt.current = "";
  tt.list.set(tt.items);
  var empty = byId("tt-empty");
  empty.hidden = !!folder && tt.items.length > 0;
  empty.textContent = folder ? "该文件夹暂无商品" : LOCKED_LIST;
  drawCount();
}

function isCurrent(p) {
  return p.id === tt.current;
}

function log(line) {
  logTo(byId("tt-log"), line);
}

function setStatus(text) {
  byId("tt-status").textContent = text;
}

function options() {
  return {
    mode: byId("tt-mode").value,
    keywords: tt.kwText,
    minLen: lenOf(byId("tt-min").value, MIN_LEN_DEFAULT),
    maxLen: lenOf(byId("tt-max").value, MAX_LEN_DEFAULT),
    prefix: byId("tt-prefix").value,
  };
}

// Writes the new name into the product and its list entry; answers the
// name as stored.
async function writeName(p, title) {
  var saved = await updateProduct(p.id, { name: title });
  var name = saved && typeof saved.name === "string" ? saved.name : title;
  p.name = name;
  if (saved && saved.updatedAt) p.updatedAt = saved.updatedAt;
  return name;
}

function parseAnswer(v) {
  return typeof v === "string" ? (v.trim() ? JSON.parse(v) : null) : v;
}

async function loadModes() {
  var sel = byId("tt-mode");
  try {
    var modes = parseAnswer(await deskCall("ListTitleModes"));
    modes = Array.isArray(modes) ? modes : [];
    sel.innerHTML = html`${modes.map(function (m) {
      return html`<option value="${m.key}">${modeLabel(m)}</option>`;
    })}`;
    sel.value = chosenMode(modes);
  } catch (e) {
    log("加载标题模式失败：" + errorText(e));
  }
}

async function loadTitleConfig() {
  var st = byId("tt-key-state");
  if (!hasDesktop()) {
    st.textContent = NO_BACKEND;
    return;
  }
  try {
    var c = parseAnswer(await deskCall("GetTitleConfig")) || {};
    byId("tt-base").value = c.baseUrl || "";
    byId("tt-model").value = c.model || "";
    st.textContent = c.hasKey ? "已填 Key" : "未填 Key";
    st.className = c.hasKey ? "badge badge-ok" : "badge badge-warn";
  } catch (e) {
    st.textContent = "加载失败：" + errorText(e);
    st.className = "badge badge-bad";
  }
}

async function saveTitleConfig() {
  if (!hasDesktop()) return toast(NO_BACKEND, "err");
  var key = byId("tt-key");
  try {
    await deskCall("SaveTitleConfig", [byId("tt-base").value.trim(), byId("tt-model").value.trim(), key.value.trim()]);
  } catch (e) {
    toast("保存失败：" + errorText(e), "err");
    return;
  }
  key.value = "";
  byId("tt-save-state").textContent = "已保存";
  toast("标题优化配置已保存", "ok");
  setTimeout(loadTitleConfig, CONFIG_RELOAD_MS);
}

function showKeywords(list, countText) {
  tt.kwText = keywordText(list, kwLimitOf(storedText(KW_LIMIT_KEY)));
  byId("tt-kw-count").textContent = countText;
  byId("tt-kw-text").textContent = tt.kwText;
}

async function loadKeywords(silent) {
  var list;
  try {
    list = parseLibrary(await deskCall("LoadKeywordLibrary"));
  } catch (e) {
    if (!silent) toast("加载词库失败：" + errorText(e), "err");
    return;
  }
  showKeywords(list, "共 " + list.length + " 词");
  if (!silent) toast(list.length ? "已加载词库 " + list.length + " 词" : "词库为空", list.length ? "ok" : "");
}

async function importKeywords() {
  var r;
  try {
    r = parseAnswer(await deskCall("ImportKeywordLibrary"));
  } catch (e) {
    toast("导入失败：" + errorText(e), "err");
    return;
  }
  // A cancelled dialog answers nothing.
  if (!r) return;
  var added = Number(r.added) || 0;
  var list = Array.isArray(r.list) ? r.list : [];
  showKeywords(list, "共 " + (Number(r.total) || list.length) + " 词" + (added ? "，本次新增 " + added : ""));
  toast("导入成功，新增 " + added + " 词", "ok");
}

async function optimizeCurrent() {
  var p = listEntry(tt.current);
  if (!p || tt.running || locked()) return;
  tt.running = true;
  tt.batch = false;
  drawButtons();
  setStatus("优化中…");
  var old = p.name || "";
  try {
    var r = parseAnswer(await deskCall("OptimizeTitle", [titleRequest(p, options())])) || {};
    var title = typeof r.title === "string" ? r.title.trim() : "";
    if (!title) throw new Error("优化结果为空");
    var name = await writeName(p, title);
    log("✓ " + old + " → " + name);
    var cut = Array.isArray(r.stripped) ? r.stripped : [];
    byId("tt-result").innerHTML = html`<div class="tt-result-head">优化结果（已写回商品名）</div><div class="tt-result-title">${name}</div>${
      cut.length ? html`<div class="muted">已移除禁用词：${cut.join("、")}</div>` : ""
    }`;
    setStatus("");
    toast("标题已优化并写回", "ok");
    tt.list.redraw();
  } catch (e) {
    log("✗ " + old + "：" + errorText(e));
    setStatus("");
    toast("优化失败：" + errorText(e), "err");
  } finally {
    tt.running = false;
    drawButtons();
  }
}

async function optimizeTicked() {
  if (tt.running || locked() || !tt.ticks.size) return;
  var products = Array.from(tt.ticks).map(listEntry).filter(Boolean);
  if (!products.length) return;
  tt.running = true;
  tt.batch = true;
  tt.stop = false;
  drawButtons();
  setStatus("批量优化 0/" + products.length + "…");
  var opts = options();
  var out;
  try {
    out = await runTitleBatches({
      products: products,
      conc: byId("tt-conc").value,
      request: function (p) {
        return titleRequest(p, opts);
      },
      optimize: async function (reqs) {
        return parseAnswer(await deskCall("OptimizeTitleBatch", [reqs]));
      },
      write: writeName,
      stopped: function () {
        return tt.stop;
      },
      log: log,
      progress: function (s) {
        if (!tt.stop) setStatus("批量优化 " + s.done + "/" + s.total + "（成功 " + s.ok + " / 失败 " + s.failed + "）");
      },
    });
  } finally {
    tt.running = false;
    tt.batch = false;
    drawButtons();
  }
  setStatus("完成：成功 " + out.ok + "，失败 " + out.failed + (out.stopped ? "（已停止）" : ""));
  log("======== 批量优化结束：成功 " + out.ok + " / 失败 " + out.failed + " ========");
  drawList();
}

function stopRun() {
  if (!tt.running) return;
  tt.stop = true;
  setStatus("正在停止…");
}

function buildPage() {
  var page = byId("page-title");
  if (!page || tt.built) return;
  tt.built = true;
  page.innerHTML = `<div class="pc-layout"><div class="pc-left tt-side">
<h2>AI 优化标题</h2>
<div class="set-section"><h3>标题优化设置</h3>
<div class="set-row">API Key <input id="tt-key" type="password" placeholder="留空 = 不修改已保存的 Key" autocomplete="off"> <span id="tt-key-state" class="badge"></span></div>
<div class="set-row">接口地址 <input id="tt-base" type="text" class="tt-wide" autocomplete="off"></div>
<div class="set-row">模型 <input id="tt-model" type="text" autocomplete="off"></div>
<div class="set-row"><button type="button" class="btn btn-primary" id="tt-save">💾 保存配置</button><span id="tt-save-state" class="muted"></span></div></div>
<div class="set-section"><h3>🔍 热搜词库</h3>
<div class="set-row"><span id="tt-kw-count">共 0 词</span> 推荐词数 <select id="tt-kw-limit"></select>
<button type="button" class="btn btn-small" id="tt-kw-load">重新加载</button>
<button type="button" class="btn btn-small" id="tt-kw-import">📥 导入热搜词库</button></div>
<div class="muted">已自动加载内置热搜词；AI 只会挑选和商品相关的词写进标题。可导入热搜词 .xlsx 导出文件补充更多词。</div>
<details><summary>推荐关键词</summary><pre id="tt-kw-text" class="log-box"></pre></details></div>
<div class="set-section"><h3>优化选项</h3>
<div class="set-row">模式 <select id="tt-mode"></select></div>
<div class="set-row">最短 <input id="tt-min" type="number" min="0" class="ed-num" value="${MIN_LEN_DEFAULT}">
最长 <input id="tt-max" type="number" min="0" class="ed-num" value="${MAX_LEN_DEFAULT}"> 字</div>
<div class="set-row">标题前缀 <input id="tt-prefix" type="text" autocomplete="off"></div>
<div class="set-row">并发 <input id="tt-conc" type="number" min="1" max="500" class="ed-num" value="${CONC_DEFAULT}"> <span class="muted">每批 20 个</span></div>
<div class="set-row"><button type="button" class="btn btn-primary" id="tt-one" disabled>✨ 优化当前标题</button>
<button type="button" class="btn btn-primary" id="tt-batch" disabled>🚀 批量优化标题（勾选）</button>
<button type="button" class="btn btn-danger" id="tt-stop" hidden>■ 停止</button></div>
<div id="tt-status" class="muted"></div><div id="tt-result" class="tt-result"></div></div>
<div class="set-section"><div class="set-row"><b>进度日志</b><button type="button" class="btn btn-small" id="tt-log-clear">清空</button></div>
<pre id="tt-log" class="log-box"></pre></div></div>
<div class="pc-main"><div class="tt-body"><div class="tt-folders"><select id="tt-folder" hidden></select><div id="tt-folder-tree" class="ftree"></div></div>
<div class="tt-main"><div class="plist-bar"><input id="tt-search" type="search" placeholder="搜索商品名称 / 商品ID / 店铺" autocomplete="off">
<span id="tt-count"></span><button type="button" class="btn btn-small" id="tt-all">全选</button></div>
<div class="muted">点行设为当前商品；点 ☐ 勾选；按住拖动连续勾选/取消，拖到顶/底自动滚动。</div>
<div id="tt-empty" class="tt-empty"></div><div id="tt-list" class="plist tt-list"></div></div></div></div></div>`;
  var limit = byId("tt-kw-limit");
  limit.innerHTML = html`${KW_LIMITS.map(function (n) {
    return html`<option value="${n}">${n}</option>`;
  })}`;
  limit.value = String(kwLimitOf(storedText(KW_LIMIT_KEY)));
  limit.addEventListener("change", function () {
    storeText(KW_LIMIT_KEY, limit.value);
    loadKeywords(true);
  });
  tt.list = virtualRows(byId("tt-list"), { make: makeRow, fill: fillRow }, ROW_PX);
  bindRowDrag(tt.list, {
    items: function () {
      return tt.items;
    },
    ticks: tt.ticks,
    locked: locked,
    mark: markRow,
    changed: drawCount,
  });
  registerFolderPicker(byId("tt-folder"), "全部", byId("tt-folder-tree"), "文件夹");
  byId("tt-folder").addEventListener("change", function () {
    tt.ticks.clear();
    tt.current = "";
    drawList();
  });
  byId("tt-search").addEventListener("input", drawList);
  byId("tt-list").addEventListener("click", function (ev) {
    var view = ev.target.closest("[data-view]");
    if (view) return openEditor(view.getAttribute("data-view"), "title");
    var row = ev.target.closest("[data-pick]");
    if (!row) return;
    var id = row.getAttribute("data-pick");
    if (ev.target.closest("[data-tick]")) {
      if (locked()) return;
      toggleTick(tt.ticks, id);
      markRow(id, tt.ticks.has(id));
      drawCount();
      return;
    }
    tt.current = id;
    tt.list.redraw();
    drawButtons();
  });
  // A thumbnail that does not load leaves an empty square.
  byId("tt-list").addEventListener(
    "error",
    function (ev) {
      if (thumbBroken(ev.target)) ev.target.style.visibility = "hidden";
    },
    true,
  );
  byId("tt-all").addEventListener("click", function () {
    if (locked()) return;
    tickAll(tt.ticks, tt.items);
    tt.list.redraw();
    drawCount();
  });
  byId("tt-save").addEventListener("click", saveTitleConfig);
  byId("tt-kw-load").addEventListener("click", function () {
    loadKeywords(false);
  });
  byId("tt-kw-import").addEventListener("click", importKeywords);
  byId("tt-one").addEventListener("click", optimizeCurrent);
  byId("tt-batch").addEventListener("click", optimizeTicked);
  byId("tt-stop").addEventListener("click", stopRun);
  byId("tt-log-clear").addEventListener("click", function () {
    clearLog(byId("tt-log"));
  });
  // The list may arrive after the tab opened.
  onProductsChanged(drawList);
}

function enterTitle() {
  buildPage();
  if (!tt.opened) {
    tt.opened = true;
    loadModes();
    loadTitleConfig();
    loadKeywords(true);
  }
  drawList();
}

registerInit("title", buildPage);
registerPage("title", { refresh: enterTitle });
