// The pre-check page's markup: a product row of the left column and the
// results panel. Reads the page's state, changes nothing.

import { hasEye } from "../library/hitmarks.js";
import { html } from "../frame/html.js";
import { priceHtml } from "../library/plist_view.js";
import { aiNote, needsAIRetry, reasonLine, rowState, TABS, tabName } from "./precheck_logic.js";
import { platformName, statusClass, statusText } from "../frame/text.js";

export var RESULT_PAGE_ROWS = 30;

export function leftRow(p, ticked) {
  return html`<div class="pc-row${ticked ? " ticked" : ""}" data-pick="${p.id}"><span class="pc-tick">${ticked ? "☑" : "☐"}</span>
<span class="pc-name">${p.name || "(未命名商品)"}</span><span class="muted">${platformName(p.source && p.source.platform)}</span>
<span class="muted">${priceHtml(p)}</span><span class="${statusClass(p.status)}">${statusText(p.status)}</span>
<button type="button" class="btn btn-small" data-view="${p.id}">查看</button></div>`;
}

// Verdicts by id that count their changes, so that what is derived from
// them is redone only after one.
export class Verdicts extends Map {
  set(id, v) {
    this.rev = (this.rev || 0) + 1;
    return super.set(id, v);
  }
  delete(id) {
    this.rev = (this.rev || 0) + 1;
    return super.delete(id);
  }
  clear() {
    this.rev = (this.rev || 0) + 1;
    super.clear();
  }
}

// Rows of each tab, in result order.
export function groupRows(results, verdicts) {
  var groups = {};
  TABS.forEach(function (t) {
    groups[t[0]] = [];
  });
  for (var i = 0; i < results.length; i++) groups[rowState(results[i], verdicts.get(results[i].id))].push(results[i]);
  return groups;
}

var kept = null;
// How often the rows were grouped; tests read it.
export var groupings = 0;

// The tabs' rows, the rows of each that an action can take, and the counts
// of the head and the retry buttons. Kept while the result list and the
// verdicts stay the same, so a tab switch or a page turn only slices. The
// page replaces the list rather than editing it; its length is checked too.
export function resultView(results, verdicts) {
  var rev = verdicts.rev || 0;
  if (kept && kept.results === results && kept.length === results.length && kept.verdicts === verdicts && kept.rev === rev) return kept.view;
  groupings++;
  var groups = groupRows(results, verdicts);
  var actionable = {};
  TABS.forEach(function (t) {
    actionable[t[0]] = groups[t[0]].filter(function (r) {
      return !!r.actionKey;
    });
  });
  var done = 0;
  var retryAI = [];
  results.forEach(function (r) {
    if (!r.incomplete) done++;
    if (needsAIRetry(r, verdicts.get(r.id))) retryAI.push(r.id);
  });
  var view = {
    groups: groups,
    actionable: actionable,
    done: done,
    retryRules: groups.missing.filter(function (r) {
      return r.incomplete;
    }).length,
    retryAI: retryAI,
  };
  kept = { results: results, length: results.length, verdicts: verdicts, rev: rev, view: view };
  return view;
}

function issueLine(x, id) {
  return html`<li class="pc-issue ${x.level === "error" ? "err" : "muted"}">${x.message}${x.word ? html` <b>「${x.word}」</b>` : ""}${
    x.field ? html` <span class="muted">(${x.field})</span>` : ""
  }${hasEye(x) ? html` <button type="button" class="btn btn-small pc-eye" data-eye="${id}" title="在编辑页标出">👁</button>` : ""}</li>`;
}

// The findings behind a row, drawn when "查看依据" is first opened: a page
// of rows holds hundreds of them, and most are never looked at.
export function whyHtml(r) {
  return html`<ul>${(r.issues || []).map(function (x) {
    return issueLine(x, r.id);
  })}</ul>`;
}

function resultRow(r, v, tab, sel, selectable, busy) {
  var box = selectable
    ? html`<input type="checkbox" data-rsel="${r.id}"${sel.has(r.id) ? " checked" : ""}${!r.actionKey || busy ? " disabled" : ""}>`
    : "";
  var note = aiNote(v);
  return html`<div class="pc-result" data-rid="${r.id}">${box}<span class="pc-rname">${r.name || r.id}</span>
<span class="pc-reason">${reasonLine(r, v, tab)}</span>
<details class="pc-why"><summary data-why="${r.id}">查看依据</summary>${note ? html`<div class="pc-ai">${note}</div>` : ""}</details>
<button type="button" class="btn btn-small" data-edit="${r.id}">编辑</button></div>`;
}

