// The pre-check page: the folder's products on the left, rule runs and the
// AI review over them, the results in five tabs and the actions on the
// ticked rows. Work carries a context [epoch, server, user, folder]; work
// that returns under another one shows nothing.

import { api, uploadValidate } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { deskCall, hasDesktop } from "../frame/desk.js";
import { savePrecheckReport } from "../frame/diagnostics.js";
import { openEditor } from "../library/editor.js";
import { registerFolderPicker } from "../library/folders.js";
import { keloEvents, state } from "../frame/frame.js";
import { fetchFullList } from "../library/fulllist.js";
import { jumpToHits } from "../library/hitmarks.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { registerInit, registerPage } from "../frame/nav.js";
import { byFolder } from "../frame/perlist.js";
import { anyHeld, readHold, settleLegacyHolds, writeHold } from "./precheck_holds.js";
import {
  actionToast,
  checkVerdict,
  chunksOf,
  distinctIds,
  hasRuleRisk,
  ruleScan,
  rowState,
  TABS,
  tabName,
} from "./precheck_logic.js";
import { leftRow, resultsHtml, resultView, rowsHtml, Verdicts, whyHtml } from "./precheck_view.js";
import { onProductsChanged, refreshProducts } from "../library/products.js";
import { toast } from "../frame/toast.js";
import { allTicked, tickAll, toggleTick, virtualRows } from "../widgets/vrows.js";

var ACTION_CHUNK = 50;
var AI_PLACEHOLDER = "复核进行中，等待结果";
var NO_RECEIPT = "未收到复核保存回执，请重试";

var pc = {
  built: false,
  list: null,
  ticked: new Set(),
  results: [],
  verdicts: new Verdicts(),
  tab: "",
  page: 1,
  // Selection of the open tab: id -> action key.
  selection: new Map(),
  scope: "selected",
  ruleBusy: false,
  aiBusy: false,
  actBusy: false,
  epoch: 0,
  run: "",
  reportText: "",
  summary: "",
  selText: "",
  panel: "",
};

function busy() {
  return pc.ruleBusy || pc.aiBusy || pc.actBusy;
}

function folderValue() {
  var sel = byId("pc-folder");
  return sel ? sel.value : "";
}

function context() {
  return JSON.stringify([pc.epoch, state.serverUrl, state.username, folderValue()]);
}

// Own products of the chosen folder ("" = all), also for an administrator.
function folderProducts() {
  var f = folderValue();
  return (f ? byFolder(state.products).get(f) || [] : state.products).filter(function (p) {
    return (p.owner || "") === state.username;
  });
}

function newRun() {
  pc.run = window.keloOutbox ? window.keloOutbox.hexId() : "";
}

function setPanel(text) {
  pc.panel = text;
  var el = byId("pc-panel");
  if (el) el.textContent = text;
}

function drawLeft() {
  if (!pc.list) return;
  var items = folderProducts();
  pc.list.set(items);
  var all = allTicked(pc.ticked, items);
  byId("pc-count").textContent = "共 " + items.length + " 件" + (pc.ticked.size ? " · 已选 " + pc.ticked.size + " 件" : "");
  byId("pc-all").textContent = all ? "取消全选" : "全选";
  byId("pc-run-sel").disabled = busy() || pc.ticked.size === 0;
  byId("pc-run-all").disabled = busy();
}

function tabMembers() {
  return resultView(pc.results, pc.verdicts).actionable[pc.tab] || [];
}

function drawResults() {
  var el = byId("pc-results");
  if (!el) return;
  if (!pc.results.length) {
    el.innerHTML = "";
    return;
  }
  // The outbox writes its status into the head; a redraw keeps it.
  var status = byId("precheck-report-status");
  if (status) pc.reportText = status.textContent;
  var view = resultView(pc.results, pc.verdicts);
  var groups = view.groups;
  if (!pc.tab) {
    pc.tab = "pass";
    for (var i = 0; i < TABS.length; i++) {
      if (groups[TABS[i][0]].length) {
        pc.tab = TABS[i][0];
        break;
      }
    }
  }
  // A ticked row whose key changed since it was ticked is unticked.
  if (pc.selection.size) {
    var keys = new Map();
    tabMembers().forEach(function (r) {
      keys.set(r.id, r.actionKey);
    });
    pc.selection.forEach(function (key, id) {
      if (keys.get(id) !== key) pc.selection.delete(id);
    });
  }
  el.innerHTML = html`${resultsHtml(resultState(view), view)}`;
}

