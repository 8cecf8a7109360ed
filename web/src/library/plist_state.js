// The product page's list state, read by the list's lines (the sort arrows)
// and the folder tree (back to the first page) as well as the page itself.

import { storedText } from "../frame/frame.js";
import { pageSizeOf } from "./plist_logic.js";

export var listState = {
  pageSize: pageSizeOf(storedText("keloPageSize")),
  page: 1,
  sortKey: "",
  sortDir: 1,
  shops: new Set(),
  refreshing: 0,
  // Raised per refresh: only the newest list answer is drawn.
  seq: 0,
  drawn: [],
  busyDelete: false,
  // While a first load's later parts arrive: the list's whole count.
  partTotal: 0,
};
