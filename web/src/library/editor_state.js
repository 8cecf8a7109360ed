// The editor's working copy of the product it shows, and the reads of its
// form, shared by the editor, its form and its category help.

// seq: raised by every opening, so an answer for an earlier one is dropped.
export var ed = {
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

export function edEl(id) {
  return document.getElementById(id);
}

export function edVal(id) {
  var el = edEl(id);
  return el ? el.value : "";
}

export function edDash(v) {
  return v === null || v === undefined || String(v) === "" ? "—" : String(v);
}

export function copyList(v) {
  return Array.isArray(v) ? v.slice() : [];
}
