'use strict';
// Just enough of a document for the storefront scripts under Node: elements
// with attributes, text and style, appended to the document element or the
// body, and found again by id.
function createElement(tag) {
  const attrs = new Map();
  return {
    tagName: String(tag).toUpperCase(),
    id: '',
    style: {},
    textContent: '',
    disabled: false,
    setAttribute(k, v) {
      attrs.set(k, String(v));
      if (k === 'id') this.id = String(v);
    },
    getAttribute: (k) => (attrs.has(k) ? attrs.get(k) : null),
    removeAttribute: (k) => attrs.delete(k),
    hasAttribute: (k) => attrs.has(k),
  };
}

function createDocument() {
  const appended = [];
  const holder = { appendChild: (el) => appended.push(el) };
  return {
    documentElement: holder,
    body: holder,
    createElement,
    getElementById: (id) => appended.find((e) => e.id === id) || null,
    appended,
  };
}

module.exports = { createDocument, createElement };
