#include "back/images/disk_usage.h"

#include <sys/stat.h>

#include <filesystem>
#include <unordered_set>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/images/gen_services.h"
#include "back/library/product_routes.h"
#include "back/library/store.h"
#include "common/base/text.h"

namespace kelo {
namespace fs = std::filesystem;

namespace {

// The id part of a generated name: before the first "_", which must follow at
// least one character.
std::optional<std::string_view> idPart(std::string_view name) {
  size_t us = name.find('_');
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  return name.substr(0, us);
}

void addName(std::unordered_set<std::string>& out, std::string_view url) {
  if (std::optional<std::string> n = generatedFileNameFromURL(url)) out.insert(std::move(*n));
}

void addNames(std::unordered_set<std::string>& out, const std::optional<std::vector<std::string>>& urls) {
  if (!urls) return;
  for (const std::string& u : *urls) addName(out, u);
}

// Regular-file size without following links; nullopt when it cannot be read.
std::optional<uint64_t> fileSize(const fs::directory_entry& e) {
  std::error_code ec;
  uint64_t n = e.file_size(ec);
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

uint64_t dirSize(const std::string& folder) {
  if (folder.empty()) return 0;
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

bool isSubDir(const std::string& parent, const std::string& child) {
  if (parent.empty() || child.empty()) return false;
  std::error_code ec;
  fs::path p = fs::absolute(parent, ec);
  if (ec) return false;
  fs::path c = fs::absolute(child, ec);
  if (ec) return false;
  fs::path rel = c.lexically_normal().lexically_relative(p.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  std::string r = rel.string();
  return !(r == ".." || hasPrefix(r, "../"));
}

std::optional<std::string> generatedFileNameFromURL(std::string_view url) {
  std::string_view u = trimView(url);
  if (u.empty()) return std::nullopt;
  for (std::string_view marker : {std::string_view("/api/v1/images/generated/"), std::string_view("/generated/")}) {
    size_t at = u.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = u.substr(at + marker.size());
    rest = rest.substr(0, rest.find('?'));
    rest = trimView(rest);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::string stripThumb(std::string_view name) {
  size_t at = name.rfind(".t");
  if (at == std::string_view::npos || at == 0) return std::string(name);
  std::string_view rest = name.substr(at + 2);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != '.') return std::string(name);
  std::string_view ext = rest.substr(digits + 1);
  if (ext != "jpg" && ext != "png" && ext != "webp") return std::string(name);
  return std::string(name.substr(0, at));
}

DiskUsage folderUsage(const std::string& generatedDir, const std::string& cacheDir, const std::string& dataDir) {
  DiskUsage u;
  u.generatedBytes = static_cast<int64_t>(dirSize(generatedDir));
  u.cacheBytes = static_cast<int64_t>(dirSize(cacheDir));
  int64_t data = static_cast<int64_t>(dirSize(dataDir)) - u.cacheBytes;
  if (isSubDir(dataDir, generatedDir)) data -= u.generatedBytes;
  u.dataBytes = data < 0 ? 0 : data;
  u.totalBytes = u.generatedBytes + u.cacheBytes + u.dataBytes;
  return u;
}

std::unordered_set<std::string> generatedFileNames(Store& store) {
  // Stored records are never changed in place, so the names are read from
  // the references after the lock is released: the lock covers one copy of
  // the list, not the parsing of every address.
  std::vector<ProductRef> refs = store.WithLock([](LockedStore& l) { return l.products(); });
  std::unordered_set<std::string> names;
  names.reserve(refs.size() * 8);
  // Every record's images: one left as its bytes is decoded for this pass
  // alone, not kept.
  for (const ProductRef& ref : refs) {
    const std::shared_ptr<const Product> p = ref.transient();
    addNames(names, p->images);
    for (const std::string& u : p->originalImages) addName(names, u);
    addNames(names, p->optimized.suite);
    addName(names, p->sizeChart);
    addName(names, p->optimized.cover);
    addName(names, p->optimized.sizeChart);
    if (p->variations)
      for (const Variation& v : *p->variations)
        for (const std::string& u : v.images) addName(names, u);
    if (p->models)
      for (const Model& m : *p->models) addName(names, m.image);
  }
  return names;
}

Result<OrphanSweep> cleanOrphans(Store& store, const std::string& generatedDir) {
  std::set<std::string> ids = store.ProductIDSet();
  std::unordered_set<std::string> referenced = generatedFileNames(store);
  std::error_code ec;
  fs::directory_iterator it(generatedDir, ec), end;
  if (ec) return Status(Code::kIO, ec.message());
  OrphanSweep out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (referenced.count(stripThumb(name))) continue;
    std::optional<std::string_view> id = idPart(name);
    if (!id || ids.count(std::string(*id))) continue;
    std::optional<uint64_t> size = fileSize(*it);
    if (!size) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec) && !rec) {
      ++out.removed;
      out.freedBytes += static_cast<int64_t>(*size);
    }
  }
  return out;
}

std::pair<int64_t, int64_t> trashFreedBytes(Store& store, const std::string& generatedDir,
                                            const std::string& imgCacheDir, const std::string& owner, bool isAdmin) {
  std::vector<ProductEntry> trashed = store.ListTrashRefs(Scope{owner, isAdmin});
  if (trashed.empty()) return {0, 0};
  int64_t bytes = 0;
  if (!generatedDir.empty()) {
    std::unordered_set<std::string> trashedIDs;
    for (const ProductEntry& e : trashed) trashedIDs.insert(e.product.id());
    std::error_code ec;
    fs::directory_iterator it(generatedDir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec)) continue;
      std::string name = it->path().filename().string();
      std::optional<std::string_view> id = idPart(name);
      if (!id || !trashedIDs.count(std::string(*id))) continue;
      if (std::optional<uint64_t> n = fileSize(*it)) bytes += static_cast<int64_t>(*n);
    }
  }
  if (!imgCacheDir.empty()) {
    for (const ProductEntry& e : trashed)
      for (const std::string& url : collectExternalImageURLs(*e.product)) {
        struct stat st {};
        std::string path = imgCachePath(imgCacheDir, url);
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<int64_t>(st.st_size);
      }
  }
  return {static_cast<int64_t>(trashed.size()), bytes};
}

}  // namespace kelo
