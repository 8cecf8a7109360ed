// The Pinduoduo goods-detail relay's route: one render request to the site
// per call, its reply handed on with every number a double.
#include "back/collect/collect_routes.h"
#include "back/collect/pdd_relay.h"
#include "back/frame/api.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr auto kPddTimeout = std::chrono::seconds(15);
constexpr size_t kShownPrefix = 500;  // bytes of a non-JSON reply shown

// Thread-compatible value type.
struct GoodsInfoAnswer {
  json::Value data;
  bool ok = true;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("data", s.data);
    f("ok", s.ok);
  }
};

// A text in double quotes with escapes, for log lines.
std::string logQuoted(std::string_view s) {
  std::string quoted;
  for (char c : s) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "\"" + escapeLogText(quoted) + "\"";
}

// Every number as a double, as the reply is handed on.
void numbersAsDoubles(json::Value& v) {
  if (v.is_number_integer()) {
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_structured()) {
    for (json::Value& item : v) numbersAsDoubles(item);
  }
}

void handlePddGoodsInfo(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  PddGoodsInfoRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  req.goodsId = trim(req.goodsId);
  logf("【PDD反代诊断】入口 goods_id={} pdduid_len={} token_len={}", logQuoted(req.goodsId), req.pdduid.size(),
       req.accesstoken.size());
  if (req.goodsId.empty()) return errJSON(w, 400, "缺少商品 ID（goodsId）");

  const std::string& base = c.pddBaseURL;
  Result<std::string> body = pddRenderBody(req, hostNameOf(base), unixMillis(c.clock->now()));
  if (!body.ok()) return errJSON(w, 500, "组装请求失败");
  // Checked before anything is built: the texts reach a URL and a header.
  if (Status st = checkPddRequest(req); !st.ok()) return errJSON(w, 500, "构建请求失败：" + st.message());

  net::Request out;
  out.method = "POST";
  out.url = base + std::string(kPddRenderPath) + "?pdduid=" + urlQueryEscape(req.pdduid) + "&is_back=1";
  out.body = std::move(*body);
  out.headers.set("Content-Type", "application/json;charset=UTF-8");
  out.headers.set("Accept", "application/json, text/plain, */*");
  out.headers.set("AccessToken", req.accesstoken);
  if (!req.referPageSn.empty())
    out.headers.set("Referer", base + std::string(kPddGoodsPage) + "?goods_id=" + req.goodsId);

  net::ClientOptions co;
  co.timeout = kPddTimeout;
  co.userAgent = std::string(kPddUserAgent);
  Result<net::Response> res = net::Client(co).send(out, kPddReplyCap);
  if (!res.ok()) {
    logf("【PDD反代诊断】请求失败 goods_id={} err={}", logQuoted(req.goodsId), res.status().message());
    return errJSON(w, 502, "请求拼多多商品接口失败：" + res.status().message());
  }
  logf("【PDD反代诊断】PDD响应 status={} goods_id={}", res->status, logQuoted(req.goodsId));

  Result<json::Value> data = json::parse(res->body);
  if (!data.ok() || res->truncated) {
    std::string_view prefix = std::string_view(res->body).substr(0, kShownPrefix);
    logf("【PDD反代诊断】非JSON响应 goods_id={} len={} 前缀={}", logQuoted(req.goodsId), res->body.size(),
         logQuoted(prefix));
    return errJSON(w, 502, "拼多多返回非 JSON：" + std::string(prefix));
  }
  numbersAsDoubles(*data);
  writeJSON(w, 200, GoodsInfoAnswer{std::move(*data), true});
}

}  // namespace

std::vector<Route> pddRelayRoutes(CollectContext* c) {
  return {
      {"POST", "/api/v1/pdd/goods-info", Access::kLogin, 1 * MiB, false, bindRoute<handlePddGoodsInfo>(c)},
  };
}

}  // namespace kelo
