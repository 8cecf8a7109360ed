// The product list, read afresh before acting on it: the pages that must not
// act on a stale list read it from here. It is the page form, brought up to
// date by what changed since the last read.

import { listProductsForPage } from "../frame/api.js";
import { state } from "../frame/frame.js";

export async function fetchFullList() {
  var list = await listProductsForPage();
  if (!Array.isArray(list)) list = [];
  state.products = list;
  return list;
}
