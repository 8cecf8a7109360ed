#include "back/collect/pdd_relay.h"

#include <map>

#include "back/frame/api.h"
#include "back/frame/server.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr auto kPddTimeout = std::chrono::seconds(15);
constexpr size_t kShownPrefix = 500;  // bytes of a non-JSON reply shown

struct RenderBody {
  int64_t clientTime = 0;
  std::map<std::string, std::string> extendMap;  // always the empty object
  std::string goodsId;
  std::string hostname;
  int64_t pageFrom = 0;
  int64_t pageVersion = 7;
  std::string referPageSn;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("client_time", s.clientTime);
    f("extend_map", s.extendMap);
    f("goods_id", s.goodsId);
    f("hostname", s.hostname);
    f("page_from", s.pageFrom);
    f("page_version", s.pageVersion);
    f("refer_page_sn", s.referPageSn);
  }
};

struct GoodsInfoAnswer {
  json::Value data;
  bool ok = true;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("data", s.data);
    f("ok", s.ok);
  }
};

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// A text in double quotes with escapes, for log lines.
std::string logQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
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

}  // namespace

std::string urlQueryEscape(std::string_view text) {
  std::string amp;
  for (char c : text) {
    if (c == '&')
      amp += "%26";
    else
      amp.push_back(c);
  }
  std::string out;
  for (char c : amp) {
    if (c == '=')
      out += "%3D";
    else
      out.push_back(c);
  }
  return out;
}

std::string hostNameOf(std::string_view baseURL) {
  std::string_view s = baseURL;
  if (size_t at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') return std::string(s.substr(1, s.find(']') - 1));
  return std::string(s.substr(0, s.find(':')));
}

Status checkPddRequest(const PddGoodsInfoRequest& req) {
  if (hasControl(req.goodsId)) return Invalid("goodsId 含有控制字符");
  if (hasControl(req.pdduid)) return Invalid("pdduid 含有控制字符");
  if (req.pdduid.find_first_of(" #") != std::string::npos) return Invalid("pdduid 含有空格或 #");
  if (hasControl(req.accesstoken)) return Invalid("accesstoken 含有控制字符");
  return Status::OK();
}

Result<std::string> pddRenderBody(const PddGoodsInfoRequest& req, std::string_view hostname, int64_t nowMillis) {
  RenderBody b;
  b.clientTime = nowMillis;
  b.goodsId = req.goodsId;
  b.hostname = hostname;
  b.pageFrom = req.pageFrom;
  b.referPageSn = req.referPageSn;
  return json::marshal(b);
}

void Server::handlePddGoodsInfo(http::Request& r, http::ResponseWriter& w) {
  PddGoodsInfoRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  req.goodsId = trim(req.goodsId);
  logf("【PDD反代诊断】入口 goods_id={} pdduid_len={} token_len={}", logQuoted(req.goodsId), req.pdduid.size(),
       req.accesstoken.size());
  if (req.goodsId.empty()) return errJSON(w, 400, "缺少商品 ID（goodsId）");

  const std::string& base = options.pddBaseURL;
  Result<std::string> body = pddRenderBody(req, hostNameOf(base), unixMillis(options.clock->now()));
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

}  // namespace kelo
