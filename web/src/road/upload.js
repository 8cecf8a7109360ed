// The upload page: account and shop pickers, the target's products with
// "加入上传队列" (upload_check.js), the queue column, the seller session
// line, and the run controls with their 1.5 s progress poll.

import {
  shopeeSession,
  uploadClear,
  uploadPause,
  uploadProgress,
  uploadQueuePage,
  uploadRemove,
  uploadReset,
  uploadResume,
  uploadRunSession,
  uploadStop,
} from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { newDiagnostic } from "../frame/diagnostics.js";
import { openEditor } from "../library/editor.js";
import { registerFolderPicker } from "../library/folders.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { loadMembers } from "../settings/members.js";
import { pageHook, registerInit, registerPage } from "../frame/nav.js";
import { onPairingsChange, pairingsOf } from "../settings/pairings.js";
import { priceHtml } from "../library/plist_view.js";
import { leftRow } from "./precheck_view.js";
import { onProductsChanged, refreshProducts } from "../library/products.js";
import { platformName } from "../frame/text.js";
import { toast } from "../frame/toast.js";
import { queueTicked } from "./upload_check.js";
import { newFailures, NO_SHOP, PICK_SHOP, progressText, queueBadge, sessionLine, shopLabel, shopState, targetShops } from "./upload_logic.js";
import { allTicked, tickAll, toggleTick, virtualRows } from "../widgets/vrows.js";

var POLL_MS = 1500;
var SESSION_MS = 30000;

var up = {
  built: false,
  list: null,
  target: "",
  shop: "",
  ticked: new Set(),
  queue: [],
  counts: {},
  sessionReady: false,
  running: false,
  paused: false,
  pollTimer: 0,
  sessionTimer: 0,
  runPrint: "",
  seen: new Map(),
  seq: 0,
  // The queue column as drawn: each row's id and markup, in order.
  drawnQueue: [],
  // Markup of the last draw by queueKey.
  queueMarkup: new Map(),
};

function target() {
  return up.target || state.username;
}

// The target as sent: only when one is known (empty = the caller).
function targetParam() {
  return state.isAdmin ? target() : "";
}

// Loads of the queue, session and run belong to the target.
function targetContext() {
  return JSON.stringify([state.serverUrl, state.username, target()]);
}

// Queueing also belongs to the chosen shop.
function context() {
  return JSON.stringify([state.serverUrl, state.username, target(), up.shop]);
}

function folderValue() {
  var sel = byId("up-folder");
  return sel ? sel.value : "";
}

function shopById(id) {
  var list = targetShops(pairingsOf(target()), target());
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return null;
}

function drawAccounts() {
  var row = byId("up-account-row");
  row.hidden = !state.isAdmin;
  if (!state.isAdmin) return;
  var users = (state.users || []).slice();
  if (
    !users.some(function (u) {
      return u.username === state.username;
    })
  ) {
    users.unshift({ username: state.username, isAdmin: true });
  }
  users.sort(function (a, b) {
    return (b.username === state.username) - (a.username === state.username);
  });
  var keep = target();
  byId("up-account").innerHTML = html`${users.map(function (u) {
    return html`<option value="${u.username}">${u.username}${u.isAdmin ? "（本店·管理员）" : ""}</option>`;
  })}`;
  byId("up-account").value = users.some(function (u) {
    return u.username === keep;
  })
    ? keep
    : state.username;
  up.target = byId("up-account").value;
}

function drawShops() {
  var sel = byId("up-shop");
  if (!sel) return;
  var shops = targetShops(pairingsOf(target()), target());
  var keep = up.shop;
  if (!shops.length) {
    sel.innerHTML = html`<option value="">${NO_SHOP}</option>`;
    up.shop = "";
  } else if (shops.length === 1) {
    sel.innerHTML = html`<option value="${shops[0].id}">${shopLabel(shops[0])}</option>`;
    up.shop = shops[0].id;
  } else {
    sel.innerHTML = html`<option value="">${PICK_SHOP}</option>${shops.map(function (p) {
      return html`<option value="${p.id}">${shopLabel(p)}</option>`;
    })}`;
    up.shop = shopById(keep) ? keep : "";
  }
  sel.value = up.shop;
  byId("up-shop-state").textContent = shopState(shopById(up.shop)).text;
  drawRunButtons();
  // A shop chosen by itself is a shop change too.
  if (up.shop !== keep) loadSession();
}

