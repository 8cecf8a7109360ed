// Diagnostic runs: what batch operations did and which business requests
// failed, written to the report outbox and uploaded in acknowledged parts,
// so support finds a failure by the "诊断编号" the page shows.

import { deskCall } from "./desk.js";
import { APP_VER, state } from "./frame.js";

var DIAG_ROWS = 40;
var DIAG_DB = "kelo-operation-reports-v1";
var PRECHECK_DB = "kelo-precheck-reports";
var DIAG_REUSE_MS = 60000;
var DIAG_BUSINESS_ROUTE = /^\/api\/v1\/(products|upload|collect|folders|images|generate)/;
var DIAG_TEXT_PENDING = "记录待同步";
var DIAG_TEXT_RECEIVED = "云端已收到";

// Stricter than the report outbox's masking: whole credential header lines,
// quoted values and the seller centre's "SPC_" cookies too.
var DIAG_URL = /https?:\/\/[^\s「」]+/gi;
var DIAG_HEADER_LINE = /^[ \t]*(?:set-cookie|cookie|authorization|proxy-authorization)[ \t]*:.*$/gim;
var DIAG_PAIR =
  /\b(password|api[_-]?key|token|refresh_token|access_token|cookie|authorization|spc_[a-z0-9_]*)(["']?\s*[:=]\s*)(["']?)[^\s"',;&]+\3/gi;
var DIAG_BEARER = /\bbearer\s+[^\s,;]+/gi;
var DIAG_SK = /\bsk-[A-Za-z0-9_-]{8,}/g;

// Every pattern above needs one of these; most texts (names, statuses) hold
// none, and a run of 50,000 rows masks seven fields of each.
var DIAG_MAY_HIDE = /[:=]|bearer|sk-/i;
// What each pattern needs, looked for in the text as it stands before that
// pattern: a reason joins every finding of a product and most hold a colon,
// but hardly any a credential's name.
var DIAG_NEEDS_URL = /https?:\/\//i;
var DIAG_NEEDS_HEADER = /cookie|authorization/i;
var DIAG_NEEDS_PAIR = /password|api[_-]?key|token|cookie|authorization|spc_/i;
var DIAG_NEEDS_BEARER = /bearer/i;
var DIAG_NEEDS_SK = /sk-/;

function maskPair(m, name, sep, quote) {
  return name + sep + quote + "[已隐藏]" + quote;
}

export function maskDiagText(s, limit) {
  var out = String(s === null || s === undefined ? "" : s);
  if (DIAG_MAY_HIDE.test(out)) {
    if (DIAG_NEEDS_URL.test(out)) out = out.replace(DIAG_URL, "[链接]");
    if (DIAG_NEEDS_HEADER.test(out)) out = out.replace(DIAG_HEADER_LINE, "[已隐藏]");
    if (DIAG_NEEDS_PAIR.test(out)) out = out.replace(DIAG_PAIR, maskPair);
    if (DIAG_NEEDS_BEARER.test(out)) out = out.replace(DIAG_BEARER, "[已隐藏]");
    if (DIAG_NEEDS_SK.test(out)) out = out.replace(DIAG_SK, "[已隐藏]");
  }
  // Code points never outnumber UTF-16 units: a short text needs no count.
  if (!limit || out.length <= limit) return out;
  var i = 0;
  for (var k = 0; k < limit && i < out.length; k++) {
    var c = out.charCodeAt(i);
    i += c >= 0xd800 && c <= 0xdbff && i + 1 < out.length && (out.charCodeAt(i + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
  }
  return out.slice(0, i);
}

function diagSession() {
  return [state.serverUrl, state.username];
}

var diagRuns = new Map(); // run id -> run
var diagSnapshotRun = new Map(); // snapshot id -> run id
var diagRecent = new Map(); // request key -> { run, at }

export function diagStateText(run) {
  var r = diagRuns.get(run);
  if (!r) return "";
  if (r.warning) return r.warning;
  return r.pending > 0 ? DIAG_TEXT_PENDING : DIAG_TEXT_RECEIVED;
}

// Every element showing a run's upload state carries data-diag-state = run.
function showDiagState(run) {
  var els = document.querySelectorAll("[data-diag-state]");
  for (var i = 0; i < els.length; i++) {
    if (els[i].getAttribute("data-diag-state") === run) els[i].textContent = diagStateText(run);
  }
}

function onDiagProgress(snapshot, message, fresh, kind) {
  var run = diagSnapshotRun.get(snapshot);
  var r = run && diagRuns.get(run);
  if (!r) return;
  if (kind === "sent") {
    r.pending = Math.max(0, r.pending - 1);
    r.warning = "";
    diagSnapshotRun.delete(snapshot);
  } else if (kind === "failed") {
    r.warning = message;
  }
  showDiagState(run);
}

// Sent with the bridge directly: a failed upload must never raise the login
// screen or make diagnostics of its own.
async function sendDiagPart(body) {
  var answer = await deskCall("ApiRequest", ["POST", "/api/v1/diagnostics/report", body]);
  if (!answer || answer.status !== 200) throw new Error(DIAG_TEXT_PENDING);
  return answer.data;
}

var diagOutbox = null;
var precheckOutbox = null;
// The pre-check reports go through api() (api.js hands it in as it loads),
// so they take its login and failure handling.
var sendPrecheckPart = null;
export function sendPrecheckReportsBy(fn) {
  sendPrecheckPart = fn;
}
var precheckReportStatus = { snapshot: "", text: "" };

// The report outbox is its own page script (precheck-reports.js), which
// hands itself to window; without it there are no runs.
function outboxLib() {
  return window.keloOutbox || null;
}

function outboxes() {
  var lib = outboxLib();
  if (!diagOutbox && lib) {
    diagOutbox = lib.createPrecheckReports(diagSession, sendDiagPart, onDiagProgress, DIAG_DB);
    precheckOutbox = lib.createPrecheckReports(
      diagSession,
      function (body) {
        return sendPrecheckPart(body);
      },
      function (snapshot, message) {
        precheckReportStatus = { snapshot: snapshot, text: message };
        var el = document.getElementById("precheck-report-status");
        if (el) el.textContent = message;
      },
      PRECHECK_DB,
    );
  }
  return diagOutbox;
}

export function flushReportOutboxes() {
  if (!outboxes()) return;
  diagOutbox.flush();
  precheckOutbox.flush();
}

export function newDiagnostic() {
  var started = JSON.stringify(diagSession());
  var r = {
    run: outboxLib() ? outboxLib().hexId() : "",
    pending: 0,
    warning: "",
    get active() {
      return JSON.stringify(diagSession()) === started;
    },
    record: function (phase, summary, rows) {
      return recordDiagnostic(r, phase, summary, rows);
    },
  };
  if (r.run) diagRuns.set(r.run, r);
  return r;
}

var DIAG_ROW_LIMITS = { id: 160, name: 320, status: 64, reason: 1200, category: 320, previous: 320, steps: 1200 };

var DIAG_ROW_KEYS = Object.keys(DIAG_ROW_LIMITS);

// A run of 50,000 rows masks 350,000 fields here, most of them absent.
function diagRow(row) {
  var out = {};
  for (var i = 0; i < DIAG_ROW_KEYS.length; i++) {
    var k = DIAG_ROW_KEYS[i];
    var v = row ? row[k] : undefined;
    out[k] = v === undefined || v === null || v === "" ? "" : maskDiagText(v, DIAG_ROW_LIMITS[k]);
  }
  return out;
}

function recordDiagnostic(r, phase, summary, rows) {
  if (!state.username || !r.run || !outboxes()) return null;
  var session = diagSession();
  var lib = outboxLib();
  var scope = lib.outboxScope(session);
  var at = lib.recordTime();
  var snapshot = lib.hexId();
  // Rows are masked as their parts are stored: the check of 5,000 products
  // masked whole held the page for half a second.
  var list = (rows || []).slice();
  var parts = Math.max(1, Math.ceil(list.length / DIAG_ROWS));
  var make = function (p) {
    var body = {
      account: session[1],
      run: r.run,
      snapshot: snapshot,
      phase: phase,
      summary: maskDiagText(summary, 1200),
      at: at,
      version: lib.cutBytes(APP_VER, 16),
      part: p + 1,
      parts: parts,
      rows: list.slice(p * DIAG_ROWS, (p + 1) * DIAG_ROWS).map(diagRow),
    };
    return lib.outboxEntry(scope, at, snapshot, p + 1, body);
  };
  r.pending++;
  diagSnapshotRun.set(snapshot, r.run);
  showDiagState(r.run);
  diagOutbox.enqueueParts(parts, make);
  return snapshot;
}

// The suffix of a failed business request: one run per session, method,
// route, status and reason within a minute.
export function requestDiagnostic(method, path, status, reason) {
  var route = String(path || "").split("?")[0];
  if (!state.username || !DIAG_BUSINESS_ROUTE.test(route) || !outboxes()) return "";
  var why = maskDiagText(reason, 480);
  var key = JSON.stringify([diagSession(), method, route, status, why]);
  var now = Date.now();
  var seen = diagRecent.get(key);
  if (seen && now - seen.at < DIAG_REUSE_MS) return " · 诊断编号 " + seen.run;
  diagRecent.forEach(function (v, k) {
    if (now - v.at >= DIAG_REUSE_MS) diagRecent.delete(k);
  });
  var r = newDiagnostic();
  r.record("request-error", method + " " + route + " 状态 " + status + " " + why, []);
  diagRecent.set(key, { run: r.run, at: now });
  return " · 诊断编号 " + r.run;
}

// An error toast on a business page that carries no number yet.
export function pageErrorDiagnostic(page, message) {
  if (!state.username || !outboxes()) return "";
  var r = newDiagnostic();
  r.record("request-error", page + " 页面提示：" + message, []);
  return r.run;
}

// The pre-check page saves its rounds through this.
export function savePrecheckReport(run, phase, rows, verdicts, stateOf) {
  if (!outboxes()) return null;
  return precheckOutbox.save(run, phase, rows, verdicts, stateOf, APP_VER);
}
