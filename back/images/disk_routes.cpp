// GET /api/v1/disk/usage and POST /api/v1/disk/clean-orphans: the folders'
// sizes with what emptying the trash would free, and the sweep of generated
// files no product refers to.
#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/images/disk_usage.h"
#include "back/images/images_routes.h"

namespace kelo {
namespace {

void handleDiskUsage(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  DiskUsage usage = folderUsage(c.generatedDir, c.imgCacheDir, c.dataDir);
  auto [count, freed] = trashFreedBytes(*c.store, c.generatedDir, c.imgCacheDir, u ? u->username : "", u && u->isAdmin);
  usage.trashCount = count;
  usage.trashFreedBytes = freed;
  writeJSON(w, 200, usage);
}

void handleCleanOrphans(ImagesContext& c, http::Request&, http::ResponseWriter& w) {
  if (c.generatedDir.empty()) return errJSON(w, 500, "图床目录未配置");
  Result<OrphanSweep> sweep = cleanOrphans(*c.store, c.generatedDir);
  if (!sweep.ok()) return errJSON(w, 500, "读取图床目录失败：" + sweep.status().message());
  writeJSON(w, 200, *sweep);
}

}  // namespace

std::vector<Route> diskRoutes(ImagesContext* c) {
  return {
      {"GET", "/api/v1/disk/usage", Access::kLogin, 0, false, bindRoute<handleDiskUsage>(c)},
      {"POST", "/api/v1/disk/clean-orphans", Access::kLogin, 0, false, bindRoute<handleCleanOrphans>(c)},
  };
}

}  // namespace kelo
