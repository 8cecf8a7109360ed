#include "common/image/image_codec.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kelo {
namespace {

// Worker threads of one libvips pipeline. One: parallel thumbnail builds fill
// the cores instead, and with a wider pool an error in a small image's last
// rows was at times lost, so a cut-short JPEG or PNG came out padded with grey
// instead of failing. A lone build of a large PNG pays for it: its scaling no
// longer overlaps its decode.
constexpr int kVipsThreads = 1;

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (vips_init("kelo-erp") != 0) return;
    // Cached loads would keep serving a file's old pixels after a rewrite.
    vips_cache_set_max(0);
    vips_concurrency_set(kVipsThreads);
  });
}

// Owns one reference.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  ~Img() {
    if (p) g_object_unref(p);
  }
};

Status vipsFailure(std::string_view what) {
  std::string msg(what);
  if (const char* e = vips_error_buffer(); e && *e) msg += std::string("：") + e;
  vips_error_clear();
  return Status(Code::kInvalid, msg);
}

bool hasPrefixBytes(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

constexpr std::string_view kPNGMagic("\x89PNG", 4);
constexpr std::string_view kJPEGMagic("\xFF\xD8\xFF", 3);

// sRGB (8 bits a band) with any alpha drawn over white.
Status toOpaqueSRGB(Img& in, Img& out) {
  Img srgb;
  if (vips_colourspace(in.p, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return vipsFailure("颜色转换失败");
  if (!vips_image_hasalpha(srgb.p)) {
    out.p = srgb.p;
    srgb.p = nullptr;
    return Status::OK();
  }
  VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
  int rc = vips_flatten(srgb.p, &out.p, "background", white, nullptr);
  vips_area_unref(VIPS_AREA(white));
  if (rc != 0) return vipsFailure("去除透明失败");
  return Status::OK();
}

Result<std::string> encodeJPEG(Img& img, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.p, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
    return vipsFailure("JPEG 编码失败");
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Status checkPixels(const Img& img, uint64_t maxPixels) {
  uint64_t pixels = static_cast<uint64_t>(vips_image_get_width(img.p)) * vips_image_get_height(img.p);
  if (pixels > maxPixels) return Status(Code::kInvalid, "图片像素过多");
  return Status::OK();
}

// The JPEG at 1/shrink of its size (shrink 1, 2, 4 or 8), decoded that small:
// libjpeg then skips most of each block's work.
int loadJPEG(const std::string& path, int shrink, Img& out) {
  return vips_jpegload(path.c_str(), &out.p, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                       VIPS_FAIL_ON_ERROR, nullptr);
}

// The largest decode shrink that still leaves the kernel a reduction of at
// least two on both axes: a shrunk decode is a plain block average, and the
// Catmull-Rom pass after it is what keeps edges clean.
int jpegShrinkFor(int srcW, int srcH, int width, int height) {
  const double factor = std::min(static_cast<double>(srcW) / width, static_cast<double>(srcH) / height);
  for (int shrink : {8, 4, 2})
    if (factor >= 2.0 * shrink) return shrink;
  return 1;
}

// Opens the PNG or JPEG file (only these are decoded; other files are served
// as they are).
Status loadSource(const std::string& path, Img& in, bool& isJPEG) {
  char head[4] = {};
  size_t got = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  std::string_view magic(head, got);
  isJPEG = hasPrefixBytes(magic, kJPEGMagic);
  int rc = -1;
  if (hasPrefixBytes(magic, kPNGMagic))
    rc = vips_pngload(path.c_str(), &in.p, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else if (isJPEG)
    rc = loadJPEG(path, 1, in);
  else
    return Status(Code::kInvalid, "不是 PNG 或 JPEG");
  if (rc != 0) return vipsFailure("解码失败");
  return Status::OK();
}

}  // namespace

Result<std::string> jpegThumbnail(const std::string& path, int width, int quality, uint64_t maxPixels,
                                  ImageSize* source) {
  startVips();
  // Loads are lazy: this reads the header, so a file claiming too many pixels
  // is refused before any of them is decoded.
  Img in;
  bool isJPEG = false;
  if (Status st = loadSource(path, in, isJPEG); !st.ok()) return st;

  int srcW = vips_image_get_width(in.p);
  int srcH = vips_image_get_height(in.p);
  if (source) *source = {srcW, srcH};
  if (Status st = checkPixels(in, maxPixels); !st.ok()) return st;
  if (width <= 0 || width >= srcW) return Status(Code::kInvalid, "无需缩小");
  int height = static_cast<int>(static_cast<int64_t>(srcH) * width / srcW);
  if (height < 1) height = 1;

  if (int shrink = isJPEG ? jpegShrinkFor(srcW, srcH, width, height) : 1; shrink > 1) {
    Img shrunk;
    if (loadJPEG(path, shrink, shrunk) != 0) return vipsFailure("解码失败");
    std::swap(in.p, shrunk.p);
  }
  // The decoded size: the source's, or the shrunk one rounded up.
  const int inW = vips_image_get_width(in.p);
  const int inH = vips_image_get_height(in.p);

  Img flat;
  if (Status st = toOpaqueSRGB(in, flat); !st.ok()) return st;
  Img small;
  if (vips_resize(flat.p, &small.p, static_cast<double>(width) / inW, "vscale", static_cast<double>(height) / inH,
                  "kernel", VIPS_KERNEL_CUBIC, nullptr) != 0)
    return vipsFailure("缩放失败");
  return encodeJPEG(small, quality);
}

Result<Pixels> decodeRGBA(const std::string& path, uint64_t maxPixels) {
  startVips();
  Img in;
  bool isJPEG = false;
  if (Status st = loadSource(path, in, isJPEG); !st.ok()) return st;
  if (Status st = checkPixels(in, maxPixels); !st.ok()) return st;
  Img srgb;
  if (vips_colourspace(in.p, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return vipsFailure("颜色转换失败");
  Img rgba;
  if (vips_image_hasalpha(srgb.p)) {
    rgba.p = srgb.p;
    srgb.p = nullptr;
  } else if (vips_bandjoin_const1(srgb.p, &rgba.p, 255.0, nullptr) != 0) {
    return vipsFailure("颜色转换失败");
  }
  Img bytes;
  if (vips_cast_uchar(rgba.p, &bytes.p, nullptr) != 0) return vipsFailure("颜色转换失败");
  if (vips_image_get_bands(bytes.p) != 4) return Status(Code::kInvalid, "颜色通道不支持");
  size_t len = 0;
  void* mem = vips_image_write_to_memory(bytes.p, &len);
  if (!mem) return vipsFailure("解码失败");
  Pixels out;
  out.width = vips_image_get_width(bytes.p);
  out.height = vips_image_get_height(bytes.p);
  out.channels = 4;
  out.bytes.assign(static_cast<const char*>(mem), len);
  g_free(mem);
  return out;
}

Result<std::string> encodeRGBJPEG(const Pixels& rgb, int quality) {
  startVips();
  if (rgb.channels != 3 || rgb.width <= 0 || rgb.height <= 0 ||
      rgb.bytes.size() != static_cast<size_t>(rgb.width) * rgb.height * 3)
    return Status(Code::kInvalid, "像素数据不完整");
  Img img;
  img.p = vips_image_new_from_memory(rgb.bytes.data(), rgb.bytes.size(), rgb.width, rgb.height, 3, VIPS_FORMAT_UCHAR);
  if (!img.p) return vipsFailure("JPEG 编码失败");
  return encodeJPEG(img, quality);
}

Result<std::string> pngToJPEG(std::string_view png, int quality, uint64_t maxPixels) {
  startVips();
  if (!hasPrefixBytes(png, kPNGMagic)) return Status(Code::kInvalid, "不是 PNG");
  Img in;
  if (vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &in.p, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                          VIPS_FAIL_ON_ERROR, nullptr) != 0)
    return vipsFailure("解码失败");
  if (Status st = checkPixels(in, maxPixels); !st.ok()) return st;
  Img flat;
  if (Status st = toOpaqueSRGB(in, flat); !st.ok()) return st;
  return encodeJPEG(flat, quality);
}

}  // namespace kelo
