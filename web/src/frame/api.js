// The one path of every backend call: through the desktop's ApiRequest,
// with every failure turned into one Chinese message the page can show.

import { deskCall, hasDesktop } from "./desk.js";
import { requestDiagnostic, sendPrecheckReportsBy } from "./diagnostics.js";
import { lastLoginAt } from "./frame.js";
import { errorText, reportToDesktop } from "./hooks.js";
import { pageHook } from "./nav.js";
import { mergePageList } from "../library/plist_logic.js";

var LOGIN_GRACE_MS = 5000;
var NO_AUTH_REDIRECT = { "/api/v1/auth/login": true, "/api/v1/auth/setup": true };

// What an expired session does, set by the sign-in (auth.js) as it loads:
// the requests sit below the sign-in that uses them.
var sessionLost = function () {};
export function onSessionLost(fn) {
  sessionLost = fn;
}

function diagSuffix(method, path, status, reason) {
  try {
    return requestDiagnostic(method, path, status, reason) || "";
  } catch (e) {
    return "";
  }
}

function parseBody(body) {
  if (body === undefined || body === null || body === "") return undefined;
  if (typeof body !== "string") return body;
  try {
    return JSON.parse(body);
  } catch (e) {
    return body;
  }
}

function fallbackError(status) {
  if (status === 502 || status === 503 || status === 504) return "服务暂时出问题了，请稍后再试。";
  if (status === 500) return "服务器出错了，请稍后再试。";
  if (status === 0) return "无法连接服务器，请检查网络或服务器地址。";
  return "请求失败 (" + status + ")";
}

function errorOf(data) {
  return data && typeof data === "object" && typeof data.error === "string" && data.error ? data.error : "";
}

export async function api(path, opts) {
  opts = opts || {};
  var method = String(opts.method || "GET").toUpperCase();
  var body = parseBody(opts.body);
  if (!hasDesktop()) {
    throw new Error("后端未就绪，请稍后重试" + diagSuffix(method, path, 0, "桌面后端未就绪"));
  }
  var answer;
  try {
    answer = await deskCall("ApiRequest", [method, path, body === undefined ? {} : body]);
  } catch (e) {
    var why = errorText(e);
    throw new Error("无法连接后端：" + why + diagSuffix(method, path, 0, why));
  }
  var status = (answer && answer.status) || 0;
  var data = answer && answer.data !== undefined ? answer.data : null;
  if (status >= 200 && status < 300) return data;
  var suffix = diagSuffix(method, path, status, errorOf(data));
  if (status === 401) {
    // The login and setup routes answer 401 for a wrong password: that is
    // no expired session.
    if (!NO_AUTH_REDIRECT[path.split("?")[0]]) {
      if (Date.now() - lastLoginAt < LOGIN_GRACE_MS) {
        reportToDesktop("【登录弹层诊断】登录后 5 秒内接口 " + path + " 返回 401（已拦截，不踢回登录页）");
      } else {
        sessionLost();
      }
    }
    throw new Error((errorOf(data) || "登录已失效，请重新登录") + suffix);
  }
  throw new Error((errorOf(data) || fallbackError(status)) + suffix);
}

function jsonBody(v) {
  return JSON.stringify(v);
}

function userQuery(username) {
  return username ? "?username=" + encodeURIComponent(username) : "";
}

function idPath(base, id) {
  return base + encodeURIComponent(String(id === undefined || id === null ? "" : id));
}

// Other tabs and the extension's pages listen for this to re-read folders.
function announceFoldersChanged() {
  try {
    window.postMessage({ source: "kelo-erp-folders-changed" }, "*");
  } catch (e) {
    // Nobody listening is fine.
  }
}

async function folderChange(promise) {
  var out = await promise;
  announceFoldersChanged();
  return out;
}

function orEmpty(v) {
  return v === undefined || v === null ? "" : v;
}

export var listProducts = function () {
  return api("/api/v1/products");
};

