// JPEG thumbnails of awkward sources: turned, transparent, CMYK, grey, deep,
// tiny, extreme in shape, cut short, not images at all, and files whose
// header claims more pixels than may be decoded; and the shrunk decode of a
// large JPEG against a decode of every pixel.
#include "common/image/image_codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::image_codec_test {
namespace {

namespace fs = std::filesystem;

using RGB = std::array<int, 3>;

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(vips_init("image_codec_test"), 0); });
}

// Owns one reference.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  explicit Img(VipsImage* i) : p(i) {}
  Img(Img&& o) noexcept : p(o.p) { o.p = nullptr; }
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  ~Img() {
    if (p) g_object_unref(p);
  }
};

// A w×h image, `bands` bands of 8 bits, each pixel from f(x, y).
template <typename F>
Img pixels(int w, int h, int bands, F f) {
  startVips();
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::array<int, 4> px = f(x, y);
      for (int b = 0; b < bands; ++b) buf[(static_cast<size_t>(y) * w + x) * bands + b] = static_cast<uint8_t>(px[b]);
    }
  Img mem(vips_image_new_from_memory_copy(buf.data(), buf.size(), w, h, bands, VIPS_FORMAT_UCHAR));
  Img out;
  vips_copy(mem.p, &out.p, "interpretation", bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr);
  return out;
}

auto leftRightRGB(RGB left, RGB right, int half) {
  return [=](int x, int) {
    RGB c = x < half ? left : right;
    return std::array<int, 4>{c[0], c[1], c[2], 255};
  };
}

std::string saved(VipsImage* img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

std::string jpeg(int w, int h, RGB left = {200, 30, 40}, RGB right = {20, 40, 220}) {
  Img img = pixels(w, h, 3, leftRightRGB(left, right, w / 2));
  return saved(img.p, ".jpg[Q=95]");
}

std::string exifTurnedJPEG() {
  Img img = pixels(400, 200, 3, leftRightRGB({200, 30, 40}, {20, 40, 220}, 200));
  Img turned;
  vips_copy(img.p, &turned.p, nullptr);
  vips_image_set_int(turned.p, VIPS_META_ORIENTATION, 6);
  std::string bytes = saved(turned.p, ".jpg[Q=95]");
  Img back(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  int orientation = 0;
  EXPECT_TRUE(back.p && vips_image_get_int(back.p, VIPS_META_ORIENTATION, &orientation) == 0 && orientation == 6)
      << "the fixture lost its orientation";
  return bytes;
}

// Colours inside the printing gamut, so the round trip keeps them.
const RGB kInkRed{190, 60, 50}, kInkBlue{60, 110, 170};

std::string cmykJPEG() {
  Img img = pixels(400, 200, 3, leftRightRGB(kInkRed, kInkBlue, 200));
  Img cmyk;
  EXPECT_EQ(vips_colourspace(img.p, &cmyk.p, VIPS_INTERPRETATION_CMYK, nullptr), 0) << vips_error_buffer();
  return saved(cmyk.p, ".jpg[Q=95]");
}

std::string greyJPEG() {
  Img img = pixels(400, 200, 1, [](int x, int) { return std::array<int, 4>{x < 200 ? 40 : 220, 0, 0, 0}; });
  return saved(img.p, ".jpg[Q=95]");
}

std::string alphaPNG() {
  Img img = pixels(400, 200, 4, [](int x, int) {
    return x < 200 ? std::array<int, 4>{0, 0, 0, 0} : std::array<int, 4>{20, 40, 220, 255};
  });
  return saved(img.p, ".png");
}

std::string deepPNG() {
  Img img = pixels(400, 200, 3, leftRightRGB({200, 30, 40}, {20, 40, 220}, 200));
  Img deep;
  vips_colourspace(img.p, &deep.p, VIPS_INTERPRETATION_RGB16, nullptr);
  return saved(deep.p, ".png");
}

std::string png(int w, int h) {
  Img img = pixels(w, h, 3, leftRightRGB({200, 30, 40}, {20, 40, 220}, w / 2));
  return saved(img.p, ".png");
}

// Detail that a shrunk decode could lose: noise over a colour gradient.
std::string noisyJPEG(int w, int h) {
  uint32_t seed = 12345;
  Img img = pixels(w, h, 3, [&](int x, int y) {
    seed = seed * 1103515245u + 12345u;
    int n = static_cast<int>((seed >> 16) % 41) - 20;
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    return std::array<int, 4>{clamp(255 * x / w + n), clamp(255 * y / h + n), clamp(128 + n), 255};
  });
  return saved(img.p, ".jpg[Q=90]");
}

// The first half of the file: a download that stopped.
std::string cutShort(std::string bytes) { return bytes.substr(0, bytes.size() / 2); }

uint32_t crc32(std::string_view b) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : b) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void putBE16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
void putBE32(std::string& b, size_t at, uint32_t v) {
  putBE16(b, at, v >> 16);
  putBE16(b, at + 2, v & 0xFFFF);
}

// A small JPEG whose frame header claims w×h.
std::string jpegClaiming(int w, int h) {
  std::string b = jpeg(64, 64);
  size_t sof = b.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  putBE16(b, sof + 5, static_cast<uint32_t>(h));
  putBE16(b, sof + 7, static_cast<uint32_t>(w));
  return b;
}

// A small PNG whose header chunk claims w×h, its checksum mended.
std::string pngClaiming(int w, int h) {
  std::string b = png(64, 64);
  // signature (8), length (4), "IHDR" (4), width, height, then 5 bytes more.
  putBE32(b, 16, static_cast<uint32_t>(w));
  putBE32(b, 20, static_cast<uint32_t>(h));
  putBE32(b, 29, crc32(std::string_view(b).substr(12, 17)));
  return b;
}

// Holds its bytes: libvips reads them lazily.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::shared_ptr<const std::string> bytes;
  Img img;
  RGB at(int x, int y) const {
    double* v = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(img.p, &v, &n, x, y, nullptr), 0);
    RGB c{};
    for (int i = 0; i < 3 && i < n; ++i) c[i] = static_cast<int>(std::lround(v[i]));
    g_free(v);
    return c;
  }
};

