// The generation runs of the AI image page: covers, suites, filling the
// missing positions, the automatic and overwriting rounds, the cleaning of
// size charts and option images, one position of the preview; with the
// points check, a pool of calls in flight, pause and stop, the recovery
// from a backend restart and what the runs record. Every image is made by
// the desktop (Generate, GenerateSuite); the page only composes and counts.

import { api, getProduct } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { loadBalance } from "../settings/balance.js";
import { deskCall } from "../frame/desk.js";
import { newDiagnostic } from "../frame/diagnostics.js";
import { intOrZero, raiseGenImgVer, state, storeText, storedText } from "../frame/frame.js";
import { errorText, reportToDesktop } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import {
  clampConc,
  copySnapshot,
  demarkPending,
  demarkQualifies,
  failedImages,
  failedPositions,
  fillPositions,
  firstError,
  imagesOf,
  optCover,
  roundPositions,
  roundThreshold,
  suiteEstimate,
  suiteOf,
  userMaxConc,
} from "./optimize_logic.js";
import {
  buildFinalPrompt,
  buildSizeChartPrompt,
  buildSkuPrompt,
  buildSuitePrompt,
  getSlotRefs,
  modeGenIdx,
  modeIsCoverOnly,
  skuImageSlots,
} from "./optimize_prompts.js";
import { optLog, optLogClear, toast } from "../frame/toast.js";

var ACTION_IDS = ["genCoverBtn", "genSuiteBtn", "optDemarkBtn", "optFillBtn", "optAutoBtn", "optOverwriteBtn"];
var CONC_KEY = "keloOptConc";
var CONC_DEFAULT = 20;
var BADGE_MS = 300;
var PAUSE_POLL_MS = 150;
var HEALTH_POLL_MS = 800;
var HEALTH_WAIT_MS = 45000;
var NAME_CUT = 40;
var BACKEND_DOWN = "无法连接服务器";

export var run = {
  conc: CONC_DEFAULT,
  max: 30,
  stop: false,
  pause: false,
  inFlight: 0,
  planned: 0,
  produced: 0,
  downReported: false,
  recovery: null,
};

var page = null;

function setStatus(text) {
  var el = byId("optStatus");
  if (el) el.textContent = text;
}

function sleep(ms) {
  return new Promise(function (r) {
    setTimeout(r, ms);
  });
}

function cut(s, n) {
  return Array.from(String(s)).slice(0, n).join("");
}

function nameOf(id) {
  var e = page.entry(id);
  return (e && e.name) || id;
}

function nonEmpty(list) {
  return (list || []).filter(function (u) {
    return !!u;
  });
}

export function initConcurrency() {
  var input = byId("optConcurrency");
  run.max = userMaxConc(state.isAdmin, state.maxConc);
  var stored = storedText(CONC_KEY);
  var n = parseInt(stored, 10);
  run.conc = clampConc(isFinite(n) && n >= 1 ? n : CONC_DEFAULT, run.max);
  if (!input) return;
  input.max = String(run.max);
  input.title = "同时生成几张图（1~" + run.max + "，真正打到中转站的并发，改完立即生效）";
  input.value = String(run.conc);
}

function onConcChange() {
  var input = byId("optConcurrency");
  run.conc = clampConc(input.value, run.max);
  input.value = String(run.conc);
  storeText(CONC_KEY, String(run.conc));
}

