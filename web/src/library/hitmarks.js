// The eye button of a finding: opens the product in the editor and marks
// every hit of that product in its fields, the first one scrolled into view.
// Marks stay until the next jump.

import { openEditor } from "./editor.js";
import { toast } from "../frame/toast.js";

// Finding field -> the editor's element.
var FIELD_ELEMENTS = {
  title: "ed-name",
  description: "ed-desc",
  brand: "ed-brand",
  variation: "ed-vars",
  model: "ed-skus-box",
  attr: "ed-attrs",
};
var MARK = "hit-mark";

export function hasEye(issue) {
  return !!issue && !!issue.word && Object.prototype.hasOwnProperty.call(FIELD_ELEMENTS, issue.field);
}

function selectInText(el, word) {
  var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (var n = walker.nextNode(); n; n = walker.nextNode()) {
    var at = n.nodeValue.indexOf(word);
    if (at < 0) continue;
    var range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, at + word.length);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return true;
  }
  return false;
}

function markOne(el, word) {
  if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
    el.classList.add(MARK);
    var at = el.value.indexOf(word);
    if (at >= 0) el.setSelectionRange(at, at + word.length);
    return el;
  }
  if (el.isContentEditable) {
    el.classList.add(MARK);
    selectInText(el, word);
    return el;
  }
  // A list: its first element that holds the word.
  var items = el.querySelectorAll("input, textarea, [data-f], td, li, div");
  for (var i = 0; i < items.length; i++) {
    var text = items[i].value !== undefined && items[i].tagName === "INPUT" ? items[i].value : items[i].textContent;
    if (String(text || "").indexOf(word) >= 0) {
      items[i].classList.add(MARK);
      return items[i];
    }
  }
  el.classList.add(MARK);
  return el;
}

// hits: the product's findings with a field and a word.
export async function jumpToHits(id, hits, fromPage) {
  await openEditor(id, fromPage);
  var old = document.querySelectorAll("." + MARK);
  for (var i = 0; i < old.length; i++) old[i].classList.remove(MARK);
  var first = null;
  hits.filter(hasEye).forEach(function (h) {
    var el = document.getElementById(FIELD_ELEMENTS[h.field]);
    if (!el) {
      toast("编辑页未找到「" + h.field + "」字段", "err");
      return;
    }
    var marked = markOne(el, h.word);
    if (!first) first = marked;
  });
  if (first) first.scrollIntoView({ block: "center" });
}
