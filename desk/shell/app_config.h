// The desktop's own "config.json": which backend it talks to, who is logged
// in, the image folder, the proxy and the AI chat settings.
#pragma once

#include <string>

#include "common/base/status.h"

namespace kelo::desk {

inline constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8099";
// The chat service used when no base address is configured, and its model.
inline constexpr const char* kChatDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr const char* kChatDefaultModel = "deepseek-v4-flash";

// Keys in this order, two-space indent. token and titleKey hold the plain
// values in memory; on disk they are protected (secret_box).
struct AppConfig {
  std::string serverUrl = kDefaultServerUrl;
  std::string proxy;
  std::string token;
  std::string username;
  bool isAdmin = false;
  std::string genDir;
  std::string titleKey;
  std::string titleBaseUrl;
  std::string titleModel;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("serverUrl", s.serverUrl);
    f("proxy", s.proxy);
    f("token", s.token);
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("genDir", s.genDir);
    f("titleKey", s.titleKey);
    f("titleBaseUrl", s.titleBaseUrl);
    f("titleModel", s.titleModel);
  }
};

// Trimmed, trailing "/" removed; empty gives the default; the scheme is read
// in any case and written lower case; without http:// or https:// the text
// gets "https://" in front.
std::string normalizeServerURL(const std::string& url);

// Whether serverUrl names the cloud server's host (the address older versions
// stored): the parsed hosts compared without regard to case. Never true when
// either has no host (an empty cloudBaseUrl included).
bool namesCloudHost(const std::string& serverUrl, const std::string& cloudBaseUrl);

}  // namespace kelo::desk
