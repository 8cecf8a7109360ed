// "加入上传队列": the checks and repairs before queueing, and the check
// window for what still blocks. The caller hands in the target and the
// ticked ids; every await is followed by a look at the context.

import { api, uploadEnqueue, uploadValidate } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { deskCall, hasDesktop } from "../frame/desk.js";
import { newDiagnostic } from "../frame/diagnostics.js";
import { openEditor } from "../library/editor.js";
import { hasEye, jumpToHits } from "../library/hitmarks.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { modalBox } from "../frame/modal.js";
import { pageHook } from "../frame/nav.js";
import { readHold, writeHold } from "./precheck_holds.js";
import { answersInOrder, checkRow, checkVerdict, chunksOf } from "./precheck_logic.js";
import { refreshProducts } from "../library/products.js";
import { toast } from "../frame/toast.js";
import { repairSummary } from "./upload_logic.js";

var VALIDATE_CHUNK = 500;
var PREPARE_CHUNK = 100;
var REVIEW_CHUNK = 20;
var ACTION_CHUNK = 50;
// Problem rows drawn at first and added each time the window nears its end.
var ROWS_STEP = 200;
var MORE_ROWS_PX = 600;
var SWITCHED = "账号或店铺已切换，请重新选择商品";
var REPAIRABLE = ["SKU 价格差超过", "规格维度超过"];
var BUCKET_TOOL = /提水器|提桶器/;
var FOOD_CATEGORY = "本店不售的人用或宠物食饮";
var UNSYNCED_REVIEW = "复核未同步，请重试";

// Thrown when the context changed under an operation.
function Switched() {
  this.message = SWITCHED;
}

function issueHas(r, text, field) {
  return (r.issues || []).some(function (x) {
    return (!field || x.field === field) && String(x.message).indexOf(text) >= 0;
  });
}

function isForbidden(r) {
  return (r.issues || []).some(function (x) {
    return x.level === "error" && x.forbidden === true;
  });
}

function wantsReview(r) {
  if (r.incomplete || isForbidden(r)) return false;
  return (
    !!readHold(r.id) ||
    (r.issues || []).some(function (x) {
      return x.retryAI === true;
    })
  );
}

// Validation in chunks of 500, the rows joined in request order and checked.
async function validateAll(ids, prepare, ctx) {
  var out = [];
  var chunks = chunksOf(ids, prepare ? PREPARE_CHUNK : VALIDATE_CHUNK);
  for (var c = 0; c < chunks.length; c++) {
    var r = await uploadValidate(chunks[c], prepare);
    ctx.check();
    answersInOrder(chunks[c], r && r.results).forEach(function (a) {
      out.push(checkRow(a.id, a.row));
    });
  }
  return out;
}

function replaceRows(rows, fresh) {
  var by = new Map();
  fresh.forEach(function (r) {
    by.set(r.id, r);
  });
  return rows.map(function (r) {
    return by.get(r.id) || r;
  });
}

// Verdicts of the AI, holds following them; a throw is every verdict's error.
async function reviewIds(ids) {
  var answer;
  var fail = "";
  try {
    answer = await deskCall("RiskCheckByAI", [ids]);
  } catch (e) {
    fail = errorText(e);
  }
  var got = new Map();
  (Array.isArray(answer) ? answer : []).forEach(function (v) {
    if (v && typeof v.id === "string") got.set(v.id, v);
  });
  ids.forEach(function (id) {
    var v = checkVerdict(id, fail ? { error: fail } : got.get(id));
    if (v.synced) writeHold(id, null);
    else writeHold(id, Object.assign({}, v, { error: v.error || UNSYNCED_REVIEW }));
  });
}

// Step 7: a held row is not ok, with the hold as one more error.
function withHolds(rows) {
  return rows.map(function (r) {
    var h = readHold(r.id);
    if (!h) return r;
    var msg = h.error ? "AI 待复核：" + h.error : "AI 检出禁售风险：" + (h.reason || "");
    return Object.assign({}, r, { ok: false, issues: (r.issues || []).concat([{ level: "error", message: msg, field: h.field, word: h.word }]) });
  });
}

