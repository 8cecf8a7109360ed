// The editor form's markup: every outside value through html``, images only
// through the address helpers.

import { copyList, ed, edDash, edEl } from "./editor_state.js";
import { skuImage } from "./editor_skus.js";
import { folderOptions } from "./folders.js";
import { state } from "../frame/frame.js";
import { html } from "../frame/html.js";
import { directUrl, thumbUrl } from "../frame/images.js";
import { sanitizeDesc } from "../frame/sanitize.js";
import { checked, fmtMoney, platformName } from "../frame/text.js";

export var EDITOR_CURRENCIES = ["TWD", "CNY", "USD", "MYR", "SGD", "THB", "PHP", "VND", "IDR"];

// The fixed choices: [value, label].
var CONDITIONS = [["new", "全新"], ["used", "二手"]];
var PUBLISH_MODES = [["publish", "直接上架商品"], ["unlisted", "儲存商品並下架"]];
var WEIGHT_UNITS = [["1", "kg"], ["2", "g"]];

function edOptions(list, selected) {
  return html`${list.map(function (o) {
    return html`<option value="${o[0]}"${String(o[0]) === String(selected) ? " selected" : ""}>${o[1]}</option>`;
  })}`;
}

function edSelect(id, list, selected) {
  return html`<select id="${id}">${edOptions(list, selected)}</select>`;
}

// Depth-first folder options, "未分类" first.
export function editorFolderOptions(folders, selected) {
  var ids = {};
  (folders || []).forEach(function (f) {
    ids[f.id] = true;
  });
  var out = [["", "未分类"]].concat(
    folderOptions(folders || []).map(function (o) {
      return [o.value, o.label];
    }),
  );
  if (selected && !ids[selected]) out.push([selected, selected]);
  return edOptions(out, selected);
}

function edField(label, inner) {
  return html`<label class="ed-field"><span>${label}</span>${inner}</label>`;
}

// extra: the input's further attributes, fixed markup of this file.
function edInput(id, value, extra) {
  return html`<input id="${id}" value="${value === undefined || value === null ? "" : value}"${extra || ""}>`;
}

function imageTile(u, i, list, act) {
  var btns = act
    ? html`<span class="ed-img-btns"><button data-act="img-left" data-i="${i}" title="左移">←</button><button data-act="img-right" data-i="${i}" title="右移">→</button><button data-act="img-del" data-i="${i}" title="刪除">×</button></span>`
    : "";
  return html`<div class="ed-img"><img loading="lazy" src="${thumbUrl(u)}" data-zoom="${directUrl(u)}" alt=""><span class="ed-img-no">${i + 1}</span>${btns}</div>`;
}

export function imagesHtml() {
  var n = ed.images.length;
  var grid = ed.images.map(function (u, i) {
    return imageTile(u, i, ed.images, true);
  });
  var count = n ? "（" + n + " 張，可排序刪除）" : "（暫無圖片，添加的第一張圖將作為主圖）";
  return html`<div class="ed-row"><span id="ed-img-count">${count}</span> <span id="ed-img-load" class="muted"></span> <button data-act="img-add">＋ 添加圖片</button></div><div class="ed-grid" id="ed-images">${grid}</div>`;
}

function originalsHtml(p) {
  var orig = copyList(p.originalImages);
  if (!orig.length) return "";
  var grid = orig.map(function (u, i) {
    return imageTile(u, i, orig, false);
  });
  return html`<div class="ed-sub">原圖（對比參考）<span class="muted">（${orig.length} 張）</span></div><div class="ed-grid" id="ed-originals">${grid}</div>`;
}

function variationsHtml() {
  if (!ed.variations.length) return html`<div class="muted">（無規格）</div>`;
  return html`${ed.variations.map(function (v, i) {
    return html`<div class="ed-row"><input data-f="var-name" data-i="${i}" value="${v.name}" placeholder="規格名"><input class="ed-wide" data-f="var-opts" data-i="${i}" value="${v.options.join(",")}" placeholder="選項，用逗號分隔"></div>`;
  })}`;
}

export function skuThumb(i) {
  var u = skuImage(ed.models[i], ed.variations);
  return u ? html`<img loading="lazy" src="${thumbUrl(u)}" data-zoom="${directUrl(u)}" alt="">` : "";
}

