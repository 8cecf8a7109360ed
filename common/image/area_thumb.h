// Thumbnails made by averaging each destination pixel's whole source box,
// transparency drawn over white: the desktop's image server answers these.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/status.h"
#include "common/image/image_codec.h"

namespace kelo {

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// The colour of (r, g, b) at alpha a drawn over white.
RGB overWhite(int r, int g, int b, int a);

// RGBA source (4 channels) to an opaque width × height RGB image (3 channels):
// every destination pixel the integer mean of its source box, then overWhite.
Pixels scaleArea(const Pixels& rgba, int width, int height);

// The PNG or JPEG file's `width`-pixel JPEG (height in proportion, truncated)
// made with scaleArea. Fails (Code::kInvalid) for anything else, more than
// maxPixels pixels, or a source not wider than `width`.
Result<std::string> areaThumbnail(const std::string& path, int width, int quality, uint64_t maxPixels);

}  // namespace kelo
