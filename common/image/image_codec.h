// Decoding, scaling and JPEG encoding of PNG and JPEG images through libvips.
// Thread-safe: libvips is started once on first use and its operation cache is
// off, so a rewritten file is always decoded afresh; each call runs on one
// libvips worker, so callers in parallel share the cores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The JPEG of the PNG or JPEG file scaled to `width` (height in proportion,
// rounded down) with a Catmull-Rom kernel, transparency drawn over white. A
// JPEG far wider than `width` is decoded at 1/2, 1/4 or 1/8 of its size first,
// never below twice the thumbnail. EXIF orientation is not applied.
// Fails (Code::kInvalid) for anything else, an image of more than maxPixels
// pixels, or one not wider than `width`; the caller then uses the source.
// `source` receives the source's size when its header was read.
Result<std::string> jpegThumbnail(const std::string& path, int width, int quality, uint64_t maxPixels,
                                  ImageSize* source = nullptr);

// 8-bit pixels, row after row, `channels` bytes each.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::string bytes;
};

// The PNG or JPEG file as non-premultiplied sRGB with alpha (4 channels);
// fails (Code::kInvalid) for anything else or more than maxPixels pixels.
Result<Pixels> decodeRGBA(const std::string& path, uint64_t maxPixels);

// Opaque RGB pixels (3 channels) as a JPEG at `quality`.
Result<std::string> encodeRGBJPEG(const Pixels& rgb, int quality);

// The PNG bytes re-encoded as JPEG at `quality`, transparency over white.
Result<std::string> pngToJPEG(std::string_view png, int quality, uint64_t maxPixels);

}  // namespace kelo
