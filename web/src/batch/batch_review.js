// The result window's category mode: the rows of an AI run that need a
// person are ticked and saved in parts to the backend, rows without a choice
// are looked up again in groups, hand-picked through the leaf search, or
// opened in the editor; failures can be retried in a new run that keeps the
// earlier confirmations.

import { saveReviewedCategories } from "../frame/api.js";
import { chunks, countsLine } from "./batch_logic.js";
import { currentResult, openResultWindow, resultIcon, rowName, runRef } from "./batch_result.js";
import { deskCall } from "../frame/desk.js";
import { openEditor } from "../library/editor.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { onPageChange } from "../frame/nav.js";
import { activePage } from "../frame/dom.js";
import { refreshProducts } from "../library/products.js";
import { toast } from "../frame/toast.js";

var SAVE_PART = 200;
var LOOKUP_GROUP = 20;
var AUTO_PREFIX = "待人工确认：";

function rowId(r) {
  return (r.review && r.review.id) || (r.source && r.source.id) || r.editId || r.retryId || "";
}

export function reviewable(r) {
  return !!(r.review || r.source || r.editId || r.retryId) && !r.saved && !r.stale;
}

function validNode(n) {
  return !!n && Number.isInteger(Number(n.id)) && Number(n.id) > 0 && Array.isArray(n.path) && n.path.length > 0;
}

function pathOf(review) {
  var p = Array.isArray(review.path) ? review.path.join(" ＞ ") : String(review.path || "");
  return p + "（ID " + review.categoryId + "）";
}

// The message lines of an unsaved row.
export function messageLines(r) {
  if (r.saved) return ["已保存类目　" + (r.review ? pathOf(r.review) : "") + (r.resolution ? "　" + r.resolution : "")];
  var out = [];
  if (r.warn) out.push((r.officialPair ? "已配对的原类目：" : "分类时已保存：") + (r.savedCategory || "未填写"));
  if (r.review) out.push((r.picked ? "所选类目（待保存）：" : "本次建议（待保存）：") + pathOf(r.review));
  if (r.error && !(r.review && r.error.indexOf(AUTO_PREFIX) === 0)) out.push(r.error);
  if (r.saveError) out.push(r.saveError);
  return out;
}

// Reviewable rows without a choice: those to look up, those still to check.
export function missingChoices(rows) {
  var x = 0;
  var y = 0;
  rows.forEach(function (r) {
    if (!reviewable(r) || r.review) return;
    if (r.saveError) y++;
    else x++;
  });
  return { lookup: x, check: y };
}

function headHtml(rv) {
  var m = missingChoices(rv.c.rows);
  return html`${countsLine(rv.c)}${m.lookup ? " ｜ " + m.lookup + " 件可补查" : ""}${m.check ? " ｜ " + m.check + " 件仍需核对" : ""}${runRef(rv.run)}`;
}

function pickHtml(r, i) {
  if (!r.pickManually || r.saved || r.stale) return "";
  var opts = r.search || { first: "请输入类目名称或 ID", items: [] };
  return html`<div class="rv-pick"><input data-rv-q="${i}" placeholder="输入官方类目名称或 ID" value="${r.query || ""}"><button type="button" class="btn btn-small" data-rv-search="${i}"${r.searching ? " disabled" : ""}>${r.searching ? "查询中…" : "查类目"}</button><select data-rv-choose="${i}"><option value="">${opts.first}</option>${opts.items.map(
    function (n, k) {
      return html`<option value="${k}">${n.path.join(" ＞ ")}（ID ${n.id}）</option>`;
    },
  )}</select></div>`;
}

function rowHtml(r, i) {
  var tick = reviewable(r)
    ? html`<input type="checkbox" data-rv-tick="${i}"${r.checked ? " checked" : ""}>`
    : html`<span class="bres-icon">${resultIcon(r)}</span>`;
  var lines = messageLines(r);
  return html`<div class="rv-row${r.saved ? " saved" : ""}">${tick}<div class="rv-main"><div class="bres-name">${rowName(r)}</div>${lines.map(
    function (l) {
      return html`<div class="rv-msg">${l}</div>`;
    },
  )}${pickHtml(r, i)}</div>${!r.saved && r.editId ? html`<button type="button" class="btn btn-small" data-rv-edit="${i}">编辑核对</button>` : ""}</div>`;
}

