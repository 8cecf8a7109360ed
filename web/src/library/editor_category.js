// The editor's category help: the column picker over the official tree, the
// leaf search, "按ID填" and the AI suggestion. Nothing here saves: a chosen
// category is stored by "保存".

import { deskCall } from "../frame/desk.js";
import { ed, edEl, edVal } from "./editor_state.js";
import { attrsMap, categoryDraft } from "./editor_skus.js";
import { intOrZero } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { activePage } from "../frame/dom.js";
import { toast } from "../frame/toast.js";

var CAT_SEARCH_DELAY_MS = 130; // waits for a pause in typing before asking
var catTreeCache = null; // the tree, fetched once for the life of the page
var catPick = { opened: [], current: null, timer: 0, searchSeq: 0 };

function foldCatText(s) {
  return String(s || "")
    .replace(/＆/g, "&")
    .replace(/\u3000/g, " ")
    .replace(/\s+/g, "")
    .toLowerCase();
}

// The chain of nodes from a root down to the current category: by id, else
// by a name whose "＞", ">" or "›" segments match level by level.
export function locateCategory(tree, id, name) {
  id = String(id || "").trim();
  if (id) {
    var found = null;
    (function dfs(nodes, chain) {
      for (var i = 0; i < (nodes || []).length && !found; i++) {
        var c = chain.concat([nodes[i]]);
        if (String(nodes[i].id) === id) found = c;
        else dfs(nodes[i].children, c);
      }
    })(tree, []);
    if (found) return found;
  }
  var segs = String(name || "")
    .split(/[＞>›]/)
    .map(foldCatText)
    .filter(function (s) {
      return s !== "";
    });
  if (!segs.length) return null;
  var level = tree || [];
  var out = [];
  for (var s = 0; s < segs.length; s++) {
    var hit = null;
    for (var k = 0; k < level.length; k++) {
      if (foldCatText(level[k].name) === segs[s]) {
        hit = level[k];
        break;
      }
    }
    if (!hit) return null;
    out.push(hit);
    level = hit.children || [];
  }
  return out;
}

function applyCategory(id, path) {
  var p = ed.product;
  if (!p) return;
  var name = path.join("/");
  edEl("ed-cat-name").value = name;
  edEl("ed-cat-id").value = String(id);
  p.attributes = p.attributes || {};
  p.attributes.categoryName = name;
  p.attributes.categoryId = String(id);
  p.attributes.categoryPath = path.slice();
  toast("已選類目：" + name + "（類目ID " + id + "）", "ok");
}

// The marketplace's complete list of Taiwan leaves; the tree the program
// carries may hold fewer until that list is dropped in.
export var OFFICIAL_LEAF_COUNT = 2088;

// One line saying how much of the official list the local tree holds; empty
// when it holds all of it.
export function coverageLine(tree) {
  var ids = new Set();
  (function walk(nodes) {
    (nodes || []).forEach(function (n) {
      if (n.children && n.children.length) walk(n.children);
      else if (!n.unavailable && Number(n.id) > 0) ids.add(Number(n.id));
    });
  })(tree);
  if (ids.size >= OFFICIAL_LEAF_COUNT) return "";
  return "ℹ 本地類目表只收錄官方 " + OFFICIAL_LEAF_COUNT + " 個末級類目中的 " + ids.size + " 個，其餘類目在這裡找不到";
}

export function loadCatTree() {
  if (!catTreeCache) {
    catTreeCache = deskCall("GetCategoryTree").then(function (t) {
      return t || [];
    });
    catTreeCache.catch(function () {
      catTreeCache = null;
    });
  }
  return catTreeCache;
}

