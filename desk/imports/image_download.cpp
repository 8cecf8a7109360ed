/*
 * Fetches one outside image and writes it only after address, status, size and content have each
 * passed a check, so a refused answer leaves no file.
 */
#include "desk/imports/image_download.h"

#include <fmt/format.h>

#include "common/base/image_sniff.h"
#include "common/base/pdd_site.h"
#include "common/image/generated_files.h"
#include "common/net/addr_guard.h"

namespace kelo::desk {

Result<std::string> downloadImage(const std::string& url, const std::string& folder, const std::string& name) {
  if (!parseOutsideURL(url).ok()) return Invalid("图片地址无效");
  net::Request req;
  req.url = url;
  req.headers.set("User-Agent", kImageUserAgent);
  req.headers.set("Referer", kPddMobileRoot);
  Result<net::Response> r = GuardedClient::safe(kImageDownloadTimeout).send(std::move(req), kImageDownloadCap);
  if (!r.ok()) return r.status();
  if (r->status != 200) return Status(Code::kNetwork, fmt::format("下载图片 HTTP {}", r->status));
  // A body over the cap arrives cut off; it is refused here, because the sniff below could still
  // accept its beginning.
  if (r->truncated) return Invalid("图片超过 10 MB");
  if (sniffImageMimeStrict(r->body).empty()) return Invalid("图片响应格式无效");
  return writeGeneratedFile(folder, name, r->body, "/generated/");
}

}  // namespace kelo::desk
