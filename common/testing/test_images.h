// Test images of every program: PNG and JPEG bytes of a painted picture made
// with libvips, and data URLs of them.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/image/generated_files.h"

namespace kelo::testing {

using Pixel = std::array<uint8_t, 4>;
using Painter = std::function<Pixel(int x, int y)>;

inline Painter solid(Pixel p) {
  return [p](int, int) { return p; };
}

// Deterministic noise: PNG compresses it badly, so JPEG is smaller.
inline Painter noise(uint8_t alpha = 255) {
  return [alpha](int x, int y) {
    uint32_t v = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return Pixel{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), alpha};
  };
}

// An encoded w×h image with `bands` bands (3: RGB, 4: RGBA); jpeg: quality 90.
inline std::string encodeImage(int w, int h, int bands, const Painter& paint, bool jpeg = false) {
  static std::once_flag once;
  std::call_once(once, [] { vips_init("kelo-tests"); });
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Pixel p = paint(x, y);
      for (int b = 0; b < bands; ++b) buf[(static_cast<size_t>(y) * w + x) * bands + b] = p[b];
    }
  VipsImage* raw = vips_image_new_from_memory(buf.data(), buf.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_copy(raw, &img, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  void* out = nullptr;
  size_t len = 0;
  int rc =
      jpeg ? vips_jpegsave_buffer(img, &out, &len, "Q", 90, nullptr) : vips_pngsave_buffer(img, &out, &len, nullptr);
  EXPECT_EQ(rc, 0);
  std::string bytes(static_cast<const char*>(out), len);
  g_free(out);
  g_object_unref(img);
  g_object_unref(raw);
  return bytes;
}

inline std::string dataURLOf(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + encodeBase64(bytes);
}

}  // namespace kelo::testing