function resultState(view) {
  return {
    results: pc.results,
    verdicts: pc.verdicts,
    tab: pc.tab,
    page: pc.page,
    selection: pc.selection,
    scope: pc.scope,
    busy: busy(),
    aiBusy: pc.aiBusy,
    summary: pc.summary,
    selText: pc.selText,
    reportText: pc.reportText,
    retryRules: view.retryRules,
    retryAI: view.retryAI.length,
  };
}

// A page turn changes nothing but the rows and the pager: the rest of the
// panel stays, so the window lays out only those.
function drawResultPage() {
  var el = byId("pc-results");
  var rows = el && el.querySelector(".pc-rows");
  var pager = el && el.querySelector(".pc-pager");
  if (!rows || !pager) return drawResults();
  var view = resultView(pc.results, pc.verdicts);
  var shown = rowsHtml(resultState(view), view);
  rows.innerHTML = String(html`${shown.list}`);
  pager.outerHTML = String(html`${shown.pager}`);
}

function drawAll() {
  drawLeft();
  drawResults();
}

function retryAIIds() {
  return resultView(pc.results, pc.verdicts).retryAI.slice();
}

async function validateRows(ids) {
  var r = await uploadValidate(ids, false);
  return r && Array.isArray(r.results) ? r.results : [];
}

// The rule scan with the page's progress; null when the context ended.
async function scan(ids, ctx) {
  // The first chunk takes a while: the panel says so from the start.
  setPanel("规则检测中　0 / " + distinctIds(ids).length);
  var rows = await ruleScan(
    ids,
    validateRows,
    function () {
      return context() === ctx;
    },
    function (d, t) {
      if (context() === ctx) setPanel("规则检测中　" + d + " / " + t);
    },
  );
  if (rows) settleLegacyHolds(rows);
  return rows;
}

// Names from the list for rows the backend did not answer; holds as verdicts.
function adopt(rows) {
  // Made only when a row needs it: the list may hold 50,000 products.
  var names = null;
  rows.forEach(function (r) {
    if (r.incomplete && !names) {
      names = new Map();
      state.products.forEach(function (p) {
        names.set(p.id, p.name);
      });
    }
    if (r.incomplete && names.get(r.id)) r.name = names.get(r.id);
    var h = readHold(r.id);
    if (h) pc.verdicts.set(r.id, h);
  });
  return rows;
}

function merge(rows) {
  var by = new Map();
  rows.forEach(function (r) {
    by.set(r.id, r);
  });
  var seen = new Set();
  pc.results = pc.results.map(function (r) {
    seen.add(r.id);
    return by.get(r.id) || r;
  });
  rows.forEach(function (r) {
    if (!seen.has(r.id)) pc.results.push(r);
  });
}

function stateOf(row, v) {
  return rowState(row, v);
}

function saveReport(phase) {
  if (!pc.run) newRun();
  savePrecheckReport(pc.run, phase, pc.results, pc.verdicts, stateOf);
}

function clearResults() {
  pc.results = [];
  pc.verdicts = new Verdicts();
  pc.selection = new Map();
  pc.tab = "";
  pc.page = 1;
  pc.run = "";
  pc.summary = "";
  pc.selText = "";
}