function retryCount(rows) {
  return rows.filter(function (r) {
    return !r.saved && r.retryId;
  }).length;
}

function draw(rv) {
  var rows = rv.c.rows;
  var order = rows.map(function (r, i) {
    return i;
  });
  // Saved rows sink to the end.
  order.sort(function (a, b) {
    return (rows[a].saved ? 1 : 0) - (rows[b].saved ? 1 : 0) || a - b;
  });
  rv.win.head.innerHTML = headHtml(rv);
  rv.win.body.innerHTML = html`${order.map(function (i) {
    return rowHtml(rows[i], i);
  })}`;
  var open = rows.filter(reviewable);
  var ticked = open.filter(function (r) {
    return r.checked;
  }).length;
  var all = open.length > 0 && ticked === open.length;
  var retry = retryCount(rows);
  rv.win.foot.innerHTML = html`${
    open.length
      ? html`<button type="button" class="btn btn-small" data-rv="all">${all ? "取消全选" : "全选（" + open.length + "）"}</button><button type="button" class="btn btn-small btn-primary" data-rv="save"${
          rv.win.saving ? " disabled" : ""
        }>${rv.win.saving ? rv.busyText || "处理中…" : "一键处理所选（" + ticked + "）"}</button>`
      : ""
  }${retry ? html`<button type="button" class="btn btn-small" data-rv="retry">只重试失败的 ${retry} 件</button>` : ""}`;
}

function setBusy(rv, text) {
  rv.busyText = text;
  var b = rv.win.foot.querySelector('[data-rv="save"]');
  if (b) b.textContent = text;
}

function recordSelect(rv, what) {
  rv.run.record("select", what, []);
}

async function search(rv, i) {
  var r = rv.c.rows[i];
  var input = rv.win.body.querySelector('[data-rv-q="' + i + '"]');
  r.query = input ? input.value : "";
  var q = String(r.query || "").trim();
  var seq = (r.searchSeq = (r.searchSeq || 0) + 1);
  if (!q) {
    r.search = { first: "请输入类目名称或 ID", items: [] };
    return draw(rv);
  }
  r.searching = true;
  draw(rv);
  var out;
  var failed = false;
  try {
    out = await deskCall("SearchCategoryLeaves", [q]);
  } catch (e) {
    failed = true;
  }
  // A newer search or a change of the row makes this answer stale.
  if (seq !== r.searchSeq || r.saved || r.stale) return;
  r.searching = false;
  var items = (Array.isArray(out) ? out : []).filter(validNode);
  r.search = {
    first: failed ? "查询失败，请重试" : items.length ? "选择与实物相符的类目" : "没找到，试试上一级类目名称",
    items: items,
  };
  rv.run.record("lookup", "查类目「" + q + "」" + (failed ? " 失败" : " " + items.length + " 条"), [{ id: rowId(r), name: r.name }]);
  draw(rv);
}

function choose(rv, i, value) {
  var r = rv.c.rows[i];
  var n = value === "" ? null : r.search && r.search.items[Number(value)];
  if (!n || !r.source) {
    r.review = null;
    r.picked = false;
  } else {
    r.review = { id: r.source.id, categoryId: Number(n.id), path: n.path, reviewKey: r.source.reviewKey, reclassify: !!r.source.reclassify };
    r.picked = true;
    r.checked = true;
  }
  rv.run.record("choice", n ? "手选类目 " + pathOf(r.review) : "清除手选", [{ id: rowId(r), name: r.name }]);
  draw(rv);
}

