// The pre-check's rules without a page: which validation rows and AI
// verdicts are whole, the state of a row, the chunked rule scan. The upload
// page uses the same rules.

export var ROW_INCOMPLETE = "未收到完整结果，请补查";
export var VERDICT_INCOMPLETE = "缺少完整的 AI 判定，请重试或人工核对";
var UNFINISHED_MARK = "本次未完成检测";
export var SCAN_CHUNK = 100;

export var TABS = [
  ["blocked", "已拦截"],
  ["pending", "待核对"],
  ["repair", "资料待补"],
  ["missing", "未查完"],
  ["pass", "已通过"],
];

export function tabName(key) {
  for (var i = 0; i < TABS.length; i++) if (TABS[i][0] === key) return TABS[i][1];
  return key;
}

function blank(s) {
  return typeof s !== "string" || s.trim() === "";
}

export function distinctIds(ids) {
  var seen = new Set();
  var out = [];
  for (var i = 0; i < (ids || []).length; i++) {
    var id = String(ids[i]);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(id);
  }
  return out;
}

export function chunksOf(list, n) {
  var out = [];
  for (var i = 0; i < list.length; i += n) out.push(list.slice(i, i + n));
  return out;
}

// One entry per distinct requested id, in request order; an id answered
// twice, or not a string, counts as unanswered (undefined).
export function answersInOrder(ids, rows) {
  var byId = new Map();
  var twice = new Set();
  for (var i = 0; i < (Array.isArray(rows) ? rows.length : 0); i++) {
    var r = rows[i];
    if (!r || typeof r.id !== "string") continue;
    if (byId.has(r.id)) twice.add(r.id);
    byId.set(r.id, r);
  }
  return distinctIds(ids).map(function (id) {
    return { id: id, row: twice.has(id) ? undefined : byId.get(id) };
  });
}

function issueWhole(x) {
  return !!x && (x.level === "error" || x.level === "warn") && !blank(x.message);
}

function incompleteRow(id) {
  return { id: id, name: id, ok: false, incomplete: true, issues: [{ level: "error", message: ROW_INCOMPLETE }] };
}

// A row is taken as it is only when it is whole and agrees with itself.
export function checkRow(id, row) {
  if (!row || typeof row !== "object" || typeof row.ok !== "boolean") return incompleteRow(id);
  var issues = row.issues === null || row.issues === undefined ? [] : row.issues;
  if (!Array.isArray(issues) || !issues.every(issueWhole)) return incompleteRow(id);
  var hasError = issues.some(function (x) {
    return x.level === "error";
  });
  if (row.ok === hasError) return incompleteRow(id);
  var out = Object.assign({}, row, { issues: issues });
  out.incomplete = issues.some(function (x) {
    return x.level === "error" && x.message.indexOf(UNFINISHED_MARK) >= 0;
  });
  return out;
}

export function checkVerdict(id, v, failText) {
  if (v && typeof v === "object" && !blank(v.error)) {
    return {
      id: id,
      field: v.field,
      word: v.word,
      reason: v.reason,
      error: v.error,
      needsHuman: v.needsHuman === true,
      synced: v.synced === true,
    };
  }
  if (!v || typeof v !== "object" || typeof v.violated !== "boolean" || blank(v.reason) || (v.violated && blank(v.word))) {
    return { id: id, error: failText || VERDICT_INCOMPLETE };
  }
  return Object.assign({}, v, { id: id, needsHuman: v.needsHuman === true, synced: v.synced === true });
}

function anyIssue(row, test) {
  return (row.issues || []).some(test);
}

function verdictSettled(row, v) {
  return v.synced === true && row.aiReviewed === true;
}

// First match wins; the order is the rule.
export function rowState(row, v) {
  if (!row || row.incomplete) return "missing";
  if (
    anyIssue(row, function (x) {
      return x.level === "error" && x.forbidden === true;
    })
  )
    return "blocked";
  if (
    anyIssue(row, function (x) {
      return x.retryAI === true;
    })
  )
    return "missing";
  if (v && v.violated === true && !row.aiReviewed) return "missing";
  if (v && !blank(v.error) && !verdictSettled(row, v)) return "missing";
  if (
    anyIssue(row, function (x) {
      return x.pending === true;
    })
  )
    return "pending";
  if (!row.ok) return "repair";
  return "pass";
}

export function hasRuleRisk(row) {
  return anyIssue(row, function (x) {
    return !blank(x.word) || x.retryAI === true || (x.field === "category" && String(x.message).indexOf("本店不售") >= 0);
  });
}

export function needsAIRetry(row, v) {
  if (
    anyIssue(row, function (x) {
      return x.retryAI === true;
    })
  )
    return true;
  if (v && !blank(v.error) && !verdictSettled(row, v)) return true;
  return !!(v && v.violated === true && !row.aiReviewed);
}

function firstIssue(row, test) {
  var list = row.issues || [];
  for (var i = 0; i < list.length; i++) if (test(list[i])) return list[i];
  return null;
}

export function reasonLine(row, v, tab) {
  if (tab === "missing" && v && !blank(v.error)) return v.error;
  var pick =
    firstIssue(row, function (x) {
      return x.forbidden === true;
    }) ||
    firstIssue(row, function (x) {
      return x.retryAI === true;
    }) ||
    firstIssue(row, function (x) {
      return x.level === "error";
    }) ||
    firstIssue(row, function () {
      return true;
    });
  if (pick) return pick.message;
  return (v && v.reason) || "";
}

export function aiNote(v) {
  if (!v) return "";
  if (!blank(v.error)) return "AI 待复核：" + v.error;
  if (v.violated) return "AI 检出店铺禁售风险「" + v.word + "」：" + (v.reason || "");
  return "AI 在已读文字中未发现店铺禁售风险。" + (v.reason || "");
}

// The rule scan: chunks of 100, each with a second attempt for the ids that
// came back missing or incomplete. validate(ids) answers the rows; alive()
// false stops the scan and it answers null. progress(done, total).
export async function ruleScan(ids, validate, alive, progress) {
  var all = distinctIds(ids);
  var out = [];
  var chunks = chunksOf(all, SCAN_CHUNK);
  for (var c = 0; c < chunks.length; c++) {
    var rows = await scanOnce(chunks[c], validate);
    if (!alive()) return null;
    var again = chunks[c].filter(function (id, i) {
      return rows[i].incomplete;
    });
    if (again.length) {
      var second = await scanOnce(again, validate);
      if (!alive()) return null;
      var redo = new Map();
      second.forEach(function (r, i) {
        redo.set(again[i], r);
      });
      rows = rows.map(function (r, i) {
        return redo.get(chunks[c][i]) || r;
      });
    }
    for (var i = 0; i < rows.length; i++) out.push(rows[i]);
    if (progress) progress(out.length, all.length);
  }
  return out;
}

async function scanOnce(ids, validate) {
  var rows;
  try {
    rows = await validate(ids);
  } catch (e) {
    rows = [];
  }
  return answersInOrder(ids, rows).map(function (a) {
    return checkRow(a.id, a.row);
  });
}

// The toast after approve or trash chunks.
export function actionToast(action, n) {
  var text = (action === "trash" ? "已移入回收站 " : "已通过风险核对 ") + n.done + " 件";
  if (n.changed) text += "，状态变化或不可用 " + n.changed + " 件";
  if (n.failed) text += "，未收到确认 " + n.failed + " 件";
  if (n.left) text += "，尚未处理 " + n.left + " 件";
  if (n.error) text += "。" + n.error;
  return text;
}