// scope: "selected", "all" or "retry".
async function ruleRun(scope) {
  if (busy()) return;
  var before = pc.results.slice();
  if (scope !== "retry") clearResults();
  pc.epoch++;
  pc.ruleBusy = true;
  var ctx = context();
  drawAll();
  try {
    var ids;
    if (scope === "all") {
      setPanel("正在读取当前文件夹的完整商品清单…");
      var list = await fetchFullList();
      if (context() !== ctx) return;
      if (
        list.some(function (p) {
          return !p || typeof p.id !== "string" || !p.id.trim();
        })
      ) {
        throw new Error("商品清单不完整，请重新检测");
      }
      drawLeft();
      ids = folderProducts().map(function (p) {
        return p.id;
      });
    } else if (scope === "retry") {
      ids = pc.results
        .filter(function (r) {
          return r.incomplete;
        })
        .map(function (r) {
          return r.id;
        });
    } else {
      ids = Array.from(pc.ticked);
    }
    if (!ids.length) {
      setPanel("当前范围没有待检测商品");
      return;
    }
    var rows = await scan(ids, ctx);
    if (!rows) return;
    adopt(rows);
    if (scope === "retry") merge(rows);
    else {
      newRun();
      pc.results = rows;
    }
    setPanel("");
    saveReport("rules");
  } catch (e) {
    if (context() !== ctx) return;
    if (scope === "retry") pc.results = before;
    setPanel("本轮未完成：" + (errorText(e) || "请重新检测"));
  } finally {
    if (context() === ctx) {
      pc.ruleBusy = false;
      drawAll();
    } else pc.ruleBusy = false;
  }
}

function showProgress(text) {
  var bar = byId("pc-progress");
  if (!bar) return;
  bar.hidden = text === null;
  byId("pc-progress-text").textContent = text || "";
}

function onRiskProgress(p) {
  if (!pc.aiBusy || !p) return;
  if (p.phase === "done") {
    showProgress(null);
    return;
  }
  var d = Number(p.done) || 0;
  var t = Number(p.total) || 0;
  var pct = t > 0 ? Math.min(100, Math.round((d / t) * 100)) : 0;
  showProgress((p.phase === "read" ? "读取商品 " + d + "/" + t : "AI 检测 " + d + "/" + t + " 批") + " · " + pct + "%");
  byId("pc-progress-fill").style.width = pct + "%";
}

// Verdicts of the AI over ids, with placeholders and holds first. Answers
// the checked verdicts by id; throws when the call itself fails.
async function reviewByAI(ids) {
  ids.forEach(function (id) {
    var v = { id: id, error: AI_PLACEHOLDER };
    pc.verdicts.set(id, v);
    writeHold(id, v);
  });
  drawResults();
  var answer = await deskCall("RiskCheckByAI", [ids]);
  var got = new Map();
  (Array.isArray(answer) ? answer : []).forEach(function (v) {
    if (v && typeof v.id === "string") got.set(v.id, v);
  });
  var out = new Map();
  ids.forEach(function (id) {
    var v = checkVerdict(id, got.get(id));
    out.set(id, v);
    pc.verdicts.set(id, v);
    writeHold(id, !v.synced && (v.error || v.violated) ? v : null);
  });
  return out;
}

// A review that failed: its products show why and stay held, never the
// placeholder that promises a result still coming.
function failVerdicts(ids, why) {
  ids.forEach(function (id) {
    var v = { id: id, error: why };
    pc.verdicts.set(id, v);
    writeHold(id, v);
  });
}

// scope: "selected", "hits", "folder" or "retry".
async function aiRun(scope) {
  if (busy()) return;
  if (!hasDesktop()) return toast("AI 复核未就绪，请打开桌面客户端", "err");
  if (scope === "folder" && !folderValue()) return toast("请先选定一个文件夹", "err");
  var ctx;
  var ids = [];
  var scanned = false;
  pc.aiBusy = true;
  pc.epoch++;
  ctx = context();
  try {
    if (scope === "folder") {
      await fetchFullList();
      if (context() !== ctx) return;
      drawLeft();
      ids = folderProducts().map(function (p) {
        return p.id;
      });
    } else if (scope === "hits") {
      ids = pc.results.filter(hasRuleRisk).map(function (r) {
        return r.id;
      });
    } else if (scope === "retry") {
      ids = retryAIIds();
    } else {
      ids = pc.results.map(function (r) {
        return r.id;
      });
    }
    ids = distinctIds(ids);
    if (!ids.length) {
      toast("当前范围没有需要复核的商品", "err");
      return;
    }
    drawAll();
    showProgress("");
    var rows = await scan(ids, ctx);
    if (!rows) return;
    adopt(rows);
    if (scope === "hits" || scope === "retry") merge(rows);
    else pc.results = rows;
    if (!pc.run) newRun();
    scanned = true;
    var verdicts = await reviewByAI(ids);
    if (context() !== ctx) return;
    var again = await scan(ids, ctx);
    if (!again) return;
    adopt(again);
    merge(again);
    var risky = 0;
    var open = 0;
    verdicts.forEach(function (v) {
      if (v.violated) risky++;
      else if (v.error || v.needsHuman) open++;
    });
    toast("AI 复核 " + ids.length + " 件，检出风险 " + risky + " 件，待复核 " + open + " 件", "ok");
  } catch (e) {
    if (context() !== ctx) return;
    var why = errorText(e);
    if (scanned) failVerdicts(ids, why);
    toast("本次复核未完成，请重试：" + why, "err");
  } finally {
    var mine = context() === ctx;
    pc.aiBusy = false;
    if (mine) {
      showProgress(null);
      if (ids.length && pc.results.length) saveReport("ai");
      drawAll();
    }
  }
}

