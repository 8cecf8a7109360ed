// The batch window's tool tabs: undo of the last save, removal of the n-th
// image, deletion of low-priced products, the banned-word scan and duplicate
// removal. Each refreshes the list once at its end.

import { batchDeleteBelowPrice, batchEdit, batchRestore, deleteProduct } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { batchInParts, registerBatchTab, targetIds } from "./batch_edit.js";
import { bannedHits, belowPrice, DEFAULT_BANNED_WORDS, duplicateGroups, parseThreshold, wordList } from "./batch_logic.js";
import { showBatchResult } from "./batch_result.js";
import { state, storedText, storeText } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { thumbUrl } from "../frame/images.js";
import { coverOf, scopeOf } from "../library/plist_logic.js";
import { refreshProducts } from "../library/products.js";
import { fmtMoney, platformName } from "../frame/text.js";
import { toast } from "../frame/toast.js";

var BANNED_KEY = "keloBannedWords";

var tools = { busy: false, hits: [], groups: [] };

function selectedProducts() {
  var out = [];
  for (var i = 0; i < state.products.length; i++) if (state.selected.has(state.products[i].id)) out.push(state.products[i]);
  return out;
}

function thumb(p) {
  var src = thumbUrl(coverOf(p));
  return src ? html`<img class="bt-thumb" loading="lazy" alt="" src="${src}">` : html`<span class="bt-thumb"></span>`;
}

