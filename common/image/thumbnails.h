// JPEG thumbnails kept beside their source image as source + ".t<width>.jpg",
// rebuilt when the source is newer.
//
// DESIGN: thumbnail builds are serialised by one process-wide mutex (a fresh
// thumbnail is answered without it); the freshness check runs again under the
// mutex so concurrent requests for one thumbnail build it once.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// Both exist and the thumbnail is not older than the source.
bool thumbFresh(const std::string& thumbPath, const std::string& sourcePath);

// The `w` parameter: its decimal value when 32 to 1024, else 320.
int thumbWidthFor(std::string_view w);

struct ThumbOptions {
  // Images with more pixels are served as they are instead of decoded.
  uint64_t maxPixels = 100'000'000;
  int quality = 82;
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
