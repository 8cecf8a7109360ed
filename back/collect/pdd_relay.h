// The Pinduoduo goods-detail relay: the extension hands over a goods id with
// the Pinduoduo user id and access token it holds, the backend sends the
// site's render request and answers the parsed reply. Nothing is stored and no
// credentials of our own are added. Each request is independent; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// Body of POST "/api/v1/pdd/goods-info".
struct PddGoodsInfoRequest {
  std::string goodsId;
  std::string pdduid;
  std::string accesstoken;
  int64_t pageFrom = 0;
  std::string referPageSn;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("goodsId", s.goodsId);
    f("pdduid", s.pdduid);
    f("accesstoken", s.accesstoken);
    f("pageFrom", s.pageFrom);
    f("referPageSn", s.referPageSn);
  }
};

// The site's path of the render request and of the goods page (Referer).
inline constexpr std::string_view kPddRenderPath = "/proxy/api/api/oak/integration/render";
inline constexpr std::string_view kPddGoodsPage = "/goods.html";
inline constexpr std::string_view kPddUserAgent =
    "Mozilla/5.0 (Linux; Android 12; SM-G9910) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
    "Safari/537.36";
// Most bytes of the site's reply read; a longer reply is cut there.
inline constexpr size_t kPddReplyCap = 8u << 20;

// "&" -> "%26", then "=" -> "%3D"; nothing else is escaped.
std::string urlQueryEscape(std::string_view text);

// The host name of a base address ("https://h:8080/x" -> "h").
std::string hostNameOf(std::string_view baseURL);

// Refuses what would let the caller's texts change the outgoing request:
// control characters in any of the three, and a blank or "#" in pdduid
// (which the query does not escape). The message names the member.
Status checkPddRequest(const PddGoodsInfoRequest& req);

// The compact outgoing body, members sorted by key, page_version 7.
Result<std::string> pddRenderBody(const PddGoodsInfoRequest& req, std::string_view hostname, int64_t nowMillis);

}  // namespace kelo
