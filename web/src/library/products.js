// The "商品" page: toolbar, shop filter, the list in three views, pager,
// selection, delete and new. The list is the library's page form, refreshed
// by its changes (listProductsForPage), and draws only the lines in view
// (see plist_view.js).

import { createProduct, deleteProduct, listProductsForPage } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { openEditor } from "./editor.js";
import { attachProductsPage, loadFolders } from "./folders.js";
import { state, storeText } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { pageHook, pageScroller, registerInit, registerPage } from "../frame/nav.js";
import { drawnProducts, nextSort, pageSizeOf, pagerNumbers, scopeOf, shopNameOf } from "./plist_logic.js";
import { listState } from "./plist_state.js";
import { redrawVisibleLines, showVirtualList } from "./plist_view.js";
import { checked, selLocked } from "../frame/text.js";
import { toast } from "../frame/toast.js";

var VIEW_MODES = { table: true, card: true, video: true };

if (!VIEW_MODES[state.viewMode]) state.viewMode = "table";

// Pages that show products (AI images, upload) redraw through this.
var productListeners = [];
export function onProductsChanged(fn) {
  productListeners.push(fn);
}
export function notifyProductsChanged() {
  for (var i = 0; i < productListeners.length; i++) {
    try {
      productListeners[i]();
    } catch (e) {
      console.error(e);
    }
  }
}

export function buildProductsPage() {
  var page = byId("page-products");
  if (!page || byId("prod-list")) return;
  page.innerHTML =
    '<div class="plist-layout">' +
    '<aside id="folder-tree" class="ftree"></aside>' +
    '<div class="plist-main">' +
    '<div class="plist-bar">' +
    '<input id="prod-search" type="search" placeholder="搜索名称 / 商品ID / 店铺 / 平台" autocomplete="off">' +
    '<span class="view-switch" id="view-switch">' +
    '<button type="button" class="btn btn-small" data-view="table">表格</button>' +
    '<button type="button" class="btn btn-small" data-view="card">卡片</button>' +
    '<button type="button" class="btn btn-small" data-view="video">视频</button></span>' +
    '<label class="page-size">每页 <select id="page-size">' +
    '<option value="50">50</option><option value="500">500</option><option value="1000">1000</option><option value="all">全部</option>' +
    "</select></label>" +
    '<button type="button" class="btn btn-small" id="prod-refresh">刷新</button>' +
    '<button type="button" class="btn btn-small btn-primary" id="prod-new">新建</button>' +
    '<button type="button" class="btn btn-small" id="trash-open">回收站</button>' +
    "</div>" +
    '<div id="shop-filter" class="shop-filter"></div>' +
    '<div class="plist-bar">' +
    '<span id="prod-count" class="prod-count"></span>' +
    '<span id="sel-line" class="sel-line"></span>' +
    '<button type="button" class="btn btn-small" id="select-all">全选</button>' +
    '<button type="button" class="btn btn-small" id="batch-edit">批量编辑</button>' +
    '<button type="button" class="btn btn-small btn-danger" id="batch-del">批量删除</button>' +
    "</div>" +
    '<div id="prod-list" class="plist"></div>' +
    '<div id="pager" class="pager"></div>' +
    "</div></div>";
}

function drawRefreshButton() {
  var b = byId("prod-refresh");
  if (!b) return;
  var busy = listState.refreshing > 0;
  b.disabled = busy;
  b.innerHTML = busy ? '<span class="spinner" aria-hidden="true"></span>刷新中…' : "刷新";
}

