// The caches of the image proxy: a memory map per server, emptied whole when
// it would overflow, and the disk folder "imgcache" of entries named
// imgCachePath, which survives restarts and is trimmed oldest first.
// Thread-safe: mu_ guards the map, trimMu_ the trim throttle, loads_ holds one
// miss per URL at a time; the disk entries are written through a temporary
// file of their own and a rename.
// DESIGN: a disk write may start one trim on a detached thread of its own (at
// most one every trimInterval), and start-up starts one more; the request never
// waits for it. The thread holds the cache alive; waitForTrims() lets tests
// see it end. A miss holds its URL's lock in loads_ while it fetches, so a
// second miss of that URL waits and then reads what the first kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "back/images/gen_services.h"
#include "common/base/keyed_mutex.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"

namespace kelo {

struct ImageCacheOptions {
  // Most bytes held in memory before the whole map is dropped.
  uint64_t memoryBytes = 200u << 20;
  // Largest total of ".img" entries on disk.
  uint64_t diskBytes = kImgCacheLimit;
  // Least time between two trims started by disk writes.
  std::chrono::seconds trimInterval{60};
  const Clock* clock = &systemClock();
};

struct CachedImage {
  std::string contentType;
  std::shared_ptr<const std::string> data;
};

class ImageCache : public std::enable_shared_from_this<ImageCache> {
 public:
  // dir "" keeps nothing on disk. Build with std::make_shared.
  ImageCache(std::string dir, ImageCacheOptions options);

  // Exact URL text.
  std::optional<CachedImage> get(const std::string& url) const;
  // When the new item would take the total over memoryBytes, the whole map is
  // dropped first; an item larger than that is still kept until the next put.
  void put(const std::string& url, CachedImage item);
  uint64_t memoryBytes() const;

  // The entry's bytes with the sniffed type; a miss when unreadable.
  std::optional<CachedImage> readDisk(const std::string& url) const;
  // Writes the entry (failures just end the write), then maybeTrim().
  void writeDisk(const std::string& url, std::string_view bytes);

  // A miss of url, one at a time per URL: memory, then the disk entry (kept in
  // memory), else fetch, whose bytes are kept in memory and on disk. A caller
  // that arrives while another fetches url waits for it and answers what it
  // kept; when that fetch failed, the caller fetches itself. fetch's failure is
  // the answer.
  Result<CachedImage> load(const std::string& url, const std::function<Result<std::string>()>& fetch);
  // Callers inside load(url) right now, the fetching one included.
  int loading(const std::string& url) const;

  // Starts trimImgCache on a background thread unless a trim started less than
  // trimInterval ago. True when one was started.
  bool maybeTrim();
  // Starts trimImgCache to diskBytes on a background thread now, outside the
  // throttle of the writes: the start-up trim.
  void trimInBackground();
  // Blocks until every trim started so far has ended.
  void waitForTrims();

  const std::string& dir() const { return dir_; }

 private:
  // Constant after construction.
  const std::string dir_;
  const ImageCacheOptions options_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, CachedImage> items_;  // GUARDED_BY(mu_)
  uint64_t bytes_ = 0;                                  // GUARDED_BY(mu_)

  KeyedMutex loads_;  // by URL: the miss being fetched

  std::mutex trimMu_;
  std::condition_variable trimIdle_;
  std::optional<SysTime> lastTrim_;  // GUARDED_BY(trimMu_)
  int trimsRunning_ = 0;             // GUARDED_BY(trimMu_)
};

}  // namespace kelo