async function saveRows(rv, list, counter) {
  var parts = chunks(list, SAVE_PART);
  for (var p = 0; p < parts.length; p++) {
    if (!rv.run.active) throw new Error("保存账号已切换");
    var part = parts[p];
    rv.run.record(
      "save-request",
      "保存类目 " + part.length + " 件",
      part.map(function (r) {
        return { id: r.review.id, name: r.name, category: pathOf(r.review) };
      }),
    );
    var ans = await saveReviewedCategories(
      part.map(function (r) {
        return r.review;
      }),
    );
    var results = (ans && Array.isArray(ans.results) && ans.results) || [];
    var rows = part.map(function (r, k) {
      var res = results[k];
      if (res && res.id === r.review.id && res.ok) {
        r.saved = true;
        r.checked = false;
        r.saveError = "";
        counter.saved++;
      } else {
        r.saveError = (res && res.error) || "未收到保存结果，可重试";
        if (res && res.stale) {
          r.stale = true;
          r.checked = false;
        }
      }
      return { id: r.review.id, name: r.name, status: r.saved ? "成功" : "失败", reason: r.saveError };
    });
    rv.run.record("save-result", "保存结果 " + part.length + " 件", rows);
  }
}

async function lookUp(rv, list) {
  var groups = chunks(list, LOOKUP_GROUP);
  var resolved = [];
  var done = 0;
  for (var g = 0; g < groups.length; g++) {
    var group = groups[g];
    setBusy(rv, "补查类目 " + (done + 1) + "–" + (done + group.length) + " / " + list.length);
    done += group.length;
    if (!rv.run.active) throw new Error("分类账号已切换");
    var sent = group.map(function (r) {
      return { id: rowId(r), reviewKey: r.source ? r.source.reviewKey : "" };
    });
    var replies;
    try {
      replies = await deskCall("PrepareBulkCategoryChoices", [sent]);
    } catch (e) {
      group.forEach(function (r) {
        r.saveError = "补查失败，可重试：" + errorText(e);
      });
      continue;
    }
    replies = Array.isArray(replies) ? replies : [];
    group.forEach(function (r, k) {
      var reply = replies[k];
      var want = sent[k];
      if (!reply || reply.id !== want.id) {
        r.saveError = "未收到该商品的补查结果，可重试";
        return;
      }
      if (reply.stale || (want.reviewKey && reply.reviewKey && reply.reviewKey !== want.reviewKey)) {
        r.stale = true;
        r.checked = false;
        r.saveError = "商品资料已变化，请重新分类";
        return;
      }
      if (reply.reviewKey && !r.source) r.source = { id: want.id, reviewKey: reply.reviewKey, reclassify: !!r.reclassify };
      if (!r.source || !validNode(reply.node)) {
        r.pickManually = true;
        r.checked = false;
        r.saveError = reply.reason || "资料不足，仍需核对";
        return;
      }
      r.review = {
        id: want.id,
        categoryId: Number(reply.node.id),
        path: reply.node.path,
        reviewKey: r.source.reviewKey,
        reclassify: !!r.source.reclassify,
      };
      r.resolution = reply.reason || "";
      r.saveError = "";
      resolved.push(r);
    });
  }
  rv.run.record(
    "choice",
    "补查 " + list.length + " 件，得到建议 " + resolved.length + " 件",
    list.map(function (r) {
      return { id: rowId(r), name: r.name, status: r.review ? "有建议待保存" : "需手动核对", reason: r.saveError || r.resolution || "" };
    }),
  );
  return resolved;
}

async function saveTicked(rv) {
  if (rv.win.saving) return;
  var ticked = rv.c.rows.filter(function (r) {
    return r.checked && reviewable(r);
  });
  if (!ticked.length) return;
  rv.win.saving = true;
  rv.busyText = "处理中…";
  draw(rv);
  var counter = { saved: 0 };
  try {
    await saveRows(
      rv,
      ticked.filter(function (r) {
        return r.review;
      }),
      counter,
    );
    var resolved = await lookUp(
      rv,
      ticked.filter(function (r) {
        return !r.review && !r.saved;
      }),
    );
    setBusy(rv, "处理中…");
    await saveRows(rv, resolved, counter);
  } catch (e) {
    var why = errorText(e);
    rv.run.record("save-result", "保存中断：" + why, []);
    ticked.forEach(function (r) {
      if (!r.saved && r.checked) r.saveError = "未能确认保存结果，可重试：" + why;
    });
  } finally {
    rv.win.saving = false;
  }
  var left = ticked.filter(function (r) {
    return !r.saved;
  }).length;
  draw(rv);
  toast("本次已处理 " + counter.saved + " 件" + (left ? "，另有 " + left + " 件请看明细中的原因" : ""), left ? "warn" : "ok");
  if (counter.saved) await refreshProducts();
}