export async function refreshProducts() {
  var seq = ++listState.seq;
  listState.refreshing++;
  drawRefreshButton();
  try {
    var list;
    try {
      list = await listProductsForPage(function (part, total) {
        if (seq === listState.seq) drawFirstPart(part, total);
      });
      if (!Array.isArray(list)) list = [];
    } catch (e) {
      toast("加载商品失败：" + errorText(e), "err");
      list = [];
    }
    if (seq !== listState.seq) return;
    listState.partTotal = 0;
    state.products = list;
    dropGoneSelection(list);
    rebuildShopFilter();
    drawProductList();
    var scope = state.curFolder;
    await loadFolders();
    if (seq !== listState.seq) return;
    // The folder fallback may have changed the scope: then the list again, in
    // a task after the tree's. Over 50,000 products a redraw of the same
    // list is a long frame for nothing.
    if (state.curFolder !== scope) {
      await nextTask();
      if (seq !== listState.seq) return;
      rebuildShopFilter();
      drawProductList();
    }
    // The other pages in a task of their own.
    await nextTask();
    if (seq !== listState.seq) return;
    notifyProductsChanged();
  } finally {
    listState.refreshing--;
    drawRefreshButton();
  }
}

// Over 50,000 products a refresh draws in steps, each a task of its own, so
// that the window paints between them.
function nextTask() {
  return new Promise(function (resolve) {
    setTimeout(resolve, 0);
  });
}

// Ticked ids no longer listed are unticked; with nothing ticked there is
// nothing to index.
function dropGoneSelection(list) {
  if (state.selected.size === 0) return;
  var live = new Set(
    list.map(function (p) {
      return p.id;
    }),
  );
  state.selected.forEach(function (id) {
    if (!live.has(id)) state.selected.delete(id);
  });
}

// The first part of a first load is drawn when the rows in view are those the
// whole list will show: the whole library, unfiltered, unsorted, in list
// order, the page inside the part.
function drawFirstPart(part, total) {
  if (state.products.length > 0 || state.curFolder || listState.shops.size > 0 || state.search) return;
  if (listState.sortKey || state.viewMode === "video") return;
  var size = listState.pageSize;
  if (size !== "all" && Math.max(1, listState.page) * Number(size) > part.length) return;
  if (typeof total !== "number" || total < part.length) return;
  state.products = part;
  listState.partTotal = total;
  drawProductList();
}

export function rebuildShopFilter() {
  var box = byId("shop-filter");
  if (!box) return;
  var counts = new Map();
  var scoped = scopeOf(state.products, state.curFolder);
  for (var i = 0; i < scoped.length; i++) {
    var s = shopNameOf(scoped[i]);
    counts.set(s, (counts.get(s) || 0) + 1);
  }
  listState.shops.forEach(function (s) {
    if (!counts.has(s)) listState.shops.delete(s);
  });
  var names = Array.from(counts.keys()).sort();
  box.innerHTML = names.length
    ? html`<span class="shop-filter-head">店铺：</span>${names.map(function (s) {
        return html`<label class="shop-chip"><input type="checkbox" data-shop="${s}"${checked(listState.shops.has(s))}>${s} <span class="muted">${counts.get(s)}</span></label>`;
      })}`
    : "";
}

function currentDraw() {
  var d = drawnProducts(state.products, {
    folder: state.curFolder,
    shops: listState.shops,
    pageSize: listState.pageSize,
    page: listState.page,
    search: state.search,
    sortKey: listState.sortKey,
    sortDir: listState.sortDir,
    video: state.viewMode === "video",
  });
  if (listState.partTotal > d.total) {
    d.total = listState.partTotal;
    d.pages = listState.pageSize === "all" ? 1 : Math.ceil(d.total / Number(listState.pageSize));
  }
  return d;
}

export function drawProductList() {
  var d = currentDraw();
  listState.page = d.page;
  listState.drawn = d.items;
  var count = byId("prod-count");
  if (count) count.textContent = state.search ? "匹配 " + d.items.length + " 个（共 " + d.total + " 个商品）" : "共 " + d.total + " 个商品";
  drawViewSwitch();
  var box = byId("prod-list");
  if (box) {
    if (d.items.length === 0) box.innerHTML = emptyHtml(d);
    else showVirtualList(box, d.items);
  }
  drawPager(d);
  drawSelection();
}

