// The cloud library export page "导出拼多多采集商品": the seller's cloud
// library of phone-collected products, the ones already pulled marked, and
// the pull into a folder, the delete from the cloud, the library site and
// the import of the collection tool's text file. Rules in exportpdd_logic.js.

import { byId } from "../frame/dom.js";
import { deskCall } from "../frame/desk.js";
import { loadFolders, registerFolderPicker } from "../library/folders.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { registerPage } from "../frame/nav.js";
import {
  errorsText,
  importToast,
  itemIdOf,
  librarySiteUrl,
  pullBar,
  pullToast,
  refreshBar,
  repullConfirm,
  unpulledIds,
} from "./exportpdd_logic.js";
import { toast } from "../frame/toast.js";
import { virtualRows } from "../widgets/vrows.js";

var ROW_PX = 36;
var REFRESH_POLL_MS = 250;
var PULL_POLL_MS = 300;
var REFRESH_BAR_HIDE_MS = 1500;
var PULL_BAR_HIDE_MS = 1200;
var REASONS_TOAST_MS = 1500;

var xp = {
  built: false,
  list: [],
  pulled: new Set(),
  ticks: new Set(),
  rows: null,
  refreshing: false,
  pulling: false,
  hideTimer: 0,
};

function showBar(pct, text) {
  clearTimeout(xp.hideTimer);
  byId("xp-bar").hidden = false;
  byId("xp-bar-fill").style.width = pct + "%";
  byId("xp-bar-text").textContent = text;
}

function hideBarLater(ms) {
  clearTimeout(xp.hideTimer);
  xp.hideTimer = setTimeout(function () {
    byId("xp-bar").hidden = true;
  }, ms);
}

// Reads a progress record every ms and draws it while it runs and busy()
// holds; only the bar changes, never the list.
// Reads the progress every ms while the work runs; stop() ends it, and an
// answer still on its way then draws nothing over the outcome.
function pollProgress(method, ms, barOf) {
  var stopped = false;
  var timer = setInterval(async function () {
    try {
      var pr = await deskCall(method);
      if (stopped || !pr || pr.status !== "running") return;
      var b = barOf(pr);
      showBar(b.pct, b.text);
    } catch (e) {
      // The next read may answer.
    }
  }, ms);
  return {
    stop: function () {
      stopped = true;
      clearInterval(timer);
    },
  };
}

function rowHtml(row) {
  var id = itemIdOf(row);
  return html`<div class="xp-row" data-xid="${id}"><input type="checkbox" data-xtick="1"${xp.ticks.has(id) ? html` checked` : ""}>
<span class="xp-name">${(row && row.name) || "(未命名商品)"}</span>${xp.pulled.has(id) ? html`<span class="badge badge-ok">已拉取</span>` : ""}</div>`;
}

function drawCount() {
  byId("xp-ticked").textContent = xp.ticks.size ? "已勾选 " + xp.ticks.size + " 件" : "";
}

function drawList() {
  var empty = !xp.list.length;
  byId("xp-summary").textContent = empty ? "采集库暂无商品，点「刷新」同步" : "采集库共 " + xp.list.length + " 件商品";
  byId("xp-table").hidden = empty;
  xp.rows.set(xp.list);
  drawCount();
}

function setTicks(ids) {
  xp.ticks = new Set(ids);
  byId("xp-head").checked = false;
  xp.rows.redraw();
  drawCount();
}

function allIds() {
  return xp.list.map(itemIdOf).filter(Boolean);
}

async function pulledSet() {
  try {
    var ids = await deskCall("GetPulledPddItemIds");
    return new Set(Array.isArray(ids) ? ids.map(String) : []);
  } catch (e) {
    return new Set();
  }
}

async function refresh() {
  if (xp.refreshing) return;
  xp.refreshing = true;
  var btn = byId("xp-refresh");
  btn.disabled = true;
  btn.textContent = "🔄 刷新中…";
  showBar(0, "同步中… 0%");
  loadFolders();
  var poll = pollProgress("GetRefreshProgress", REFRESH_POLL_MS, refreshBar);
  try {
    var list = await deskCall("ListPddCloudProducts");
    poll.stop();
    xp.list = Array.isArray(list) ? list : [];
    xp.pulled = await pulledSet();
    var known = new Set(allIds());
    xp.ticks.forEach(function (id) {
      if (!known.has(id)) xp.ticks.delete(id);
    });
    drawList();
    showBar(100, "完成 · 共 " + xp.list.length + " 件");
  } catch (e) {
    poll.stop();
    byId("xp-summary").textContent = "加载失败：" + errorText(e);
    showBar(0, "失败：" + errorText(e));
  } finally {
    poll.stop();
    xp.refreshing = false;
    btn.disabled = false;
    btn.textContent = "🔄 刷新";
    hideBarLater(REFRESH_BAR_HIDE_MS);
  }
}

async function openSite() {
  try {
    // The cloud the desktop itself talks to, so the site and the library match.
    var config = await deskCall("GetConfig");
    var base = config && typeof config.cloudBaseUrl === "string" ? config.cloudBaseUrl.trim() : "";
    if (!base) return toast("未配置云端服务器", "err");
    await deskCall("OpenBrowser", [librarySiteUrl(base, state.username)]);
  } catch (e) {
    toast("打开网站失败：" + errorText(e), "err");
  }
}

