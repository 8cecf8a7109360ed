// The two collection panels, "拼多多采集" and "仿真人采集": they start and
// steer the outside collection drivers in the dedicated Chrome. Their tabs
// stay hidden; the panels are prepared once at load, then poll their
// driver's status every second only while their page is the open one.
// Rules in collection_logic.js.

import { listFolders } from "../frame/api.js";
import { activePage, byId } from "../frame/dom.js";
import { deskCall, hasDesktop } from "../frame/desk.js";
import { folderOptions } from "../library/folders.js";
import { state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { html } from "../frame/html.js";
import { registerInit, registerPage } from "../frame/nav.js";
import {
  PDD_DEFAULTS,
  PDD_KEYWORDS_MAX,
  chromeLine,
  cookieLine,
  logChanged,
  pddButtons,
  pddConfig,
  pddLogLines,
  shopeeLogLines,
  statusLine,
} from "./collection_logic.js";
import { toast } from "../frame/toast.js";

var POLL_MS = 1000;
var FOLDER_RETRY_MS = 5000;
var NO_BRIDGE = "桌面版后端未就绪";
var PACING = [
  ["itemMin", "itemMax", "商品间隔（秒）"],
  ["collectMin", "collectMax", "详情页停留（秒）"],
  ["restMin", "restMax", "长休息（秒）"],
];

var col = { started: false, pddLog: null, shopeeLog: null, folderTried: 0 };

// Every desktop call of the panels: a missing bridge and a throwing call
// both become one readable error.
async function call(name, args) {
  if (!hasDesktop()) throw new Error(NO_BRIDGE);
  try {
    return await deskCall(name, args);
  } catch (e) {
    throw new Error("调用失败：" + errorText(e));
  }
}

// A call answering {ok, err}: a refusal shows its error or the fallback.
async function act(name, args, fallback) {
  try {
    var r = await call(name, args);
    if (r && r.ok === false) return toast(r.err || fallback, "err");
    return r || {};
  } catch (e) {
    toast(e.message, "err");
  }
}

function drawLog(box, lines, prev) {
  if (!logChanged(prev, lines)) return prev;
  box.textContent = lines.join("\n");
  box.scrollTop = box.scrollHeight;
  return { n: lines.length, last: lines.length ? lines[lines.length - 1] : "" };
}

// ---- 拼多多采集 ----

function pddForm() {
  var f = { mode: byId("pdd-mode").value, keywords: byId("pdd-keywords").value, store: byId("pdd-store").value };
  ["keywordTarget", "itemMin", "itemMax", "collectMin", "collectMax", "restMin", "restMax", "restEvery", "priceMin", "priceMax"].forEach(function (k) {
    f[k] = byId("pdd-" + k).value;
  });
  return f;
}

function drawPddMode() {
  var store = byId("pdd-mode").value === "store";
  byId("pdd-keyword-box").hidden = store;
  byId("pdd-store-box").hidden = !store;
}

async function pddStatus() {
  var st;
  try {
    st = await call("PddStatus");
  } catch (e) {
    byId("pdd-status").textContent = e.message;
    return;
  }
  byId("pdd-chrome-line").textContent = chromeLine(st);
  byId("pdd-status").textContent = statusLine(st, false);
  var b = pddButtons(st);
  byId("pdd-start").disabled = !b.start;
  byId("pdd-pause").disabled = !b.pause;
  byId("pdd-resume").disabled = !b.resume;
  byId("pdd-stop").disabled = !b.stop;
  col.pddLog = drawLog(byId("pdd-log"), pddLogLines(st && st.logs), col.pddLog);
}

async function startPddChrome() {
  try {
    var r = await call("StartPddChrome");
    if (r && r.ok === false) toast(r.err || "启动 Chrome 失败", "err");
    else toast("专用 Chrome 已启动，请在弹窗里登录拼多多并加载插件", "ok");
  } catch (e) {
    toast(e.message, "err");
  }
  pddStatus();
}

async function startPdd() {
  var c = pddConfig(pddForm());
  if (c.err) return toast(c.err, "warn");
  await act("StartPddCollect", [c.config], "启动失败");
  pddStatus();
}

function pddCommand(name) {
  return async function () {
    await act(name, [], "操作失败");
    pddStatus();
  };
}

function numberInput(id, value) {
  return html`<input id="${id}" type="number" min="0" class="ed-num" value="${value === undefined ? "" : value}">`;
}

function buildPdd() {
  var page = byId("page-pdd");
  if (!page || byId("pdd-status")) return;
  var pacing = PACING.map(function (p) {
    return html`<div class="set-row">${p[2]} ${numberInput("pdd-" + p[0], PDD_DEFAULTS[p[0]])} ～ ${numberInput("pdd-" + p[1], PDD_DEFAULTS[p[1]])}</div>`;
  });
  page.innerHTML = String(html`<div class="set-section col-page"><h2>拼多多采集</h2>
<div class="set-row"><button type="button" class="btn" id="pdd-chrome">启动专用 Chrome</button> 专用 Chrome：<span id="pdd-chrome-line">未知</span></div>
<pre id="pdd-status" class="col-status"></pre>
<div class="set-section"><h3>采集任务</h3>
<div class="set-row">方式 <select id="pdd-mode"><option value="keyword">关键词搜索</option><option value="store">店铺商品墙</option></select></div>
<div id="pdd-keyword-box"><div class="set-row">搜索关键词（每行一个，最多 ${PDD_KEYWORDS_MAX} 个）</div>
<textarea id="pdd-keywords" rows="5" class="col-text"></textarea>
<div class="set-row">每词采集上限 ${numberInput("pdd-keywordTarget", PDD_DEFAULTS.keywordTarget)}</div></div>
<div id="pdd-store-box" hidden><div class="set-row">店铺分享链接 <input id="pdd-store" type="text" class="tt-wide" placeholder="拼多多手机版店铺链接" autocomplete="off"></div></div>
${pacing}
<div class="set-row">每采 ${numberInput("pdd-restEvery", PDD_DEFAULTS.restEvery)} 件长休息一次</div>
<div class="set-row">价格区间（元） ${numberInput("pdd-priceMin")} ～ ${numberInput("pdd-priceMax")}</div>
<div class="set-row"><button type="button" class="btn btn-primary" id="pdd-start">▶ 开始采集</button>
<button type="button" class="btn" id="pdd-pause" disabled>⏸ 暂停</button>
<button type="button" class="btn" id="pdd-resume" disabled>▶ 继续</button>
<button type="button" class="btn btn-danger" id="pdd-stop" disabled>⏹ 停止</button></div></div>
<div class="set-section"><div class="set-row"><b>运行日志</b><button type="button" class="btn btn-small" id="pdd-log-clear">清空日志</button></div>
<pre id="pdd-log" class="log-box"></pre></div></div>`);
  byId("pdd-mode").addEventListener("change", drawPddMode);
  byId("pdd-chrome").addEventListener("click", startPddChrome);
  byId("pdd-start").addEventListener("click", startPdd);
  byId("pdd-pause").addEventListener("click", pddCommand("PddPause"));
  byId("pdd-resume").addEventListener("click", pddCommand("PddContinue"));
  byId("pdd-stop").addEventListener("click", pddCommand("PddStop"));
  byId("pdd-log-clear").addEventListener("click", function () {
    byId("pdd-log").textContent = "";
  });
}

// ---- 仿真人采集 ----

async function loadShopeeFolders() {
  col.folderTried = Date.now();
  var sel = byId("sp-folder");
  var folders = state.folders;
  try {
    var list = await listFolders();
    if (Array.isArray(list)) folders = list;
  } catch (e) {
    // The folders already loaded serve.
  }
  var keep = sel.value;
  var opts = folderOptions(folders || []);
  sel.innerHTML = String(
    html`<option value="">请选择采集文件夹</option>${opts.map(function (o) {
      return html`<option value="${o.value}">${o.label}</option>`;
    })}`,
  );
  sel.value = opts.some(function (o) {
    return o.value === keep;
  })
    ? keep
    : "";
}

async function shopeeStatus() {
  var st;
  try {
    st = await call("ShopeeStatus");
  } catch (e) {
    byId("sp-status").textContent = e.message;
    return;
  }
  byId("sp-status").textContent = statusLine(st, true);
  var run = !!(st && st.nodeRun);
  byId("sp-start").disabled = run;
  byId("sp-stop").disabled = !run;
  col.shopeeLog = drawLog(byId("sp-log"), shopeeLogLines(st && st.logs), col.shopeeLog);
}

async function cookieStatus() {
  try {
    byId("sp-cookie-state").textContent = cookieLine(await call("ShopeeCookieStatus"));
  } catch (e) {
    byId("sp-cookie-state").textContent = e.message;
  }
}

async function startShopee() {
  var sel = byId("sp-folder");
  if (!sel.value) return toast("请先选择采集文件夹", "warn");
  var label = sel.options[sel.selectedIndex].textContent;
  await act("StartShopeeCollect", [{ folderId: sel.value, folderName: label, scope: byId("sp-scope").value }], "启动失败");
  shopeeStatus();
}

async function saveCookie() {
  var box = byId("sp-cookie");
  var cookie = box.value.trim();
  if (!cookie) return toast("请先粘贴虾皮 Cookie", "warn");
  var r = await act("SaveShopeeCookie", [{ cookie: cookie }], "保存失败");
  if (!r) return;
  box.value = "";
  toast("Cookie 已保存，下次采集自动种入", "ok");
  cookieStatus();
}

function buildShopee() {
  var page = byId("page-shopee");
  if (!page || byId("sp-status")) return;
  page.innerHTML = `<div class="set-section col-page"><h2>仿真人采集</h2>
<pre id="sp-status" class="col-status"></pre>
<div class="set-row">采集到 <select id="sp-folder"><option value="">请选择采集文件夹</option></select>
范围 <select id="sp-scope"><option value="both">综合排名 + 月销热卖（各扫一遍）</option><option value="sales-only">仅月销热卖</option></select></div>
<div class="set-row"><button type="button" class="btn btn-primary" id="sp-start">▶ 启动采集浏览器</button>
<button type="button" class="btn btn-danger" id="sp-stop" disabled>⏹ 停止</button></div>
<div class="set-section"><h3>导入虾皮 Cookie（可选）</h3>
<textarea id="sp-cookie" rows="3" class="col-text" placeholder="粘贴 Cookie 导出插件的 JSON，或 name=value; name=value" autocomplete="off"></textarea>
<div class="set-row"><button type="button" class="btn" id="sp-cookie-save">💾 保存 Cookie</button><span id="sp-cookie-state" class="muted"></span></div></div>
<div class="set-section"><b>运行日志</b><pre id="sp-log" class="log-box"></pre></div></div>`;
  byId("sp-start").addEventListener("click", startShopee);
  byId("sp-stop").addEventListener("click", async function () {
    await act("ShopeeStop", [], "操作失败");
    shopeeStatus();
  });
  byId("sp-cookie-save").addEventListener("click", saveCookie);
}

function tick() {
  var page = activePage();
  if (page === "pdd") pddStatus();
  if (page !== "shopee") return;
  shopeeStatus();
  if (byId("sp-folder").options.length <= 1 && Date.now() - col.folderTried >= FOLDER_RETRY_MS) loadShopeeFolders();
}

function start() {
  if (col.started) return;
  col.started = true;
  buildPdd();
  buildShopee();
  pddStatus();
  shopeeStatus();
  cookieStatus();
  setInterval(tick, POLL_MS);
}

// The folders come from the backend, which is asked nothing before sign-in.
function signedIn() {
  start();
  loadShopeeFolders();
}

registerPage("collection", { start: start });
registerInit("collection", signedIn);