function emptyHtml(d) {
  if (state.search) {
    return html`<div class="plist-empty"><div class="plist-empty-title">当前页未找到匹配商品</div><div>搜索只在当前页内进行（本页共 ${d.pageCount} 件商品）</div><div class="muted">试试把「每页」切到「全部」再搜</div></div>`;
  }
  return (
    '<div class="plist-empty"><div class="plist-empty-title">暂无商品</div>' +
    '<div class="muted">用插件采集商品，或点「新建」手动添加</div></div>'
  );
}

function drawPager(d) {
  var box = byId("pager");
  if (!box) return;
  if (d.total === 0 || d.pages <= 1) {
    box.hidden = true;
    box.innerHTML = "";
    return;
  }
  box.hidden = false;
  box.innerHTML = html`<span class="pager-info">第 ${d.page} / ${d.pages} 页 · 共 ${d.total} 件</span>${[
    html`<button type="button" class="btn btn-small" data-goto="${d.page - 1}"${d.page <= 1 ? " disabled" : ""}>‹ 上一页</button>`,
    pagerNumbers(d.page, d.pages).map(function (n) {
      return html`<button type="button" class="btn btn-small${n === d.page ? " current" : ""}" data-goto="${n}">${n}</button>`;
    }),
    html`<button type="button" class="btn btn-small" data-goto="${d.page + 1}"${d.page >= d.pages ? " disabled" : ""}>下一页 ›</button>`,
  ]}`;
}

function drawViewSwitch() {
  var btns = document.querySelectorAll("#view-switch [data-view]");
  for (var i = 0; i < btns.length; i++) btns[i].classList.toggle("active", btns[i].getAttribute("data-view") === state.viewMode);
  var size = byId("page-size");
  if (size) size.value = listState.pageSize;
}

function allDrawnSelected() {
  var d = listState.drawn;
  if (d.length === 0) return false;
  for (var i = 0; i < d.length; i++) if (!state.selected.has(d[i].id)) return false;
  return true;
}

function drawSelection() {
  var line = byId("sel-line");
  var n = state.selected.size;
  var locked = selLocked();
  if (line) {
    line.innerHTML = locked
      ? html`请先进入指定文件夹，才能全选 / 批量修改${n ? html`<span class="sel-warn">（已选 ${n} 件）</span>` : ""}`
      : html`已選 ${n} 件`;
  }
  var all = byId("select-all");
  if (all) {
    all.disabled = locked;
    all.textContent = !locked && allDrawnSelected() ? "取消全选" : "全选";
  }
  var off = locked || n === 0;
  var be = byId("batch-edit");
  if (be && !listState.busyDelete) be.disabled = off;
  var bd = byId("batch-del");
  if (bd && !listState.busyDelete) bd.disabled = off;
  // The batch window counts the selection while it is open.
  var batchCount = pageHook("batchEdit", "selectionChanged");
  if (batchCount) batchCount();
}

function toggleSelectAll() {
  if (selLocked()) return;
  var d = listState.drawn;
  var clear = allDrawnSelected();
  for (var i = 0; i < d.length; i++) {
    if (clear) state.selected.delete(d[i].id);
    else state.selected.add(d[i].id);
  }
  redrawVisibleLines();
  drawSelection();
}

function openProduct(id) {
  openEditor(id, "products");
}

async function deleteOne(id) {
  if (!window.confirm("确定删除该商品？将移入回收站，可在回收站找回。")) return;
  try {
    await deleteProduct(id);
    toast("已删除", "ok");
  } catch (e) {
    toast("删除失败：" + errorText(e), "err");
    return;
  }
  state.selected.delete(id);
  return refreshProducts();
}

async function deleteSelected() {
  var ids = Array.from(state.selected);
  if (selLocked() || ids.length === 0 || listState.busyDelete) return;
  if (!window.confirm("确定删除选中的 " + ids.length + " 个商品？将移入回收站，可在回收站找回。")) return;
  var btn = byId("batch-del");
  listState.busyDelete = true;
  if (btn) btn.disabled = true;
  var ok = 0;
  var bad = 0;
  try {
    // One after another: the store writes each delete, and a parallel burst
    // of hundreds would only queue up behind its lock.
    for (var i = 0; i < ids.length; i++) {
      if (btn) btn.textContent = "删除中 " + (i + 1) + "/" + ids.length + "…";
      try {
        await deleteProduct(ids[i]);
        ok++;
      } catch (e) {
        bad++;
      }
    }
  } finally {
    listState.busyDelete = false;
    if (btn) btn.textContent = "批量删除";
  }
  state.selected.clear();
  toast("批量删除完成：成功 " + ok + (bad ? "，失败 " + bad : ""), bad ? "err" : "ok");
  return refreshProducts();
}