function targetProducts() {
  var f = folderValue();
  var who = target();
  return state.products.filter(function (p) {
    return (p.owner || "") === who && (!f || (p.folderId || "") === f);
  });
}

function drawProducts() {
  if (!up.list) return;
  var items = targetProducts();
  up.list.set(items);
  byId("up-empty").hidden = items.length > 0;
  var all = allTicked(up.ticked, items);
  byId("up-count").textContent = "共 " + items.length + " 件" + (up.ticked.size ? " · 已选 " + up.ticked.size + " 件" : "");
  byId("up-all").textContent = all ? "取消全选" : "全选";
  byId("up-enqueue").disabled = up.ticked.size === 0 || byId("up-enqueue").textContent !== "加入上传队列";
}

function queueItem(p) {
  var failed = p.status === "failed";
  var tip = p.uploadError || (p.uploadedItemId ? "虾皮ID " + p.uploadedItemId : "");
  return html`<div class="up-qrow" data-qid="${p.id}" title="${tip}"><span class="pc-name">${p.name || "(未命名商品)"}</span>
<span class="muted">${platformName(p.source && p.source.platform)}</span><span class="muted">${priceHtml(p)}</span>
<span class="badge up-qbadge up-q-${p.status}">${queueBadge(p.status)}</span>${
    failed ? html`<div class="up-qerr">失败原因 ${p.uploadError || "上传失败，未收到具体原因"}</div>` : ""
  }${failed ? html`<button type="button" class="btn btn-small" data-qact="retry">重试</button>` : ""}${
    failed || p.status === "ready" || p.status === "uploading" ? html`<button type="button" class="btn btn-small" data-qact="remove">移除</button>` : ""
  }</div>`;
}

// What queueItem reads of a row: a poll answers a thousand rows afresh, and
// those whose fields are the same reuse their markup.
function queueKey(p) {
  return JSON.stringify([p.id, p.name, p.status, p.uploadError, p.uploadedItemId, p.source && p.source.platform, p.currency, p.price]);
}

// A run's poll changes a few rows of a queue of thousands, and the queue
// comes sorted by state: a finished item moves to its group. Rows whose
// markup is unchanged stay the same elements (their order among themselves
// holds, as their sort keys did not change); only changed, new and gone rows
// touch the document, so the window does not lay out the whole column again.
function drawQueue() {
  var box = byId("up-queue");
  var made = new Map();
  var rows = up.queue.map(function (p) {
    var key = queueKey(p);
    var markup = made.get(key) || up.queueMarkup.get(key) || String(queueItem(p));
    made.set(key, markup);
    return { id: p.id, markup: markup };
  });
  up.queueMarkup = made;
  var before = up.drawnQueue;
  if (rows.length && before.length && box.children.length === before.length) {
    var want = new Map();
    rows.forEach(function (r) {
      want.set(r.id, r.markup);
    });
    var kept = new Map();
    var els = Array.prototype.slice.call(box.children);
    before.forEach(function (r, i) {
      if (want.get(r.id) === r.markup && !kept.has(r.id)) kept.set(r.id, els[i]);
      else box.removeChild(els[i]);
    });
    var tpl = document.createElement("template");
    var at = box.firstElementChild;
    rows.forEach(function (r) {
      var el = kept.get(r.id);
      if (el) kept.delete(r.id);
      else {
        tpl.innerHTML = r.markup;
        el = tpl.content.firstElementChild;
      }
      if (el === at) at = at.nextElementSibling;
      else box.insertBefore(el, at);
    });
  } else {
    // The rows' markup was made by html``, so it is escaped already.
    box.innerHTML = rows.length
      ? rows
          .map(function (r) {
            return r.markup;
          })
          .join("")
      : html`<div class="muted">上传队列为空（在左侧勾选商品后点「加入上传队列」）</div>`;
  }
  up.drawnQueue = rows;
  byId("up-q-retry").disabled = !up.queue.some(function (p) {
    return p.status === "failed";
  });
  drawRunButtons();
}

