// The product card of the virtual grid (AI image and watermark pages),
// made once and filled in place for each product it shows: a scroll moves
// the same elements through the list, changing only the text, address and
// classes that differ, instead of parsing new markup for every card each
// frame. The thumbnail's address is set by the grid (thumbs.js).

import { parsed } from "../frame/html.js";
import { fillThumb } from "./thumbs.js";

var SKELETON =
  '<div class="opt-card"><button type="button" class="opt-view" data-act="view" title="查看详情">👁</button>' +
  '<span class="opt-tick" data-act="tick">✓</span><div class="opt-thumb"><span class="opt-noimg"></span></div><div class="opt-name"></div></div>';

var NO_IMG = '<span class="opt-noimg"></span>';
var made = {};

// A new empty card; with badges, the row of badges above the thumbnail.
export function makeCard(withBadges) {
  var key = withBadges ? "badges" : "plain";
  if (!made[key]) {
    var card = parsed(SKELETON);
    // First, so the view button and the tick after it move below it (style.css).
    if (withBadges) card.insertBefore(parsed('<div class="opt-badges"></div>'), card.firstChild);
    made[key] = card;
  }
  return made[key].cloneNode(true);
}

function setAttr(el, name, value) {
  if (value === null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// badges: [{ text, cls, title? }], in order.
function fillBadges(box, badges) {
  var key = badges
    .map(function (b) {
      return b.cls + "\u0001" + b.text + "\u0001" + (b.title || "");
    })
    .join("\u0002");
  if (box.__key === key) return;
  box.__key = key;
  box.replaceChildren.apply(
    box,
    badges.map(function (b) {
      var span = document.createElement("span");
      span.className = "opt-badge " + b.cls;
      if (b.title) span.title = b.title;
      span.textContent = b.text;
      return span;
    }),
  );
}

// Shows product p on card el (made by makeCard); p null: the empty card
// the grid measures its rows on. look: { classes (after "opt-card"), src
// (the thumbnail's address, "" for none), badges (when made with badges) }.
export function fillCard(el, p, look) {
  var name = p ? p.name || "未命名" : "\u00a0";
  setAttr(el, "class", "opt-card" + (p ? look.classes : ""));
  setAttr(el, "data-vid", p ? String(p.id) : null);
  setAttr(el, "title", p ? name : null);
  var badges = el.querySelector(".opt-badges");
  if (badges) fillBadges(badges, p ? look.badges : []);
  fillThumb(el.querySelector(".opt-thumb").firstChild, p ? look.src : "", NO_IMG, "");
  setText(el.lastChild, name);
}