function setButton(text) {
  var b = byId("up-enqueue");
  if (!b) return;
  if (text === null) {
    b.disabled = false;
    b.textContent = "加入上传队列";
  } else {
    b.disabled = true;
    b.textContent = text;
  }
}

// opts: { ids, context() -> string, done() (refresh after a change) }.
export async function queueTicked(opts) {
  var ids = opts.ids.slice();
  if (!ids.length) return toast("请先勾选商品", "err");
  var taken = opts.context();
  var ctx = {
    check: function () {
      if (opts.context() !== taken) throw new Switched();
    },
  };
  var prices = 0;
  var dims = 0;
  var rows;
  try {
    setButton("检测中…");
    rows = await validateAll(ids, false, ctx);
    var repair = rows.filter(function (r) {
      return REPAIRABLE.some(function (t) {
        return issueHas(r, t);
      });
    });
    if (repair.length) {
      setButton("修正规格和价格…");
      var fixed = await validateAll(
        repair.map(function (r) {
          return r.id;
        }),
        true,
        ctx,
      );
      fixed.forEach(function (r) {
        prices += Number(r.priceRepairs) || 0;
        if (r.dimRepair) dims++;
      });
      rows = replaceRows(rows, fixed);
    }
    var tools = rows.filter(function (r) {
      return BUCKET_TOOL.test(r.name || "") && issueHas(r, FOOD_CATEGORY, "category");
    });
    if (tools.length && hasDesktop()) {
      setButton("重新核对提桶工具类目…");
      var toolIds = tools.map(function (r) {
        return r.id;
      });
      var skipped = false;
      try {
        await deskCall("ReclassifyProductsBatch", [toolIds]);
      } catch (e) {
        // A desktop without the method skips this step; other failures fail the check.
        if (String(errorText(e)).indexOf("未知方法：") !== 0) throw e;
        skipped = true;
      }
      ctx.check();
      if (!skipped) rows = replaceRows(rows, await validateAll(toolIds, false, ctx));
    }
    var review = rows.filter(wantsReview).map(function (r) {
      return r.id;
    });
    var parts = chunksOf(review, REVIEW_CHUNK);
    for (var c = 0; c < parts.length; c++) {
      var a = c * REVIEW_CHUNK + 1;
      setButton("重新复核 " + a + "–" + (a + parts[c].length - 1) + " / " + review.length);
      await reviewIds(parts[c]);
      ctx.check();
      rows = replaceRows(rows, await validateAll(parts[c], false, ctx));
    }
  } catch (e) {
    setButton(null);
    if (e instanceof Switched) return toast(SWITCHED, "err");
    return toast("检测失败：" + errorText(e), "err");
  }
  rows = withHolds(rows);
  setButton(null);
  if (
    rows.some(function (r) {
      return !r.ok;
    })
  ) {
    return openCheckWindow(rows, { prices: prices, dims: dims }, opts, taken);
  }
  return enqueue(ids, repairSummary(prices, dims), opts, taken);
}

async function enqueue(ids, summary, opts, taken) {
  setButton("加入中…");
  try {
    var r = await uploadEnqueue(ids);
    if (opts.context() !== taken) return toast(SWITCHED, "err");
    toast("已加入上传队列 " + ((r && r.enqueued) || 0) + " 件" + summary, "ok");
    opts.untick(ids);
    await opts.done();
    return true;
  } catch (e) {
    toast("加入队列失败：" + errorText(e), "err");
    return false;
  } finally {
    setButton(null);
  }
}

// --- the check window ---

var win = { rows: [], ticked: new Set(), busy: false, run: null, opts: null, taken: "", counts: null };

function errorsOf(r) {
  return (r.issues || []).filter(function (x) {
    return x.level === "error";
  });
}

function canConfirm(r) {
  var errs = errorsOf(r);
  return (
    !!r.actionKey &&
    !r.incomplete &&
    !readHold(r.id) &&
    errs.length > 0 &&
    errs.every(function (x) {
      return x.pending === true && !x.forbidden && !x.retryAI;
    })
  );
}