// Deletes one after another, counting failures and going on; the button
// shows "刪除中 {i}/{n}…".
async function deleteInTurn(ids, btn) {
  var ok = 0;
  var bad = 0;
  var label = btn.textContent;
  btn.disabled = true;
  try {
    for (var i = 0; i < ids.length; i++) {
      btn.textContent = "刪除中 " + (i + 1) + "/" + ids.length + "…";
      try {
        await deleteProduct(ids[i]);
        ok++;
        state.selected.delete(ids[i]);
      } catch (e) {
        bad++;
      }
    }
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
  return { ok: ok, bad: bad };
}

async function guarded(fn) {
  if (tools.busy) return;
  tools.busy = true;
  try {
    await fn();
  } finally {
    tools.busy = false;
  }
}

// ---- 還原

function restore() {
  return guarded(async function () {
    var ids = Array.from(state.selected);
    if (!ids.length) return toast("未选择商品", "err");
    if (!window.confirm("确定将选中的 " + ids.length + " 个商品还原到上一次保存前的状态？此操作不可撤销。")) return;
    var btn = byId("bt-restore");
    var label = btn.textContent;
    var r;
    try {
      r = await batchInParts(ids, batchRestore, btn, label + " ", "restored");
    } catch (e) {
      return toast("批量还原失败：" + errorText(e), "err");
    } finally {
      btn.textContent = label;
    }
    showBatchResult("批量还原结果", r.rows);
    var bad = r.failed;
    toast("批量还原完成：成功 " + r.done + (bad ? "，失败 " + bad + " 件（无可还原记录）" : ""), bad ? "err" : "ok");
    await refreshProducts();
  });
}

// ---- 刪圖

function removeImage() {
  return guarded(async function () {
    var ids = targetIds();
    if (!ids.length) return toast("未选择商品", "err");
    var text = String(byId("bt-img-n").value || "").trim();
    var n = Number(text);
    if (!/^\d+$/.test(text) || n < 1) return toast("請填寫要刪除的圖片序號（第幾張，從 1 開始）", "err");
    if (!window.confirm("確定刪除勾選 " + ids.length + " 件商品主圖的第 " + n + " 張圖片？刪除後直接保存（可到「還原」標籤還原）。")) return;
    var btn = byId("bt-img-del");
    var label = btn.textContent;
    var r;
    try {
      r = await batchInParts(
        ids,
        function (part) {
          return batchEdit({ ids: part, removeImageIndex: n });
        },
        btn,
        label + " ",
        "updated",
      );
    } catch (e) {
      return toast("删除第 " + n + " 张图失败：" + errorText(e), "err");
    } finally {
      btn.textContent = label;
    }
    var bad = r.rows.filter(function (x) {
      return !x.ok;
    }).length;
    showBatchResult("删除第 " + n + " 张图结果", r.rows);
    toast("删除完成：已更新 " + r.done + " 件" + (bad ? "，失败 " + bad + " 件" : ""), bad ? "err" : "ok");
    await refreshProducts();
  });
}

// ---- 刪低價

function drawLowHint() {
  var hint = byId("bt-low-hint");
  if (!hint) return;
  var below = parseThreshold(byId("bt-low").value);
  hint.textContent = below === null ? "" : "將刪除 " + belowPrice(selectedProducts(), below).length + " 件";
}

function deleteLow() {
  return guarded(async function () {
    var ids = Array.from(state.selected);
    if (!ids.length) return toast("未选择商品", "err");
    var text = String(byId("bt-low").value || "").trim();
    var below = parseThreshold(text);
    if (below === null) return toast("請填寫價格閾值（低於多少元）", "err");
    var hit = belowPrice(selectedProducts(), below);
    if (!hit.length) return toast("勾選商品中沒有「最低 SKU 價格低於 " + text + "」的商品", "err");
    if (!window.confirm("確定刪除勾選商品中「最低 SKU 價格低於 " + text + " 元」的 " + hit.length + " 件商品？將移入回收站，可找回。")) return;
    var r;
    try {
      r = (await batchDeleteBelowPrice(ids, below)) || {};
    } catch (e) {
      return toast("刪除低價商品失败：" + errorText(e), "err");
    }
    (r.deletedIds || []).forEach(function (id) {
      state.selected.delete(id);
    });
    var bad = Number(r.failed) || 0;
    toast("已刪除 " + (Number(r.deleted) || 0) + " 件低價商品（移入回收站）" + (bad ? "，失敗 " + bad + " 件" : ""), bad ? "err" : "ok");
    await refreshProducts();
    drawLowHint();
  });
}

// ---- 違規商品

export function bannedText() {
  var s = storedText(BANNED_KEY);
  return s === null ? DEFAULT_BANNED_WORDS.join("\n") : s;
}

function drawHits(box, pool) {
  var hits = tools.hits;
  var scope = state.curFolder ? "掃描範圍：當前文件夾（不含子文件夾） " + pool + " 件" : "掃描範圍：全部商品 " + pool + " 件";
  if (!hits.length) {
    box.innerHTML = html`<div class="muted">${scope}</div><div>未發現名稱含違規關鍵詞的商品。</div>`;
    return;
  }
  box.innerHTML = html`<div class="muted">${scope}</div><div class="bt-bar">將刪除 ${hits.length} 件違規商品 <button type="button" class="btn btn-small btn-danger" id="bt-ban-del">刪除違規商品</button></div>${hits.map(
    function (h) {
      return html`<div class="bt-hit">${thumb(h.p)}<span class="bt-name">${h.p.name}</span><span class="muted">命中：${h.words.join("、")}</span></div>`;
    },
  )}`;
}

function scanBanned() {
  var words = wordList(byId("bt-ban-words").value);
  if (!words.length) return toast("請先填寫違規關鍵詞（每行一個）", "err");
  var pool = scopeOf(state.products, state.curFolder);
  tools.hits = bannedHits(pool, words);
  if (!tools.hits.length) toast("未發現違規商品");
  drawHits(byId("bt-ban-out"), pool.length);
}

function deleteBanned(btn) {
  return guarded(async function () {
    var ids = tools.hits.map(function (h) {
      return h.p.id;
    });
    if (!ids.length) return;
    if (!window.confirm("確定將 " + ids.length + " 件違規商品移入回收站？可在回收站找回。")) return;
    var r = await deleteInTurn(ids, btn);
    toast("違規商品刪除完成：成功 " + r.ok + (r.bad ? "，失敗 " + r.bad : ""), r.bad ? "err" : "ok");
    tools.hits = [];
    byId("bt-ban-out").innerHTML = "";
    await refreshProducts();
  });
}

// ---- 去重

function folderName(id) {
  if (!id) return "未分类";
  for (var i = 0; i < state.folders.length; i++) if (state.folders[i].id === id) return state.folders[i].name;
  return id;
}

function drawGroups(box, scanned) {
  var groups = tools.groups;
  var scope = "掃描範圍：勾選商品（" + scanned + " 件）";
  if (!groups.length) {
    box.innerHTML = html`<div class="muted">${scope}</div><div>未發現名稱重複的商品。</div>`;
    return;
  }
  var del = 0;
  groups.forEach(function (g) {
    del += g.items.length - 1;
  });
  box.innerHTML = html`<div class="muted">${scope}</div><div class="bt-bar">將保留 ${groups.length} 件、刪除 ${del} 件重複商品 <button type="button" class="btn btn-small btn-danger" id="bt-dup-del">刪除重複商品</button></div>${groups.map(
    function (g, gi) {
      return html`<div class="bt-group"><div class="bt-group-head">${g.items[0].name}（${g.items.length} 件重複） <span class="muted">${folderName(g.folderId)}</span></div>${g.items.map(
        function (p, pi) {
          var src = p.source || {};
          return html`<label class="bt-dup">${thumb(p)}<input type="radio" name="bt-dup-${gi}" value="${p.id}"${pi === 0 ? " checked" : ""}> 保留 <span>${p.currency || ""} ${fmtMoney(p.price)}</span> <span class="muted">${platformName(src.platform)} ${src.itemId || ""}</span></label>`;
        },
      )}</div>`;
    },
  )}`;
}

function scanDuplicates() {
  var picked = selectedProducts();
  if (!picked.length) return toast("未选择商品", "err");
  tools.groups = duplicateGroups(picked);
  drawGroups(byId("bt-dup-out"), picked.length);
}

function deleteDuplicates(btn) {
  return guarded(async function () {
    var ids = [];
    tools.groups.forEach(function (g, gi) {
      var kept = document.querySelector('#be-win input[name="bt-dup-' + gi + '"]:checked');
      var keep = kept ? kept.value : g.items[0].id;
      g.items.forEach(function (p) {
        if (p.id !== keep) ids.push(p.id);
      });
    });
    if (!ids.length) return toast("沒有需要刪除的商品", "err");
    if (!window.confirm("確定將 " + ids.length + " 件重複商品移入回收站？可在回收站找回。")) return;
    var r = await deleteInTurn(ids, btn);
    toast("去重完成：刪除 " + r.ok + (r.bad ? "，失敗 " + r.bad : ""), r.bad ? "err" : "ok");
    tools.groups = [];
    byId("bt-dup-out").innerHTML = "";
    await refreshProducts();
  });
}

registerBatchTab("還原", {
  html: function () {
    return html`<div>把勾選商品還原到上一次保存前的狀態。</div><button type="button" class="btn" id="bt-restore">還原勾選商品</button>`;
  },
  bind: function (pane) {
    pane.querySelector("#bt-restore").addEventListener("click", restore);
  },
});

registerBatchTab("刪圖", {
  html: function () {
    return html`<label>刪除主圖的第 <input id="bt-img-n" type="number" min="1" step="1" class="be-narrow"> 張</label> <button type="button" class="btn btn-danger" id="bt-img-del">刪除該張圖片</button>`;
  },
  bind: function (pane) {
    pane.querySelector("#bt-img-del").addEventListener("click", removeImage);
  },
});

registerBatchTab("刪低價", {
  html: function () {
    return html`<label>最低 SKU 價格低於 <input id="bt-low" type="number" min="0" step="0.01" class="be-narrow"> 元</label> <span id="bt-low-hint" class="muted"></span> <button type="button" class="btn btn-danger" id="bt-low-del">刪除低價商品</button>`;
  },
  bind: function (pane) {
    pane.querySelector("#bt-low").addEventListener("input", drawLowHint);
    pane.querySelector("#bt-low-del").addEventListener("click", deleteLow);
  },
  onShow: drawLowHint,
  onCount: drawLowHint,
});

registerBatchTab("違規商品", {
  html: function () {
    return html`<div class="muted">違規關鍵詞（每行一個），掃描當前文件夾的商品名稱</div><textarea id="bt-ban-words" rows="6" class="be-wide"></textarea><button type="button" class="btn" id="bt-ban-scan">掃描違規商品</button><div id="bt-ban-out"></div>`;
  },
  bind: function (pane) {
    var words = pane.querySelector("#bt-ban-words");
    words.value = bannedText();
    words.addEventListener("input", function () {
      storeText(BANNED_KEY, words.value);
    });
    pane.querySelector("#bt-ban-scan").addEventListener("click", scanBanned);
    pane.querySelector("#bt-ban-out").addEventListener("click", function (ev) {
      var b = ev.target.closest("#bt-ban-del");
      if (b) deleteBanned(b);
    });
  },
});

registerBatchTab("去重", {
  html: function () {
    return html`<div class="muted">同一文件夾內名稱相同的勾選商品，每組保留一件（默認價格最高），其餘移入回收站。</div><button type="button" class="btn" id="bt-dup-scan">掃描重複商品</button><div id="bt-dup-out"></div>`;
  },
  bind: function (pane) {
    pane.querySelector("#bt-dup-scan").addEventListener("click", scanDuplicates);
    pane.querySelector("#bt-dup-out").addEventListener("click", function (ev) {
      var b = ev.target.closest("#bt-dup-del");
      if (b) deleteDuplicates(b);
    });
  },
});

