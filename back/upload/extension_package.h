// The browser extension as a download: the extension folder packed into one
// zip archive in memory, built again only when the folder's files change, and
// the version its manifest announces. The desktop checks the package by
// SHA-256, so an unchanged folder must give the same bytes every time: entries
// in walk order, no times, one fixed deflate level. Only regular files are
// packed; no symbolic link inside the folder is followed, so a link to a data
// file cannot publish it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/status.h"

namespace kelo {

// Prefix of every entry name; also the folder the archive unpacks into.
inline constexpr const char* kExtensionEntryRoot = "kelo-erp-extension/";

// The trimmed text `version` of folder/"manifest.json"; "" when folder is
// empty, the file cannot be read, it is not a JSON object, or it has no
// `version` text. Read once at start: the pairing list announces it as
// latestVersion.
std::string readExtensionVersion(const std::string& folder);

// The archive: one deflate entry per regular file under folder, named
// kExtensionEntryRoot plus its "/"-joined relative path. Folders named ".git"
// or "node_modules" (the folder itself included) are left out with their
// contents, and so are files whose name begins with "."; symbolic links and
// special files are skipped. Any folder or file that cannot be read is the
// error ("open <path>: permission denied"); nothing partial is returned.
// Thread-safe: a pure function over the file system.
Result<std::string> zipExtension(const std::string& folder);

// One built archive, shared by every answer that sends it.
struct ExtensionPackage {
  std::shared_ptr<const std::string> bytes;
  std::string etag;  // the quoted SHA-256 of bytes, in lower-case hex
};

// The archive of the last folder state seen, so that downloads of an
// unchanged folder share one copy instead of each building its own. Each Get
// walks the folder for its signature (names, sizes, times; no file is read)
// and builds only when that differs from the one the cached archive was built
// from. Thread-safe; internal mutex, held while an archive is built, so that
// requests arriving after a change wait for that one build.
class ExtensionPackageCache {
 public:
  // The archive of folder as it is now; the error of the walk or the build
  // (nothing is cached then).
  Result<ExtensionPackage> Get(const std::string& folder);

  // How many archives have been built.
  uint64_t Builds() const;

 private:
  mutable std::mutex mu_;
  std::string folder_;        // GUARDED_BY(mu_) what package_ was built from
  std::string signature_;     // GUARDED_BY(mu_)
  ExtensionPackage package_;  // GUARDED_BY(mu_) bytes null: none built yet
  uint64_t builds_ = 0;       // GUARDED_BY(mu_)
};

}  // namespace kelo
