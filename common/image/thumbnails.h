// JPEG thumbnails kept beside their source image as source + ".t<width>.jpg",
// rebuilt when the source is newer.
//
// DESIGN: a build holds the lock of its thumbnail file (a keyed lock, so
// builds of other files go on) and then one of the build places shared by
// every build of the process (one per hardware thread, 2 to 16); a fresh
// thumbnail is answered without either.
// The freshness check runs again under the file's lock, so concurrent requests
// for one thumbnail build it once. After a build, the source keeps at most
// kMaxThumbWidths thumbnails: the least recently used (by access time, set on
// every use) are deleted under the source's own lock.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// Thumbnail widths kept on disk per source: a list page asks a handful, and a
// caller walking every width must not fill the folder with one image's copies.
inline constexpr int kMaxThumbWidths = 8;

// Both exist and the thumbnail is not older than the source.
bool thumbFresh(const std::string& thumbPath, const std::string& sourcePath);

// The `w` parameter: its decimal value when 32 to 1024, else 320.
int thumbWidthFor(std::string_view w);

struct ThumbOptions {
  // Images with more pixels are served as they are instead of decoded.
  uint64_t maxPixels = 100'000'000;
  int quality = 82;
  // Makes the JPEG; empty: jpegThumbnail with the fields above. Tests hold a
  // build here.
  std::function<Result<std::string>(const std::string& sourcePath, int width)> build;
};

// What answers a thumbnail request. Thread-compatible value type.
struct Thumb {
  // The file to serve: the thumbnail, or the source itself when it cannot be
  // decoded, is too large, or is not wider than the width asked.
  std::string path;
  // Set when the thumbnail was built but its file could not be written: these
  // bytes are the answer, not path.
  std::optional<std::string> jpeg;
};

// The source's `width`-pixel thumbnail, built when missing or older than the
// source and written atomically beside it.
Thumb thumbnailFor(const std::string& sourcePath, int width, const ThumbOptions& options = {});

}  // namespace kelo