async function newProduct() {
  var p;
  try {
    p = await createProduct({});
  } catch (e) {
    toast("新建失败：" + errorText(e), "err");
    return;
  }
  toast("已新建空白商品，请填写字段", "ok");
  if (p && p.id) {
    await openEditor(p.id, "products");
    pageScroller().scrollTop = 0;
  }
}

function setSort(key) {
  var s = nextSort(listState.sortKey, listState.sortDir, key);
  listState.sortKey = s.key;
  listState.sortDir = s.dir;
  listState.page = 1;
  drawProductList();
}

function bindProductsPage() {
  var search = byId("prod-search");
  if (!search || search.dataset.bound) return;
  search.dataset.bound = "1";
  search.addEventListener("input", function () {
    state.search = search.value;
    drawProductList();
  });
  byId("view-switch").addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-view]");
    if (!b) return;
    state.viewMode = b.getAttribute("data-view");
    storeText("keloViewMode", state.viewMode);
    drawProductList();
  });
  byId("page-size").addEventListener("change", function (ev) {
    listState.pageSize = pageSizeOf(ev.target.value);
    storeText("keloPageSize", listState.pageSize);
    listState.page = 1;
    drawProductList();
  });
  byId("prod-refresh").addEventListener("click", function () {
    refreshProducts();
  });
  byId("prod-new").addEventListener("click", newProduct);
  byId("select-all").addEventListener("click", toggleSelectAll);
  byId("batch-del").addEventListener("click", deleteSelected);
  byId("batch-edit").addEventListener("click", function () {
    var batchEdit = pageHook("batchEdit", "open");
    if (!selLocked() && state.selected.size && batchEdit) batchEdit(Array.from(state.selected));
  });
  byId("shop-filter").addEventListener("change", function (ev) {
    var s = ev.target.getAttribute("data-shop");
    if (s === null) return;
    if (ev.target.checked) listState.shops.add(s);
    else listState.shops.delete(s);
    listState.page = 1;
    drawProductList();
  });
  byId("pager").addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-goto]");
    if (!b || b.disabled) return;
    listState.page = Number(b.getAttribute("data-goto"));
    drawProductList();
  });
  var list = byId("prod-list");
  list.addEventListener("click", function (ev) {
    var t = ev.target;
    var h = t.closest("[data-sort]");
    if (h) return setSort(h.getAttribute("data-sort"));
    var a = t.closest("[data-act]");
    if (!a) return;
    var id = a.getAttribute("data-id");
    if (a.getAttribute("data-act") === "edit") openProduct(id);
    else if (a.getAttribute("data-act") === "del") deleteOne(id);
  });
  list.addEventListener("change", function (ev) {
    var id = ev.target.getAttribute("data-sel");
    if (id === null || selLocked()) return;
    if (ev.target.checked) state.selected.add(id);
    else state.selected.delete(id);
    drawSelection();
  });
  // Broken thumbnails and videos hide themselves.
  list.addEventListener(
    "error",
    function (ev) {
      var t = ev.target;
      if (t && (t.tagName === "IMG" || t.tagName === "VIDEO")) t.style.display = "none";
    },
    true,
  );
}

registerInit("viewSwitch", function () {
  buildProductsPage();
  bindProductsPage();
  drawRefreshButton();
});

registerPage("products", { refresh: refreshProducts });
attachProductsPage({
  build: buildProductsPage,
  drawList: drawProductList,
  notifyChanged: notifyProductsChanged,
  rebuildShopFilter: rebuildShopFilter,
  refresh: refreshProducts,
});
