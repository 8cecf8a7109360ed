// The product editor ("編輯商品"): one whole product in working copies,
// read back from the form and saved with one PUT.

import { createProduct, deleteProduct, getProduct, listFolders, restoreProduct, updateProduct } from "../frame/api.js";
import { deskCall } from "../frame/desk.js";
import { closeCategoryPicker, onCategoryAction, showReviewHint } from "./editor_category.js";
import { attrsHtml, drawEditor, editorFolderOptions, imagesHtml, skuThumb, watchImageLoads, wholesaleHtml } from "./editor_form.js";
import { attrsMap, categoryOnSave, initialStockRange, priceOrZero, priceStockOnSave, splitOptions } from "./editor_skus.js";
import { copyList, ed, edEl, edVal } from "./editor_state.js";
import { intOrZero, state } from "../frame/frame.js";
import { errorText } from "../frame/hooks.js";
import { onPageChange, pageScroller, registerPage, runHook, showPage } from "../frame/nav.js";
import { activePage } from "../frame/dom.js";
import { sanitizeDesc } from "../frame/sanitize.js";
import { toast } from "../frame/toast.js";
import { closeZoom, openZoom } from "../widgets/zoom.js";

export function loadWorking(p) {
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
// remembers the page to return to. opts.reviewHint: the category line's text.
export async function openEditor(id, fromPage, opts) {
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
  showForm();
  showPage("editor");
  pageScroller().scrollTop = 0;
  if (opts && opts.reviewHint) showReviewHint(opts.reviewHint);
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
      return onCategoryAction(act, btn);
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
  if (!id) return null;
  try {
    return await deskCall("ResolveCategoryByID", [id]);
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
    showForm();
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
  showForm();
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

function closeEditorWindows() {
  closeZoom();
  closeCategoryPicker();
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

// The form drawn anew for the working copy, its clicks and typing bound once.
function showForm() {
  bindEditor();
  drawEditor();
}

onPageChange(closeEditorWindows);
registerPage("editor", {
  close: function () {
    state.editing = null;
    ed.product = null;
  },
});