async function loadQueue() {
  var ctx = targetContext();
  var seq = ++up.seq;
  var r;
  try {
    r = await uploadQueuePage(targetParam());
  } catch (e) {
    if (seq !== up.seq || ctx !== targetContext()) return;
    up.queue = [];
    drawQueue();
    toast("加载队列失败：" + errorText(e), "err");
    return;
  }
  if (seq !== up.seq || ctx !== targetContext()) return;
  up.queue = (r && Array.isArray(r.queue) ? r.queue : []) || [];
  up.counts = (r && r.counts) || {};
  var fresh = newFailures(up.queue, up.seen, JSON.stringify([state.serverUrl, state.username, target()]));
  if (fresh.length) {
    newDiagnostic().record(
      "batch-result",
      "上传队列发现 " + fresh.length + " 条新增或变化的失败记录",
      fresh.map(function (p) {
        var a = p.attributes || {};
        return { id: p.id, name: p.name, status: "上传失败", reason: p.uploadError || "未收到具体原因", category: a.categoryName || "" };
      }),
    );
  }
  drawQueue();
}

async function loadSession() {
  var ctx = targetContext();
  var el = byId("up-session");
  try {
    var s = await shopeeSession(targetParam());
    if (ctx !== targetContext()) return;
    var line = sessionLine(s);
    up.sessionReady = line.ready;
    el.textContent = line.text;
  } catch (e) {
    if (ctx !== targetContext()) return;
    up.sessionReady = false;
    el.textContent = "会话状态获取失败：" + errorText(e);
  }
  drawRunButtons();
}

function drawRunButtons() {
  var shop = shopById(up.shop);
  var online = shopState(shop).online;
  var ready = up.queue.some(function (p) {
    return p.status === "ready";
  });
  var active = up.running || up.paused;
  byId("up-start").disabled = !(up.sessionReady && online && !up.running && ready);
  byId("up-resume").disabled = !(up.sessionReady && online && !up.running);
  byId("up-pause").hidden = !active;
  byId("up-pause").textContent = up.paused ? "恢复上传" : "暂停上传";
  byId("up-stop").hidden = !active;
}

function runGuard() {
  if (up.running) return "上传正在执行中…";
  if (!up.shop) return "请先在上方选择要上传到的店铺";
  if (!shopState(shopById(up.shop)).online) return "所选店铺离线或未登录，无法上传（请确认该店浏览器已开且卖家中心已登录）";
  return "";
}

function showRun(run) {
  var bar = byId("up-progress");
  if (!run) {
    bar.hidden = true;
    return;
  }
  bar.hidden = false;
  byId("up-progress-text").textContent = progressText(run, Date.now());
  var t = Number(run.total) || 0;
  byId("up-progress-fill").style.width = (t > 0 ? Math.min(100, Math.round(((Number(run.done) || 0) / t) * 100)) : 0) + "%";
}

function stopPoll() {
  clearTimeout(up.pollTimer);
  up.pollTimer = 0;
}

function runPrint(run) {
  return JSON.stringify([
    run.done,
    run.failed,
    run.status,
    (run.items || []).map(function (it) {
      return it && it.status;
    }),
  ]);
}

// One look at the target's run; polls on while one is running or paused.
async function pollRun() {
  stopPoll();
  var ctx = targetContext();
  var r;
  try {
    r = await uploadProgress(targetParam());
  } catch (e) {
    if (ctx === targetContext()) up.pollTimer = setTimeout(pollRun, POLL_MS);
    return;
  }
  if (ctx !== targetContext()) return;
  var run = r && r.run;
  if (run && (run.status === "running" || run.status === "paused")) {
    up.running = run.status === "running";
    up.paused = run.status === "paused";
    showRun(run);
    // The queue moves only when the run does: no reload while it waits.
    var print = runPrint(run);
    if (print !== up.runPrint) {
      up.runPrint = print;
      loadQueue();
    }
    drawRunButtons();
    up.pollTimer = setTimeout(pollRun, POLL_MS);
    return;
  }
  var wasActive = up.running || up.paused;
  up.running = false;
  up.paused = false;
  up.runPrint = "";
  if (run && wasActive) showRun(run);
  else showRun(null);
  drawRunButtons();
  if (wasActive) {
    loadQueue();
    loadSession();
    refreshProducts();
  }
}

