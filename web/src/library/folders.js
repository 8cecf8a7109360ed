// The folder tree of the product page, and the folder pickers and filter
// trees other pages share.

import { createFolder, deleteFolder, listFolders, moveFolder, renameFolder } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { OWNER_PREFIX, UNCAT, state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { registerInit } from "../frame/nav.js";
import { perList } from "../frame/perlist.js";
import { listState } from "./plist_state.js";
import { toast } from "../frame/toast.js";

// The product page's calls, handed in by products.js as it loads: the tree
// redraws the list it filters.
var productsPage = null;
export function attachProductsPage(calls) {
  productsPage = calls;
}

var TREE_INDENT_PX = 20;
var CHIP_BASE_PX = 14;
var CHIP_STEP_PX = 16;

// Direct product counts: folder id -> n, UNCAT -> n, owner key -> n. Counted
// once per list, so the tree and every picker's tree share one pass.
var folderCounts = perList(function (products) {
  var m = new Map();
  // Owners counted by name and prefixed once each: no key built per product.
  var owners = new Map();
  var uncat = 0;
  for (var i = 0; i < products.length; i++) {
    var p = products[i];
    if (p.folderId) m.set(p.folderId, (m.get(p.folderId) || 0) + 1);
    else uncat++;
    var o = p.owner || "";
    owners.set(o, (owners.get(o) || 0) + 1);
  }
  if (uncat) m.set(UNCAT, (m.get(UNCAT) || 0) + uncat);
  owners.forEach(function (n, o) {
    var k = OWNER_PREFIX + o;
    m.set(k, (m.get(k) || 0) + n);
  });
  return m;
});

function childrenMap(folders) {
  var kids = new Map();
  for (var i = 0; i < folders.length; i++) {
    var pid = folders[i].parentId || "";
    if (!kids.has(pid)) kids.set(pid, []);
    kids.get(pid).push(folders[i]);
  }
  return kids;
}

// Folders depth-first from the root in list order: [{ folder, depth }].
// A folder whose parent is missing counts as a root, so none is lost.
function folderOrder(folders) {
  var ids = new Set(
    folders.map(function (f) {
      return f.id;
    }),
  );
  var kids = childrenMap(folders);
  var out = [];
  var seen = new Set();
  var walk = function (f, depth) {
    if (seen.has(f.id)) return;
    seen.add(f.id);
    out.push({ folder: f, depth: depth });
    var c = kids.get(f.id) || [];
    for (var i = 0; i < c.length; i++) walk(c[i], depth + 1);
  };
  for (var i = 0; i < folders.length; i++) {
    var f = folders[i];
    if (!f.parentId || !ids.has(f.parentId)) walk(f, 0);
  }
  return out;
}

// The rows of the product page's tree, collapsed nodes' children left out:
// [{ kind: "folder"|"owner", id, name, depth, count, hasChildren, root }].
export function treeRows(folders, products, opts) {
  var counts = folderCounts(products);
  var kids = childrenMap(folders);
  var collapsed = opts.collapsed || new Set();
  var ids = new Set(
    folders.map(function (f) {
      return f.id;
    }),
  );
  var rows = [];
  var seen = new Set();
  var walk = function (f, depth) {
    if (seen.has(f.id)) return;
    seen.add(f.id);
    var c = kids.get(f.id) || [];
    rows.push({
      kind: "folder",
      id: f.id,
      name: f.name,
      depth: depth,
      count: counts.get(f.id) || 0,
      hasChildren: c.length > 0,
      root: !f.parentId,
    });
    if (collapsed.has(f.id)) return;
    for (var i = 0; i < c.length; i++) walk(c[i], depth + 1);
  };
  var roots = folders.filter(function (f) {
    return !f.parentId || !ids.has(f.parentId);
  });
  if (!opts.isAdmin) {
    roots.forEach(function (f) {
      walk(f, 0);
    });
    return rows;
  }
  var mine = function (f) {
    return !f.owner || f.owner === opts.username;
  };
  roots.filter(mine).forEach(function (f) {
    walk(f, 0);
  });
  var owners = [];
  roots.forEach(function (f) {
    if (!mine(f) && owners.indexOf(f.owner) < 0) owners.push(f.owner);
  });
  products.forEach(function (p) {
    if (p.owner && p.owner !== opts.username && owners.indexOf(p.owner) < 0) owners.push(p.owner);
  });
  owners.sort();
  owners.forEach(function (o) {
    var key = OWNER_PREFIX + o;
    var theirs = roots.filter(function (f) {
      return f.owner === o;
    });
    rows.push({ kind: "owner", id: key, name: o, depth: 0, count: counts.get(key) || 0, hasChildren: theirs.length > 0, root: true });
    if (collapsed.has(key)) return;
    theirs.forEach(function (f) {
      walk(f, 1);
    });
  });
  return rows;
}

function folderById(id) {
  for (var i = 0; i < state.folders.length; i++) if (state.folders[i].id === id) return state.folders[i];
  return null;
}

export async function loadFolders() {
  try {
    var list = await listFolders();
    state.folders = Array.isArray(list) ? list : [];
  } catch (e) {
    state.folders = [];
  }
  var cur = state.curFolder;
  if (cur && cur !== UNCAT && cur.indexOf(OWNER_PREFIX) !== 0 && !folderById(cur)) state.curFolder = "";
  drawFolderTree();
  redrawFolderPickers();
}

function treeChip(id, label, count) {
  var cls = "ftree-chip" + (state.curFolder === id ? " active" : "");
  return html`<div class="${cls}" data-folder="${id}"><span class="ftree-name">${label}</span><span class="ftree-count">${count}</span></div>`;
}

function treeRowHtml(r) {
  var toggle = r.hasChildren
    ? html`<button type="button" class="ftree-toggle" data-toggle="${r.id}">${state.collapsed.has(r.id) ? "▶" : "▼"}</button>`
    : html`<span class="ftree-toggle-gap"></span>`;
  var cls = "ftree-node" + (state.curFolder === r.id ? " active" : "") + (r.kind === "owner" ? " ftree-owner" : "");
  var label = r.kind === "owner" ? "👤 " + r.name : r.name;
  var buttons = "";
  if (r.kind === "folder") {
    buttons = html`<span class="ftree-actions"><button type="button" data-fact="add" title="新建子文件夹">＋</button>${
      r.root ? "" : html`<button type="button" data-fact="root" title="移到顶层">⤴</button>`
    }<button type="button" data-fact="rename" title="重命名">✎</button><button type="button" data-fact="del" title="删除">×</button></span>`;
  }
  var drag = r.kind === "folder" ? html` draggable="true"` : "";
  return html`<div class="${cls}" data-folder="${r.id}" data-kind="${r.kind}"${drag} style="padding-left:${8 + TREE_INDENT_PX * r.depth}px">${[
    toggle,
    html`<span class="ftree-name">${label}</span><span class="ftree-count">${r.count}</span>${buttons}</div>`,
  ]}`;
}

export function drawFolderTree() {
  var box = byId("folder-tree");
  if (!box) return;
  var products = state.products;
  var counts = folderCounts(products);
  var rows = treeRows(state.folders, products, { isAdmin: state.isAdmin, username: state.username, collapsed: state.collapsed });
  box.innerHTML = html`<div class="ftree-head"><span>文件夹</span><button type="button" class="btn btn-small" id="folder-add-root" title="新建文件夹">＋</button></div>${[
    treeChip("", "全部", products.length),
    treeChip(UNCAT, "未分类", counts.get(UNCAT) || 0),
    rows.map(treeRowHtml),
  ]}<div class="ftree-hint">拖拽文件夹到另一文件夹上＝设为子文件夹</div>`;
}

function chooseFolder(id) {
  if (state.curFolder === id) return;
  state.curFolder = id;
  state.selected.clear();
  state.search = "";
  var box = byId("prod-search");
  if (box) box.value = "";
  listState.page = 1;
  drawFolderTree();
  productsPage.rebuildShopFilter();
  productsPage.drawList();
}

async function folderAction(act, id) {
  var f = folderById(id);
  if (!f) return;
  if (act === "add") return newFolder(id);
  if (act === "root") return moveFolderTo(id, "");
  if (act === "rename") {
    var name = window.prompt("重命名文件夹：", f.name);
    if (name === null) return;
    name = name.trim();
    if (!name || name === f.name) return;
    try {
      await renameFolder(id, name);
      toast("已改名", "ok");
    } catch (e) {
      toast("改名失败：" + errorText(e), "err");
      return;
    }
    return loadFolders();
  }
  if (act === "del") {
    if (!window.confirm("删除文件夹「" + f.name + "」？其中商品会移回「全部」，子文件夹会提升到上一级。")) return;
    try {
      await deleteFolder(id);
      toast("已删除", "ok");
    } catch (e) {
      toast("删除失败：" + errorText(e), "err");
      return;
    }
    return productsPage.refresh();
  }
}

async function newFolder(parentId) {
  var name = window.prompt("新文件夹名称：", "");
  if (name === null || !name.trim()) return;
  name = name.trim();
  try {
    await createFolder(name, parentId || "");
    if (parentId) state.collapsed.delete(parentId);
    toast("已创建文件夹「" + name + "」", "ok");
  } catch (e) {
    toast("创建失败：" + errorText(e), "err");
    return;
  }
  return loadFolders();
}

async function moveFolderTo(id, parentId) {
  if (!id || id === parentId) return;
  try {
    await moveFolder(id, parentId);
  } catch (e) {
    toast("移动失败：" + errorText(e), "err");
    return;
  }
  await loadFolders();
  productsPage.drawList();
  productsPage.notifyChanged();
}

function bindFolderTree() {
  var box = byId("folder-tree");
  if (!box || box.dataset.bound) return;
  box.dataset.bound = "1";
  box.addEventListener("click", function (ev) {
    var t = ev.target;
    if (t.closest("#folder-add-root")) return newFolder("");
    var tog = t.closest("[data-toggle]");
    if (tog) {
      var key = tog.getAttribute("data-toggle");
      if (state.collapsed.has(key)) state.collapsed.delete(key);
      else state.collapsed.add(key);
      drawFolderTree();
      return;
    }
    var node = t.closest("[data-folder]");
    if (!node) return;
    var act = t.closest("[data-fact]");
    if (act) return folderAction(act.getAttribute("data-fact"), node.getAttribute("data-folder"));
    chooseFolder(node.getAttribute("data-folder"));
  });
  box.addEventListener("dragstart", function (ev) {
    var node = ev.target.closest && ev.target.closest('[data-kind="folder"]');
    if (!node) return;
    ev.dataTransfer.setData("text/x-kelo-folder", node.getAttribute("data-folder"));
    ev.dataTransfer.effectAllowed = "move";
  });
  box.addEventListener("dragover", function (ev) {
    var node = ev.target.closest && ev.target.closest("[data-folder]");
    if (!node) return;
    var id = node.getAttribute("data-folder");
    if (node.getAttribute("data-kind") === "folder" || id === "") ev.preventDefault();
  });
  box.addEventListener("drop", function (ev) {
    var node = ev.target.closest && ev.target.closest("[data-folder]");
    if (!node) return;
    ev.preventDefault();
    var from = ev.dataTransfer.getData("text/x-kelo-folder");
    var to = node.getAttribute("data-folder");
    // Only folders and "全部" take a drop; a member's node and "未分类" do not.
    if (!from || from === to) return;
    if (to !== "" && node.getAttribute("data-kind") !== "folder") return;
    moveFolderTo(from, to);
  });
}

// Pickers: depth-first options with an ideographic space per level.
export function folderOptions(folders) {
  return folderOrder(folders).map(function (x) {
    return { value: x.folder.id, label: "　".repeat(x.depth) + (x.depth > 0 ? "└ " : "") + x.folder.name, depth: x.depth };
  });
}

// select -> { first, tree: { box, head } | null }.
var folderPickers = new Map();

// Registers a <select> as a folder picker whose first option (empty value)
// reads firstLabel; treeBox, when given, shows the same choice as chips.
export function registerFolderPicker(select, firstLabel, treeBox, head) {
  if (!select) return;
  folderPickers.set(select, { first: firstLabel, tree: treeBox ? { box: treeBox, head: head || "" } : null });
  fillFolderPicker(select);
  if (treeBox) {
    treeBox.addEventListener("click", function (ev) {
      var chip = ev.target.closest("[data-pick]");
      if (!chip) return;
      select.value = chip.getAttribute("data-pick");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      drawFolderFilterTree(select);
    });
  }
}

function fillFolderPicker(select) {
  var conf = folderPickers.get(select);
  if (!conf) return;
  var keep = select.value;
  var opts = folderOptions(state.folders);
  select.innerHTML = html`<option value="">${conf.first}</option>${opts.map(function (o) {
    return html`<option value="${o.value}">${o.label}</option>`;
  })}`;
  select.value = keep && folderById(keep) ? keep : "";
  drawFolderFilterTree(select);
}

function drawFolderFilterTree(select) {
  var conf = folderPickers.get(select);
  if (!conf || !conf.tree) return;
  var counts = folderCounts(state.products);
  var cur = select.value;
  var chip = function (value, label, depth, count) {
    var n = count === null ? "" : html`<span class="ftree-count">${count}</span>`;
    return html`<div class="fchip${cur === value ? " active" : ""}" data-pick="${value}" style="padding-left:${CHIP_BASE_PX + CHIP_STEP_PX * depth}px">${label}${n}</div>`;
  };
  conf.tree.box.innerHTML = html`${conf.tree.head ? html`<div class="ftree-head">${conf.tree.head}</div>` : ""}${chip("", conf.first, 0, null)}${folderOrder(
    state.folders,
  ).map(function (x) {
    return chip(x.folder.id, x.folder.name, x.depth, counts.get(x.folder.id) || 0);
  })}`;
}

export function redrawFolderPickers() {
  folderPickers.forEach(function (conf, select) {
    if (!select.isConnected) folderPickers.delete(select);
    else fillFolderPicker(select);
  });
}

registerInit("folderBar", function () {
  productsPage.build();
  bindFolderTree();
});
