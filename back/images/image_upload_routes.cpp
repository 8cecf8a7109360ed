// POST /api/v1/images/upload: a picture the seller picks (a size chart) stored
// as a generated file under a fresh name; the answer is its served address.
#include <string>

#include "back/frame/api.h"
#include "back/images/gen_images.h"
#include "back/images/images_routes.h"
#include "back/images/worker_messages.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

using worker_messages::URLAnswer;

// The decoder calls fields to learn which JSON name fills which member; a new member needs its own
// f() line there.
struct UploadImageRequest {
  std::string dataUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("dataUrl", s.dataUrl);
  }
};

// Checks run before anything touches the disk, so a refused picture leaves no file.
void handleUploadImage(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  UploadImageRequest req;
  if (!decodeBodyOrReply(r, w, req, "请求体解析失败：")) return;
  // A view into req.dataUrl, as is header below: req has to stay alive and unchanged while they
  // are used.
  std::string_view data = trimView(req.dataUrl);
  if (!hasPrefix(data, "data:image/")) return errJSON(w, 400, "请上传图片（仅支持图片文件）");
  size_t comma = data.find(',');
  if (comma == std::string_view::npos) return errJSON(w, 400, "图片数据格式错误");
  std::string_view header = data.substr(0, comma);
  // Stays "png" for types not matched below, such as GIF.
  std::string ext = "png";
  if (containsText(header, "image/jpeg") || containsText(header, "image/jpg"))
    ext = "jpg";
  else if (containsText(header, "image/webp"))
    ext = "webp";
  std::string bytes;
  if (!decodeBase64(data.substr(comma + 1), bytes)) return errJSON(w, 400, "图片解码失败：illegal base64 data");
  // The limit counts decoded bytes, and a picture of exactly kMaxImageBytes passes.
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return errJSON(w, 400, "图片大小超出限制（≤20MB）");
  if (c.generatedDir.empty()) return errJSON(w, 500, "图床目录未配置");
  if (Status st = makeDirs(c.generatedDir, 0700); !st.ok()) return errJSON(w, 500, "创建图床目录失败：" + st.message());
  // The new UUID keeps uploads from overwriting each other; the request influences only the choice
  // among three fixed extensions.
  std::string name = newUUID() + "_sizechart." + ext;
  if (Status st = writeFileAtomic(joinPath(c.generatedDir, name), bytes); !st.ok())
    return errJSON(w, 500, "保存图片失败：" + st.message());
  // Sent only after the file is written, so the address never points at a failed save.
  writeJSON(w, 200, URLAnswer{std::string(kServedGeneratedPrefix) + name});
}

}  // namespace

std::vector<Route> imageUploadRoutes(ImagesContext* c) {
  return {
      {"POST", "/api/v1/images/upload", Access::kLogin, 32 * MiB, false, bindRoute<handleUploadImage>(c)},
  };
}

}  // namespace kelo