// The page form of the product list (the members the pages draw), kept
// between calls: each call after the first asks only for what changed since
// the list held. Every page that shows the library reads it through here.
// The first load comes in parts, so that no answer is large: a small first
// part (handed to onPart, when given, to draw at once), then the rest, then
// the change set since the first part, which mends what changed meanwhile.
var pageList = { version: "", products: [] };
var PAGE_LIST = "/api/v1/products?view=page";
// Records in the first part and in each later one (tests make them small).
export var pageListParts = { first: 1000, rest: 2500 };
// Drops the list held: the next call is a first load.
export function forgetPageList() {
  pageList = { version: "", products: [] };
}
// After a change of n records: a change set of more than a part of a first
// load would come as one large answer parsed in one go, so the next call
// loads afresh in parts instead.
export function changedRecords(n) {
  if (n > pageListParts.rest) forgetPageList();
}

async function wholePageList() {
  var answer = await api(PAGE_LIST);
  return { answer: answer, list: mergePageList([], answer) };
}

// The list in parts; null when it must be asked for whole.
async function pageListInParts(onPart) {
  var first = await api(PAGE_LIST + "&limit=" + pageListParts.first);
  if (!first || !Array.isArray(first.products) || typeof first.version !== "string") return null;
  var list = first.products.slice();
  if (onPart && typeof first.next === "string") onPart(list.slice(), first.total);
  var cursors = [];
  var part = first;
  while (typeof part.next === "string") {
    cursors.push(part.next);
    part = await api(PAGE_LIST + "&after=" + encodeURIComponent(part.next) + "&limit=" + pageListParts.rest);
    if (!part || !Array.isArray(part.products)) return null;
    for (var i = 0; i < part.products.length; i++) list.push(part.products[i]);
  }
  if (cursors.length === 0) return { answer: first, list: list };
  var changes = await api(PAGE_LIST + "&since=" + encodeURIComponent(first.version));
  // A part asked after a record that changed since may hold others twice or
  // miss some.
  if (changes && Array.isArray(changes.changed) && Array.isArray(changes.removed)) {
    var touched = new Set(changes.removed);
    for (var c = 0; c < changes.changed.length; c++) touched.add(changes.changed[c] && changes.changed[c].id);
    for (var k = 0; k < cursors.length; k++) if (touched.has(cursors[k])) return null;
  }
  return { answer: changes, list: mergePageList(list, changes) };
}

