// The editor form's markup: every outside value through esc, images only
// through the address helpers.

function edOptions(list, selected) {
  return list
    .map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(selected) ? " selected" : "") + ">" + esc(o[1]) + "</option>";
    })
    .join("");
}

// Depth-first folder options, "未分类" first.
function editorFolderOptions(folders, selected) {
  var ids = {};
  (folders || []).forEach(function (f) {
    ids[f.id] = true;
  });
  var out = [["", "未分类"]].concat(
    typeof folderOptions === "function"
      ? folderOptions(folders || []).map(function (o) {
          return [o.value, o.label];
        })
      : localFolderOrder(folders || []),
  );
  if (selected && !ids[selected]) out.push([selected, selected]);
  return edOptions(out, selected);
}

// The same order as the shared folder pickers, for a page built without them.
function localFolderOrder(folders) {
  var kids = {};
  var ids = {};
  folders.forEach(function (f) {
    ids[f.id] = true;
  });
  folders.forEach(function (f) {
    var parent = f.parentId && ids[f.parentId] ? f.parentId : "";
    (kids[parent] = kids[parent] || []).push(f);
  });
  var out = [];
  var seen = {};
  (function walk(parent, depth) {
    (kids[parent] || []).forEach(function (f) {
      if (seen[f.id]) return;
      seen[f.id] = true;
      out.push([f.id, (depth ? "\u3000".repeat(depth) + "└ " : "") + f.name]);
      walk(f.id, depth + 1);
    });
  })("", 0);
  return out;
}

function edField(label, inner) {
  return '<label class="ed-field"><span>' + esc(label) + "</span>" + inner + "</label>";
}

function edInput(id, value, extra) {
  return '<input id="' + id + '" value="' + esc(value === undefined || value === null ? "" : value) + '"' + (extra || "") + ">";
}

function imageTile(u, i, list, act) {
  return (
    '<div class="ed-img"><img loading="lazy" src="' +
    esc(thumbUrl(u)) +
    '" data-zoom="' +
    esc(directUrl(u)) +
    '" alt=""><span class="ed-img-no">' +
    (i + 1) +
    "</span>" +
    (act
      ? '<span class="ed-img-btns"><button data-act="img-left" data-i="' +
        i +
        '" title="左移">←</button><button data-act="img-right" data-i="' +
        i +
        '" title="右移">→</button><button data-act="img-del" data-i="' +
        i +
        '" title="刪除">×</button></span>'
      : "") +
    "</div>"
  );
}

function imagesHtml() {
  var n = ed.images.length;
  var grid = ed.images
    .map(function (u, i) {
      return imageTile(u, i, ed.images, true);
    })
    .join("");
  return (
    '<div class="ed-row"><span id="ed-img-count">' +
    (n ? "（" + n + " 張，可排序刪除）" : "（暫無圖片，添加的第一張圖將作為主圖）") +
    '</span> <span id="ed-img-load" class="muted"></span> <button data-act="img-add">＋ 添加圖片</button></div>' +
    '<div class="ed-grid" id="ed-images">' +
    grid +
    "</div>"
  );
}

function originalsHtml(p) {
  var orig = copyList(p.originalImages);
  if (!orig.length) return "";
  return (
    '<div class="ed-sub">原圖（對比參考）<span class="muted">（' +
    orig.length +
    " 張）</span></div>" +
    '<div class="ed-grid" id="ed-originals">' +
    orig
      .map(function (u, i) {
        return imageTile(u, i, orig, false);
      })
      .join("") +
    "</div>"
  );
}

function variationsHtml() {
  if (!ed.variations.length) return '<div class="muted">（無規格）</div>';
  return ed.variations
    .map(function (v, i) {
      return (
        '<div class="ed-row"><input data-f="var-name" data-i="' +
        i +
        '" value="' +
        esc(v.name) +
        '" placeholder="規格名"><input class="ed-wide" data-f="var-opts" data-i="' +
        i +
        '" value="' +
        esc(v.options.join(",")) +
        '" placeholder="選項，用逗號分隔"></div>'
      );
    })
    .join("");
}

function skuThumb(i) {
  var u = skuImage(ed.models[i], ed.variations);
  return u ? '<img loading="lazy" src="' + esc(thumbUrl(u)) + '" data-zoom="' + esc(directUrl(u)) + '" alt="">' : "";
}

