// Collected descriptions are outside markup. They are parsed by an inert
// parser (no script runs, no image loads while cleaning) and rebuilt from an
// allow-list; only the cleaned result ever reaches a live node.

import { deskCall } from "./desk.js";

var DESC_ALLOWED = {
  IMG: ["src"],
  BR: [],
  P: [],
  DIV: [],
  SPAN: [],
  B: [],
  STRONG: [],
  I: [],
  EM: [],
  U: [],
  A: ["href"],
};

var DESC_IMG_SRC = /^(https?:|data:image\/|\/\/)/i;
var DESC_A_HREF = /^(https?:|\/\/|mailto:)/i;

function cleanDescNode(node, doc) {
  var out = doc.createDocumentFragment();
  var kids = Array.prototype.slice.call(node.childNodes);
  for (var i = 0; i < kids.length; i++) {
    var k = kids[i];
    if (k.nodeType === 3) {
      out.appendChild(doc.createTextNode(k.nodeValue));
      continue;
    }
    if (k.nodeType !== 1) continue;
    var allowed = DESC_ALLOWED[k.nodeName.toUpperCase()];
    // The text of a template sits in its content, not its children.
    var source = k.nodeName.toUpperCase() === "TEMPLATE" && k.content ? k.content : k;
    if (!allowed) {
      out.appendChild(cleanDescNode(source, doc));
      continue;
    }
    var el = doc.createElement(k.nodeName.toLowerCase());
    for (var j = 0; j < allowed.length; j++) {
      var name = allowed[j];
      var v = k.getAttribute(name);
      if (v === null) continue;
      var t = v.trim();
      if (name === "src" && !DESC_IMG_SRC.test(t)) continue;
      if (name === "href" && !DESC_A_HREF.test(t)) continue;
      el.setAttribute(name, t);
    }
    el.appendChild(cleanDescNode(k, doc));
    out.appendChild(el);
  }
  return out;
}

export function sanitizeDesc(html) {
  if (!html) return "";
  // Opened inside <body>, so leading head-only elements (script, style,
  // meta) land in the body too and their text is kept, not lost.
  var parsed = new DOMParser().parseFromString("<!doctype html><body>" + String(html), "text/html");
  var doc = document.implementation.createHTMLDocument("");
  var box = doc.createElement("div");
  box.appendChild(cleanDescNode(parsed.body, doc));
  if (!box.textContent.trim() && !box.querySelector("img")) return "";
  return box.innerHTML;
}

// Links inside a shown description open in the system browser, never in
// the window (which holds the bridge).
document.addEventListener("click", function (ev) {
  var a = ev.target && ev.target.closest ? ev.target.closest("[data-desc] a[href]") : null;
  if (!a) return;
  ev.preventDefault();
  var href = a.getAttribute("href") || "";
  if (href.indexOf("//") === 0) href = "https:" + href;
  deskCall("OpenBrowser", [href]).catch(function () {});
});