async function receiveTxt() {
  var btn = byId("xp-import");
  btn.disabled = true;
  btn.textContent = "接收中…";
  try {
    var r = await deskCall("ImportKeloExportFile");
    // A cancelled dialog answers nothing.
    if (r) {
      var t = importToast(r);
      toast(t.text, t.type);
      var why = errorsText(r.errors);
      // Later, or the counts would be replaced before anyone saw them.
      if (why)
        setTimeout(function () {
          toast("失败原因：" + why, "warn");
        }, REASONS_TOAST_MS);
    }
  } catch (e) {
    toast("接收失败：" + errorText(e), "err");
  } finally {
    btn.disabled = false;
    btn.textContent = "📥 接收 TXT";
  }
}

async function deleteTicked() {
  if (!xp.ticks.size) return toast("请先勾选要删除的商品", "warn");
  if (!window.confirm("确定从采集库删除选中的 " + xp.ticks.size + " 个商品？删除后刷新将不再显示。")) return;
  var btn = byId("xp-delete");
  btn.disabled = true;
  btn.textContent = "删除中…";
  try {
    var r = (await deskCall("DeletePddCloudProducts", [Array.from(xp.ticks)])) || {};
    toast("已从采集库删除 " + (Number(r.deleted) || 0) + " 个商品", "ok");
    xp.ticks.clear();
  } catch (e) {
    toast("删除失败：" + errorText(e), "err");
  } finally {
    btn.disabled = false;
    btn.textContent = "批量删除";
  }
  refresh();
}

async function pullTicked() {
  if (xp.pulling) return;
  if (!xp.ticks.size) return toast("请先勾选要拉取的商品", "warn");
  var ask = repullConfirm(xp.ticks, xp.pulled);
  if (ask && !window.confirm(ask)) return;
  var ids = Array.from(xp.ticks);
  xp.pulling = true;
  var btn = byId("xp-pull");
  btn.disabled = true;
  btn.textContent = "拉取中…";
  showBar(0, "准备中… 0%");
  var poll = pollProgress("GetPullProgress", PULL_POLL_MS, pullBar);
  try {
    var r = (await deskCall("PullPddProducts", [ids, byId("xp-folder").value])) || {};
    poll.stop();
    showBar(100, "完成 · 已拉取 " + (Number(r.pulled) || 0) + " 件");
    var t = pullToast({ pulled: r.pulled, errors: errorsText(r.errors) }, ids.length);
    toast(t.text, t.type);
    xp.pulled = await pulledSet();
    xp.rows.redraw();
  } catch (e) {
    poll.stop();
    showBar(0, "失败");
    toast("拉取失败：" + errorText(e), "err");
  } finally {
    poll.stop();
    xp.pulling = false;
    btn.disabled = false;
    btn.textContent = "📥 拉取到Ventu";
    hideBarLater(PULL_BAR_HIDE_MS);
  }
}

function buildPage() {
  var page = byId("page-exportpdd");
  if (!page || xp.built) return;
  xp.built = true;
  page.innerHTML = `<div class="set-section xp-page"><h2>导出拼多多采集商品</h2>
<div class="set-row"><button type="button" class="btn" id="xp-refresh">🔄 刷新</button>
<button type="button" class="btn" id="xp-site">🌐 采集库网站</button>
<button type="button" class="btn" id="xp-import">📥 接收 TXT</button>
<button type="button" class="btn btn-danger" id="xp-delete">批量删除</button>
目标文件夹 <select id="xp-folder"></select>
<button type="button" class="btn btn-primary" id="xp-pull">📥 拉取到Ventu</button></div>
<div id="xp-bar" class="xp-bar" hidden><div id="xp-bar-fill" class="xp-bar-fill"></div><span id="xp-bar-text"></span></div>
<div class="set-row"><span id="xp-summary" class="muted">采集库暂无商品，点「刷新」同步</span>
<button type="button" class="btn btn-small" id="xp-all">全选</button>
<button type="button" class="btn btn-small" id="xp-unpulled">选取未拉取过的产品</button>
<button type="button" class="btn btn-small" id="xp-none">全不选</button><span id="xp-ticked"></span></div>
<div id="xp-table" class="xp-table" hidden><div class="xp-row xp-head"><input type="checkbox" id="xp-head"><span class="xp-name">商品名称</span></div>
<div id="xp-rows" class="xp-rows"></div></div></div>`;
  xp.rows = virtualRows(byId("xp-rows"), rowHtml, ROW_PX);
  registerFolderPicker(byId("xp-folder"), "未分类");
  byId("xp-refresh").addEventListener("click", refresh);
  byId("xp-site").addEventListener("click", openSite);
  byId("xp-import").addEventListener("click", receiveTxt);
  byId("xp-delete").addEventListener("click", deleteTicked);
  byId("xp-pull").addEventListener("click", pullTicked);
  byId("xp-all").addEventListener("click", function () {
    setTicks(allIds());
  });
  byId("xp-unpulled").addEventListener("click", function () {
    setTicks(unpulledIds(xp.list, xp.pulled));
  });
  byId("xp-none").addEventListener("click", function () {
    setTicks([]);
  });
  byId("xp-head").addEventListener("change", function (ev) {
    var on = ev.target.checked;
    setTicks(on ? allIds() : []);
    ev.target.checked = on;
  });
  byId("xp-rows").addEventListener("change", function (ev) {
    if (!ev.target.matches("[data-xtick]")) return;
    var id = ev.target.closest("[data-xid]").getAttribute("data-xid");
    if (ev.target.checked) xp.ticks.add(id);
    else xp.ticks.delete(id);
    drawCount();
  });
}

function enter() {
  buildPage();
  refresh();
}

registerPage("exportpdd", { refresh: enter });
