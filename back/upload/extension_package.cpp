#include "back/upload/extension_package.h"

#include <sys/stat.h>

#include "back/frame/api.h"
#include "common/base/files.h"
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

Result<std::string> zipExtension(const std::string& folder) {
  return zipFolder(folder, {.entryRoot = kExtensionEntryRoot, .skippedFolders = {".git", "node_modules"}});
}

}  // namespace kelo