// s: { results, verdicts, tab, page, selection, scope, busy, summary };
// view: resultView's answer over the same results and verdicts.
export function resultsHtml(s, view) {
  var groups = view.groups;
  var selectable = s.tab === "pending" || s.tab === "blocked";
  var dis = s.busy ? " disabled" : "";
  var tabs = TABS.map(function (t) {
    return html`<button type="button" class="btn btn-small pc-tab${t[0] === s.tab ? " active" : ""}" data-tab="${t[0]}">${t[1]}（${
      groups[t[0]].length
    }）</button>`;
  });
  var scopes = [
    ["selected", "本轮全部"],
    ["hits", "仅风险商品"],
    ["folder", "整个文件夹"],
  ].map(function (o) {
    return html`<option value="${o[0]}"${o[0] === s.scope ? " selected" : ""}>${o[1]}</option>`;
  });
  var tools = html`<div class="set-row pc-tools"><select id="pc-scope"${dis}>${scopes}</select>
<button type="button" class="btn" data-pc="ai"${dis}>${s.aiBusy ? "AI 复核中…" : "AI 复核"}</button>${
    s.tab === "missing" && s.retryRules
      ? html`<button type="button" class="btn btn-small" data-pc="retry-rules"${dis}>补查规则 ${s.retryRules} 件</button>`
      : ""
  }${s.tab === "missing" && s.retryAI ? html`<button type="button" class="btn btn-small" data-pc="retry-ai"${dis}>重试 AI ${s.retryAI} 件</button>` : ""}
<button type="button" class="btn btn-small" data-pc="clear"${dis}>清空结果</button></div>`;
  var picks = "";
  if (selectable) {
    var members = view.actionable[s.tab];
    var actions =
      s.tab === "pending"
        ? html`<button type="button" class="btn btn-small btn-primary" data-pc="approve"${dis}>通过所选</button>`
        : html`<button type="button" class="btn btn-small btn-primary" data-pc="review"${dis}>复核并通过所选</button>`;
    picks = html`<div class="set-row pc-picks"><button type="button" class="btn btn-small" data-pc="pick-all"${dis}>全选${tabName(s.tab)}</button>
<span id="pc-selcount" class="muted">${s.selText || "已选 " + s.selection.size + " / " + members.length}</span>${actions}
<button type="button" class="btn btn-small btn-danger" data-pc="trash"${dis}>删除所选</button></div>`;
  }
  var shown = rowsHtml(s, view);
  return html`<div class="pc-head">规则已查 ${view.done} / ${s.results.length} <span id="precheck-report-status" class="muted">${s.reportText}</span></div>
<div class="pc-tabs">${tabs}</div>${tools}${s.summary ? html`<div class="set-hint pc-summary">${s.summary}</div>` : ""}${picks}
<div class="pc-rows">${shown.list}</div>${shown.pager}`;
}

// The current tab's page of rows and its pager, all a page turn changes.
export function rowsHtml(s, view) {
  var rows = view.groups[s.tab] || [];
  var pages = Math.max(1, Math.ceil(rows.length / RESULT_PAGE_ROWS));
  var page = Math.min(Math.max(1, s.page), pages);
  var shown = rows.slice((page - 1) * RESULT_PAGE_ROWS, page * RESULT_PAGE_ROWS);
  var selectable = s.tab === "pending" || s.tab === "blocked";
  var list = shown.length
    ? shown.map(function (r) {
        return resultRow(r, s.verdicts.get(r.id), s.tab, s.selection, selectable, s.busy);
      })
    : html`<div class="muted pc-empty">本轮没有${tabName(s.tab)}商品</div>`;
  var pager =
    pages > 1
      ? html`<div class="pager pc-pager"><button type="button" class="btn btn-small" data-page="-1"${page <= 1 ? " disabled" : ""}>上一页</button>
<span class="pc-pageno">第 ${page} / ${pages} 页</span><button type="button" class="btn btn-small" data-page="1"${page >= pages ? " disabled" : ""}>下一页</button></div>`
      : "";
  return { list: list, pager: pager };
}
