/*
 * Keeps fetched images by URL in memory and, when a folder is set, on disk. load() ties the layers
 * together: under a lock for that URL it tries memory, then disk, then the caller's fetch, and
 * fills the layers that missed. mu_ guards the items and their byte count, trimMu_ the trim state;
 * neither is held during a fetch or file access. A disk write may start a detached trimming thread
 * that shares ownership of the cache, so the object must live in a shared_ptr.
 */
#include "back/images/image_cache.h"

#include <thread>

#include "common/base/file_write.h"
#include "common/base/files.h"

namespace kelo {
namespace {

// A cache entry: 0644 as the umask leaves it, never flushed (a lost entry is
// fetched again). A temporary file of its own: an entry written by two
// processes sharing the folder must not be published torn.
const ReplaceOptions kEntryReplace{.mode = 0644, .exactMode = false, .temp = TempName::kUnique, .flush = Flush::kNone};

}  // namespace

ImageCache::ImageCache(std::string dir, ImageCacheOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

std::optional<CachedImage> ImageCache::get(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(url);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void ImageCache::put(const std::string& url, CachedImage item) {
  uint64_t size = item.data ? item.data->size() : 0;
  std::lock_guard<std::mutex> lock(mu_);
  // A replaced item gives its room back first.
  if (auto old = items_.find(url); old != items_.end()) {
    if (old->second.data) bytes_ -= old->second.data->size();
    items_.erase(old);
  }
  // Overflow empties the whole map instead of evicting single items: with a limit of 100, 80 held
  // and 30 arriving, only the new 30 remain. An item larger than the limit is still kept, alone.
  if (bytes_ + size > options_.memoryBytes) {
    items_.clear();
    bytes_ = 0;
  }
  items_[url] = std::move(item);
  bytes_ += size;
}

uint64_t ImageCache::memoryBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::optional<CachedImage> ImageCache::readDisk(const std::string& url) const {
  if (dir_.empty()) return std::nullopt;
  Result<std::string> bytes = readFile(imgCachePath(dir_, url));
  if (!bytes.ok()) return std::nullopt;
  CachedImage c;
  c.contentType = sniffMediaMime(*bytes);
  c.data = std::make_shared<const std::string>(std::move(*bytes));
  return c;
}

// Best effort: a failure is dropped silently, as the image is already in memory.
void ImageCache::writeDisk(const std::string& url, std::string_view bytes) {
  if (dir_.empty()) return;
  if (!makeDirs(dir_, 0755).ok()) return;
  if (!replaceFile(imgCachePath(dir_, url), bytes, kEntryReplace).ok()) return;
  maybeTrim();
}

Result<CachedImage> ImageCache::load(const std::string& url, const std::function<Result<std::string>()>& fetch) {
  KeyedLock flight(loads_, url);
  // A miss that waited here finds what the fetch before it kept.
  if (std::optional<CachedImage> hit = get(url)) return *hit;
  if (std::optional<CachedImage> disk = readDisk(url)) {
    put(url, *disk);
    return *disk;
  }
  Result<std::string> bytes = fetch();
  // Failures are not cached, so the next caller waiting on this URL fetches again.
  if (!bytes.ok()) return bytes.status();
  CachedImage img;
  img.contentType = sniffMediaMime(*bytes);
  img.data = std::make_shared<const std::string>(std::move(*bytes));
  put(url, img);
  writeDisk(url, *img.data);
  return img;
}

int ImageCache::loading(const std::string& url) const { return loads_.users(url); }

bool ImageCache::maybeTrim() {
  {
    std::lock_guard<std::mutex> lock(trimMu_);
    SysTime now = options_.clock->now();
    if (lastTrim_ && now - *lastTrim_ < options_.trimInterval) return false;
    // Set under the same lock as the check, so of several writers arriving together only one
    // starts a trim.
    lastTrim_ = now;
  }
  trimInBackground();
  return true;
}

void ImageCache::trimInBackground() {
  {
    std::lock_guard<std::mutex> lock(trimMu_);
    // Counted before the thread exists, so a waitForTrims() that follows cannot miss it.
    ++trimsRunning_;
  }
  std::thread([self = shared_from_this()] {
    trimImgCache(self->dir_, self->options_.diskBytes);
    std::lock_guard<std::mutex> lock(self->trimMu_);
    if (--self->trimsRunning_ == 0) self->trimIdle_.notify_all();
  }).detach();
}

void ImageCache::waitForTrims() {
  std::unique_lock<std::mutex> lock(trimMu_);
  trimIdle_.wait(lock, [this] { return trimsRunning_ == 0; });
}

}  // namespace kelo
