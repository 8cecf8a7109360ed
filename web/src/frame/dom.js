// The page's own DOM helpers, below every other module of the front end.

export function byId(id) {
  return document.getElementById(id);
}

// The page shown now, read off the document: pages are ".page" elements
// whose id is "page-" + name.
export function activePage() {
  var el = document.querySelector(".page.active");
  return el ? el.id.replace(/^page-/, "") : "products";
}
