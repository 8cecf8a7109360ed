// The upload page's rules without a page: shop labels and states, the
// session line, the run's progress text, failure fingerprints.

var SHOP_STATES = { online: "在线", offline: "离线", logged_out: "已登出", pending: "待配对" };
export var NO_SHOP = "（该账号尚未绑定店铺）";
export var PICK_SHOP = "请选择要上传到的店铺…";

export function shortAge(seconds) {
  var s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return s + " 秒";
  if (s < 3600) return Math.floor(s / 60) + " 分钟";
  return Math.floor(s / 3600) + " 小时";
}

export function shopLabel(p) {
  var name = p.account || p.shopName || p.shopId || "未命名店铺";
  return "账号:" + name + "（" + (SHOP_STATES[p.status] || "离线") + "）";
}

// The claimed pairings of the target user.
export function targetShops(pairings, username) {
  return (pairings || []).filter(function (p) {
    return p.username === username && !!p.claimedAt;
  });
}

export function shopState(p) {
  if (!p) return { text: "", online: false };
  if (p.status === "online") return { text: "✓ 在线 · " + shortAge(p.ageSeconds) + "前心跳", online: true };
  if (p.status === "logged_out") return { text: "✗ 卖家中心已登出，无法上传", online: false };
  return { text: "✗ 离线（浏览器未开或插件断开），无法上传", online: false };
}

// { text, ready } of GET /api/v1/shopee/session.
export function sessionLine(s) {
  s = s || {};
  if (s.ready && !s.stale) {
    return { text: "会话就绪 · " + shortAge(s.ageSeconds) + "前" + (s.ver ? " · sc-fe-ver=" + s.ver : ""), ready: true };
  }
  if (s.ready) return { text: "会话超时 · " + shortAge(s.ageSeconds) + "前上报（插件可能已断开）", ready: false };
  return { text: "会话未就绪：请在卖家中心页面保持登录并开启插件（插件自动上报会话）", ready: false };
}

export function elapsedText(run, nowMs) {
  var s = Number(run.elapsedSeconds);
  if (!isFinite(s) || s < 0 || run.elapsedSeconds === undefined) {
    var t = Date.parse(run.startedAt || "");
    s = isFinite(t) ? Math.max(0, (nowMs - t) / 1000) : 0;
  }
  s = Math.floor(s);
  return s < 60 ? "已用时 " + s + "秒" : "已用时 " + Math.floor(s / 60) + "分" + (s % 60) + "秒";
}

export function progressText(run, nowMs) {
  var d = Number(run.done) || 0;
  var t = Number(run.total) || 0;
  var items = Array.isArray(run.items) ? run.items : [];
  var text;
  if (run.status === "paused") text = "已暂停 " + d + " / " + t;
  else if (run.status === "running") {
    var waiting =
      d === 0 &&
      items.every(function (it) {
        return it && (it.status === "ready" || it.status === "queued" || it.status === "pending");
      });
    text = waiting ? "已下单，等待插件接手…（请确认卖家中心标签页已打开并保持登录）" : "上传中… " + d + " / " + t;
  } else text = run.error || "已完成 " + d + " / " + t;
  if (run.failed > 0) text += " · 失败 " + run.failed + " 件";
  return text + " · " + elapsedText(run, nowMs);
}

// The failed items whose [updatedAt, uploadError, category id] is new
// since the last look; seen is updated.
export function newFailures(queue, seen, scope) {
  var out = [];
  (queue || []).forEach(function (p) {
    if (p.status !== "failed") return;
    var key = JSON.stringify([scope, p.id]);
    var attrs = p.attributes || {};
    var print = JSON.stringify([p.updatedAt || "", p.uploadError || "", p.categoryId || attrs.categoryId || ""]);
    if (seen.get(key) === print) return;
    seen.set(key, print);
    out.push(p);
  });
  return out;
}

export function repairSummary(prices, dims) {
  return (prices > 0 ? " · 已调高 " + prices + " 个规格价" : "") + (dims > 0 ? " · 已合并 " + dims + " 件商品的规格" : "");
}

var QUEUE_BADGES = { ready: "排队中", uploading: "上传中", uploaded: "已上传", failed: "上传失败" };
export function queueBadge(status) {
  return QUEUE_BADGES[status] || status || "";
}
