/*
 * Gives the cloud server's base address and decides whether a download address may be used. The
 * two functions share no state and do not call each other.
 */
#include "desk/shell/cloud_base.h"

#include <cstdlib>

#include "common/base/text.h"
#include "desk/shell/build_settings.h"

namespace kelo::desk {

std::string cloudBaseUrl() {
  std::string url = build::kCloudBaseUrl;
  if (build::kTestOverrides) {
    if (const char* v = std::getenv(kCloudBaseUrlOverrideEnv)) url = v;
  }
  url = trim(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Status secureDownloadUrl(const std::string& url) {
  auto startsWith = [&](std::string_view p) {
    return url.size() >= p.size() && asciiLower(url.substr(0, p.size())) == p;
  };
  if (startsWith("https://")) return Status::OK();
  if (startsWith("http://")) {
    std::string_view rest = std::string_view(url).substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
      // An IPv6 address has colons of its own, so it is cut at the bracket: [::1]:8080 gives
      // [::1].
      host = std::string(rest.substr(0, rest.find(']') + 1));
    } else {
      host = std::string(rest.substr(0, rest.find(':')));
    }
    host = asciiLower(host);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return Status::OK();
  }
  return Invalid("拒绝不安全的下载地址（需 HTTPS）：" + url);
}

}  // namespace kelo::desk