function skusHtml() {
  if (!ed.models.length) return "";
  var rows = ed.models
    .map(function (m, i) {
      var cell = function (f, v, cls) {
        return '<td><input class="' + (cls || "") + '" data-f="sku-' + f + '" data-i="' + i + '" value="' + esc(v) + '"></td>';
      };
      return (
        "<tr>" +
        cell("name", m.name, "ed-wide") +
        cell("price", fmtMoney(m.price), "ed-num") +
        cell("stock", m.stock, "ed-num") +
        cell("sku", m.sku) +
        cell("image", m.image, "ed-wide") +
        '<td class="ed-sku-thumb" id="ed-sku-thumb-' +
        i +
        '">' +
        skuThumb(i) +
        "</td></tr>"
      );
    })
    .join("");
  return (
    '<table class="ed-table" id="ed-skus"><thead><tr><th>SKU 名稱</th><th>價格</th><th>庫存</th><th>SKU 編碼</th><th>圖片 URL</th><th>圖</th></tr></thead><tbody>' +
    rows +
    "</tbody></table>"
  );
}

function attrsHtml() {
  return (
    ed.attrs
      .map(function (a, i) {
        return (
          '<div class="ed-row"><input data-f="attr-key" data-i="' +
          i +
          '" value="' +
          esc(a.key) +
          '" placeholder="屬性名"><input class="ed-wide" data-f="attr-value" data-i="' +
          i +
          '" value="' +
          esc(a.value) +
          '" placeholder="屬性值"><button data-act="attr-del" data-i="' +
          i +
          '">×</button></div>'
        );
      })
      .join("") + '<button data-act="attr-add">＋ 屬性</button>'
  );
}

function logisticsHtml() {
  if (!ed.logistics.length) return '<div class="muted">（未設定物流渠道）</div>';
  return ed.logistics
    .map(function (l, i) {
      return (
        '<div class="ed-row"><label><input type="checkbox" data-f="logi-enabled" data-i="' +
        i +
        '"' +
        checked(l.enabled !== false) +
        "> " +
        esc(l.name || l.channelId) +
        '</label> 運費 <input class="ed-num" data-f="logi-price" data-i="' +
        i +
        '" value="' +
        esc(l.price || 0) +
        '" title="0 = 平台預設運費"><label><input type="checkbox" data-f="logi-cover" data-i="' +
        i +
        '"' +
        checked(!!l.coverShippingFee) +
        "> 賣家承擔運費</label></div>"
      );
    })
    .join("");
}

function wholesaleHtml() {
  return (
    ed.wholesale
      .map(function (w, i) {
        return (
          '<div class="ed-row">數量 <input class="ed-num" data-f="ws-min" data-i="' +
          i +
          '" value="' +
          esc(w.min) +
          '"> ～ <input class="ed-num" data-f="ws-max" data-i="' +
          i +
          '" value="' +
          esc(w.max) +
          '" title="0 = 不限"> 單價 <input class="ed-num" data-f="ws-price" data-i="' +
          i +
          '" value="' +
          esc(w.price) +
          '"><button data-act="ws-del" data-i="' +
          i +
          '">×</button></div>'
        );
      })
      .join("") + '<button data-act="ws-add">＋ 批發價</button>'
  );
}