async function openCategoryPicker() {
  var seq = ed.seq;
  var tree;
  try {
    tree = await loadCatTree();
  } catch (e) {
    toast("加载类目失败：" + errorText(e), "err");
    return;
  }
  if (seq !== ed.seq || activePage() !== "editor") return;
  closeCategoryPicker();
  var chain = locateCategory(tree, edVal("ed-cat-id"), edVal("ed-cat-name")) || [];
  catPick.tree = tree;
  catPick.current = chain.length ? chain[chain.length - 1] : null;
  catPick.opened = chain.slice(0, -1);
  var coverage = coverageLine(tree);
  var box = document.createElement("div");
  box.id = "cat-picker";
  box.className = "modal-mask";
  box.innerHTML =
    '<div class="modal cat-modal"><div class="ed-head"><h3>选择商品类目</h3><button data-cat="close">×</button></div>' +
    (coverage ? html`<div id="cat-coverage" class="muted">${coverage}</div>` : "") +
    '<input id="cat-search" class="ed-wide" placeholder="搜尋類目名稱或 ID">' +
    '<div id="cat-results"></div><div id="cat-crumb" class="cat-crumb"></div><div id="cat-cols" class="cat-cols"></div></div>';
  document.body.appendChild(box);
  box.addEventListener("click", onPickerClick);
  edEl("cat-search").addEventListener("input", onPickerSearch);
  drawPicker();
  var cur = box.querySelector(".cat-node.current");
  if (cur && cur.scrollIntoView) cur.scrollIntoView({ block: "nearest" });
}

export function closeCategoryPicker() {
  clearTimeout(catPick.timer);
  catPick.searchSeq++;
  var box = edEl("cat-picker");
  if (box) box.remove();
}

function drawPicker() {
  var crumb = [html`<a data-cat="crumb" data-level="0">全部</a>`];
  catPick.opened.forEach(function (n, i) {
    crumb.push(html` › <a data-cat="crumb" data-level="${i + 1}">${n.name}</a>`);
  });
  edEl("cat-crumb").innerHTML = html`${crumb}`;
  var cols = [catPick.tree].concat(
    catPick.opened.map(function (n) {
      return n.children || [];
    }),
  );
  edEl("cat-cols").innerHTML = html`${cols.map(function (nodes, c) {
    return html`<div class="cat-col">${nodes.map(function (n, k) {
      var cls = "cat-node" + (catPick.opened[c] === n ? " open" : "") + (catPick.current === n ? " current" : "");
      var more = (n.children && n.children.length) || n.unavailable ? " ›" : "";
      return html`<div class="${cls}" data-cat="node" data-col="${c}" data-k="${k}">${n.name}${more}</div>`;
    })}</div>`;
  })}`;
}

function onPickerClick(e) {
  var t = e.target.closest("[data-cat]");
  if (!t) {
    if (e.target.id === "cat-picker") closeCategoryPicker();
    return;
  }
  var what = t.getAttribute("data-cat");
  if (what === "close") return closeCategoryPicker();
  if (what === "crumb") {
    catPick.opened = catPick.opened.slice(0, intOrZero(t.getAttribute("data-level")));
    return drawPicker();
  }
  if (what === "result") {
    var r = catPick.results[intOrZero(t.getAttribute("data-k"))];
    applyCategory(r.id, r.path);
    return closeCategoryPicker();
  }
  if (what !== "node") return;
  var c = intOrZero(t.getAttribute("data-col"));
  var parents = catPick.opened.slice(0, c);
  var level = c === 0 ? catPick.tree : parents[c - 1].children || [];
  var node = level[intOrZero(t.getAttribute("data-k"))];
  if (node.unavailable) return toast("本地類目表缺少下一層，請搜尋其他具體類目", "err");
  if (node.children && node.children.length) {
    catPick.opened = parents.concat([node]);
    return drawPicker();
  }
  applyCategory(
    node.id,
    parents
      .map(function (n) {
        return n.name;
      })
      .concat([node.name]),
  );
  closeCategoryPicker();
}

function onPickerSearch() {
  clearTimeout(catPick.timer);
  var q = edVal("cat-search").trim();
  var my = ++catPick.searchSeq;
  var out = edEl("cat-results");
  if (!q) {
    out.innerHTML = "";
    return;
  }
  catPick.timer = setTimeout(function () {
    deskCall("SearchCategoryLeaves", [q]).then(
      function (rows) {
        if (my !== catPick.searchSeq || !edEl("cat-results")) return;
        catPick.results = rows || [];
        out.innerHTML = catPick.results.length
          ? html`${catPick.results.map(function (r, k) {
              return html`<div class="cat-result" data-cat="result" data-k="${k}">${(r.path || []).join(" ＞ ")}（${r.id}）</div>`;
            })}`
          : '<div class="muted">找不到類目，可換個關鍵詞或從下方逐層選。</div>';
      },
      function (e) {
        if (my !== catPick.searchSeq || !edEl("cat-results")) return;
        out.innerHTML = html`<div class="err">搜尋失敗：${errorText(e)}</div>`;
      },
    );
  }, CAT_SEARCH_DELAY_MS);
}