function canTrash(r) {
  return !!r.queueKey;
}

function actionable(r) {
  return canConfirm(r) || wantsReview(r) || canTrash(r);
}

function reasonOf(r) {
  return (r.issues || [])
    .map(function (x) {
      return [x.field, x.word, x.message].filter(Boolean).join(" ");
    })
    .join("；");
}

function passIds() {
  return win.rows
    .filter(function (r) {
      return r.ok;
    })
    .map(function (r) {
      return r.id;
    });
}

function checkBox() {
  var box = modalBox(
    "upcheck-modal",
    '<div class="modal-card upcheck-card"><div class="modal-head"><span class="modal-title">商品上传前检测</span>' +
    '<button type="button" class="btn btn-small" id="upcheck-close">关闭</button></div>' +
    '<div id="upcheck-summary" class="set-hint"></div><div id="upcheck-tools" class="set-row"></div><div id="upcheck-rows"></div></div>',
  );
  var m = box.el;
  if (!box.fresh) return m;
  m.addEventListener("click", onWindowClick);
  m.addEventListener("change", function (ev) {
    var id = ev.target.getAttribute("data-ctick");
    if (!id || win.busy) return;
    if (ev.target.checked) win.ticked.add(id);
    else win.ticked.delete(id);
    // The box itself shows the tick: only the counts change.
    drawHead();
  });
  m.querySelector(".upcheck-card").addEventListener("scroll", function (ev) {
    var card = ev.currentTarget;
    if (card.scrollTop + card.clientHeight >= card.scrollHeight - MORE_ROWS_PX) drawMoreRows();
  });
  return m;
}

function countTicked(test) {
  return win.rows.filter(function (r) {
    return win.ticked.has(r.id) && test(r);
  }).length;
}

// The head: counts and the tool buttons, which a tick changes.
function drawHead() {
  var dis = win.busy ? " disabled" : "";
  var pass = passIds().length;
  var problems = win.rows.length - pass;
  byId("upcheck-close").disabled = win.busy;
  byId("upcheck-summary").textContent =
    "检测 " +
    win.rows.length +
    " 件：通过 " +
    pass +
    " · 有问题 " +
    problems +
    repairSummary(win.counts.prices, win.counts.dims) +
    (win.run && win.run.run ? " · 诊断编号 " + win.run.run : "");
  var n = [countTicked(canConfirm), countTicked(wantsReview), countTicked(canTrash)];
  byId("upcheck-tools").innerHTML = html`<button type="button" class="btn btn-small" data-cact="confirm"${n[0] && !win.busy ? "" : " disabled"}>通过待核对（${n[0]}）</button>
<button type="button" class="btn btn-small" data-cact="review"${n[1] && !win.busy ? "" : " disabled"}>重试复核（${n[1]}）</button>
<button type="button" class="btn btn-small btn-danger" data-cact="trash"${n[2] && !win.busy ? "" : " disabled"}>删除所选（${n[2]}）</button>
<button type="button" class="btn btn-small" data-cact="all"${dis}>全选问题商品</button><span class="muted">已选 ${win.ticked.size} 件</span>
<button type="button" class="btn btn-small btn-primary" data-cact="passed"${dis}>${pass ? "只加入通过的 " + pass + " 件" : "没有通过的商品"}</button>`;
}

function problemRow(r, dis) {
  var warns = (r.issues || []).filter(function (x) {
    return x.level !== "error";
  });
  return html`<div class="upcheck-row" data-cid="${r.id}">${
    actionable(r) ? html`<input type="checkbox" data-ctick="${r.id}"${win.ticked.has(r.id) ? " checked" : ""}${dis}>` : ""
  }<b>${r.name || r.id}</b> <button type="button" class="btn btn-small" data-cedit="${r.id}"${dis}>编辑商品</button>
<ul>${errorsOf(r).map(function (x) {
    return html`<li class="err">${x.message}${
      hasEye(x) ? html` <button type="button" class="btn btn-small" data-ceye="${r.id}"${dis}>👁</button>` : ""
    }</li>`;
  })}</ul>${
    warns.length
      ? html`<details><summary>普通提醒（${warns.length}）</summary><ul>${warns.map(function (x) {
          return html`<li class="muted">${x.message}</li>`;
        })}</ul></details>`
      : ""
  }</div>`;
}

