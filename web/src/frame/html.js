// Markup from outside data: html`<td>${name}</td>` escapes every value it
// interpolates; a value that is already markup (an html result, or text
// passed through markup()) goes in as it is, and an array goes in item by
// item. The result assigns to innerHTML like a string.

function Markup(text) {
  this.text = text;
}
Markup.prototype.toString = function () {
  return this.text;
};

// Most values (ids, prices, Chinese texts) need no escape: a page of
// pre-check results escapes some 4,000 of them.
var NEEDS_ESCAPE = /[&<>"']/;

export function esc(s) {
  if (s === null || s === undefined) return "";
  var t = String(s);
  if (!NEEDS_ESCAPE.test(t)) return t;
  return t
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function part(v) {
  if (v instanceof Markup) return v.text;
  if (Array.isArray(v)) return v.map(part).join("");
  return esc(v);
}

export function html(strings) {
  var out = strings[0];
  for (var i = 1; i < strings.length; i++) out += part(arguments[i]) + strings[i];
  return new Markup(out);
}

// Text known to be safe markup (the description cleaner's output).
export function markup(text) {
  return new Markup(String(text === null || text === undefined ? "" : text));
}

// The first node of a piece of the page's own markup (a skeleton, never
// outside text).
export function parsed(markup) {
  var box = document.createElement("div");
  box.innerHTML = markup;
  return box.firstChild;
}
