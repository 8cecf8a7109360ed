// The "類目" tab of the batch window: AI classification runs over the
// target (three workers over short-first batches, a progress panel in the
// lower left, the review window at the end), and the two fills, paths from
// stored ids and ids from stored names.

import { byId } from "../frame/dom.js";
import { closeBatchEdit, nameOfId, registerBatchTab, targetIds } from "./batch_edit.js";
import { chunks, countsLine, runCounts, splitBatches } from "./batch_logic.js";
import { showBatchResult } from "./batch_result.js";
import { openCategoryReview } from "./batch_review.js";
import { deskCall, hasDesktop } from "../frame/desk.js";
import { coverageLine, loadCatTree } from "../library/editor_category.js";
import { newDiagnostic } from "../frame/diagnostics.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { refreshProducts } from "../library/products.js";
import { toast } from "../frame/toast.js";

var WORKERS = 3;
var FILL_BATCH = 50;
var PANEL_HIDE_MS = 6000;
var TICK_MS = 1000;

var flags = { ai: false, fillPath: false, fillId: false };

function refOf(run) {
  return run && run.run ? " · 诊断编号 " + run.run : "";
}

function nextFrame() {
  return new Promise(function (resolve) {
    requestAnimationFrame(function () {
      setTimeout(resolve, 0);
    });
  });
}

function panel() {
  var p = byId("bc-panel");
  if (p) return p;
  p = document.createElement("div");
  p.id = "bc-panel";
  p.className = "bc-panel";
  p.hidden = true;
  p.innerHTML =
    '<div id="bc-label" class="bc-label"></div><progress id="bc-bar"></progress>' +
    '<div id="bc-detail" class="muted"></div><div id="bc-counts" class="bc-counts"></div><div id="bc-elapsed" class="muted"></div>';
  document.body.appendChild(p);
  return p;
}

function aiButton(text) {
  var b = byId("bc-ai");
  if (b) b.textContent = text;
}

function isPath(p) {
  return Array.isArray(p) ? p.length > 0 : !!p;
}

function savedCategoryText(it) {
  if (!it.savedCategoryName && !it.savedCategoryId) return "";
  return (it.savedCategoryName || "") + (it.savedCategoryId ? "（ID " + it.savedCategoryId + "）" : "");
}

// One answer item into the run: counted, or a row of the review window.
export function takeItem(c, id, it, reclassify) {
  it = it || {};
  var name = it.productName || nameOfId(id) || id;
  if (it.skipped) {
    c.skip++;
    return "跳过";
  }
  if (it.needsReview) {
    var row = {
      warn: true,
      ok: true,
      reclassify: reclassify,
      editId: id,
      name: name,
      error: it.error || "",
      officialPair: !!it.officialPair,
      savedCategory: savedCategoryText(it),
    };
    var same = it.id === id;
    var sug = it.suggestion;
    if (same && it.reviewKey && sug && Number(sug.id) > 0 && isPath(sug.path)) {
      row.review = { id: id, categoryId: Number(sug.id), path: sug.path, reviewKey: it.reviewKey, reclassify: reclassify };
    }
    if (same && it.reviewKey) row.source = { id: id, reviewKey: it.reviewKey, reclassify: reclassify };
    if (row.source && !row.review) row.pickManually = true;
    c.rows.push(row);
    return row.review ? "有建议待保存" : "需手动核对";
  }
  if (it.error) {
    c.rows.push({ ok: false, reclassify: reclassify, editId: id, retryId: id, name: name, error: it.error });
    return "失败";
  }
  if (Number(it.categoryId) > 0 && isPath(it.path)) {
    c.ok++;
    return "成功";
  }
  c.rows.push({ ok: false, reclassify: reclassify, editId: id, retryId: id, name: name, error: "未识别出类目" });
  return "失败";
}

function pathText(p) {
  return Array.isArray(p) ? p.join(" > ") : String(p || "");
}

function drawProgress(done, n, c) {
  byId("bc-label").textContent = "AI 分类中　" + done + " / " + n;
  var bar = byId("bc-bar");
  bar.max = n;
  bar.value = done;
  byId("bc-counts").textContent = countsLine(c);
}