function selectedItems() {
  var items = [];
  pc.selection.forEach(function (key, id) {
    items.push({ id: id, key: key });
  });
  return items;
}

function setSelText(text) {
  pc.selText = text;
  var el = byId("pc-selcount");
  if (el) el.textContent = text;
}

async function postAction(group, action, items) {
  var r = await api("/api/v1/upload/precheck-action", { method: "POST", body: JSON.stringify({ group: group, action: action, items: items }) });
  var out = new Map();
  ((r && r.results) || []).forEach(function (x) {
    if (x && typeof x.id === "string") out.set(x.id, x.outcome);
  });
  return out;
}

// "通过所选" (approve, pending tab) and "删除所选" (trash, either tab).
async function approveOrTrash(action) {
  var items = selectedItems();
  if (busy() || !items.length) return;
  var tab = pc.tab;
  var confirmText =
    action === "approve"
      ? "确认已核对这 " + items.length + " 件商品的实物、规格和赠品，并通过待核对项？"
      : "把选中的 " + items.length + " 件“" + tabName(tab) + "”商品移入回收站？可在回收站恢复。";
  if (!window.confirm(confirmText)) return;
  pc.actBusy = true;
  var ctx = context();
  drawResults();
  var n = { done: 0, changed: 0, failed: 0, left: 0, error: "" };
  var trashed = new Set();
  var rescan = [];
  var chunks = chunksOf(items, ACTION_CHUNK);
  var handled = 0;
  try {
    for (var c = 0; c < chunks.length; c++) {
      setSelText("正在处理 " + handled + " / " + items.length);
      var outcomes;
      try {
        outcomes = await postAction(tab, action, chunks[c]);
      } catch (e) {
        n.failed += chunks[c].length;
        n.error = errorText(e) || "连接失败";
        for (var k = c + 1; k < chunks.length; k++) n.left += chunks[k].length;
        chunks[c].forEach(function (it) {
          pc.selection.delete(it.id);
        });
        break;
      }
      if (context() !== ctx) return;
      chunks[c].forEach(function (it) {
        var o = outcomes.get(it.id);
        pc.selection.delete(it.id);
        if (o === (action === "trash" ? "trashed" : "approved")) {
          n.done++;
          pc.verdicts.delete(it.id);
          writeHold(it.id, null);
          if (o === "trashed") trashed.add(it.id);
          else rescan.push(it.id);
        } else {
          if (o === "changed" || o === "unavailable") n.changed++;
          else n.failed++;
          rescan.push(it.id);
        }
      });
      handled += chunks[c].length;
    }
    if (trashed.size) {
      pc.results = pc.results.filter(function (r) {
        return !trashed.has(r.id);
      });
      trashed.forEach(function (id) {
        pc.ticked.delete(id);
      });
    }
    if (rescan.length) {
      var rows = await scan(rescan, ctx);
      if (!rows) return;
      adopt(rows);
      merge(rows);
    }
    toast(actionToast(action, n), n.failed || n.error ? "err" : "ok");
    if (trashed.size) await refreshProducts();
  } finally {
    pc.actBusy = false;
    pc.selText = "";
    if (context() === ctx) drawAll();
  }
}

