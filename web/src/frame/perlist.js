// A value worked out once for each product list. It is worked out again when
// the list is another array (a refresh that changed anything answers a new
// one) or its length changed (an entry added or taken away in place); entries
// changed in place are the same objects, so what holds them stays true.

export function perList(fn) {
  var list = null;
  var len = -1;
  var value;
  return function (products) {
    if (products !== list || products.length !== len) {
      value = fn(products);
      list = products;
      len = products.length;
    }
    return value;
  };
}

// folder id ("" = no folder) -> its entries in list order.
export var byFolder = perList(function (products) {
  var m = new Map();
  for (var i = 0; i < products.length; i++) {
    var f = products[i].folderId || "";
    var at = m.get(f);
    if (at) at.push(products[i]);
    else m.set(f, [products[i]]);
  }
  return m;
});

// The entries of one folder, in list order: a new array the caller may keep.
export function inFolder(products, folderId) {
  var at = byFolder(products || []).get(folderId || "");
  return at ? at.slice() : [];
}
