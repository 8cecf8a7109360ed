// Thumbnails of the virtual lists (the title list's rows, the grid's cards).
// A fast scroll brings new rows every frame; an address set on each would
// start a load for every row scrolled past, and the window keeps those loads
// queued (thousands for one host) ahead of every image asked for later. So a
// row only holds its address (data-src) until it has stayed in view from one
// drawn frame to the next, and a row given another product drops the old
// address at once.

import { parsed } from "../frame/html.js";

// Makes the thumbnail's place, now (an img, or the empty square's span of
// markup empty), show src ("": the square). An img only holds its address
// until settleThumbs sets it; cls: the class of a new img.
export function fillThumb(now, src, empty, cls) {
  if (!src) {
    if (now.tagName !== "SPAN") now.replaceWith(parsed(empty));
    return;
  }
  if (now.tagName !== "IMG") {
    var img = document.createElement("img");
    if (cls) img.className = cls;
    img.alt = "";
    img.loading = "lazy";
    img.decoding = "async";
    now.replaceWith(img);
    now = img;
  }
  if (now.getAttribute("data-src") === src) return;
  now.setAttribute("data-src", src);
  if (now.hasAttribute("src")) now.removeAttribute("src");
  // Hidden by the page's error handler for an address that did not load.
  if (now.hasAttribute("style")) now.removeAttribute("style");
  now.__seen = false;
}

// Called at each drawn frame with the list's rows in the page: the held
// addresses of rows in view that were in view at the last call too are set.
// inView(row) -> whether the row shows now. Answers whether a row in view
// still waits (the list calls again at the next frame).
export function settleThumbs(rows, inView) {
  var waiting = false;
  for (var k = 0; k < rows.length; k++) {
    var imgs = rows[k].getElementsByTagName("img");
    var shown = inView(rows[k]);
    for (var i = 0; i < imgs.length; i++) {
      var img = imgs[i];
      var want = img.getAttribute("data-src");
      if (!want || img.getAttribute("src") === want) continue;
      if (shown && img.__seen) img.setAttribute("src", want);
      else {
        img.__seen = shown;
        waiting = waiting || shown;
      }
    }
  }
  return waiting;
}

// A row that leaves the page stops its thumbnails' loads; a row taken back
// for the same product sets the held address again once in view.
export function dropThumbs(row) {
  var imgs = row.getElementsByTagName("img");
  for (var i = 0; i < imgs.length; i++) {
    if (imgs[i].hasAttribute("src") && !imgs[i].complete) imgs[i].removeAttribute("src");
    imgs[i].__seen = false;
  }
}

// Whether the img's error is its own failure now. An error left over from an
// address the row has since dropped (it may fire after the row took its next
// product) must not hide the thumbnail the row shows or still loads.
export function thumbBroken(img) {
  return img.tagName === "IMG" && img.hasAttribute("src") && img.complete && img.naturalWidth === 0;
}
