/*
 * Prepares the parts of the outgoing render request: the JSON body, the escaped query value, the
 * host name, and the check of the caller's texts. The functions share no state and send nothing
 * themselves. checkPddRequest must pass before pdduid goes into the URL or the token into a
 * header, because urlQueryEscape lets control characters, blanks and "#" through.
 */
#include "back/collect/pdd_relay.h"

#include <map>

#include "common/base/text.h"

namespace kelo {
namespace {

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

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and Chinese
// text would count as control characters.
bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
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
  // The first pass adds no "=", so this one leaves its output alone: "a=b&c" becomes "a=b%26c",
  // then "a%3Db%26c".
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
  // The path goes before "@" is looked for, so an "@" inside a path is not taken for the end of
  // user info.
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // Must come before the cut at ":", which would stop inside an IPv6 address.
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

}  // namespace kelo
