#include "common/image/thumbnails.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "common/base/files.h"
#include "common/image/image_codec.h"

namespace kelo {
namespace {

std::mutex thumbGenMu;  // one thumbnail build at a time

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
  if (thumbFresh(thumb, sourcePath)) return {thumb, std::nullopt};
  std::lock_guard<std::mutex> lock(thumbGenMu);
  // Another request may have built it while this one waited.
  if (thumbFresh(thumb, sourcePath)) return {thumb, std::nullopt};
  Result<std::string> jpeg = jpegThumbnail(sourcePath, width, options.quality, options.maxPixels);
  // Not decodable, too large, or already narrow enough: the source itself (a
  // missing source is the server's 404).
  if (!jpeg.ok()) return {sourcePath, std::nullopt};
  if (writeFileAtomic(thumb, *jpeg).ok()) return {thumb, std::nullopt};
  return {thumb, std::move(*jpeg)};
}

}  // namespace kelo