// "复核并通过所选" on the blocked tab.
async function reviewSelected() {
  var items = selectedItems();
  if (busy() || !items.length) return;
  if (!window.confirm("复核所选 " + items.length + " 件？只因款式、材质或用途被误拦的商品可通过。明确禁售的继续拦截，其余疑点交给 AI 再查。")) return;
  pc.actBusy = true;
  var ctx = context();
  pc.summary = "正在核对所选商品…";
  drawResults();
  var unknown = 0;
  var toAI = [];
  var reviewing = [];
  var ids = items.map(function (it) {
    return it.id;
  });
  try {
    var chunks = chunksOf(items, ACTION_CHUNK);
    for (var c = 0; c < chunks.length; c++) {
      var outcomes;
      try {
        outcomes = await postAction("blocked", "review", chunks[c]);
      } catch (e) {
        unknown += chunks[c].length;
        continue;
      }
      if (context() !== ctx) return;
      chunks[c].forEach(function (it) {
        var o = outcomes.get(it.id);
        if (o === "needsAI") toAI.push(it.id);
        else if (o === "released") {
          pc.verdicts.delete(it.id);
          writeHold(it.id, null);
        } else if (o !== "blocked" && o !== "revalidated") unknown++;
      });
    }
    if (toAI.length) {
      pc.summary = "正在复核 " + toAI.length + " 件，请稍候";
      drawResults();
      reviewing = toAI;
      var verdicts = await reviewByAI(toAI);
      reviewing = [];
      if (context() !== ctx) return;
      verdicts.forEach(function (v, id) {
        if (v.synced) return;
        if (!v.error) {
          v = Object.assign({}, v, { error: NO_RECEIPT });
          pc.verdicts.set(id, v);
          writeHold(id, v);
        }
        unknown++;
      });
    }
    var rows = await scan(ids, ctx);
    if (!rows) return;
    adopt(rows);
    merge(rows);
    pc.selection = new Map();
    saveReport("ai");
    var counts = {};
    rows.forEach(function (r) {
      var st = rowState(r, pc.verdicts.get(r.id));
      counts[st] = (counts[st] || 0) + 1;
    });
    var parts = TABS.filter(function (t) {
      return counts[t[0]];
    }).map(function (t) {
      return t[1] + " " + counts[t[0]] + " 件";
    });
    if (unknown) parts.push("状态变化或未收到回执 " + unknown + " 件");
    pc.summary = "所选 " + items.length + " 件：" + parts.join("，");
  } catch (e) {
    if (context() === ctx) {
      failVerdicts(reviewing, errorText(e));
      pc.summary = "本次复核未完成，请重新检测：" + errorText(e);
    }
  } finally {
    pc.actBusy = false;
    if (context() === ctx) drawAll();
  }
}

function onResultsClick(ev) {
  var t = ev.target;
  // Filled before the click opens it.
  var why = t.closest("[data-why]");
  if (why) {
    var box = why.parentNode;
    if (!box.open && !box.querySelector("ul")) {
      var id = why.getAttribute("data-why");
      var r = pc.results.find(function (x) {
        return x.id === id;
      });
      if (r) why.insertAdjacentHTML("afterend", String(whyHtml(r)));
    }
    return;
  }
  var tab = t.closest("[data-tab]");
  if (tab) {
    pc.tab = tab.getAttribute("data-tab");
    pc.page = 1;
    pc.selection = new Map();
    // The redraw makes the rows' box anew, at its top: setting scrollTop
    // would only force a layout in the click.
    drawResults();
    return;
  }
  var pg = t.closest("[data-page]");
  if (pg && !pg.disabled) {
    pc.page += Number(pg.getAttribute("data-page"));
    drawResultPage();
    return;
  }
  var ed = t.closest("[data-edit]");
  if (ed) return openEditor(ed.getAttribute("data-edit"), "precheck");
  var eye = t.closest("[data-eye]");
  if (eye) {
    var row = pc.results.find(function (r) {
      return r.id === eye.getAttribute("data-eye");
    });
    return row && jumpToHits(row.id, row.issues || [], "precheck");
  }
  var b = t.closest("[data-pc]");
  if (!b || b.disabled) return;
  var what = b.getAttribute("data-pc");
  if (what === "ai") aiRun(pc.scope);
  else if (what === "retry-ai") aiRun("retry");
  else if (what === "retry-rules") ruleRun("retry");
  else if (what === "clear") {
    clearResults();
    pc.reportText = "";
    drawAll();
  } else if (what === "approve") approveOrTrash("approve");
  else if (what === "trash") approveOrTrash("trash");
  else if (what === "review") reviewSelected();
  else if (what === "pick-all") {
    tabMembers().forEach(function (r) {
      pc.selection.set(r.id, r.actionKey);
    });
    drawResults();
  }
}