Decoded decode(const std::string& bytes) {
  Decoded d;
  d.bytes = std::make_shared<const std::string>(bytes);
  d.img.p = vips_image_new_from_buffer(d.bytes->data(), d.bytes->size(), "", nullptr);
  EXPECT_NE(d.img.p, nullptr) << vips_error_buffer();
  if (!d.img.p) return d;
  d.width = vips_image_get_width(d.img.p);
  d.height = vips_image_get_height(d.img.p);
  d.bands = vips_image_get_bands(d.img.p);
  return d;
}

class JPEGThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-codec-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& bytes) {
    std::string path = dir_ + "/source-" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

TEST_F(JPEGThumbnailTest, AwkwardSources) {
  struct Probe {
    int x, y;
    RGB want;
    int tolerance;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int width;
    // Unset: no thumbnail, the caller serves the source.
    std::optional<ImageSize> thumb;
    // The size read from the header; unset: none could be read.
    std::optional<ImageSize> source;
    std::vector<Probe> probes = {};
  };
  const RGB red{200, 30, 40}, blue{20, 40, 220}, white{255, 255, 255};
  const uint64_t kCap = 100'000'000;
  const Case cases[] = {
      // The stored orientation is not applied: the raw pixels, red on the left.
      {"JPEG turned by its EXIF orientation",
       exifTurnedJPEG(),
       100,
       ImageSize{100, 50},
       ImageSize{400, 200},
       {{10, 25, red, 12}, {90, 25, blue, 12}}},
      {"PNG with transparency",
       alphaPNG(),
       100,
       ImageSize{100, 50},
       ImageSize{400, 200},
       {{10, 25, white, 6}, {90, 25, blue, 12}}},
      {"CMYK JPEG",
       cmykJPEG(),
       100,
       ImageSize{100, 50},
       ImageSize{400, 200},
       {{10, 25, kInkRed, 24}, {90, 25, kInkBlue, 24}}},
      {"grey JPEG",
       greyJPEG(),
       100,
       ImageSize{100, 50},
       ImageSize{400, 200},
       {{10, 25, {40, 40, 40}, 8}, {90, 25, {220, 220, 220}, 8}}},
      {"16-bit PNG", deepPNG(), 100, ImageSize{100, 50}, ImageSize{400, 200}, {{10, 25, red, 12}, {90, 25, blue, 12}}},
      {"1×1 PNG", png(1, 1), 32, std::nullopt, ImageSize{1, 1}},
      {"1×1 JPEG", jpeg(1, 1), 32, std::nullopt, ImageSize{1, 1}},
      // Shrunk at load by 8 with a strip one pixel high left.
      {"thin strip keeps one row", jpeg(4000, 3), 320, ImageSize{320, 1}, ImageSize{4000, 3}},
      {"tall odd size", jpeg(501, 4501), 32, ImageSize{32, 287}, ImageSize{501, 4501}},
      {"odd size rounds its height down",
       jpeg(2001, 1499),
       100,
       ImageSize{100, 74},
       ImageSize{2001, 1499},
       {{10, 37, red, 12}, {90, 37, blue, 12}}},
      {"JPEG cut short", cutShort(noisyJPEG(400, 200)), 100, std::nullopt, ImageSize{400, 200}},
      {"PNG cut short", cutShort(png(400, 200)), 100, std::nullopt, ImageSize{400, 200}},
      {"not an image", "plain text, not pixels", 64, std::nullopt, std::nullopt},
      {"JPEG magic then junk", std::string("\xFF\xD8\xFF", 3) + std::string(200, 'j'), 64, std::nullopt, std::nullopt},
      {"JPEG claiming 60000×60000", jpegClaiming(60000, 60000), 320, std::nullopt, ImageSize{60000, 60000}},
      {"PNG claiming 50000×50000", pngClaiming(50000, 50000), 320, std::nullopt, ImageSize{50000, 50000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageSize source;
    Result<std::string> got = jpegThumbnail(file(c.bytes), c.width, 82, kCap, &source);
    if (c.source) {
      EXPECT_EQ(source.width, c.source->width);
      EXPECT_EQ(source.height, c.source->height);
    } else {
      EXPECT_EQ(source.width, 0);
    }
    if (!c.thumb) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    Decoded d = decode(*got);
    EXPECT_EQ(got->substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(d.width, c.thumb->width);
    EXPECT_EQ(d.height, c.thumb->height);
    EXPECT_EQ(d.bands, 3);
    for (const Probe& p : c.probes) {
      RGB at = d.at(p.x, p.y);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(at[i], p.want[i], p.tolerance) << "at " << p.x << "," << p.y;
    }
  }
}

// A cut-short JPEG decoded at every shrink: libvips pads the missing rows
// with grey unless its error reaches the encoder, and a lost error shows only
// now and then, so each shrink is tried several times.
TEST_F(JPEGThumbnailTest, CutShortJPEGIsNeverAThumbnail) {
  const std::string path = file(cutShort(noisyJPEG(400, 200)));
  for (int width : {200, 100, 50, 25})
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(jpegThumbnail(path, width, 82, 100'000'000).ok()) << width;
}

// A large JPEG may be decoded at a fraction of its size; the thumbnail must
// still look like one made from every pixel.
TEST_F(JPEGThumbnailTest, ShrunkDecodeLooksLikeAFullOne) {
  struct Case {
    int w, h, width;
  } cases[] = {{2400, 1600, 100}, {2400, 1600, 200}, {1600, 1200, 320}, {640, 480, 320}};
  std::string bytes;
  int madeW = 0, madeH = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "×" + std::to_string(c.h) + " at " + std::to_string(c.width));
    if (madeW != c.w || madeH != c.h) {
      bytes = noisyJPEG(c.w, c.h);
      madeW = c.w;
      madeH = c.h;
    }
    Result<std::string> got = jpegThumbnail(file(bytes), c.width, 82, 100'000'000);
    ASSERT_TRUE(got.ok()) << got.status().message();
    Decoded ours = decode(*got);
    const int height = c.h * c.width / c.w;
    ASSERT_EQ(ours.width, c.width);
    ASSERT_EQ(ours.height, height);

    // Every pixel decoded, scaled with the same kernel, encoded alike.
    Img full, small;
    full.p = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    ASSERT_NE(full.p, nullptr);
    ASSERT_EQ(vips_resize(full.p, &small.p, static_cast<double>(c.width) / c.w, "vscale",
                          static_cast<double>(height) / c.h, "kernel", VIPS_KERNEL_CUBIC, nullptr),
              0);
    Decoded reference = decode(saved(small.p, ".jpg[Q=82,strip]"));
    Img diff, absDiff;
    ASSERT_EQ(vips_subtract(ours.img.p, reference.img.p, &diff.p, nullptr), 0);
    ASSERT_EQ(vips_abs(diff.p, &absDiff.p, nullptr), 0);
    double mean = 0, worst = 0;
    ASSERT_EQ(vips_avg(absDiff.p, &mean, nullptr), 0);
    ASSERT_EQ(vips_max(absDiff.p, &worst, nullptr), 0);
    EXPECT_LT(mean, 1.5);
    EXPECT_LT(worst, 16.0);
  }
}

}  // namespace
}  // namespace kelo::image_codec_test
