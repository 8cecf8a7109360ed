// The extension's copy on the desktop: the folder sellers load into their own
// Chrome as an unpacked extension, rebuilt whole from the data folder's copy
// so files dropped from the extension go with it.
// Thread-safe: the install holds the unpacked extension's lock throughout.
#pragma once

#include <string>

#include "desk/backend/backend_launch.h"

namespace kelo::desk {

inline constexpr const char* kDesktopExtensionName = "kelo-erp-extension";

// What InstallExtensionToDesktop answers: {ok, path, version} or {ok, err}.
struct ExtensionInstallOut {
  bool ok = false;
  std::string path;
  std::string version;
  std::string err;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    if (s.ok) {
      f("path", s.path);
      f("version", s.version);
    } else {
      f("err", s.err);
    }
  }
};

// Unpacks the extension into extensionDir when due (ensureExtensionDir), then
// replaces "kelo-erp-extension" under desktop with a copy of it: folders 0700,
// files 0600. desktop "" means there is no desktop folder.
ExtensionInstallOut installExtensionToDesktop(const std::string& extensionDir, const BackendPayloads& payloads,
                                              const std::string& desktop);

// Copies the tree at from to to (created): folders 0700, files 0600; links
// and special files are left out. The first failure is answered.
Status copyTreePrivate(const std::string& from, const std::string& to);

}  // namespace kelo::desk