function skusHtml() {
  if (!ed.models.length) return "";
  var rows = ed.models.map(function (m, i) {
    var cell = function (f, v, cls) {
      return html`<td><input class="${cls || ""}" data-f="sku-${f}" data-i="${i}" value="${v}"></td>`;
    };
    return html`<tr>${[
      cell("name", m.name, "ed-wide"),
      cell("price", fmtMoney(m.price), "ed-num"),
      cell("stock", m.stock, "ed-num"),
      cell("sku", m.sku),
      cell("image", m.image, "ed-wide"),
    ]}<td class="ed-sku-thumb" id="ed-sku-thumb-${i}">${skuThumb(i)}</td></tr>`;
  });
  return html`<table class="ed-table" id="ed-skus"><thead><tr><th>SKU 名稱</th><th>價格</th><th>庫存</th><th>SKU 編碼</th><th>圖片 URL</th><th>圖</th></tr></thead><tbody>${rows}</tbody></table>`;
}

export function attrsHtml() {
  return html`${ed.attrs.map(function (a, i) {
    return html`<div class="ed-row"><input data-f="attr-key" data-i="${i}" value="${a.key}" placeholder="屬性名"><input class="ed-wide" data-f="attr-value" data-i="${i}" value="${a.value}" placeholder="屬性值"><button data-act="attr-del" data-i="${i}">×</button></div>`;
  })}<button data-act="attr-add">＋ 屬性</button>`;
}

function logisticsHtml() {
  if (!ed.logistics.length) return html`<div class="muted">（未設定物流渠道）</div>`;
  return html`${ed.logistics.map(function (l, i) {
    return html`<div class="ed-row"><label><input type="checkbox" data-f="logi-enabled" data-i="${i}"${checked(l.enabled !== false)}> ${
      l.name || l.channelId
    }</label> 運費 <input class="ed-num" data-f="logi-price" data-i="${i}" value="${l.price || 0}" title="0 = 平台預設運費"><label><input type="checkbox" data-f="logi-cover" data-i="${i}"${checked(
      !!l.coverShippingFee,
    )}> 賣家承擔運費</label></div>`;
  })}`;
}

export function wholesaleHtml() {
  return html`${ed.wholesale.map(function (w, i) {
    return html`<div class="ed-row">數量 <input class="ed-num" data-f="ws-min" data-i="${i}" value="${w.min}"> ～ <input class="ed-num" data-f="ws-max" data-i="${i}" value="${w.max}" title="0 = 不限"> 單價 <input class="ed-num" data-f="ws-price" data-i="${i}" value="${w.price}"><button data-act="ws-del" data-i="${i}">×</button></div>`;
  })}<button data-act="ws-add">＋ 批發價</button>`;
}