function drawEditor() {
  var root = edEl("page-editor");
  var p = ed.product;
  if (!root || !p) return;
  bindEditor();
  var src = p.source || {};
  var at = p.attributes || {};
  var w = p.weight || {};
  var dm = p.dimension || {};
  var sh = p.shipping || {};
  var currency = p.currency || "TWD";
  var cur = EDITOR_CURRENCIES.indexOf(currency) >= 0 ? EDITOR_CURRENCIES : EDITOR_CURRENCIES.concat([currency]);
  root.innerHTML =
    '<div class="ed-head"><button data-act="back">← 返回</button><h2>編輯商品</h2></div>' +
    '<div class="card ed-sec"><h3>① 基本信息</h3>' +
    '<div class="muted" id="ed-source">來源：' +
    esc(src.platform ? platformName(src.platform) : "—") +
    " · 商品ID：" +
    esc(edDash(src.itemId)) +
    " · 原店鋪：" +
    esc(edDash(src.shopName)) +
    "</div>" +
    edField("標題", edInput("ed-name", p.name, ' class="ed-wide"')) +
    edField("文件夾", '<select id="ed-folder">' + editorFolderOptions(state.folders, p.folderId || "") + "</select>") +
    edField(
      "類目",
      edInput("ed-cat-name", at.categoryName, ' class="ed-wide"') +
        '<button data-act="cat-pick">選類目</button><button id="ed-cat-ai" data-act="cat-ai">AI 推薦類目</button>',
    ) +
    '<div class="ed-hint" id="ed-cat-hint"></div>' +
    edField("類目ID", edInput("ed-cat-id", at.categoryId) + '<button id="ed-cat-byid" data-act="cat-byid">按ID填</button>') +
    edField("品牌", edInput("ed-brand", at.brand)) +
    edField("狀況", '<select id="ed-condition">' + edOptions([["new", "全新"], ["used", "二手"]], at.condition === "used" ? "used" : "new") + "</select>") +
    edField(
      "上架方式",
      '<select id="ed-publish">' +
        edOptions([["publish", "直接上架商品"], ["unlisted", "儲存商品並下架"]], p.publishMode === "unlisted" ? "unlisted" : "publish") +
        "</select>",
    ) +
    edField("價格", edInput("ed-price", fmtMoney(p.price), ' class="ed-num"')) +
    edField("幣種", '<select id="ed-currency">' + edOptions(cur.map(function (c) {
      return [c, c];
    }), currency) + "</select>") +
    edField("庫存", edInput("ed-stock-lo", ed.initLo, ' class="ed-num"') + " ～ " + edInput("ed-stock-hi", ed.initHi, ' class="ed-num"')) +
    edField("限購", edInput("ed-max", p.maxPurchase || 0, ' class="ed-num" title="0 = 不限"')) +
    '<div class="ed-sub">描述</div><div id="ed-desc" class="ed-desc" contenteditable="true" data-desc></div>' +
    "</div>" +
    '<div class="card ed-sec"><h3>② 圖片' +
    (p.imagesReplaced ? ' <span class="badge" id="ed-replaced">已替換圖片</span>' : "") +
    '</h3><div id="ed-images-box">' +
    imagesHtml() +
    "</div>" +
    originalsHtml(p) +
    edField("尺碼表", edInput("ed-sizechart", p.sizeChart, ' class="ed-wide"')) +
    "</div>" +
    '<div class="card ed-sec"><h3>③ 規格與 SKU</h3><div id="ed-vars">' +
    variationsHtml() +
    '</div><div id="ed-skus-box">' +
    skusHtml() +
    "</div></div>" +
    '<div class="card ed-sec"><h3>④ 類目屬性</h3><div id="ed-attrs">' +
    attrsHtml() +
    "</div></div>" +
    '<div class="card ed-sec"><h3>⑤ 物流與發貨</h3>' +
    edField(
      "重量",
      edInput("ed-weight", w.value, ' class="ed-num"') +
        '<select id="ed-weight-unit">' +
        edOptions([["1", "kg"], ["2", "g"]], w.unit === 2 ? "2" : "1") +
        "</select>",
    ) +
    edField(
      "包裹尺寸（cm）",
      edInput("ed-len", dm.length, ' class="ed-num" placeholder="長"') +
        edInput("ed-wid", dm.width, ' class="ed-num" placeholder="寬"') +
        edInput("ed-hei", dm.height, ' class="ed-num" placeholder="高"'),
    ) +
    edField("出貨天數", edInput("ed-days", sh.daysToShip || "", ' class="ed-num"')) +
    '<label class="ed-check"><input type="checkbox" id="ed-preorder"' +
    checked(!!sh.preOrder) +
    "> 開啟較長備貨（≥2天）</label>" +
    '<div id="ed-logi">' +
    logisticsHtml() +
    "</div></div>" +
    '<div class="card ed-sec"><h3>⑥ 批發價（可選）</h3><div id="ed-whole">' +
    wholesaleHtml() +
    "</div></div>" +
    '<div class="ed-foot"><button class="danger" data-act="delete">刪除</button><button id="ed-undo" data-act="undo"' +
    (p.hasSnapshot ? "" : " disabled") +
    '>還原上一版</button><button data-act="back">取消</button><button class="primary" id="ed-save" data-act="save">保存</button></div>';
  edEl("ed-desc").innerHTML = sanitizeDesc(p.description || "");
  watchImageLoads();
}