function drawBadge() {
  var host = byId("page-optimize");
  if (!host || !host.classList.contains("active")) return;
  var el = byId("optLiveConc");
  if (!el) return;
  if (!run.inFlight && !run.planned) {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  el.textContent =
    "⚡ 并发 " + run.inFlight + "/" + run.conc + (run.planned ? " · 已出图 " + run.produced + "/" + run.planned + " 张" : "");
}

function showControls(withPause) {
  var stop = byId("optStopBtn");
  var pause = byId("optPauseBtn");
  stop.hidden = false;
  pause.hidden = !withPause;
  pause.textContent = "⏸ 暂停";
  ACTION_IDS.forEach(function (id) {
    byId(id).disabled = true;
  });
}

function hideControls() {
  byId("optStopBtn").hidden = true;
  byId("optPauseBtn").hidden = true;
  ACTION_IDS.forEach(function (id) {
    byId(id).disabled = false;
  });
}

function finish() {
  hideControls();
  page.redraw();
  loadBalance();
  run.planned = 0;
}

// The targets, or the reason there are none (as a toast).
function startTargets() {
  var ids = page.targets();
  if (ids.length) return ids;
  toast(page.folder() ? "请先勾选或选择商品" : "请先在左侧选择文件夹", "err");
  return null;
}

// Runs fn over the items with at most limit at once, whatever the flags.
async function eachLimited(items, limit, fn) {
  var next = 0;
  var runners = [];
  for (var r = 0; r < Math.max(1, Math.min(limit, items.length)); r++) {
    runners.push(
      (async function () {
        while (next < items.length) await fn(items[next++]);
      })(),
    );
  }
  await Promise.all(runners);
}

// The run's pool: takes no new item once stopped or paused; calls already
// out always run to their end.
export async function runPool(items, limit, step) {
  var next = 0;
  var runners = [];
  for (var r = 0; r < Math.max(1, Math.min(limit, items.length)); r++) {
    runners.push(
      (async function () {
        while (!run.stop && !run.pause && next < items.length) {
          var item = items[next++];
          run.inFlight++;
          try {
            await step(item);
          } catch (e) {
            console.error(e);
          } finally {
            run.inFlight--;
          }
        }
      })(),
    );
  }
  await Promise.all(runners);
}

// The page form of the list lacks the suite; the rounds need it.
async function ensureWhole(ids) {
  var thin = ids.filter(function (id) {
    var e = page.entry(id);
    return e && !Array.isArray(e.images);
  });
  await eachLimited(thin, run.conc, async function (id) {
    try {
      var p = await getProduct(id);
      var e = page.entry(id);
      if (e) copySnapshot(e, p);
    } catch (err) {
      // Counted from what the list has; the step loads it again anyway.
    }
  });
}

async function pointsCheck(count) {
  var b;
  try {
    b = await api("/api/v1/ai/balance");
  } catch (e) {
    return { per: 0 };
  }
  var points = intOrZero(b && b.points);
  var per = intOrZero(b && b.pointsPerImage);
  var need = count * per;
  if (b && b.isLedger === true && points < need) {
    toast("积分不足：当前 " + points + " 积分，本次生成 " + count + " 张需 " + need + " 积分，请先充值", "err");
    return null;
  }
  return { per: per };
}

function costText(count, bal, atMost) {
  if (!bal.per) return "";
  return (atMost ? "，预计最多消耗 " : "，预计消耗 ") + count * bal.per + " 积分";
}

function failureRecord(id, kind, error, slots) {
  var f = { id: id, name: nameOf(id), kind: kind, error: error };
  if (kind === "suite") f.slots = slots || [];
  return f;
}

// One batch over targets; step(id) answers null on success or a failure
// record, and may throw. opts: { inRound } keeps the log and the controls.
async function runBatch(kind, targets, step, label, planned, opts) {
  opts = opts || {};
  run.stop = false;
  run.pause = false;
  run.planned = planned;
  run.produced = 0;
  var n = targets.length;
  if (!opts.inRound) optLogClear();
  optLog("开始生成" + label + "，共 " + n + " 件商品（并发 " + run.conc + "）…");
  showControls(true);
  var handled = new Set();
  var ok = 0;
  var failures = [];
  var wrapped = async function (id) {
    var f = null;
    try {
      f = await step(id);
    } catch (e) {
      if (run.stop) {
        handled.add(id);
        return;
      }
      f = failureRecord(id, kind, errorText(e));
    }
    handled.add(id);
    if (f) {
      failures.push(f);
      optLog("  " + cut(f.name, NAME_CUT) + "：" + f.error);
      reportToDesktop("生成失败 " + kind + " " + id + " " + f.name + " → " + f.error);
    } else {
      ok++;
    }
    if (!run.stop && !run.pause) {
      setStatus("生成" + label + " " + handled.size + "/" + n + "…");
      optLog("  ↻ 进度 " + handled.size + "/" + n + "  成功 " + ok + "  失败 " + failures.length);
    }
  };
  for (;;) {
    var rest = targets.filter(function (id) {
      return !handled.has(id);
    });
    if (!rest.length || run.stop) break;
    await runPool(rest, run.conc, wrapped);
    if (run.pause && !run.stop) {
      var m = n - handled.size;
      setStatus("⏸ 已暂停（完成 " + ok + "/" + n + "，剩 " + m + " 件）");
      optLog("⏸ 已暂停，剩 " + m + " 件待继续");
      byId("optPauseBtn").textContent = "▶ 继续";
      while (run.pause && !run.stop) await sleep(PAUSE_POLL_MS);
      if (run.stop) break;
      optLog("▶ 继续生成，剩 " + m + " 件…");
    }
  }
  var summary = run.stop
    ? "已停止（完成 " + ok + "/" + n + "）"
    : label + "完成 " + ok + "/" + n + (failures.length ? "（" + failures.length + " 失败）" : "");
  var diag = newDiagnostic();
  diag.record(
    "batch-result",
    "生图 " + summary,
    failures.map(function (f) {
      return { id: f.id, name: f.name, status: "失败", reason: f.error, steps: f.kind + " 槽位 " + (f.slots || []).join(",") };
    }),
  );
  var line = summary + (diag.run ? " · 诊断编号 " + diag.run : "");
  setStatus(line);
  optLog(line);
  if (!run.stop && failures.length) toast(label + "生成失败：" + failures[0].error, "err");
  if (opts.inRound) page.redraw();
  else finish();
  return failures;
}

async function coverOne(id) {
  var p = await getProduct(id);
  var imgs = nonEmpty(p.images);
  if (!imgs.length) return failureRecord(id, "cover", "商品没有图片");
  var ans = await deskCall("Generate", [id, buildFinalPrompt(), imgs, "cover", run.conc]);
  if (ans && ans.status === "failed") return failureRecord(id, "cover", (ans && ans.error) || "生成失败");
  afterImages(await getProduct(id));
  run.produced++;
  return null;
}

function afterImages(fresh) {
  page.snapshot(fresh);
  raiseGenImgVer();
  page.refresh();
  page.renderPreview();
}

async function suiteOne(id, only) {
  var p = await getProduct(id);
  var imgs = p.images || [];
  if (!nonEmpty(imgs).length) return failureRecord(id, "suite", "商品没有图片");
  var positions = modeGenIdx(imgs, only);
  var slots = positions.map(function (k) {
    return { prompt: buildSuitePrompt(k), refs: nonEmpty(getSlotRefs(k, imgs)), slot: k };
  });
  var ans = await deskCall("GenerateSuite", [id, slots, run.conc, modeIsCoverOnly()]);
  var fresh = await getProduct(id);
  var failed = failedPositions(positions, ans);
  page.snapshot(fresh);
  var prev = page.preview();
  if (prev && prev.id === id) {
    var marks = page.failedSlots();
    positions.forEach(function (k) {
      marks.delete(k);
    });
    failed.forEach(function (k) {
      marks.add(k);
    });
  }
  raiseGenImgVer();
  page.refresh();
  page.renderPreview();
  run.produced += positions.length - failed.length;
  if (failed.length) return failureRecord(id, "suite", firstError(ans) || "部分槽位失败", failed);
  return null;
}

async function coverAction() {
  var ids = startTargets();
  if (!ids) return;
  var bal = await pointsCheck(ids.length);
  if (!bal) return;
  var anyCover = ids.some(function (id) {
    return optCover(page.entry(id)) !== "";
  });
  var msg =
    "将生成 " + ids.length + " 件商品的主图（共 " + ids.length + " 张" + costText(ids.length, bal) + "）" +
    (anyCover ? "，部分商品已有封面会被覆盖" : "") + "，是否开始？";
  if (!window.confirm(msg)) return;
  page.setFailures(await runBatch("cover", ids, coverOne, "主图", ids.length));
}

async function suiteAction() {
  var ids = startTargets();
  if (!ids) return;
  await ensureWhole(ids);
  var cover = modeIsCoverOnly();
  var m = 0;
  var anySuite = false;
  ids.forEach(function (id) {
    var e = page.entry(id);
    m += suiteEstimate(e, cover);
    if (e && nonEmpty(suiteOf(e)).length) anySuite = true;
  });
  var bal = await pointsCheck(m);
  if (!bal) return;
  var msg =
    "将生成 " + ids.length + " 件商品的套图（共 " + m + " 张" + costText(m, bal) + "）" +
    (anySuite ? "，部分商品已有套图会被覆盖" : "") + "，是否开始？";
  if (!window.confirm(msg)) return;
  page.setFailures(
    await runBatch(
      "suite",
      ids,
      function (id) {
        return suiteOne(id, null);
      },
      "套图",
      m,
    ),
  );
}

function positionsOf(ids, rule) {
  var cover = modeIsCoverOnly();
  var map = new Map();
  var total = 0;
  ids.forEach(function (id) {
    var e = page.entry(id);
    var pos = e ? rule(e, cover) : [];
    if (pos.length) {
      map.set(id, pos);
      total += pos.length;
    }
  });
  return { map: map, total: total };
}

function limitedStep(map) {
  return function (id) {
    return suiteOne(id, map.get(id) || null);
  };
}

async function fillAction() {
  var ids = startTargets();
  if (!ids) return;
  await ensureWhole(ids);
  var miss = positionsOf(ids, fillPositions);
  if (!miss.total) return toast("勾选的商品没有缺失的优化图", "ok");
  var bal = await pointsCheck(miss.total);
  if (!bal) return;
  var m = miss.total;
  if (!window.confirm("检测到 " + miss.map.size + " 件商品缺 " + m + " 张优化图" + costText(m, bal) + "，只补跑这 " + m + " 张？")) return;
  var failures = await runBatch("suite", Array.from(miss.map.keys()), limitedStep(miss.map), "补全缺图", m);
  page.setFailures(failures);
  if (!failures.length && !run.stop) toast("补全完成，缺失图已全部生成", "ok");
}

function roundsStart(line) {
  run.stop = false;
  run.pause = false;
  page.setFailures([]);
  optLogClear();
  showControls(true);
  optLog(line);
}

function roundsEnd(name) {
  finish();
  setStatus(run.stop ? name + "已停止" : name + "完成");
  if (!run.stop) toast(name + "完成", "ok");
}

async function autoAction() {
  var ids = startTargets();
  if (!ids) return;
  await ensureWhole(ids);
  var cover = modeIsCoverOnly();
  var withImages = ids.filter(function (id) {
    var e = page.entry(id);
    return e && imagesOf(e).length > 0;
  });
  var total = 0;
  withImages.forEach(function (id) {
    total += cover ? 1 : imagesOf(page.entry(id)).length;
  });
  if (!total) return toast("选中的商品没有需要优化的图片", "err");
  var t = roundThreshold(total);
  var bal = await pointsCheck(total);
  if (!bal) return;
  var n = withImages.length;
  if (
    !window.confirm(
      "将自动优化 " + n + " 件商品的缺图（共 " + total + " 张" + costText(total, bal, true) + "），\n每轮自动补跑，直到缺图 ≤ " + t +
        " 张（初始的 0.5%）为止。是否开始？",
    )
  )
    return;
  roundsStart("自动补跑开始：" + n + " 件 / 共 " + total + " 张，阈值 " + t + " 张（0.5%）");
  var last = Infinity;
  for (var r = 1; !run.stop; r++) {
    var miss = positionsOf(withImages, roundPositions);
    var m = miss.total;
    setStatus("自动补跑 第 " + r + " 轮：缺图 " + m + " 张");
    optLog("— 第 " + r + " 轮：缺图 " + m + " 张");
    if (m <= t) {
      optLog("✓ 缺图 " + m + " ≤ 阈值 " + t + "，自动补跑完成");
      break;
    }
    if (m >= last) {
      optLog("✗ 本轮缺图没有减少（剩 " + m + " 张多为反复失败的图），自动停止");
      break;
    }
    last = m;
    page.setFailures(await runBatch("suite", Array.from(miss.map.keys()), limitedStep(miss.map), "补全缺图", m, { inRound: true }));
  }
  roundsEnd("自动补跑");
}

async function overwriteAction() {
  var ids = startTargets();
  if (!ids) return;
  var cover = modeIsCoverOnly();
  var valid = ids.filter(function (id) {
    var e = page.entry(id);
    return e && imagesOf(e).length > 0;
  });
  if (!valid.length) return toast("选中的商品没有需要优化的图片", "err");
  var total = 0;
  valid.forEach(function (id) {
    var n = imagesOf(page.entry(id)).length;
    total += cover ? Math.min(1, n) : n;
  });
  var t = roundThreshold(total);
  var bal = await pointsCheck(total);
  if (!bal) return;
  if (
    !window.confirm(
      "将覆盖重跑 " + valid.length + " 件商品的套图（含封面，共 " + total + " 张" + costText(total, bal, true) +
        "），\n已生成的图会被新图覆盖，失败自动补跑到 ≤ " + t + " 张（初始的 0.5%）为止。是否开始？",
    )
  )
    return;
  roundsStart("覆盖补跑开始：" + valid.length + " 件 / 共 " + total + " 张，阈值 " + t + " 张（0.5%）");
  var targets = valid;
  var only = new Map();
  var planned = total;
  var prev = Infinity;
  for (var r = 1; !run.stop; r++) {
    var failures = await runBatch("suite", targets, limitedStep(only), "套图", planned, { inRound: true });
    page.setFailures(failures);
    if (run.stop) break;
    var f = failedImages(failures);
    setStatus("覆盖补跑 第 " + r + " 轮：失败 " + f + " 张");
    optLog("— 第 " + r + " 轮：失败 " + f + " 张");
    if (f <= t) {
      optLog("✓ 失败 " + f + " ≤ 阈值 " + t + "，覆盖补跑完成");
      break;
    }
    if (f >= prev) {
      optLog("✗ 本轮失败没有减少（剩 " + f + " 张多为反复失败的图），自动停止");
      break;
    }
    prev = f;
    // The next round reruns only what failed, each position once.
    only = new Map();
    failures.forEach(function (x) {
      var have = only.get(x.id);
      if (!x.slots || !x.slots.length) {
        if (!only.has(x.id)) only.set(x.id, null);
        return;
      }
      var set = new Set(have || []);
      x.slots.forEach(function (k) {
        set.add(k);
      });
      only.set(x.id, Array.from(set));
    });
    targets = Array.from(only.keys());
    planned = f;
  }
  roundsEnd("覆盖补跑");
}

// One shared wait for the backend to come back: true when it did.
function recoveryWait() {
  if (run.recovery) return run.recovery;
  run.recovery = (async function () {
    var until = Date.now() + HEALTH_WAIT_MS;
    for (;;) {
      try {
        if (await deskCall("BackendHealthy", [])) return true;
      } catch (e) {
        // A failed probe is one more "not yet".
      }
      if (Date.now() >= until) return false;
      await sleep(HEALTH_POLL_MS);
    }
  })();
  run.recovery.then(function () {
    run.recovery = null;
  });
  return run.recovery;
}

async function generateRecovering(args) {
  try {
    return await deskCall("Generate", args);
  } catch (e) {
    if (errorText(e).indexOf(BACKEND_DOWN) < 0) throw e;
    if (!run.downReported) {
      run.downReported = true;
      deskCall("ReportBackendDown", []).catch(function () {});
    }
    var back = await recoveryWait();
    if (!back || run.stop) throw e;
    return await deskCall("Generate", args);
  }
}

// What is left to clean in the targets, loaded with the run's concurrency;
// only the pending images are kept, never the products.
async function demarkScan(ids) {
  var items = [];
  var products = new Set();
  var charts = 0;
  var skus = 0;
  var candidates = ids.filter(function (id) {
    var e = page.entry(id);
    return e && (!Array.isArray(e.images) || demarkQualifies(e));
  });
  await eachLimited(candidates, run.conc, async function (id) {
    var p;
    try {
      p = await getProduct(id);
    } catch (e) {
      return;
    }
    var e = page.entry(id);
    if (e) copySnapshot(e, p);
    var pend = demarkPending(p, skuImageSlots);
    var name = p.name || id;
    if (pend.sizeChart) {
      items.push({ id: id, name: name, slot: "sizechart", url: pend.sizeChart });
      charts++;
      products.add(id);
    }
    pend.slots.forEach(function (s) {
      items.push({ id: id, name: name, slot: s.slot, url: s.url });
      skus++;
      products.add(id);
    });
  });
  return { items: items, products: products.size, charts: charts, skus: skus };
}

async function demarkItem(it) {
  var chart = it.slot === "sizechart";
  var fail = function (error) {
    optLog("  ✗ " + cut(it.name, NAME_CUT) + (chart ? " 规格图失败：" : " SKU图失败：") + error);
    reportToDesktop((chart ? "规格图去水印失败 " : "SKU图去水印失败 ") + it.id + " " + it.name + " → " + error);
  };
  try {
    var ans = await generateRecovering([it.id, chart ? buildSizeChartPrompt() : buildSkuPrompt(), [it.url], it.slot, run.conc]);
    if (ans && ans.status === "failed") return fail(ans.error || "生成失败");
    run.produced++;
  } catch (e) {
    if (!run.stop) fail(errorText(e));
  }
}

async function demarkAction() {
  var ids = startTargets();
  if (!ids) return;
  optLogClear();
  optLog("去水印自动补跑：正在扫描还没去水印的图…");
  var scan = await demarkScan(ids);
  var m = scan.items.length;
  if (!m) return toast("选中的商品都已经去过水印，没有需要去水印的图", "ok");
  var bal = await pointsCheck(m);
  if (!bal) return;
  var parts = [];
  if (scan.charts) parts.push("规格图 " + scan.charts + " 张");
  if (scan.skus) parts.push("SKU图 " + scan.skus + " 张");
  if (
    !window.confirm(
      "将给 " + scan.products + " 件商品去水印（当前还有 " + parts.join("，") + "，共 " + m + " 张" + costText(m, bal) +
        "）。\n自动循环补跑，直到全部去完或某轮没进展为止。是否开始？",
    )
  )
    return;
  run.stop = false;
  run.pause = false;
  run.planned = m;
  run.produced = 0;
  showControls(false);
  optLog("去水印自动补跑开始：" + scan.products + " 件 / 待去 " + m + " 张");
  var last = m;
  var left = m;
  for (var r = 1; ; r++) {
    await runPool(scan.items, run.conc, demarkItem);
    if (run.stop) break;
    scan = await demarkScan(ids);
    left = scan.items.length;
    setStatus("去水印自动补跑 第 " + r + " 轮：待去 " + left + " 张");
    optLog("— 第 " + r + " 轮结束：还剩 " + left + " 张待去水印");
    if (left === 0) {
      optLog("✓ 全部去水印完成（0 张待去）");
      break;
    }
    if (left >= last) {
      optLog("✗ 本轮待去张数没有减少（剩 " + left + " 张多为反复失败的图），自动停止");
      break;
    }
    last = left;
  }
  finish();
  if (run.stop) setStatus("去水印自动补跑已停止");
  else if (left === 0) {
    setStatus("去水印自动补跑完成");
    toast("去水印自动补跑完成，全部去干净", "ok");
  } else {
    setStatus("去水印自动补跑已停止（仍有 " + left + " 张顽固图未去净）");
    toast("仍有 " + left + " 张顽固图未去净", "err");
  }
}

// The preview's "↻" / "▶": one position of the previewed product.
async function single(k) {
  var p = page.preview();
  if (!p) return;
  var label = k === 0 ? "封面" : "图" + (k + 1);
  setStatus("重新生成第 " + (k + 1) + " 张…");
  var marks = page.failedSlots();
  try {
    var ans = await deskCall("Generate", [p.id, buildSuitePrompt(k), nonEmpty(getSlotRefs(k, p.images || [])), String(k), run.conc]);
    if (ans && ans.status === "failed") throw new Error((ans && ans.error) || "生成失败");
    var fresh = await getProduct(p.id);
    page.snapshot(fresh);
    marks.delete(k);
    raiseGenImgVer();
    optLog("  " + label + " 生成成功");
    loadBalance();
  } catch (e) {
    var msg = errorText(e);
    marks.add(k);
    optLog("  " + label + " 生成失败：" + msg);
    toast("第 " + (k + 1) + " 张生成失败：" + msg, "err");
  }
  page.redraw();
}

export function failurePanelHtml(failures) {
  if (!failures || !failures.length) return html``;
  return html`<div class="opt-fail-head">失败 ${failedImages(failures)} 张<span class="muted">（点上方「自动补跑」重试）</span></div>${failures.map(function (f) {
    var where = f.kind === "suite" && f.slots && f.slots.length
      ? " · 槽位 " + f.slots.map(function (k) {
          return k + 1;
        }).join(",")
      : "";
    return html`<div class="opt-fail-row" title="${f.error}">${f.name} ${f.kind === "cover" ? "主图" : "套图"}${where}</div>`;
  })}`;
}

function guarded(fn) {
  return function () {
    Promise.resolve()
      .then(fn)
      .catch(function (e) {
        hideControls();
        run.planned = 0;
        toast(errorText(e), "err");
      });
  };
}

// pageApi: targets(), folder(), entry(id), snapshot(product), refresh(),
// redraw(), renderPreview(), preview(), failedSlots(), setFailures(list).
export function bindRuns(pageApi) {
  page = pageApi;
  byId("genCoverBtn").addEventListener("click", guarded(coverAction));
  byId("genSuiteBtn").addEventListener("click", guarded(suiteAction));
  byId("optFillBtn").addEventListener("click", guarded(fillAction));
  byId("optAutoBtn").addEventListener("click", guarded(autoAction));
  byId("optOverwriteBtn").addEventListener("click", guarded(overwriteAction));
  byId("optDemarkBtn").addEventListener("click", guarded(demarkAction));
  byId("optPauseBtn").addEventListener("click", function () {
    var btn = byId("optPauseBtn");
    if (!run.pause) {
      run.pause = true;
      setStatus("⏸ 已暂停（在途任务完成后停止取新任务）…");
      btn.textContent = "▶ 继续";
      optLog("⏸ 已暂停");
    } else {
      run.pause = false;
      setStatus("▶ 继续生成…");
      btn.textContent = "⏸ 暂停";
      optLog("▶ 继续生成");
    }
  });
  byId("optStopBtn").addEventListener("click", function () {
    run.stop = true;
    run.pause = false;
    setStatus("■ 正在停止（取消在途任务）…");
    byId("optStopBtn").hidden = true;
    byId("optPauseBtn").hidden = true;
    optLog("■ 已请求停止");
  });
  byId("optConcurrency").addEventListener("change", onConcChange);
  setInterval(drawBadge, BADGE_MS);
  return { single: single };
}
