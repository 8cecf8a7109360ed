// The product editor ("編輯商品"): one whole product in working copies,
// read back from the form and saved with one PUT.

var EDITOR_CURRENCIES = ["TWD", "CNY", "USD", "MYR", "SGD", "THB", "PHP", "VND", "IDR"];

// seq: raised by every opening, so an answer for an earlier one is dropped.
var ed = {
  seq: 0,
  from: "products",
  product: null,
  images: [],
  variations: [],
  models: [],
  attrs: [],
  logistics: [],
  wholesale: [],
  initPrice: 0,
  initLo: 1,
  initHi: 1,
  saving: false,
};

function edEl(id) {
  return document.getElementById(id);
}

function edVal(id) {
  var el = edEl(id);
  return el ? el.value : "";
}

function dash(v) {
  return v === null || v === undefined || String(v) === "" ? "—" : String(v);
}

function copyList(v) {
  return Array.isArray(v) ? v.slice() : [];
}

function loadWorking(p) {
  ed.product = p;
  ed.images = copyList(p.images).map(String);
  ed.variations = copyList(p.variations).map(function (v) {
    return { name: v.name || "", options: copyList(v.options), images: copyList(v.images) };
  });
  ed.models = copyList(p.models).map(function (m) {
    var row = { name: m.name || "", price: m.price || 0, stock: m.stock || 0, sku: m.sku || "", image: m.image || "" };
    if (Array.isArray(m.tierIndex)) row.tierIndex = m.tierIndex.slice();
    return row;
  });
  var attrs = (p.attributes && p.attributes.attrs) || {};
  ed.attrs = Object.keys(attrs).map(function (k) {
    return { key: k, value: attrs[k] };
  });
  ed.logistics = copyList(p.logistics).map(function (l) {
    return Object.assign({}, l, { enabled: l.enabled !== false });
  });
  ed.wholesale = copyList(p.wholesale).map(function (w) {
    return { min: w.min || 0, max: w.max || 0, price: w.price || 0 };
  });
  var range = initialStockRange(p);
  ed.initLo = range.lo;
  ed.initHi = range.hi;
  ed.initPrice = Number(p.price) || 0;
}

// Opens "編輯商品" for a product id ("" creates a blank product first) and
// remembers the page to return to.
async function openEditor(id, fromPage) {
  var seq = ++ed.seq;
  var from = fromPage || (activePage() === "editor" ? ed.from : activePage());
  var p;
  try {
    p = id ? await getProduct(id) : await createProduct({});
  } catch (e) {
    if (seq === ed.seq) toast("加载商品失败：" + errorText(e), "err");
    return;
  }
  if (seq !== ed.seq) return;
  if (!id) toast("已新建空白商品，请填写字段", "ok");
  ed.from = from;
  state.editing = p;
  loadWorking(p);
  drawEditor();
  showPage("editor");
  pageScroller().scrollTop = 0;
  loadEditorFolders(seq);
}

function leaveEditor() {
  closeEditorWindows();
  state.editing = null;
  ed.product = null;
  showPage(ed.from || "products");
  runHook(ed.from || "products", "refresh");
  if (ed.from !== "products") runHook("products", "refresh");
}

function options(list, selected) {
  return list
    .map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(selected) ? " selected" : "") + ">" + esc(o[1]) + "</option>";
    })
    .join("");
}

// Depth-first folder options, "未分类" first.
function editorFolderOptions(folders, selected) {
  var kids = {};
  var ids = {};
  (folders || []).forEach(function (f) {
    ids[f.id] = true;
  });
  (folders || []).forEach(function (f) {
    var parent = f.parentId && ids[f.parentId] ? f.parentId : "";
    (kids[parent] = kids[parent] || []).push(f);
  });
  var out = [["", "未分类"]];
  var seen = {};
  (function walk(parent, depth) {
    (kids[parent] || []).forEach(function (f) {
      if (seen[f.id]) return;
      seen[f.id] = true;
      out.push([f.id, (depth ? "\u3000".repeat(depth) + "└ " : "") + f.name]);
      walk(f.id, depth + 1);
    });
  })("", 0);
  if (selected && !ids[selected]) out.push([selected, selected]);
  return options(out, selected);
}

async function loadEditorFolders(seq) {
  var folders;
  try {
    folders = await listFolders();
  } catch (e) {
    return;
  }
  var sel = edEl("ed-folder");
  if (seq !== ed.seq || !sel) return;
  state.folders = folders || [];
  sel.innerHTML = editorFolderOptions(state.folders, sel.value);
}