export function drawEditor() {
  var root = edEl("page-editor");
  var p = ed.product;
  if (!root || !p) return;
  var src = p.source || {};
  var at = p.attributes || {};
  var w = p.weight || {};
  var dm = p.dimension || {};
  var sh = p.shipping || {};
  var currency = p.currency || "TWD";
  var cur = EDITOR_CURRENCIES.indexOf(currency) >= 0 ? EDITOR_CURRENCIES : EDITOR_CURRENCIES.concat([currency]);
  var basics = [
    html`<div class="muted" id="ed-source">來源：${src.platform ? platformName(src.platform) : "—"} · 商品ID：${edDash(src.itemId)} · 原店鋪：${edDash(
      src.shopName,
    )}</div>`,
    edField("標題", edInput("ed-name", p.name, html` class="ed-wide"`)),
    edField("文件夾", html`<select id="ed-folder">${editorFolderOptions(state.folders, p.folderId || "")}</select>`),
    edField(
      "類目",
      html`${edInput("ed-cat-name", at.categoryName, html` class="ed-wide"`)}<button data-act="cat-pick">選類目</button><button id="ed-cat-ai" data-act="cat-ai">AI 推薦類目</button>`,
    ),
    html`<div class="ed-hint" id="ed-cat-hint"></div>`,
    edField("類目ID", html`${edInput("ed-cat-id", at.categoryId)}<button id="ed-cat-byid" data-act="cat-byid">按ID填</button>`),
    edField("品牌", edInput("ed-brand", at.brand)),
    edField("狀況", edSelect("ed-condition", CONDITIONS, at.condition === "used" ? "used" : "new")),
    edField("上架方式", edSelect("ed-publish", PUBLISH_MODES, p.publishMode === "unlisted" ? "unlisted" : "publish")),
    edField("價格", edInput("ed-price", fmtMoney(p.price), html` class="ed-num"`)),
    edField(
      "幣種",
      edSelect(
        "ed-currency",
        cur.map(function (c) {
          return [c, c];
        }),
        currency,
      ),
    ),
    edField("庫存", html`${edInput("ed-stock-lo", ed.initLo, html` class="ed-num"`)} ～ ${edInput("ed-stock-hi", ed.initHi, html` class="ed-num"`)}`),
    edField("限購", edInput("ed-max", p.maxPurchase || 0, html` class="ed-num" title="0 = 不限"`)),
    html`<div class="ed-sub">描述</div><div id="ed-desc" class="ed-desc" contenteditable="true" data-desc></div>`,
  ];
  var replaced = p.imagesReplaced ? html` <span class="badge" id="ed-replaced">已替換圖片</span>` : "";
  var logistics = [
    edField(
      "重量",
      html`${edInput("ed-weight", w.value, html` class="ed-num"`)}${edSelect("ed-weight-unit", WEIGHT_UNITS, w.unit === 2 ? "2" : "1")}`,
    ),
    edField(
      "包裹尺寸（cm）",
      html`${edInput("ed-len", dm.length, html` class="ed-num" placeholder="長"`)}${edInput("ed-wid", dm.width, html` class="ed-num" placeholder="寬"`)}${edInput(
        "ed-hei",
        dm.height,
        html` class="ed-num" placeholder="高"`,
      )}`,
    ),
    edField("出貨天數", edInput("ed-days", sh.daysToShip || "", html` class="ed-num"`)),
    html`<label class="ed-check"><input type="checkbox" id="ed-preorder"${checked(!!sh.preOrder)}> 開啟較長備貨（≥2天）</label>`,
    html`<div id="ed-logi">${logisticsHtml()}</div>`,
  ];
  root.innerHTML = html`${[
    html`<div class="ed-head"><button data-act="back">← 返回</button><h2>編輯商品</h2></div>`,
    html`<div class="card ed-sec"><h3>① 基本信息</h3>${basics}</div>`,
    html`<div class="card ed-sec"><h3>② 圖片${replaced}</h3><div id="ed-images-box">${imagesHtml()}</div>${originalsHtml(p)}${edField(
      "尺碼表",
      edInput("ed-sizechart", p.sizeChart, html` class="ed-wide"`),
    )}</div>`,
    html`<div class="card ed-sec"><h3>③ 規格與 SKU</h3><div id="ed-vars">${variationsHtml()}</div><div id="ed-skus-box">${skusHtml()}</div></div>`,
    html`<div class="card ed-sec"><h3>④ 類目屬性</h3><div id="ed-attrs">${attrsHtml()}</div></div>`,
    html`<div class="card ed-sec"><h3>⑤ 物流與發貨</h3>${logistics}</div>`,
    html`<div class="card ed-sec"><h3>⑥ 批發價（可選）</h3><div id="ed-whole">${wholesaleHtml()}</div></div>`,
    html`<div class="ed-foot"><button class="danger" data-act="delete">刪除</button><button id="ed-undo" data-act="undo"${
      p.hasSnapshot ? "" : " disabled"
    }>還原上一版</button><button data-act="back">取消</button><button class="primary" id="ed-save" data-act="save">保存</button></div>`,
  ]}`;
  edEl("ed-desc").innerHTML = sanitizeDesc(p.description || "");
  watchImageLoads();
}

// "图片加载 {d}/{t}" while the grid's thumbnails arrive.
export function watchImageLoads() {
  var imgs = document.querySelectorAll("#ed-images img");
  var label = edEl("ed-img-load");
  var total = imgs.length;
  var done = 0;
  if (!label || !total) return;
  var tick = function () {
    done++;
    label.textContent = done >= total ? "" : "图片加载 " + done + "/" + total;
  };
  label.textContent = "图片加载 0/" + total;
  for (var i = 0; i < imgs.length; i++) {
    if (imgs[i].complete && imgs[i].naturalWidth) tick();
    else {
      imgs[i].addEventListener("load", tick, { once: true });
      imgs[i].addEventListener("error", tick, { once: true });
    }
  }
}
