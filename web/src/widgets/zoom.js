// The image zoom window of the editor and the AI image page: the full image,
// falling back once to the thumbnail when the full one fails. Closes on its
// button, on a click beside the image and on every page change.

import { onPageChange } from "../frame/nav.js";

var ZOOM_ID = "ed-zoom";

export function closeZoom() {
  var z = document.getElementById(ZOOM_ID);
  if (z) z.remove();
}

export function openZoom(full, fallback) {
  closeZoom();
  var box = document.createElement("div");
  box.id = ZOOM_ID;
  box.className = "ed-zoom";
  var img = document.createElement("img");
  img.addEventListener(
    "error",
    function () {
      if (fallback && img.getAttribute("src") !== fallback) img.src = fallback;
    },
    { once: true },
  );
  img.src = full || fallback || "";
  var close = document.createElement("button");
  close.type = "button";
  close.className = "btn btn-small zoom-close";
  close.textContent = "关闭";
  box.appendChild(img);
  box.appendChild(close);
  box.addEventListener("click", closeZoom);
  document.body.appendChild(box);
}

onPageChange(closeZoom);