function field(label, inner) {
  return '<label class="ed-field"><span>' + esc(label) + "</span>" + inner + "</label>";
}

function input(id, value, extra) {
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
    esc(dash(src.itemId)) +
    " · 原店鋪：" +
    esc(dash(src.shopName)) +
    "</div>" +
    field("標題", input("ed-name", p.name, ' class="ed-wide"')) +
    field("文件夾", '<select id="ed-folder">' + editorFolderOptions(state.folders, p.folderId || "") + "</select>") +
    field(
      "類目",
      input("ed-cat-name", at.categoryName, ' class="ed-wide"') +
        '<button data-act="cat-pick">選類目</button><button id="ed-cat-ai" data-act="cat-ai">AI 推薦類目</button>',
    ) +
    '<div class="ed-hint" id="ed-cat-hint"></div>' +
    field("類目ID", input("ed-cat-id", at.categoryId) + '<button id="ed-cat-byid" data-act="cat-byid">按ID填</button>') +
    field("品牌", input("ed-brand", at.brand)) +
    field("狀況", '<select id="ed-condition">' + options([["new", "全新"], ["used", "二手"]], at.condition === "used" ? "used" : "new") + "</select>") +
    field(
      "上架方式",
      '<select id="ed-publish">' +
        options([["publish", "直接上架商品"], ["unlisted", "儲存商品並下架"]], p.publishMode === "unlisted" ? "unlisted" : "publish") +
        "</select>",
    ) +
    field("價格", input("ed-price", fmtMoney(p.price), ' class="ed-num"')) +
    field("幣種", '<select id="ed-currency">' + options(cur.map(function (c) {
      return [c, c];
    }), currency) + "</select>") +
    field("庫存", input("ed-stock-lo", ed.initLo, ' class="ed-num"') + " ～ " + input("ed-stock-hi", ed.initHi, ' class="ed-num"')) +
    field("限購", input("ed-max", p.maxPurchase || 0, ' class="ed-num" title="0 = 不限"')) +
    '<div class="ed-sub">描述</div><div id="ed-desc" class="ed-desc" contenteditable="true" data-desc></div>' +
    "</div>" +
    '<div class="card ed-sec"><h3>② 圖片' +
    (p.imagesReplaced ? ' <span class="badge" id="ed-replaced">已替換圖片</span>' : "") +
    '</h3><div id="ed-images-box">' +
    imagesHtml() +
    "</div>" +
    originalsHtml(p) +
    field("尺碼表", input("ed-sizechart", p.sizeChart, ' class="ed-wide"')) +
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
    field(
      "重量",
      input("ed-weight", w.value, ' class="ed-num"') +
        '<select id="ed-weight-unit">' +
        options([["1", "kg"], ["2", "g"]], w.unit === 2 ? "2" : "1") +
        "</select>",
    ) +
    field(
      "包裹尺寸（cm）",
      input("ed-len", dm.length, ' class="ed-num" placeholder="長"') +
        input("ed-wid", dm.width, ' class="ed-num" placeholder="寬"') +
        input("ed-hei", dm.height, ' class="ed-num" placeholder="高"'),
    ) +
    field("出貨天數", input("ed-days", sh.daysToShip || "", ' class="ed-num"')) +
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

// "图片加载 {d}/{t}" while the grid's thumbnails arrive.
function watchImageLoads() {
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

function redrawImages() {
  edEl("ed-images-box").innerHTML = imagesHtml();
  watchImageLoads();
}

function moveItem(list, i, j) {
  if (j < 0 || j >= list.length) return;
  var t = list[i];
  list[i] = list[j];
  list[j] = t;
}

function onEditorAction(act, i, btn) {
  switch (act) {
    case "back":
      return leaveEditor();
    case "save":
      return saveEditor();
    case "undo":
      return undoEditor();
    case "delete":
      return deleteFromEditor();
    case "img-add": {
      var u = window.prompt("請輸入圖片 URL：");
      if (u === null || !u.trim()) return;
      ed.images.push(u.trim());
      return redrawImages();
    }
    case "img-del":
      ed.images.splice(i, 1);
      return redrawImages();
    case "img-left":
      moveItem(ed.images, i, i - 1);
      return redrawImages();
    case "img-right":
      moveItem(ed.images, i, i + 1);
      return redrawImages();
    case "attr-add":
      ed.attrs.push({ key: "", value: "" });
      edEl("ed-attrs").innerHTML = attrsHtml();
      return;
    case "attr-del":
      ed.attrs.splice(i, 1);
      edEl("ed-attrs").innerHTML = attrsHtml();
      return;
    case "ws-add":
      ed.wholesale.push({ min: 0, max: 0, price: 0 });
      edEl("ed-whole").innerHTML = wholesaleHtml();
      return;
    case "ws-del":
      ed.wholesale.splice(i, 1);
      edEl("ed-whole").innerHTML = wholesaleHtml();
      return;
    default:
      if (typeof onCategoryAction === "function") return onCategoryAction(act, btn);
  }
}

// Typing goes into the working copies at once.
function onEditorInput(el) {
  var f = el.getAttribute("data-f");
  var i = intOrZero(el.getAttribute("data-i"));
  var v = el.type === "checkbox" ? el.checked : el.value;
  switch (f) {
    case "var-name":
      ed.variations[i].name = v;
      break;
    case "var-opts":
      ed.variations[i].options = splitOptions(v);
      break;
    case "sku-name":
    case "sku-sku":
      ed.models[i][f.slice(4)] = v;
      break;
    case "sku-price":
      ed.models[i].price = priceOrZero(v);
      break;
    case "sku-stock":
      ed.models[i].stock = intOrZero(v);
      break;
    case "sku-image":
      ed.models[i].image = v.trim();
      edEl("ed-sku-thumb-" + i).innerHTML = skuThumb(i);
      break;
    case "attr-key":
      ed.attrs[i].key = v;
      break;
    case "attr-value":
      ed.attrs[i].value = v;
      break;
    case "logi-enabled":
      ed.logistics[i].enabled = v;
      break;
    case "logi-price":
      ed.logistics[i].price = priceOrZero(v);
      break;
    case "logi-cover":
      ed.logistics[i].coverShippingFee = v;
      break;
    case "ws-min":
    case "ws-max":
      ed.wholesale[i][f.slice(3)] = intOrZero(v);
      break;
    case "ws-price":
      ed.wholesale[i].price = priceOrZero(v);
      break;
  }
}

function setSaving(on) {
  ed.saving = on;
  var b = edEl("ed-save");
  if (!b) return;
  b.disabled = on;
  b.textContent = on ? "保存中…" : "保存";
}

async function resolveCategoryId(id) {
  var app = goApp();
  if (!id || !app) return null;
  try {
    return await app.ResolveCategoryByID(id);
  } catch (e) {
    return null;
  }
}

// The save body: exactly the keys the backend's partial update copies.
function editorBody(cat, ps) {
  var p = ed.product;
  var days = intOrZero(edVal("ed-days"));
  var maxP = intOrZero(edVal("ed-max"));
  return {
    source: p.source || {},
    name: edVal("ed-name").trim(),
    description: sanitizeDesc(edEl("ed-desc").innerHTML),
    price: ps.price,
    currency: edVal("ed-currency"),
    stock: ps.stock,
    images: ed.images.slice(),
    variations: ed.variations.map(function (v) {
      return { name: v.name, options: v.options.slice(), images: v.images.slice() };
    }),
    models: ps.models,
    attributes: {
      categoryId: cat.categoryId,
      categoryName: cat.categoryName,
      categoryPath: cat.categoryPath,
      brand: edVal("ed-brand").trim(),
      condition: edVal("ed-condition"),
      attrs: attrsMap(ed.attrs),
    },
    weight: { value: edVal("ed-weight").trim(), unit: edVal("ed-weight-unit") === "2" ? 2 : 1 },
    dimension: { length: edVal("ed-len").trim(), width: edVal("ed-wid").trim(), height: edVal("ed-hei").trim() },
    shipping: { daysToShip: days >= 1 ? days : 1, preOrder: !!edEl("ed-preorder").checked },
    publishMode: edVal("ed-publish") === "unlisted" ? "unlisted" : "publish",
    logistics: ed.logistics.map(function (l) {
      return Object.assign({}, l);
    }),
    sizeChart: edVal("ed-sizechart").trim(),
    maxPurchase: maxP > 0 ? maxP : 0,
    wholesale: ed.wholesale.map(function (w) {
      return Object.assign({}, w);
    }),
    folderId: edVal("ed-folder"),
  };
}

async function saveEditor() {
  var p = ed.product;
  if (!p || ed.saving) return;
  var seq = ed.seq;
  if (!edVal("ed-name").trim()) {
    toast("商品名稱不能為空", "err");
    return;
  }
  setSaving(true);
  try {
    var id = edVal("ed-cat-id").trim();
    var resolved = await resolveCategoryId(id);
    if (seq !== ed.seq) return;
    var cat = categoryOnSave(p.attributes || {}, id, edVal("ed-cat-name"), resolved);
    if (!cat.ok) {
      toast("這個 ID 未收錄在台灣官方類目表，請重新選類目", "err");
      return;
    }
    var ps = priceStockOnSave({
      models: ed.models,
      priceText: edVal("ed-price"),
      loText: edVal("ed-stock-lo"),
      hiText: edVal("ed-stock-hi"),
      initPrice: ed.initPrice,
      initLo: ed.initLo,
      initHi: ed.initHi,
      storedStock: p.stock,
    });
    var out;
    try {
      out = await updateProduct(p.id, editorBody(cat, ps));
    } catch (e) {
      if (seq === ed.seq) toast("保存失败：" + errorText(e), "err");
      return;
    }
    if (seq !== ed.seq) return;
    state.editing = out;
    loadWorking(out);
    drawEditor();
    toast("保存成功", "ok");
  } finally {
    if (seq === ed.seq) setSaving(false);
    else ed.saving = false;
  }
}

async function undoEditor() {
  var p = ed.product;
  if (!p) return;
  if (!p.hasSnapshot) {
    toast("暫無可還原的修改記錄", "err");
    return;
  }
  if (!window.confirm("還原到上一次保存前的狀態？將覆蓋當前內容。")) return;
  var seq = ed.seq;
  var out;
  try {
    out = await restoreProduct(p.id);
  } catch (e) {
    if (seq === ed.seq) toast("還原失敗：" + errorText(e), "err");
    return;
  }
  if (seq !== ed.seq) return;
  state.editing = out;
  loadWorking(out);
  drawEditor();
  toast("已還原", "ok");
}

async function deleteFromEditor() {
  var p = ed.product;
  if (!p || !window.confirm("確定刪除該商品？將移入回收站，可在回收站找回。")) return;
  var seq = ed.seq;
  try {
    await deleteProduct(p.id);
  } catch (e) {
    toast(errorText(e), "err");
    return;
  }
  toast("已刪除", "ok");
  if (seq === ed.seq && activePage() === "editor") leaveEditor();
}

// The zoom window over a full image, falling back to the thumbnail.
function openZoom(full, thumb) {
  closeZoom();
  var box = document.createElement("div");
  box.id = "ed-zoom";
  box.className = "ed-zoom";
  var img = document.createElement("img");
  img.addEventListener(
    "error",
    function () {
      if (thumb && img.getAttribute("src") !== thumb) img.src = thumb;
    },
    { once: true },
  );
  img.src = full || thumb;
  box.appendChild(img);
  box.addEventListener("click", closeZoom);
  document.body.appendChild(box);
}

function closeZoom() {
  var z = edEl("ed-zoom");
  if (z) z.remove();
}

function closeEditorWindows() {
  closeZoom();
  if (typeof closeCategoryPicker === "function") closeCategoryPicker();
}

// Bound by the first drawing, so only a copy of the page that draws the
// editor listens to it.
var edBound = false;

function bindEditor() {
  var root = edEl("page-editor");
  if (!root || edBound) return;
  edBound = true;
  root.addEventListener("click", function (e) {
    var img = e.target.closest("img[data-zoom]");
    if (img && root.contains(img)) return openZoom(img.getAttribute("data-zoom"), img.getAttribute("src"));
    var btn = e.target.closest("button[data-act]");
    if (!btn || !root.contains(btn)) return;
    e.preventDefault();
    onEditorAction(btn.getAttribute("data-act"), intOrZero(btn.getAttribute("data-i")), btn);
  });
  var onInput = function (e) {
    if (e.target.getAttribute && e.target.getAttribute("data-f")) onEditorInput(e.target);
  };
  root.addEventListener("input", onInput);
  root.addEventListener("change", function (e) {
    if (e.target.type === "checkbox") onInput(e);
  });
}

onPageChange(closeEditorWindows);
registerPage("editor", {
  close: function () {
    state.editing = null;
    ed.product = null;
  },
});
