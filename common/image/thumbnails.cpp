#include "common/image/thumbnails.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/base/files.h"
#include "common/base/keyed_mutex.h"
#include "common/base/semaphore_place.h"
#include "common/image/image_codec.h"

namespace kelo {
namespace {

// Builds at once: a build is one serial decode on one libvips thread, so one
// per hardware thread fills the machine; at least two, so one slow source
// never holds every place; at most kMaxThumbBuilds, so a large host does not
// hold that many decodes and open sources at once.
constexpr std::ptrdiff_t kMaxThumbBuilds = 16;
std::counting_semaphore<>& buildPlaces() {
  static std::counting_semaphore<> places(
      std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 2, kMaxThumbBuilds));
  return places;
}

// Keys: thumbnail paths for builds, source paths for the trim of widths.
KeyedMutex& buildLocks() {
  static KeyedMutex keys;
  return keys;
}
KeyedMutex& trimLocks() {
  static KeyedMutex keys;
  return keys;
}

// Marks the thumbnail used. The clock, not UTIME_NOW: the kernel's coarse
// time would tie uses a few milliseconds apart. mtime stays, so the
// thumbnail's freshness and its Last-Modified do not change.
void touch(const std::string& thumbPath) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1].tv_nsec = UTIME_OMIT;
  (void)::utimensat(AT_FDCWD, thumbPath.c_str(), times, 0);
}

// "<source name>.t<digits>.jpg".
bool isThumbOf(std::string_view name, std::string_view sourceName) {
  if (name.size() <= sourceName.size() + 6 || name.substr(0, sourceName.size()) != sourceName) return false;
  std::string_view rest = name.substr(sourceName.size());
  if (rest.substr(0, 2) != ".t" || rest.substr(rest.size() - 4) != ".jpg") return false;
  std::string_view digits = rest.substr(2, rest.size() - 6);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Deletes the source's least recently used thumbnails beyond kMaxThumbWidths;
// `keep` (the one just built) stays. A failed deletion is skipped.
void trimWidths(const std::string& sourcePath, const std::string& keep) {
  size_t slash = sourcePath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sourcePath.substr(0, slash);
  std::string sourceName = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
  KeyedLock lock(trimLocks(), sourcePath);
  struct Entry {
    std::string path;
    timespec used;
  };
  std::vector<Entry> thumbs;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (!isThumbOf(e->d_name, sourceName)) continue;
    std::string path = joinPath(dir, e->d_name);
    struct stat st;
    if (path != keep && ::stat(path.c_str(), &st) == 0) thumbs.push_back({std::move(path), st.st_atim});
  }
  ::closedir(d);
  if (thumbs.size() < static_cast<size_t>(kMaxThumbWidths)) return;
  std::sort(thumbs.begin(), thumbs.end(), [](const Entry& a, const Entry& b) {
    if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
    if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec < b.used.tv_nsec;
    return a.path < b.path;
  });
  size_t extra = thumbs.size() + 1 - static_cast<size_t>(kMaxThumbWidths);
  for (size_t i = 0; i < extra; ++i) (void)::unlink(thumbs[i].path.c_str());
}

}  // namespace

bool thumbFresh(const std::string& thumbPath, const std::string& sourcePath) {
  struct stat t, s;
  if (::stat(thumbPath.c_str(), &t) != 0 || ::stat(sourcePath.c_str(), &s) != 0) return false;
  if (t.st_mtim.tv_sec != s.st_mtim.tv_sec) return t.st_mtim.tv_sec > s.st_mtim.tv_sec;
  return t.st_mtim.tv_nsec >= s.st_mtim.tv_nsec;
}

int thumbWidthFor(std::string_view w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || v < 32 || v > 1024) return 320;
  return v;
}

Thumb thumbnailFor(const std::string& sourcePath, int width, const ThumbOptions& options) {
  std::string thumb = sourcePath + ".t" + std::to_string(width) + ".jpg";
  if (thumbFresh(thumb, sourcePath)) {
    touch(thumb);
    return {thumb, std::nullopt};
  }
  KeyedLock lock(buildLocks(), thumb);
  // Another request may have built it while this one waited.
  if (thumbFresh(thumb, sourcePath)) {
    touch(thumb);
    return {thumb, std::nullopt};
  }
  Result<std::string> jpeg = [&] {
    SemaphorePlace place(buildPlaces());
    return options.build ? options.build(sourcePath, width)
                         : jpegThumbnail(sourcePath, width, options.quality, options.maxPixels);
  }();
  // Not decodable, too large, or already narrow enough: the source itself (a
  // missing source is the server's 404).
  if (!jpeg.ok()) return {sourcePath, std::nullopt};
  if (!writeFileAtomic(thumb, *jpeg).ok()) return {thumb, std::move(*jpeg)};
  touch(thumb);
  trimWidths(sourcePath, thumb);
  return {thumb, std::nullopt};
}

}  // namespace kelo