// opts: { ids, skip, carry: { ok, skip, rows, from } } (carry on a retry).
export async function startAiRun(opts) {
  opts = opts || {};
  if (flags.ai) return toast("批量 AI 分类正在进行，请查看左下角进度", "err");
  var ids = opts.ids || targetIds();
  var skipBox = byId("bc-skip");
  var skip = opts.skip !== undefined ? !!opts.skip : !skipBox || skipBox.checked;
  closeBatchEdit();
  if (!ids.length) return toast("请先勾选商品", "err");
  if (!hasDesktop()) return toast("后端未就绪", "err");
  flags.ai = true;
  var carry = opts.carry || {};
  var c = { ok: carry.ok || 0, skip: carry.skip || 0, rows: (carry.rows || []).slice() };
  var reclassify = !skip;
  var method = skip ? "ClassifyProductsBatch" : "ReclassifyProductsBatch";
  var run = newDiagnostic();
  var ref = refOf(run);
  var n = ids.length;
  var done = 0;
  var began = Date.now();
  var p = panel();
  p.hidden = false;
  clearTimeout(p.hideTimer);
  byId("bc-label").textContent = "AI 分类中　0 / " + n;
  var bar = byId("bc-bar");
  bar.max = n;
  bar.removeAttribute("value");
  byId("bc-detail").textContent = "正在处理，等待首批结果…" + ref;
  byId("bc-counts").textContent = "";
  var elapsed = byId("bc-elapsed");
  elapsed.textContent = "已用 0 秒";
  var tick = setInterval(function () {
    elapsed.textContent = "已用 " + Math.floor((Date.now() - began) / 1000) + " 秒";
  }, TICK_MS);
  aiButton("AI 分类进行中…");
  var stopped = "";
  try {
    await nextFrame();
    run.record(
      "start",
      "本轮 " + n + " 件，跳过已有类目=" + skip + (carry.from ? "，重试来源 " + carry.from : ""),
      ids.map(function (id) {
        return { id: id, name: nameOfId(id) };
      }),
    );
    var queue = splitBatches(ids);
    var worker = async function () {
      while (queue.length && !stopped) {
        if (!run.active) {
          stopped = "分类账号已切换";
          return;
        }
        var batch = queue.shift();
        run.record("start", "开始处理分类子批 " + batch.length + " 件", []);
        var t0 = Date.now();
        var answer;
        try {
          answer = await deskCall(method, [batch]);
        } catch (e) {
          var why = errorText(e) || "批次失败";
          run.record("result", "批次调用未完成，耗时 " + (Date.now() - t0) + "ms", []);
          batch.forEach(function (id) {
            c.rows.push({ ok: false, reclassify: reclassify, editId: id, retryId: id, name: nameOfId(id) || id, error: why });
          });
          done += batch.length;
          drawProgress(done, n, c);
          continue;
        }
        var items = Array.isArray(answer) ? answer : [];
        var rows = batch.map(function (id, i) {
          var it = items[i] || {};
          var status = takeItem(c, id, it, reclassify);
          var sug = it.suggestion;
          return {
            id: id,
            name: it.productName || nameOfId(id),
            previous: savedCategoryText(it),
            category: sug ? pathText(sug.path) : pathText(it.path),
            status: status,
            reason: it.error || "",
            steps: it.decision || "",
          };
        });
        run.record("result", "批量分类 " + batch.length + " 件，往返 " + (Date.now() - t0) + "ms " + ((items[0] && items[0].batchStats) || ""), rows);
        done += batch.length;
        drawProgress(done, n, c);
      }
    };
    var workers = [];
    for (var w = 0; w < WORKERS; w++) workers.push(worker());
    await Promise.all(workers);
  } catch (e) {
    stopped = stopped || errorText(e);
  } finally {
    clearInterval(tick);
    flags.ai = false;
    aiButton("批量 AI 分類");
    p.hideTimer = setTimeout(function () {
      p.hidden = true;
    }, PANEL_HIDE_MS);
  }
  var total = Date.now() - began;
  if (stopped) {
    run.record("interrupted", stopped + "，总用时 " + total + "ms", []);
    byId("bc-label").textContent = "AI 分类中断" + ref + " " + stopped;
    toast("AI 分类中断：" + stopped, "err");
    return;
  }
  var line = countsLine(c);
  byId("bc-label").textContent = "AI 分类完成　" + done + " / " + n;
  byId("bc-counts").textContent = line;
  run.record("end", line + "，总用时 " + total + "ms", []);
  var k = runCounts(c);
  toast("批量分类完成　" + line + ref, k.fail ? "err" : k.warn ? "warn" : "ok");
  if (c.rows.length) {
    openCategoryReview("批量 AI 分类处理明细", {
      counts: c,
      run: run,
      retry: function (retryIds, kept) {
        return startAiRun({ ids: retryIds, skip: skip, carry: { ok: kept.ok, skip: kept.skip, rows: kept.rows, from: run.run } });
      },
    });
  }
  await refreshProducts();
}

