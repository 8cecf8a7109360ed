// What reaches the image relay: every prompt is composed from the chosen
// style, the seller's short custom text and the rule against watermarks
// that closes it; and which images each position sees. Free of the DOM
// apart from reading the two controls, so Node can test the composition.

import { MODES, NO_WATERMARK_RULE, SIZE_CHART_PROMPT, SKU_PROMPT } from "./modes.js";

var SEP = "\n\n";

function textOf(v) {
  return v === null || v === undefined ? "" : String(v);
}

function joinParts(parts) {
  return parts
    .filter(function (p) {
      return textOf(p) !== "";
    })
    .join(SEP);
}

// The selector's value is a position; anything else means the first style.
export function modeAt(value) {
  var s = textOf(value).trim();
  var i = /^\d+$/.test(s) ? parseInt(s, 10) : -1;
  return i >= 0 && i < MODES.length ? MODES[i] : MODES[0];
}

export function modeOptions() {
  return MODES.map(function (m, i) {
    return { value: String(i), label: m.displayName || m.key };
  });
}

function slotsOf(mode) {
  return mode && Array.isArray(mode.templateSlots) ? mode.templateSlots : [];
}

function templateSlot(mode, k) {
  var slots = slotsOf(mode);
  for (var i = 0; i < slots.length; i++) if (slots[i] && slots[i].targetIndex === k) return slots[i];
  return null;
}

export function isCoverStyle(mode) {
  return slotsOf(mode).length <= 1;
}

export function coverPrompt(mode, custom) {
  var c = textOf(custom).trim();
  return joinParts([c || textOf(mode && mode.coverPrompt), NO_WATERMARK_RULE]);
}

export function slotPrompt(mode, k) {
  var s = templateSlot(mode, k);
  if (s && textOf(s.prompt) !== "") return s.prompt;
  if (k === 0) return textOf(mode && mode.coverPrompt);
  return textOf(mode && mode.secondaryPrompt);
}

export function slotRefs(mode, k, images) {
  var list = Array.isArray(images) ? images : [];
  var s = templateSlot(mode, k);
  if (s && s.referenceStrategy === "current_only") return list[k] ? [list[k]] : [];
  return list.slice();
}

export function suitePrompt(mode, k, custom) {
  return joinParts([mode && mode.systemPrompt, mode && mode.userPrompt, slotPrompt(mode, k), textOf(custom).trim(), NO_WATERMARK_RULE]);
}

export function sizeChartPrompt(custom) {
  return joinParts([SIZE_CHART_PROMPT, textOf(custom).trim(), NO_WATERMARK_RULE]);
}

export function skuPrompt(custom) {
  return joinParts([SKU_PROMPT, textOf(custom).trim(), NO_WATERMARK_RULE]);
}

// Positions to generate for a product: a cover style makes only the cover
// (when there is an image to start from); a suite style the given positions,
// else every image position.
export function genPositions(mode, images, only) {
  var n = Array.isArray(images) ? images.length : 0;
  if (isCoverStyle(mode)) return n > 0 ? [0] : [];
  if (Array.isArray(only) && only.length > 0) return only.slice();
  var out = [];
  for (var i = 0; i < n; i++) out.push(i);
  return out;
}

// The option images of a product with their slot keys: variation images
// first, then the models' own images; empty addresses are skipped.
export function skuImageSlots(p) {
  var out = [];
  var vars = (p && p.variations) || [];
  for (var v = 0; v < vars.length; v++) {
    var imgs = (vars[v] && vars[v].images) || [];
    for (var j = 0; j < imgs.length; j++) if (imgs[j]) out.push({ slot: "var-" + v + "-" + j, url: imgs[j] });
  }
  var models = (p && p.models) || [];
  for (var i = 0; i < models.length; i++) if (models[i] && models[i].image) out.push({ slot: "sku-" + i, url: models[i].image });
  return out;
}

// The page's current choice.
function control(id) {
  return typeof document !== "undefined" ? document.getElementById(id) : null;
}

export function curMode() {
  var sel = control("modeSelect");
  return modeAt(sel ? sel.value : "");
}

export function customText() {
  var el = control("optPrompt");
  return el ? textOf(el.value).trim() : "";
}

export function modeIsCoverOnly() {
  return isCoverStyle(curMode());
}

export function modeGenIdx(images, only) {
  return genPositions(curMode(), images, only);
}

export function buildFinalPrompt() {
  return coverPrompt(curMode(), customText());
}

export function buildSuitePrompt(k) {
  return suitePrompt(curMode(), k, customText());
}

export function getSlotRefs(k, images) {
  return slotRefs(curMode(), k, images);
}

export function buildSizeChartPrompt() {
  return sizeChartPrompt(customText());
}

export function buildSkuPrompt() {
  return skuPrompt(customText());
}
