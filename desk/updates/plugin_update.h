// The extension updated from the cloud on its own, without a new desktop:
// the package checked against the digest the operator publishes, its
// version read, and its files unpacked into the data folder's copy (and the
// desktop copy when there is one).
// Thread-safe as the file system is: two updates at once may interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/net/client.h"

namespace kelo::desk {

inline constexpr const char* kExtensionManifestPath = "/extension-version.json";
inline constexpr const char* kExtensionPackagePath = "/api/v1/extension/download";
inline constexpr size_t kExtensionPackageCap = 16u << 20;
inline constexpr std::chrono::seconds kExtensionPackageTimeout{60};
inline constexpr std::chrono::seconds kExtensionManifestTimeout{15};
inline constexpr size_t kExtensionManifestCap = 1u << 20;

struct PluginCloud {
  std::string baseUrl;  // without a trailing "/"; empty: none
  std::function<int64_t()> nowNanos;
  // Test seam: applied to every client made here.
  std::function<void(net::ClientOptions&)> tuneClient;
};

// The package, refused unless its SHA-256 is the one the cloud's
// "/extension-version.json" names ("插件包校验失败：…").
Result<std::string> downloadPluginZip(const PluginCloud& cloud);

// The trimmed version of the first "manifest.json" entry that has one.
Result<std::string> manifestVersionFromZip(std::string_view zip);

// Unpacks the entries under folder (created 0700): a leading
// "kelo-erp-extension/" or "extension/" dropped, entries that would climb out
// or are hidden or links skipped, files 0600. Nothing on disk is deleted.
Status extractPluginZip(std::string_view zip, const std::string& folder);

struct PluginCheck {
  bool ok = false;
  std::string current, latest, err;
  bool hasUpdate = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("current", s.current);
    if (s.ok) {
      f("latest", s.latest);
      f("hasUpdate", s.hasUpdate);
    } else {
      f("err", s.err);
    }
  }
};

struct PluginUpdate {
  bool ok = false;
  std::string current, latest, err;
  bool updated = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("current", s.current);
    if (s.ok) {
      f("latest", s.latest);
      f("updated", s.updated);
    } else {
      f("err", s.err);
    }
  }
};

// extensionDir: the data folder's copy; desktopCopy: the desktop's
// "kelo-erp-extension" ("" without a desktop folder).
PluginCheck checkPluginUpdate(const std::string& extensionDir, const PluginCloud& cloud);
PluginUpdate updatePlugin(const std::string& extensionDir, const std::string& desktopCopy, const PluginCloud& cloud);

}  // namespace kelo::desk