async function startRun() {
  var why = runGuard();
  if (why) return toast(why, "err");
  try {
    var r = await uploadRunSession([], targetParam(), up.shop, false);
    toast("已启动上传到「" + ((r && r.shopName) || "所选店铺") + "」，共 " + ((r && r.total) || 0) + " 件", "ok");
    up.running = true;
    pollRun();
  } catch (e) {
    toast("启动失败：" + errorText(e), "err");
  }
}

async function resumeRun() {
  var why = runGuard();
  if (why) return toast(why, "err");
  try {
    var r = (await uploadResume(folderValue(), targetParam(), up.shop)) || {};
    toast("已继续上传到「" + (r.shopName || "所选店铺") + "」" + (r.total || 0) + " 件" + (r.reset ? "（复位 " + r.reset + " 件中断/失败）" : ""), "ok");
    up.running = true;
    pollRun();
  } catch (e) {
    toast("继续上传失败：" + errorText(e), "err");
  }
}

async function togglePause() {
  var pause = !up.paused;
  try {
    await uploadPause(pause, targetParam());
    up.paused = pause;
    up.running = !pause;
    toast(pause ? "已暂停上传（已领取的商品会继续完成）" : "已恢复上传", "ok");
    drawRunButtons();
    pollRun();
  } catch (e) {
    toast((pause ? "暂停" : "恢复") + "失败：" + errorText(e), "err");
  }
}

async function stopRun() {
  if (!window.confirm("确定停止上传？已上传成功的商品会保留；其余未处理的商品会停留在队列里，可稍后重新「开始上传」。")) return;
  try {
    await uploadStop(targetParam());
    toast("已停止上传", "ok");
  } catch (e) {
    return toast("停止失败：" + errorText(e), "err");
  }
  pollRun();
}

async function queueAction(act, id) {
  try {
    if (act === "retry") {
      await uploadReset([id]);
      toast("已重置，可重新刊登", "ok");
    } else {
      await uploadRemove([id]);
      toast("已移出上传队列，可修改后重新加入", "ok");
    }
  } catch (e) {
    toast((act === "retry" ? "重置失败：" : "移除失败：") + errorText(e), "err");
  }
  await loadQueue();
}

function failedIds() {
  return up.queue
    .filter(function (p) {
      return p.status === "failed";
    })
    .map(function (p) {
      return p.id;
    });
}

async function retryFailed() {
  var ids = failedIds();
  if (!ids.length) return;
  try {
    var r = await uploadReset(ids);
    toast("已重置 " + ((r && r.reset) || 0) + " 件，可重新刊登", "ok");
  } catch (e) {
    toast("重置失败：" + errorText(e), "err");
  }
  await loadQueue();
}

async function clearQueue() {
  if (
    !window.confirm(
      "确定清空上传队列？队列里的所有商品（包括已上传的）都会移出队列并清除记录的虾皮商品ID；若旧刊登仍在店铺中，重新上传会产生重复刊登。",
    )
  )
    return;
  try {
    var r = await uploadClear(targetParam());
    toast("已清空上传队列（移出 " + ((r && r.cleared) || 0) + " 件）", "ok");
    stopPoll();
    up.running = false;
    up.paused = false;
    showRun(null);
  } catch (e) {
    toast("清空失败：" + errorText(e), "err");
  }
  await loadQueue();
}

function onTargetChange() {
  stopPoll();
  up.ticked.clear();
  up.running = false;
  up.paused = false;
  up.runPrint = "";
  showRun(null);
  drawShops();
  drawProducts();
  loadQueue();
  loadSession();
  pollRun();
}

