// Disk usage of the backend and the removal of generated images that nothing
// refers to any more. The folder walks hold no lock; the product store's lock
// is taken only inside its own look-ups. Pure functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// Total size of every non-folder entry under folder, links not followed;
// unreadable entries are skipped; an empty path or a missing folder gives 0.
uint64_t dirSize(const std::string& folder);

// Whether child lies inside parent (parent itself counts); false when either
// is empty. Lexical: neither path is resolved on disk.
bool isSubDir(const std::string& parent, const std::string& child);

// The generated-image file name an image address points at: what follows
// "/api/v1/images/generated/" (or else "/generated/"), cut at "?" and trimmed.
std::optional<std::string> generatedFileNameFromURL(std::string_view url);

// The source name of a thumbnail ("a_b.png.t64.jpg" -> "a_b.png"); any other
// name unchanged.
std::string stripThumb(std::string_view name);

// GET "/api/v1/disk/usage".
struct DiskUsage {
  int64_t generatedBytes = 0;
  int64_t cacheBytes = 0;
  int64_t dataBytes = 0;
  int64_t totalBytes = 0;
  int64_t trashCount = 0;
  int64_t trashFreedBytes = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("generatedBytes", s.generatedBytes);
    f("cacheBytes", s.cacheBytes);
    f("dataBytes", s.dataBytes);
    f("totalBytes", s.totalBytes);
    f("trashCount", s.trashCount);
    f("trashFreedBytes", s.trashFreedBytes);
  }
};

// The three folder sizes combined: dataBytes is the data folder without the
// cache, and without the generated folder when that lies inside it.
DiskUsage folderUsage(const std::string& generatedDir, const std::string& cacheDir, const std::string& dataDir);

struct OrphanSweep {
  bool ok = true;
  int64_t removed = 0;
  int64_t freedBytes = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("removed", s.removed);
    f("freedBytes", s.freedBytes);
  }
};

class Store;

// Generated-image file names any product refers to, trashed included. The
// store lock is held only to copy the list of records.
std::unordered_set<std::string> generatedFileNames(Store& store);

// Deletes every non-folder entry of generatedDir that no product refers to
// (thumbnails through stripThumb) and whose name's id part, before the first
// "_" after at least one character, is no product id. Names without such an
// id part are kept. The store lock is held only for the two look-ups.
Result<OrphanSweep> cleanOrphans(Store& store, const std::string& generatedDir);

// (trashed products in scope, bytes their generated and cached files take);
// an empty folder name leaves that folder out.
std::pair<int64_t, int64_t> trashFreedBytes(Store& store, const std::string& generatedDir,
                                            const std::string& imgCacheDir, const std::string& owner, bool isAdmin);

}  // namespace kelo