// Problem rows are drawn a step at a time as the window is scrolled down: a
// check of 5,000 ticked products drawn whole held the window for seconds.
function drawRows() {
  win.problems = win.rows.filter(function (r) {
    return !r.ok;
  });
  win.shown = Math.min(win.problems.length, Math.max(win.shown || 0, ROWS_STEP));
  var dis = win.busy ? " disabled" : "";
  byId("upcheck-rows").innerHTML = html`${win.problems.slice(0, win.shown).map(function (r) {
    return problemRow(r, dis);
  })}`;
}

function drawMoreRows() {
  if (!win.problems || win.shown >= win.problems.length) return;
  var from = win.shown;
  win.shown = Math.min(win.problems.length, from + ROWS_STEP);
  var dis = win.busy ? " disabled" : "";
  byId("upcheck-rows").insertAdjacentHTML(
    "beforeend",
    html`${win.problems.slice(from, win.shown).map(function (r) {
      return problemRow(r, dis);
    })}`,
  );
}

function drawWindow() {
  var m = checkBox();
  drawHead();
  drawRows();
  m.hidden = false;
}

function openCheckWindow(rows, counts, opts, taken) {
  win = { rows: rows, ticked: new Set(), busy: false, run: newDiagnostic(), opts: opts, taken: taken, counts: counts, shown: 0 };
  var card = byId("upcheck-modal") && byId("upcheck-modal").querySelector(".upcheck-card");
  if (card) card.scrollTop = 0;
  var pass = passIds().length;
  win.run.record(
    "queue-check",
    "检测 " + rows.length + " 件：通过 " + pass + " · 有问题 " + (rows.length - pass) + repairSummary(counts.prices, counts.dims),
    rows.map(function (r) {
      // Joined as its part is stored, not every row's at once.
      return {
        id: r.id,
        name: r.name,
        status: r.ok ? "通过" : "有问题",
        get reason() {
          return reasonOf(r);
        },
      };
    }),
  );
  drawWindow();
}

function closeWindow() {
  var m = byId("upcheck-modal");
  if (m) m.hidden = true;
}

