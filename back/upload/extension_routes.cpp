// The extension download: the unpacked extension folder zipped on each
// request, so what is served is always what is on disk.
#include <sys/stat.h>

#include "back/frame/api.h"
#include "back/upload/extension_package.h"
#include "back/upload/upload_routes.h"
#include "common/base/files.h"

namespace kelo {
namespace {

void handleExtensionDownload(UploadContext& c, http::Request&, http::ResponseWriter& w) {
  if (c.extensionDir.empty()) {
    errJSON(w, 404, "未配置插件目录");
    return;
  }
  struct stat st {};
  if (::stat(joinPath(c.extensionDir, "manifest.json").c_str(), &st) != 0) {
    errJSON(w, 404, "插件目录不存在或缺少 manifest.json");
    return;
  }
  Result<std::string> zip = zipExtension(c.extensionDir);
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

}  // namespace

std::vector<Route> extensionRoutes(UploadContext* c) {
  return {
      {"GET", "/api/v1/extension/download", Access::kPublic, 0, false, bindRoute<handleExtensionDownload>(c)},
  };
}

}  // namespace kelo
