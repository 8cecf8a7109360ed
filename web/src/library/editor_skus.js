// The editor's rules that need no page: splitting variation options, the
// image a SKU row shows, and how price, stock and category are read at save.

import { intOrZero } from "../frame/frame.js";

// Options are typed as one text; sellers use both ASCII and full-width commas.
export function splitOptions(text) {
  return String(text === null || text === undefined ? "" : text)
    .split(/[,，]/)
    .map(function (s) {
      return s.trim();
    })
    .filter(function (s) {
      return s !== "";
    });
}

function blankText(v) {
  return String(v === null || v === undefined ? "" : v).trim() === "";
}

// A SKU shows its own image; else, from the first variation that has any
// image, the one at the SKU's option index there; else none.
export function skuImage(model, variations) {
  var own = model && !blankText(model.image) ? String(model.image).trim() : "";
  if (own) return own;
  var vs = variations || [];
  for (var v = 0; v < vs.length; v++) {
    var imgs = (vs[v] && vs[v].images) || [];
    if (!imgs.some(function (x) {
      return !blankText(x);
    }))
      continue;
    var k = model && model.tierIndex ? model.tierIndex[v] : undefined;
    return typeof k === "number" && k >= 0 && k < imgs.length && !blankText(imgs[k]) ? String(imgs[k]).trim() : "";
  }
  return "";
}

// The stock range the form starts with: the spread of the positive SKU
// stocks, else 1 .. the product's stock (1 when it has none).
export function initialStockRange(product) {
  var models = (product && product.models) || [];
  var stocks = models
    .map(function (m) {
      return intOrZero(m.stock);
    })
    .filter(function (s) {
      return s > 0;
    });
  if (stocks.length) return { lo: Math.min.apply(null, stocks), hi: Math.max.apply(null, stocks) };
  var s = intOrZero(product && product.stock);
  return { lo: 1, hi: s > 0 ? s : 1 };
}

export function priceOrZero(v) {
  var n = parseFloat(v);
  return isFinite(n) ? n : 0;
}

// The price and stock of a save. in: { models, priceText, loText, hiText,
// initPrice, initLo, initHi, storedStock }; rand() as Math.random. Answers
// { price, stock, models } (models are new rows).
export function priceStockOnSave(input, rand) {
  rand = rand || Math.random;
  var price = priceOrZero(input.priceText);
  var lo = intOrZero(input.loText);
  var hi = intOrZero(input.hiText);
  if (lo > hi) {
    var t = lo;
    lo = hi;
    hi = t;
  }
  var rangeChanged = lo !== input.initLo || hi !== input.initHi;
  var draw = function () {
    return lo + Math.floor(rand() * (hi - lo + 1));
  };
  var models = (input.models || []).map(function (m) {
    return Object.assign({}, m);
  });
  if (!models.length) {
    // Drawing on every save would lower the stock each time a title is
    // fixed; only a changed range asks for a new one.
    return { price: price, stock: rangeChanged ? draw() : intOrZero(input.storedStock), models: models };
  }
  var priceChanged = Math.abs(price - priceOrZero(input.initPrice)) > 1e-9;
  var sum = 0;
  for (var i = 0; i < models.length; i++) {
    if (priceChanged) models[i].price = price;
    if (rangeChanged) models[i].stock = draw();
    models[i].stock = intOrZero(models[i].stock);
    models[i].price = priceOrZero(models[i].price);
    sum += models[i].stock;
  }
  return { price: price, stock: sum, models: models };
}

// The category a save stores. stored: the product's { categoryId,
// categoryName, categoryPath }; resolved: the answer of ResolveCategoryByID
// for the typed id (or null). Answers { ok, categoryId, categoryName,
// categoryPath }; ok false when a new id is not in the official table.
export function categoryOnSave(stored, idText, nameText, resolved) {
  var sid = String(stored.categoryId || "");
  var sname = String(stored.categoryName || "");
  var spath = stored.categoryPath || [];
  var id = String(idText || "").trim();
  var name = String(nameText || "").trim();
  if (id) {
    if (resolved && resolved.found && resolved.leaf && resolved.path && resolved.path.length) {
      return { ok: true, categoryId: String(resolved.categoryId), categoryName: resolved.path.join("/"), categoryPath: resolved.path.slice() };
    }
    if (id !== sid || name !== sname) return { ok: false };
    return { ok: true, categoryId: sid, categoryName: sname, categoryPath: spath };
  }
  if (sid || name !== sname) {
    return { ok: true, categoryId: "", categoryName: name === sname ? "" : name, categoryPath: [] };
  }
  return { ok: true, categoryId: "", categoryName: name, categoryPath: spath };
}

// Attribute rows to the stored map: blank keys dropped, a later key wins.
export function attrsMap(rows) {
  var out = {};
  for (var i = 0; i < (rows || []).length; i++) {
    var k = String(rows[i].key || "").trim();
    if (k) out[k] = String(rows[i].value === undefined || rows[i].value === null ? "" : rows[i].value);
  }
  return out;
}

// What the AI suggestion is asked with, from the form as it stands.
export function categoryDraft(f) {
  var vars = f.variations || [];
  var hints = [];
  var incomplete = vars.length > 7;
  for (var v = 0; v < vars.length; v++) {
    var opts = vars[v].options || [];
    if (opts.length > 5) incomplete = true;
    if (v < 7) hints.push(String(vars[v].name || "") + "=" + opts.slice(0, 5).join("、"));
  }
  if (f.brand) hints.push("品牌=" + f.brand);
  return {
    title: f.title,
    currentCategoryId: f.categoryId || "",
    currentCategoryName: f.categoryName || "",
    incompleteObjectSpecs: incomplete,
    attrs: f.attrs || {},
    hints: hints,
    description: f.description || "",
  };
}