function retry(rv) {
  if (rv.win.saving) return;
  var rows = rv.c.rows;
  var ids = [];
  var kept = [];
  rows.forEach(function (r) {
    if (!r.saved && r.retryId) ids.push(r.retryId);
    else {
      r.keepChecked = !!r.checked;
      kept.push(r);
    }
  });
  if (!ids.length) return;
  rv.win.close();
  return rv.retry(ids, { ok: rv.c.ok, skip: rv.c.skip, rows: kept });
}

function editRow(rv, i) {
  var r = rv.c.rows[i];
  var hint = r.review ? "本次待确认建议：" + pathOf(r.review) : r.error || "";
  if (!rv.c.rows.some(reviewable)) rv.win.close();
  return openEditor(r.editId, rv.page, { reviewHint: hint });
}

// ctx: { counts: { ok, skip, rows }, run, retry(ids, kept) }.
export function openCategoryReview(title, ctx) {
  var rv = { c: ctx.counts, run: ctx.run, retry: ctx.retry, page: activePage(), busyText: "" };
  var win = openResultWindow({
    title: title,
    run: ctx.run,
    outsideCloses: function () {
      return !rv.c.rows.some(reviewable);
    },
  });
  if (!win) return null;
  rv.win = win;
  win.review = rv;
  win.page = rv.page;
  win.el.classList.add("rv-mode");
  rv.c.rows.forEach(function (r) {
    r.checked = r.keepChecked !== undefined ? r.keepChecked && reviewable(r) : !!r.review && reviewable(r);
    delete r.keepChecked;
  });
  win.el.addEventListener("click", function (ev) {
    var t = ev.target;
    var b = t.closest("[data-rv]");
    if (b) {
      var act = b.getAttribute("data-rv");
      if (act === "save") return saveTicked(rv);
      if (act === "retry") return retry(rv);
      if (act === "all") {
        var open = rv.c.rows.filter(reviewable);
        var all = open.every(function (r) {
          return r.checked;
        });
        open.forEach(function (r) {
          r.checked = !all;
        });
        recordSelect(rv, all ? "取消全选" : "全选 " + open.length + " 件");
        return draw(rv);
      }
    }
    var s = t.closest("[data-rv-search]");
    if (s) return search(rv, Number(s.getAttribute("data-rv-search")));
    var e = t.closest("[data-rv-edit]");
    if (e) return editRow(rv, Number(e.getAttribute("data-rv-edit")));
  });
  win.el.addEventListener("change", function (ev) {
    var t = ev.target;
    if (t.hasAttribute("data-rv-tick")) {
      var r = rv.c.rows[Number(t.getAttribute("data-rv-tick"))];
      r.checked = t.checked;
      recordSelect(rv, (t.checked ? "勾选 " : "取消勾选 ") + rowId(r));
      return draw(rv);
    }
    if (t.hasAttribute("data-rv-choose")) choose(rv, Number(t.getAttribute("data-rv-choose")), t.value);
  });
  win.el.addEventListener("input", function (ev) {
    var t = ev.target;
    if (t.hasAttribute("data-rv-q")) rv.c.rows[Number(t.getAttribute("data-rv-q"))].query = t.value;
  });
  win.el.addEventListener("keydown", function (ev) {
    var t = ev.target;
    if (ev.key === "Enter" && t.hasAttribute("data-rv-q")) search(rv, Number(t.getAttribute("data-rv-q")));
  });
  draw(rv);
  return win;
}

// A window with choices stays, shown only on its own page; others close.
onPageChange(function (name) {
  var w = currentResult();
  if (!w) return;
  if (w.review && w.review.c.rows.some(reviewable)) w.el.hidden = name !== w.page;
  else w.close();
});
