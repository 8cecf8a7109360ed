// A window over the page: made once, hidden until opened.

import { byId } from "./dom.js";

export function modalBox(id, cardHtml) {
  var m = byId(id);
  if (m) return { el: m, fresh: false };
  m = document.createElement("div");
  m.id = id;
  m.className = "modal";
  m.hidden = true;
  m.innerHTML = cardHtml;
  document.body.appendChild(m);
  return { el: m, fresh: true };
}
