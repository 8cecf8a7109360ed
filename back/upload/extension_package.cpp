#include "back/upload/extension_package.h"

#include <sys/stat.h>

#include "back/frame/api.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/zip/folder_zip.h"

namespace kelo {
namespace {

struct Manifest {
  std::string version;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version);
  }
};

}  // namespace

std::string readExtensionVersion(const std::string& folder) {
  if (folder.empty()) return "";
  Result<std::string> bytes = readFile(joinPath(folder, "manifest.json"));
  if (!bytes.ok()) return "";
  Manifest m;
  if (!json::unmarshal(*bytes, m).ok()) return "";
  return trim(m.version);
}

namespace {

FolderZipOptions extensionZipOptions() {
  return {.entryRoot = kExtensionEntryRoot, .skippedFolders = {".git", "node_modules"}};
}

}  // namespace

Result<std::string> zipExtension(const std::string& folder) { return zipFolder(folder, extensionZipOptions()); }

Result<ExtensionPackage> ExtensionPackageCache::Get(const std::string& folder) {
  // Outside the lock: a walk is cheap next to a build, but not free.
  Result<std::string> signature = folderSignature(folder, extensionZipOptions());
  if (!signature.ok()) return signature.status();
  std::lock_guard<std::mutex> lock(mu_);
  if (package_.bytes && folder_ == folder && signature_ == *signature) return package_;
  Result<std::string> zip = zipExtension(folder);
  ++builds_;
  if (!zip.ok()) return zip.status();
  // A file changed during the build gives a newer signature at the next Get,
  // which then builds again.
  folder_ = folder;
  signature_ = std::move(*signature);
  package_.etag = "\"" + sha256Hex(*zip) + "\"";
  package_.bytes = std::make_shared<const std::string>(std::move(*zip));
  return package_;
}

uint64_t ExtensionPackageCache::Builds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return builds_;
}

}  // namespace kelo