function onResultsChange(ev) {
  var t = ev.target;
  if (t.id === "pc-scope") {
    pc.scope = t.value;
    return;
  }
  var id = t.getAttribute("data-rsel");
  if (!id) return;
  var row = pc.results.find(function (r) {
    return r.id === id;
  });
  if (t.checked && row && row.actionKey) pc.selection.set(id, row.actionKey);
  else pc.selection.delete(id);
  setSelText("已选 " + pc.selection.size + " / " + tabMembers().length);
  pc.selText = "";
}

function buildPage() {
  var page = byId("page-precheck");
  if (!page || pc.built) return;
  pc.built = true;
  page.innerHTML = `<h2>商品上传前检测</h2><div class="pc-layout"><aside class="pc-left">
<div class="set-row"><select id="pc-folder"></select></div>
<div class="set-row"><span id="pc-count"></span><button type="button" class="btn btn-small" id="pc-all">全选</button></div>
<div id="pc-list" class="pc-list"></div>
<div class="set-row"><button type="button" class="btn btn-primary" id="pc-run-sel">检测所选</button>
<button type="button" class="btn" id="pc-run-all">检测全部</button></div></aside>
<div class="pc-main"><div id="pc-panel" class="muted"></div>
<div id="pc-progress" class="pc-progress" hidden><span id="pc-progress-text"></span><div class="pc-bar"><div id="pc-progress-fill"></div></div></div>
<div id="pc-results"></div></div></div>`;
  pc.list = virtualRows(byId("pc-list"), function (p) {
    return leftRow(p, pc.ticked.has(p.id));
  });
  registerFolderPicker(byId("pc-folder"), "全部文件夹");
  byId("pc-folder").addEventListener("change", function () {
    pc.epoch++;
    pc.ticked.clear();
    clearResults();
    setPanel("");
    drawAll();
  });
  byId("pc-list").addEventListener("click", function (ev) {
    var view = ev.target.closest("[data-view]");
    if (view) return openEditor(view.getAttribute("data-view"), "precheck");
    var row = ev.target.closest("[data-pick]");
    if (!row || busy()) return;
    var id = row.getAttribute("data-pick");
    toggleTick(pc.ticked, id);
    drawLeft();
  });
  byId("pc-all").addEventListener("click", function () {
    if (busy()) return;
    tickAll(pc.ticked, folderProducts());
    drawLeft();
  });
  byId("pc-run-sel").addEventListener("click", function () {
    ruleRun("selected");
  });
  byId("pc-run-all").addEventListener("click", function () {
    ruleRun("all");
  });
  byId("pc-results").addEventListener("click", onResultsClick);
  byId("pc-results").addEventListener("change", onResultsChange);
  keloEvents.on("risk:progress", onRiskProgress);
  // The list may arrive after the tab opened.
  onProductsChanged(drawLeft);
}

registerInit("precheck", buildPage);
registerPage("precheck", {
  refresh: function () {
    buildPage();
    drawAll();
  },
  holdBlocksEnqueue: anyHeld,
  // Products trashed elsewhere leave the ticks, the results and the verdicts.
  forgetProducts: function (ids) {
    (ids || []).forEach(function (id) {
      pc.ticked.delete(id);
      pc.selection.delete(id);
      pc.verdicts.delete(id);
    });
    var gone = new Set(ids || []);
    pc.results = pc.results.filter(function (r) {
      return !gone.has(r.id);
    });
    drawAll();
  },
  clearSelection: function () {
    pc.epoch++;
    pc.ticked.clear();
    clearResults();
    drawAll();
  },
});
