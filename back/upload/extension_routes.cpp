// The extension download: the unpacked extension folder as a zip archive,
// built again whenever its files change, so what is served is always what is
// on disk; unchanged, every download sends the one cached copy.
#include <sys/stat.h>

#include <string_view>

#include "back/frame/api.h"
#include "back/upload/extension_package.h"
#include "back/upload/upload_routes.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// True when an If-None-Match value names etag: "*" or one of its
// comma-separated tags, weak or strong (a GET compares weakly).
bool noneMatchHits(std::string_view header, std::string_view etag) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = trimView(header.substr(start, end - start));
    if (hasPrefix(tag, "W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

void handleExtensionDownload(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  if (c.extensionDir.empty()) {
    errJSON(w, 404, "未配置插件目录");
    return;
  }
  struct stat st {};
  if (::stat(joinPath(c.extensionDir, "manifest.json").c_str(), &st) != 0) {
    errJSON(w, 404, "插件目录不存在或缺少 manifest.json");
    return;
  }
  Result<ExtensionPackage> zip = c.extensionPackages->Get(c.extensionDir);
  if (!zip.ok()) {
    errJSON(w, 500, "打包插件失败：" + zip.status().message());
    return;
  }
  Headers& h = w.header();
  h.set("ETag", zip->etag);
  if (std::string_view inm = r.headers.get("If-None-Match"); !inm.empty() && noneMatchHits(inm, zip->etag)) {
    w.writeHeader(304);
    return;
  }
  h.set("Content-Type", "application/zip");
  h.set("Content-Disposition", "attachment; filename=\"kelo-erp-extension.zip\"");
  h.set("Content-Length", std::to_string(zip->bytes->size()));
  w.writeHeader(200);
  // Held until the last byte is out, so a new build never frees what a slow
  // reader is still being sent.
  w.write(*zip->bytes);
}

}  // namespace

std::vector<Route> extensionRoutes(UploadContext* c) {
  return {
      {"GET", "/api/v1/extension/download", Access::kPublic, 0, false, bindRoute<handleExtensionDownload>(c)},
  };
}

}  // namespace kelo
