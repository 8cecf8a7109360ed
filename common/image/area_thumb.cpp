/*
 * Turns an image file into a smaller opaque JPEG: decode to RGBA, average, flatten, encode. For
 * each destination row and column, box picks a source range; scaleArea averages the four channels
 * over that rectangle and passes the means through overWhite. Calls share no state.
 */
#include "common/image/area_thumb.h"

#include <algorithm>
#include <vector>

namespace kelo {
namespace {

// The source rows (or columns) [begin, end) of destination index i.
void box(int i, double step, int size, int& begin, int& end) {
  // Truncating both ends lets neighbouring boxes meet without gap or overlap when shrinking: 5
  // source columns into 2 give a step of 2.5 and the ranges [0, 2) and [2, 5).
  begin = static_cast<int>(i * step);
  end = std::min(size, static_cast<int>((i + 1) * step));
  if (end <= begin) end = begin + 1;
  // For a size of at least 1 the range ends up inside the source and never empty, so scaleArea's
  // divisor n is never zero.
  begin = std::min(begin, size - 1);
  end = std::min(end, size);
}

}  // namespace

RGB overWhite(int r, int g, int b, int a) {
  if (a >= 255) return {uint8_t(r), uint8_t(g), uint8_t(b)};
  if (a <= 0) return {255, 255, 255};
  auto mix = [a](int c) { return uint8_t((255 * (255 - a) + c * a) / 255); };
  return {mix(r), mix(g), mix(b)};
}

Pixels scaleArea(const Pixels& src, int width, int height) {
  Pixels out;
  out.width = width;
  out.height = height;
  out.channels = 3;
  out.bytes.resize(static_cast<size_t>(width) * height * 3);
  const double sy = static_cast<double>(src.height) / height;
  const double sx = static_cast<double>(src.width) / width;
  std::vector<int> x0(width), x1(width);
  for (int j = 0; j < width; ++j) box(j, sx, src.width, x0[j], x1[j]);
  const auto* px = reinterpret_cast<const uint8_t*>(src.bytes.data());
  size_t o = 0;
  for (int i = 0; i < height; ++i) {
    int y0, y1;
    box(i, sy, src.height, y0, y1);
    for (int j = 0; j < width; ++j) {
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = px + (static_cast<size_t>(y) * src.width + x0[j]) * 4;
        for (int x = x0[j]; x < x1[j]; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1[j] - x0[j]);
      RGB c = overWhite(int(sum[0] / n), int(sum[1] / n), int(sum[2] / n), int(sum[3] / n));
      out.bytes[o++] = char(c.r);
      out.bytes[o++] = char(c.g);
      out.bytes[o++] = char(c.b);
    }
  }
  return out;
}

Result<std::string> areaThumbnail(const std::string& path, int width, int quality, uint64_t maxPixels) {
  Result<Pixels> src = decodeRGBA(path, maxPixels);
  if (!src.ok()) return src.status();
  if (width <= 0 || width >= src->width) return Status(Code::kInvalid, "无需缩小");
  // The product is taken in 64 bits so it cannot overflow int. 1000 × 333 at width 300 gives 99
  // rows; a very flat image still gets 1.
  int height = std::max(1, static_cast<int>(static_cast<int64_t>(src->height) * width / src->width));
  return encodeRGBJPEG(scaleArea(*src, width, height), quality);
}

}  // namespace kelo
