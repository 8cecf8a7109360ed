// The administrator's live view of image generation: every 2 s, while the
// settings page is open, how many images each account is generating and how
// many wait. Redrawn only when the figures change.

import { api } from "../frame/api.js";
import { activePage, byId } from "../frame/dom.js";
import { state } from "../frame/frame.js";
import { html } from "../frame/html.js";

var POLL_MS = 2000;

export var LOAD_SECTION_HTML = `<div class="set-section admin-only" id="load-box" hidden><h3>实时生图并发（全局监控）</h3>
<div id="load-total"></div><div id="load-users"></div></div>`;

var timer = 0;
var drawn = "";

function userLine(u) {
  var a = Number(u.active) || 0;
  var w = Number(u.waiting) || 0;
  return html`<div class="set-row"><b>${u.user}${u.isAdmin ? "（管理员）" : ""}</b><span class="muted">${
    a || w ? "生成 " + a + " · 排队 " + w : "空闲"
  }</span></div>`;
}

function draw(s) {
  byId("load-total").textContent = "正在生成 " + (Number(s.active) || 0) + " 张 · 排队 " + (Number(s.waiting) || 0) + " 张";
  byId("load-users").innerHTML = html`${(Array.isArray(s.users) ? s.users : []).map(userLine)}`;
}

async function poll() {
  if (activePage() !== "settings" || !state.isAdmin || !state.token) return;
  var s;
  try {
    s = (await api("/api/v1/generate/stats")) || {};
  } catch (e) {
    return;
  }
  var print = JSON.stringify(s);
  if (print === drawn) return;
  drawn = print;
  draw(s);
}

// Started once; every entry into the settings page looks at once.
export function watchLoad() {
  if (!timer) timer = setInterval(poll, POLL_MS);
  poll();
}
