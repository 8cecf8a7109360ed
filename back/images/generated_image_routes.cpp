// GET /api/v1/images/generated/{filename}: a generated file, or with w= its
// JPEG thumbnail.
#include <sys/stat.h>

#include <string>

#include "back/frame/api.h"
#include "back/images/gen_images.h"
#include "back/images/images_routes.h"
#include "common/http/serve_file.h"

namespace kelo {
namespace {

void handleGeneratedImage(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  w.header().set("Cache-Control", kTokenImageCaching);
  std::string name(r.param("filename"));
  if (!isGeneratedName(name)) {
    errJSON(w, 400, "文件名非法");
    return;
  }
  std::string path = resolveGeneratedFile(c.generatedDir, c.dataDir, name);
  std::string width = r.query("w");
  // A link in the folder could point anywhere; nor may one become a thumbnail.
  struct stat st;
  if (width.empty() || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    serveFile(r, w, path);
    return;
  }
  serveGeneratedThumb(r, w, path, thumbWidthFor(width));
}

}  // namespace

std::vector<Route> generatedImageRoutes(ImagesContext* c) {
  return {
      {"GET", "/api/v1/images/generated/{filename}", Access::kLogin, 0, false, bindRoute<handleGeneratedImage>(c)},
  };
}

}  // namespace kelo
