#include "desk/shell/app_config.h"

#include "common/base/text.h"
#include "common/net/addr_guard.h"

namespace kelo::desk {

namespace {

// The scheme's length when url starts with it in any letter case, else 0.
size_t schemeLength(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && iequalsASCII(url.substr(0, scheme.size()), scheme) ? scheme.size() : 0;
}

std::string hostOf(const std::string& url) {
  Result<OutsideURL> u = parseOutsideURL(url);
  return u.ok() ? asciiLower(u->host) : std::string();
}

}  // namespace

std::string normalizeServerURL(const std::string& url) {
  std::string s = trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return kDefaultServerUrl;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (size_t n = schemeLength(s, scheme)) return std::string(scheme) + s.substr(n);
  }
  return "https://" + s;
}

bool namesCloudHost(const std::string& serverUrl, const std::string& cloudBaseUrl) {
  // The cloud's address is absolute by definition; one that does not parse
  // names no host (normalising it would turn "" or "/" into the local default).
  std::string cloud = hostOf(trim(cloudBaseUrl));
  return !cloud.empty() && hostOf(normalizeServerURL(serverUrl)) == cloud;
}

}  // namespace kelo::desk