function edBusy(btn, text) {
  var was = btn.textContent;
  btn.disabled = true;
  btn.textContent = text;
  return function () {
    btn.disabled = false;
    btn.textContent = was;
  };
}

async function fillCategoryById(btn) {
  var id = edVal("ed-cat-id").trim();
  if (!id) return toast("請先輸入類目ID", "err");
  var seq = ed.seq;
  var done = edBusy(btn, "查詢中…");
  var r;
  try {
    r = await deskCall("ResolveCategoryByID", [id]);
  } catch (e) {
    done();
    if (seq === ed.seq) toast("查詢失敗：" + errorText(e), "err");
    return;
  }
  done();
  if (seq !== ed.seq || edVal("ed-cat-id").trim() !== id) return;
  if (!r || !r.found) return toast("類目ID「" + id + "」在本地類目樹中找不到", "err");
  var path = r.path || [];
  var name = r.fullName || path.join("/");
  edEl("ed-cat-name").value = name;
  var p = ed.product;
  p.attributes = p.attributes || {};
  p.attributes.categoryName = name;
  p.attributes.categoryId = String(r.categoryId);
  p.attributes.categoryPath = path.slice();
  toast("已填類目：" + name, "ok");
}

function currentDraft() {
  var at = (ed.product && ed.product.attributes) || {};
  var desc = edEl("ed-desc");
  return categoryDraft({
    title: edVal("ed-name").trim(),
    categoryId: at.categoryId,
    categoryName: at.categoryName,
    attrs: attrsMap(ed.attrs),
    variations: ed.variations,
    brand: edVal("ed-brand").trim(),
    description: desc ? desc.textContent.trim() : "",
  });
}

// The hint under the category: a text, or markup built by html``.
function hintLine(content) {
  var el = edEl("ed-cat-hint");
  if (el) el.innerHTML = html`${content}`;
}

// The batch review's pending suggestion (or its reason), brought into view.
export function showReviewHint(text) {
  hintLine(text);
  var el = edEl("ed-cat-hint");
  if (el && el.scrollIntoView) el.scrollIntoView({ block: "center" });
}

async function suggestCategory(btn) {
  var draft = currentDraft();
  if (!draft.title) return toast("請先填寫商品名稱", "err");
  var key = JSON.stringify(draft);
  var seq = ed.seq;
  var done = edBusy(btn, "推薦中…");
  var r;
  try {
    r = await deskCall("ClassifyCategory", [draft]);
  } catch (e) {
    done();
    if (seq === ed.seq) hintLine("推薦失敗：" + errorText(e));
    return;
  }
  done();
  if (seq !== ed.seq) return;
  if (JSON.stringify(currentDraft()) !== key) return hintLine("商品資料已變更，請重新推薦。");
  var path = (r && r.path) || [];
  if (!r || !r.categoryId || !path.length) {
    return hintLine(((r && r.raw) || "類目待確認") + "。可點「選類目」按名稱或 ID 搜尋。");
  }
  ed.suggestion = { key: key, id: r.categoryId, path: path.slice() };
  hintLine(html`${path.join(" ＞ ")}（${r.categoryId}） <button data-act="cat-adopt">採用建議</button>`);
}

function adoptSuggestion() {
  var s = ed.suggestion;
  if (!s) return;
  if (JSON.stringify(currentDraft()) !== s.key) return hintLine("商品資料已變更，請重新推薦。");
  applyCategory(s.id, s.path);
  ed.suggestion = null;
  hintLine("已填入，點「保存」後生效。");
}

export function onCategoryAction(act, btn) {
  if (act === "cat-pick") return openCategoryPicker();
  if (act === "cat-byid") return fillCategoryById(btn);
  if (act === "cat-ai") return suggestCategory(btn);
  if (act === "cat-adopt") return adoptSuggestion();
}
