'use strict';
// Just enough of a document for the storefront scripts under Node: elements
// with attributes, style and child text nodes (textContent reads them all,
// as a browser does), appended to the document element or the body, and
// found again by id.
function createTextNode(data) {
  return { nodeType: 3, data: String(data) };
}

function createElement(tag) {
  const attrs = new Map();
  const children = [];
  return {
    tagName: String(tag).toUpperCase(),
    id: '',
    style: {},
    disabled: false,
    childNodes: children,
    get textContent() {
      return children.map((c) => (c.nodeType === 3 ? c.data : c.textContent)).join('');
    },
    set textContent(v) {
      children.splice(0, children.length);
      if (v !== '' && v !== null && v !== undefined) children.push(createTextNode(v));
    },
    appendChild(node) {
      children.push(node);
      return node;
    },
    insertBefore(node, before) {
      const at = children.indexOf(before);
      children.splice(at < 0 ? children.length : at, 0, node);
      return node;
    },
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
    // An element of this document can take itself out again.
    createElement: (tag) => {
      const el = createElement(tag);
      el.remove = () => {
        const at = appended.indexOf(el);
        if (at >= 0) appended.splice(at, 1);
      };
      return el;
    },
    createTextNode,
    getElementById: (id) => appended.find((e) => e.id === id) || null,
    appended,
  };
}

module.exports = { createDocument, createElement, createTextNode };
