#include "back/upload/extension_package.h"

#include <sys/stat.h>

#include "back/frame/api.h"
#include "back/frame/server.h"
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

void Server::handleExtensionDownload(http::Request&, http::ResponseWriter& w) {
  if (extensionDir.empty()) {
    errJSON(w, 404, "未配置插件目录");
    return;
  }
  struct stat st {};
  if (::stat(joinPath(extensionDir, "manifest.json").c_str(), &st) != 0) {
    errJSON(w, 404, "插件目录不存在或缺少 manifest.json");
    return;
  }
  Result<std::string> zip = zipExtension(extensionDir);
  if (!zip.ok()) {
    errJSON(w, 500, "打包插件失败：" + zip.status().message());
    return;
  }
  Headers& h = w.header();
  h.set("Content-Type", "application/zip");
  h.set("Content-Disposition", "attachment; filename=\"kelo-erp-extension.zip\"");
  h.set("Content-Length", std::to_string(zip->size()));
  w.writeHeader(200);
  w.write(*zip);
}

}  // namespace kelo
