/*
 * Pins the blend over white with a table of single pixels, then scales small hand-made RGBA images
 * and compares the output bytes with means worked out by hand.
 */
#include <gtest/gtest.h>

#include "common/image/area_thumb.h"

namespace kelo {
namespace {

TEST(AreaThumb, OverWhite) {
  struct Case {
    int r, g, b, a;
    RGB want;
  };
  // Black at alpha 128 lets 255 - 128 = 127 of the white through; alpha 0 gives plain white
  // whatever the colour.
  const Case cases[] = {
      {0, 0, 0, 128, {127, 127, 127}}, {10, 20, 30, 255, {10, 20, 30}}, {10, 20, 30, 0, {255, 255, 255}},
      {255, 0, 0, 1, {255, 254, 254}}, {0, 0, 0, 254, {1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(overWhite(c.r, c.g, c.b, c.a), c.want) << c.r << "," << c.a;
}

Pixels rgba(int w, int h, std::initializer_list<uint8_t> px) {
  Pixels p{w, h, 4, std::string(px.begin(), px.end())};
  return p;
}

TEST(AreaThumb, EachPixelIsTheMeanOfItsBox) {
  // 4×2 to 2×1: each box is 2×2.
  Pixels src = rgba(4, 2, {0,   0,   0,   255, 100, 100, 100, 255, 10, 10, 10, 255, 10, 10, 10, 255,
                           200, 200, 200, 255, 101, 101, 101, 255, 10, 10, 10, 0,   10, 10, 10, 0});
  Pixels out = scaleArea(src, 2, 1);
  // Two pixels of three bytes: the output has no alpha.
  ASSERT_EQ(out.bytes.size(), 6u);
  // (0+100+200+101)/4 = 100; the second box's alpha is 127: 10 drawn over white.
  EXPECT_EQ(std::string(out.bytes.substr(0, 3)), std::string(3, char(100)));
  // (255+255+0+0)/4 = 127.5, cut to 127 before the blend.
  RGB second = overWhite(10, 10, 10, 127);
  EXPECT_EQ(uint8_t(out.bytes[3]), second.r);
  // Scaling 3 rows to 2: boxes of rows [0,1) and [1,3).
  Pixels tall = rgba(1, 3, {30, 30, 30, 255, 60, 60, 60, 255, 90, 90, 90, 255});
  Pixels two = scaleArea(tall, 1, 2);
  EXPECT_EQ(uint8_t(two.bytes[0]), 30);
  // (60+90)/2 = 75.
  EXPECT_EQ(uint8_t(two.bytes[3]), 75);
}

}  // namespace
}  // namespace kelo