// onPart, optional: called with the first part of a first load and the
// list's total, before the rest arrives.
export async function listProductsForPage(onPart) {
  var held = pageList;
  var got;
  if (held.version) {
    var answer = await api(PAGE_LIST + "&since=" + encodeURIComponent(held.version));
    got = { answer: answer, list: mergePageList(held.products, answer) };
  } else {
    got = await pageListInParts(onPart);
  }
  if (!got || got.list === null) got = await wholePageList();
  var list = Array.isArray(got.list) ? got.list : [];
  var v = got.answer && typeof got.answer.version === "string" ? got.answer.version : "";
  // A slower call must not put back an older list.
  if (pageList === held) pageList = { version: v, products: list };
  return list;
}
export var createProduct = function (data) {
  return api("/api/v1/products", { method: "POST", body: jsonBody(data || {}) });
};
export var getProduct = function (id) {
  return api(idPath("/api/v1/products/", id));
};
export var updateProduct = function (id, data) {
  return api(idPath("/api/v1/products/", id), { method: "PUT", body: jsonBody(data || {}) });
};
export var saveWatermarkUrls = function (id, items) {
  return api(idPath("/api/v1/products/", id) + "/watermark-url", { method: "POST", body: jsonBody({ items: items }) });
};
export var deleteProduct = function (id) {
  return api(idPath("/api/v1/products/", id), { method: "DELETE" });
};
export var restoreProduct = function (id) {
  return api(idPath("/api/v1/products/", id) + "/restore", { method: "POST" });
};
export var listFolders = function () {
  return api("/api/v1/folders");
};
export var createFolder = function (name, parentId) {
  return folderChange(
    api("/api/v1/folders", { method: "POST", body: jsonBody({ name: orEmpty(name), parentId: orEmpty(parentId) }) }),
  );
};
export var renameFolder = function (id, name) {
  return folderChange(api(idPath("/api/v1/folders/", id), { method: "PUT", body: jsonBody({ name: orEmpty(name) }) }));
};
export var moveFolder = function (id, parentId) {
  return folderChange(
    api(idPath("/api/v1/folders/", id) + "/move", { method: "PUT", body: jsonBody({ parentId: orEmpty(parentId) }) }),
  );
};
export var deleteFolder = function (id) {
  return folderChange(api(idPath("/api/v1/folders/", id), { method: "DELETE" }));
};
export var listTrash = function () {
  return api("/api/v1/trash");
};
export var restoreTrash = function (id) {
  return api(idPath("/api/v1/trash/", id) + "/restore", { method: "POST" });
};
export var emptyTrash = function () {
  return api("/api/v1/trash/empty", { method: "POST" });
};
export var cleanOrphans = function () {
  return api("/api/v1/disk/clean-orphans", { method: "POST" });
};
export var uploadQueue = function (username) {
  return api("/api/v1/upload/queue" + userQuery(username));
};
// The queue's short form: what the upload page's queue column shows.
export var uploadQueuePage = function (username) {
  var q = userQuery(username);
  return api("/api/v1/upload/queue" + (q ? q + "&" : "?") + "view=page");
};
export var uploadEnqueue = function (ids) {
  // The pre-check page holds products it found risky or not yet reviewed.
  var held = pageHook("precheck", "holdBlocksEnqueue");
  if (held && held(ids)) {
    return Promise.reject(new Error("所选商品有 AI 风险或待复核，请在上传前检测中重新复核"));
  }
  return api("/api/v1/upload/enqueue", { method: "POST", body: jsonBody({ ids: ids || [] }) });
};
export var uploadValidate = function (ids, prepare) {
  return api("/api/v1/upload/validate", { method: "POST", body: jsonBody({ ids: ids || [], prepare: !!prepare }) });
};
export var uploadReset = function (ids) {
  return api("/api/v1/upload/reset", { method: "POST", body: jsonBody({ ids: ids || [] }) });
};
export var uploadRemove = function (ids) {
  return api("/api/v1/upload/remove", { method: "POST", body: jsonBody({ ids: ids || [] }) });
};
export var uploadClear = function (username) {
  return api("/api/v1/upload/clear", { method: "POST", body: jsonBody({ username: orEmpty(username) }) });
};
export var shopeeSession = function (username) {
  return api("/api/v1/shopee/session" + userQuery(username));
};
export var uploadRunSession = function (ids, username, pairingId, uploadVideo) {
  return api("/api/v1/upload/run-session", {
    method: "POST",
    body: jsonBody({ ids: ids || [], username: orEmpty(username), pairingId: orEmpty(pairingId), uploadVideo: !!uploadVideo }),
  });
};
export var uploadResume = function (folderId, username, pairingId) {
  return api("/api/v1/upload/resume", {
    method: "POST",
    body: jsonBody({ folderId: orEmpty(folderId), username: orEmpty(username), pairingId: orEmpty(pairingId) }),
  });
};
export var uploadPause = function (paused, username) {
  return api("/api/v1/upload/pause", { method: "POST", body: jsonBody({ paused: !!paused, username: orEmpty(username) }) });
};
export var uploadStop = function (username) {
  return api("/api/v1/upload/stop", { method: "POST", body: jsonBody({ username: orEmpty(username) }) });
};
export var uploadProgress = function (username) {
  return api("/api/v1/upload/progress" + userQuery(username));
};
export var batchEdit = function (body) {
  return api("/api/v1/products/batch", { method: "POST", body: jsonBody(body) });
};
export var batchRestore = function (ids) {
  return api("/api/v1/products/batch-restore", { method: "POST", body: jsonBody({ ids: ids || [] }) });
};
export var batchDeleteBelowPrice = function (ids, below) {
  return api("/api/v1/products/batch-delete-below-price", { method: "POST", body: jsonBody({ ids: ids || [], below: below }) });
};
export var productsLogistics = function (ids) {
  return api("/api/v1/products/logistics", { method: "POST", body: jsonBody({ ids: ids || [] }) });
};
export var uploadImage = function (dataUrl) {
  return api("/api/v1/images/upload", { method: "POST", body: jsonBody({ dataUrl: orEmpty(dataUrl) }) });
};
export var saveReviewedCategories = function (items) {
  return api("/api/v1/products/reviewed-categories", { method: "POST", body: jsonBody({ items: items || [] }) });
};

// The diagnostics sit below the requests; their pre-check reports go out here.
sendPrecheckReportsBy(function (body) {
  return api("/api/v1/upload/precheck-report", { method: "POST", body: JSON.stringify(body) });
});