async function windowAction(kind) {
  var test = kind === "confirm" ? canConfirm : kind === "review" ? wantsReview : canTrash;
  var picked = win.rows.filter(function (r) {
    return win.ticked.has(r.id) && test(r);
  });
  if (!picked.length) return;
  if (kind === "confirm" && !window.confirm("确认已核对这 " + picked.length + " 件商品的实物、规格和赠品，并通过待核对项？")) return;
  if (kind === "trash" && !window.confirm("把选中的 " + picked.length + " 件商品移入回收站？可在回收站恢复。")) return;
  var opts = win.opts;
  var taken = win.taken;
  win.busy = true;
  drawWindow();
  var done = 0;
  var changed = 0;
  var left = 0;
  var ctx = {
    check: function () {
      if (opts.context() !== taken) throw new Switched();
    },
  };
  try {
    var chunks = chunksOf(picked, kind === "review" ? REVIEW_CHUNK : ACTION_CHUNK);
    for (var c = 0; c < chunks.length; c++) {
      var ids = chunks[c].map(function (r) {
        return r.id;
      });
      if (kind === "review") {
        await reviewIds(ids);
      } else {
        var body =
          kind === "confirm"
            ? { group: "pending", action: "approve", items: chunks[c].map((r) => ({ id: r.id, key: r.actionKey })) }
            : { group: "queueIssue", action: "trash", items: chunks[c].map((r) => ({ id: r.id, key: r.queueKey })) };
        var out = await api("/api/v1/upload/precheck-action", { method: "POST", body: JSON.stringify(body) });
        var outcomes = new Map();
        var trashed = new Set();
        ((out && out.results) || []).forEach(function (x) {
          if (x) outcomes.set(x.id, x.outcome);
        });
        ids.forEach(function (id) {
          var o = outcomes.get(id);
          if (o === "approved" || o === "trashed") done++;
          else changed++;
          if (o === "trashed") {
            writeHold(id, null);
            opts.untick([id]);
            var forget = pageHook("precheck", "forgetProducts");
            if (forget) forget([id]);
            trashed.add(id);
          }
        });
        if (trashed.size) {
          win.rows = win.rows.filter(function (r) {
            return !trashed.has(r.id);
          });
        }
      }
      win.run.record("queue-action", kind + " " + ids.length + " 件", []);
      ctx.check();
      var listed = new Set(
        win.rows.map(function (r) {
          return r.id;
        }),
      );
      var still = ids.filter(function (id) {
        return listed.has(id);
      });
      if (still.length) {
        var fresh = withHolds(await validateAll(still, false, ctx));
        win.rows = replaceRows(win.rows, fresh);
        if (kind === "review") {
          fresh.forEach(function (r) {
            if (!r.incomplete && !wantsReview(r)) done++;
            else left++;
          });
        }
      }
      ids.forEach(function (id) {
        win.ticked.delete(id);
      });
    }
    if (kind === "trash" && done) await refreshProducts();
    var head = kind === "trash" ? "已移入回收站 " : kind === "confirm" ? "已通过人工核对 " : "已完成复核 ";
    toast(head + done + " 件" + (changed ? "，资料变化或未确认 " + changed + " 件" : "") + (left ? "，仍待重试 " + left + " 件" : ""), "ok");
  } catch (e) {
    if (e instanceof Switched) {
      win.busy = false;
      closeWindow();
      return toast(SWITCHED, "err");
    }
    toast("操作或刷新未完成，请重新检测后核对：" + errorText(e), "err");
  }
  win.busy = false;
  drawWindow();
}

async function enqueuePassed() {
  var ids = passIds();
  if (!ids.length) return toast("没有通过的商品", "err");
  win.busy = true;
  drawWindow();
  win.run.record("queue-action", "请求入队 " + ids.length + " 件", []);
  try {
    var r = await uploadEnqueue(ids);
    win.run.record("queue-action", "服务器回报已入队 " + ((r && r.enqueued) || 0) + " 件", []);
    win.busy = false;
    closeWindow();
    toast("已加入上传队列 " + ((r && r.enqueued) || 0) + " 件" + repairSummary(win.counts.prices, win.counts.dims), "ok");
    win.opts.untick(ids);
    await win.opts.done();
  } catch (e) {
    win.run.record("queue-action", "入队失败：" + errorText(e), []);
    win.busy = false;
    drawWindow();
    toast("加入队列失败：" + errorText(e), "err");
  }
}

function onWindowClick(ev) {
  if (win.busy) return;
  var t = ev.target;
  if (t.id === "upcheck-close") return closeWindow();
  var eye = t.closest("[data-ceye]");
  if (eye) {
    var row = win.rows.find(function (r) {
      return r.id === eye.getAttribute("data-ceye");
    });
    closeWindow();
    return row && jumpToHits(row.id, row.issues || [], "upload");
  }
  var ed = t.closest("[data-cedit]");
  if (ed) {
    closeWindow();
    return openEditor(ed.getAttribute("data-cedit"), "upload");
  }
  var b = t.closest("[data-cact]");
  if (!b || b.disabled) return;
  var what = b.getAttribute("data-cact");
  if (what === "all") {
    win.rows.forEach(function (r) {
      if (!r.ok && actionable(r)) win.ticked.add(r.id);
    });
    drawWindow();
  } else if (what === "passed") enqueuePassed();
  else windowAction(what);
}

export function checkWindowOpen() {
  var m = byId("upcheck-modal");
  return !!m && !m.hidden;
}

export { closeWindow as closeCheckWindow };
