// Pure rules of the shop bindings: what a row shows, when the lists need a
// redraw, and how the number boxes read. No DOM here, so Node tests them.

export var UNNAMED_SHOP = "（未识别，待自动读取）";
export var PAIR_CONC_BAD = "并发数需在 1~5 之间（留空=默认3）";
export var MEMBER_CONC_MAX = 500;

var STATUS_BADGES = {
  online: { text: "在线", cls: "ok" },
  logged_out: { text: "登录过期", cls: "bad" },
  offline: { text: "掉线", cls: "bad" },
  pending: { text: "待配对", cls: "idle" },
};

// Only what a row shows: heartbeats that move lastSeen alone must not
// redraw, or an open note menu would close under the seller's hand.
export function pairingSignature(list, latest) {
  var rows = (list || []).map(function (p) {
    return [p.id, p.status, p.shopName, p.account, p.tag, p.version, p.loggedIn, p.uploadConc];
  });
  return JSON.stringify([rows, latest || ""]);
}

export function shopTitle(p) {
  return (p && (p.shopName || p.account)) || UNNAMED_SHOP;
}

export function statusBadge(status) {
  return STATUS_BADGES[status] || { text: status || "未知", cls: "idle" };
}

export function isBroken(p) {
  return !!p && (p.status === "offline" || p.status === "logged_out");
}

// Whole units rounded down; a pending binding has had no heartbeat yet.
export function heartbeatAge(status, ageSeconds) {
  if (status === "pending") return "";
  var s = Math.floor(Number(ageSeconds) || 0);
  if (s <= 0) return "刚刚";
  if (s < 60) return s + " 秒前";
  if (s < 3600) return Math.floor(s / 60) + " 分钟前";
  return Math.floor(s / 3600) + " 小时前";
}

// { text, stale }: stale when a newer extension is known.
export function versionLabel(version, latest) {
  if (latest && version !== latest) {
    return { text: version ? "需更新 v" + version + " → v" + latest : "需更新 → v" + latest, stale: true };
  }
  return { text: version ? "v" + version : "", stale: false };
}

export function codeMinutes(expiresIn, assumedSeconds) {
  var s = Number(expiresIn);
  if (!isFinite(s) || s <= 0) s = assumedSeconds;
  return Math.round(s / 60);
}

// A binding's upload concurrency box: { send } or { bad }. Empty is the
// default (0); 1 to 5 whole numbers otherwise.
export function readPairConc(text) {
  var t = String(text === null || text === undefined ? "" : text).trim();
  if (t === "") return { send: 0 };
  var n = Number(t);
  if (!Number.isInteger(n) || n < 1 || n > 5) return { bad: true };
  return { send: n };
}

// A member's generation concurrency box: { send } or { clear } (nothing
// sent). Above the cap is sent as the cap.
export function readMemberConc(text) {
  var t = String(text === null || text === undefined ? "" : text).trim();
  if (t === "") return { send: 0 };
  var n = Number(t);
  if (!isFinite(n) || n < 0) return { clear: true };
  n = Math.floor(n);
  return { send: n > MEMBER_CONC_MAX ? MEMBER_CONC_MAX : n };
}

// The broken count and the refresh report of "🔄 刷新链接状态".
export function refreshReport(own, latest) {
  var broken = own.filter(isBroken).length;
  var text = "已刷新：我的店铺 " + own.length + " 家" + (broken ? "，其中 " + broken + " 家失效（登录过期/掉线）" : "，全部在线");
  if (latest) text += "，插件最新 v" + latest;
  return { text: text, broken: broken };
}
