// The whole product list, fetched afresh: the one place the pages that must
// not act on a stale list read it from.

import { listProducts } from "./api.js";
import { state } from "./frame.js";

export async function fetchFullList() {
  var list = await listProducts();
  if (!Array.isArray(list)) list = [];
  state.products = list;
  return list;
}