function fillLine(text) {
  var line = byId("sel-line");
  if (line) line.textContent = text;
}

// kind "path": paths from stored ids; "id": ids from stored names.
export async function startFill(kind) {
  var key = kind === "path" ? "fillPath" : "fillId";
  if (flags[key]) return toast(kind === "path" ? "批量補類目正在进行" : "批量補類目ID正在进行", "err");
  var ids = targetIds();
  closeBatchEdit();
  if (!ids.length) return toast("请先勾选商品", "err");
  if (!hasDesktop()) return toast("后端未就绪", "err");
  var ask =
    kind === "path"
      ? "將按每件商品自帶的類目ID反查完整路徑並填上（如「其他」→「居家生活＞居家日用品＞其他」），確定？"
      : "將按每件商品自帶的類目名反查本地類目樹解析出類目ID並寫回（已有ID的跳過），確定？";
  if (!window.confirm(ask)) return;
  flags[key] = true;
  var n = ids.length;
  var c = { ok: 0, skip: 0, fail: [], notFound: [], done: 0 };
  var draw = function () {
    fillLine(
      kind === "path"
        ? "補類目中 " + c.done + "/" + n + "（成功 " + c.ok + " / 失败 " + c.fail.length + "）"
        : "補類目ID中 " + c.done + "/" + n + "（成功 " + c.ok + " / 跳过 " + c.skip + " / 表外 " + c.notFound.length + " / 失败 " + c.fail.length + "）",
    );
  };
  try {
    draw();
    var parts = chunks(ids, FILL_BATCH);
    for (var i = 0; i < parts.length; i++) {
      var batch = parts[i];
      var items;
      try {
        items = await deskCall(kind === "path" ? "FillCategoryNamesByOwnID" : "FillCategoryIDsByName", [batch]);
        if (!Array.isArray(items)) items = [];
      } catch (e) {
        var why = errorText(e) || "批次失败";
        batch.forEach(function (id) {
          c.fail.push({ id: id, name: nameOfId(id), ok: false, error: why });
        });
        c.done += batch.length;
        draw();
        continue;
      }
      batch.forEach(function (id, j) {
        var it = items[j] || {};
        var row = { id: id, name: nameOfId(id), ok: false, error: "" };
        if (it.error) {
          row.error = it.error;
          c.fail.push(row);
        } else if (kind === "path") c.ok++;
        else if (it.skipped) c.skip++;
        else if (it.notFound) {
          row.warn = true;
          row.error = it.msg || "表里无此类目";
          c.notFound.push(row);
        } else if (Number(it.categoryId) > 0) c.ok++;
        else {
          row.error = "未解析到類目ID";
          c.fail.push(row);
        }
      });
      c.done += batch.length;
      draw();
    }
  } finally {
    flags[key] = false;
  }
  var b = c.fail.length;
  var x = c.notFound.length;
  if (kind === "path") {
    toast("批量補類目完成：成功 " + c.ok + "，失败 " + b, b ? "err" : "ok");
    if (b) showBatchResult("批量補類目失败明细（共 " + b + " 件）", c.fail);
  } else {
    toast("批量補類目ID完成：成功 " + c.ok + "，跳过 " + c.skip + "，表里无此类目 " + x + "，失败 " + b, b ? "err" : x ? "warn" : "ok");
    if (b || x) showBatchResult("批量補類目ID：失败 " + b + " ｜ 表里无此类目 " + x + " 件", c.fail.concat(c.notFound));
  }
  await refreshProducts();
}

registerBatchTab("類目", {
  html: function () {
    return html`<label><input type="checkbox" id="bc-skip" checked> 跳過已有類目的商品</label><div class="be-row"><button type="button" class="btn btn-primary" id="bc-ai">批量 AI 分類</button><button type="button" class="btn" id="bc-fill-path">按ID補類目</button><button type="button" class="btn" id="bc-fill-id">按名補ID</button></div><div id="bc-coverage" class="muted" hidden></div>`;
  },
  bind: function (pane) {
    if (hasDesktop()) {
      loadCatTree().then(
        function (tree) {
          var line = pane.querySelector("#bc-coverage");
          if (!line) return;
          line.textContent = coverageLine(tree);
          line.hidden = !line.textContent;
        },
        function () {},
      );
    }
    pane.querySelector("#bc-ai").addEventListener("click", function () {
      startAiRun();
    });
    pane.querySelector("#bc-fill-path").addEventListener("click", function () {
      startFill("path");
    });
    pane.querySelector("#bc-fill-id").addEventListener("click", function () {
      startFill("id");
    });
  },
});