function buildPage() {
  var page = byId("page-upload");
  if (!page || up.built) return;
  up.built = true;
  page.innerHTML = `<h2>批量上传到虾皮店铺</h2>
<div class="set-row" id="up-account-row" hidden>账号 <select id="up-account"></select></div>
<div class="set-row">店铺 <select id="up-shop"></select> <span id="up-shop-state"></span></div>
<div class="set-row muted" id="up-session"></div>
<div class="pc-layout"><div class="pc-left">
<div class="set-row"><select id="up-folder"></select></div>
<div class="set-row"><span id="up-count"></span><button type="button" class="btn btn-small" id="up-all">全选</button>
<button type="button" class="btn btn-primary" id="up-enqueue">加入上传队列</button></div>
<div id="up-empty" class="muted" hidden>该文件夹暂无商品</div><div id="up-list" class="pc-list"></div></div>
<div class="pc-main"><div class="set-row"><button type="button" class="btn btn-primary" id="up-start">开始上传</button>
<button type="button" class="btn" id="up-resume">继续上传</button><button type="button" class="btn" id="up-pause" hidden>暂停上传</button>
<button type="button" class="btn btn-danger" id="up-stop" hidden>停止上传</button></div>
<div id="up-progress" class="pc-progress" hidden><span id="up-progress-text"></span><div class="pc-bar"><div id="up-progress-fill"></div></div></div>
<div class="set-row"><button type="button" class="btn btn-small" id="up-q-refresh">刷新队列</button>
<button type="button" class="btn btn-small" id="up-q-retry">重试失败项</button><button type="button" class="btn btn-small" id="up-q-fix">批量修复失败项</button>
<button type="button" class="btn btn-small btn-danger" id="up-q-clear">清空上传队列</button></div>
<div id="up-queue" class="up-queue"></div></div></div>`;
  up.list = virtualRows(byId("up-list"), function (p) {
    return leftRow(p, up.ticked.has(p.id));
  });
  registerFolderPicker(byId("up-folder"), "全部文件夹");
  byId("up-folder").addEventListener("change", function () {
    up.ticked.clear();
    drawProducts();
  });
  byId("up-account").addEventListener("change", function () {
    up.target = byId("up-account").value;
    onTargetChange();
  });
  byId("up-shop").addEventListener("change", function () {
    up.shop = byId("up-shop").value;
    byId("up-shop-state").textContent = shopState(shopById(up.shop)).text;
    drawRunButtons();
    loadSession();
  });
  byId("up-list").addEventListener("click", function (ev) {
    var view = ev.target.closest("[data-view]");
    if (view) return openEditor(view.getAttribute("data-view"), "upload");
    var row = ev.target.closest("[data-pick]");
    if (!row) return;
    var id = row.getAttribute("data-pick");
    toggleTick(up.ticked, id);
    drawProducts();
  });
  byId("up-all").addEventListener("click", function () {
    tickAll(up.ticked, targetProducts());
    drawProducts();
  });
  byId("up-enqueue").addEventListener("click", function () {
    queueTicked({
      ids: Array.from(up.ticked),
      context: context,
      untick: function (ids) {
        ids.forEach(function (id) {
          up.ticked.delete(id);
        });
        drawProducts();
      },
      done: async function () {
        await refreshProducts();
        drawProducts();
        await loadQueue();
      },
    });
  });
  byId("up-start").addEventListener("click", startRun);
  byId("up-resume").addEventListener("click", resumeRun);
  byId("up-pause").addEventListener("click", togglePause);
  byId("up-stop").addEventListener("click", stopRun);
  byId("up-q-refresh").addEventListener("click", loadQueue);
  byId("up-q-retry").addEventListener("click", retryFailed);
  byId("up-q-clear").addEventListener("click", clearQueue);
  byId("up-q-fix").addEventListener("click", function () {
    var ids = failedIds();
    if (!ids.length) return toast("没有失败项可修复", "err");
    var open = pageHook("batchEdit", "open");
    if (open) open(ids, { target: "upFailed" });
  });
  byId("up-queue").addEventListener("click", function (ev) {
    var b = ev.target.closest("[data-qact]");
    var row = ev.target.closest("[data-qid]");
    if (b && row) queueAction(b.getAttribute("data-qact"), row.getAttribute("data-qid"));
  });
  onPairingsChange(drawShops);
  // The list may arrive after the tab opened.
  onProductsChanged(drawProducts);
}

async function enterUpload() {
  buildPage();
  if (state.isAdmin && !(state.users || []).length) await loadMembers();
  drawAccounts();
  drawShops();
  drawProducts();
  loadQueue();
  loadSession();
  pollRun();
  if (!up.sessionTimer) {
    up.sessionTimer = setInterval(function () {
      if (state.token && up.built) loadSession();
    }, SESSION_MS);
  }
}

registerInit("upload", enterUpload);
registerPage("upload", {
  refresh: function () {
    buildPage();
    drawAccounts();
    drawShops();
    drawProducts();
    loadQueue();
  },
});
