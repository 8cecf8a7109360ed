#include "back/images/gen_images.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <mutex>

#include "back/frame/api.h"
#include "back/images/image_slots.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/http/serve_file.h"
#include "common/image/image_codec.h"

namespace kelo {
namespace {

// PNG data is kept as JPEG at this quality when that is smaller.
constexpr int kStoredJPEGQuality = 85;
// Decoding a data URL's PNG is refused above this many pixels.
constexpr uint64_t kMaxDecodedPixels = 100'000'000;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int8_t base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The parts of a "data:" URL: the text before the first comma and the decoded
// bytes after it. False when there is no comma or the payload is not base64.
bool splitDataURL(std::string_view url, std::string_view& header, std::string& bytes) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  header = url.substr(0, comma);
  return decodeBase64(url.substr(comma + 1), bytes);
}

// Checked before anything touches the folder: id and slot come from callers.
bool nameFits(std::string_view productId, std::string_view slot) {
  return isGeneratedName(std::string(productId) + "_" + std::string(slot) + ".png");
}

Result<std::string> writeGenerated(const std::string& folder, const std::string& name, std::string_view bytes,
                                   std::string_view prefix) {
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st.wrap("创建目录 " + folder + " 失败：");
  // Two slots of one run may write the same name at once, and the atomic write
  // uses one temporary name per file: one writer at a time.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  if (Status st = writeFileAtomic(joinPath(folder, name), bytes); !st.ok())
    return st.wrap("写入文件 " + name + " 失败：");
  return std::string(prefix) + name;
}

}  // namespace

bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0, pad = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      if (pad > 2) return false;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int8_t v = base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return pad == 0;
  if (have == 1 || have + pad != 4) return false;
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return true;
}

bool isGeneratedName(std::string_view name) {
  static const RE2 kName(
      R"(^[0-9a-fA-F-]+_(cover|sizechart|sku-[0-9]+|var-[0-9]+-[0-9]+|img-[0-9]+|orig-[0-9]+|[0-9]+)\.(png|jpg|webp|wm\.jpg)$)");
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName);
}

std::string resolveGeneratedFile(const std::string& generatedDir, const std::string& dataDir, std::string_view name) {
  std::string first = joinPath(generatedDir, name);
  if (exists(first)) return first;
  std::string fallback = joinPath(joinPath(dataDir, "generated"), name);
  if (exists(fallback)) return fallback;
  return first;
}

void serveGeneratedThumb(http::Request& r, http::ResponseWriter& w, const std::string& sourcePath, int width,
                         const ThumbOptions& options) {
  Thumb thumb = thumbnailFor(sourcePath, width, options);
  if (thumb.jpeg)
    serveBytes(w, "image/jpeg", *thumb.jpeg);
  else
    serveFile(r, w, thumb.path);
}

Result<std::string> saveGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix) {
  if (folder.empty()) return Invalid("生图目录未设置");
  if (!hasPrefix(dataURL, "data:")) return Invalid("图片数据不是 data URL");
  if (dataURL.find(',') == std::string_view::npos) return Invalid("data URL 格式非法（缺逗号）");
  std::string_view header;
  std::string bytes;
  if (!splitDataURL(dataURL, header, bytes)) return Invalid("base64 解码失败");
  if (!nameFits(productId, slot))
    return Invalid("本地生成图路径非法：" + std::string(productId) + "_" + std::string(slot));
  std::string ext = "png";
  if (containsText(header, "image/png")) {
    Result<std::string> jpeg = pngToJPEG(bytes, kStoredJPEGQuality, kMaxDecodedPixels);
    if (jpeg.ok() && jpeg->size() < bytes.size()) {
      bytes = std::move(*jpeg);
      ext = "jpg";
    }
  } else if (containsText(header, "image/jpeg") || containsText(header, "image/jpg")) {
    ext = "wm.jpg";
  } else if (containsText(header, "image/webp")) {
    ext = "webp";
  }
  std::string name = std::string(productId) + "_" + std::string(slot) + "." + ext;
  return writeGenerated(folder, name, bytes, prefix);
}

std::string saveGeneratedImageToDir(const std::string& folder, std::string_view productId, std::string_view slot,
                                    std::string_view dataURL, std::string_view prefix) {
  Result<std::string> url = saveGeneratedImage(folder, productId, slot, dataURL, prefix);
  return url.ok() ? *url : std::string(dataURL);
}

Result<std::string> keepGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix) {
  Result<std::string> url = saveGeneratedImage(folder, productId, slot, dataURL, prefix);
  if (url.ok()) return url;
  logf("【生图失败】保存生成图失败（商品 {} 槽位 {}）：{}", productId, slot, url.status().message());
  return Status(url.status().code(), std::string(kGeneratedNotSaved));
}

std::string saveMigratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                              std::string_view value, std::string_view prefix) {
  if (folder.empty() || !hasPrefix(value, "data:image/") || !nameFits(productId, slot)) return std::string(value);
  std::string_view header;
  std::string bytes;
  if (!splitDataURL(value, header, bytes) || bytes.empty()) return std::string(value);
  std::string ext = "png";
  if (containsText(header, "image/jpeg") || containsText(header, "image/jpg"))
    ext = "jpg";
  else if (containsText(header, "image/webp"))
    ext = "webp";
  std::string name = std::string(productId) + "_" + std::string(slot) + "." + ext;
  Result<std::string> url = writeGenerated(folder, name, bytes, prefix);
  return url.ok() ? *url : std::string(value);
}

namespace {

// Calls f(value, slot) on every image value of p in a fixed order; slot()
// names the value's file slot. P is Product or const Product.
template <class P, class F>
void forEachImage(P& p, F&& f) {
  if (p.images)
    for (size_t i = 0; i < p.images->size(); ++i) f((*p.images)[i], [i] { return "img-" + std::to_string(i); });
  for (size_t j = 0; j < p.originalImages.size(); ++j)
    f(p.originalImages[j], [j] { return "orig-" + std::to_string(j); });
  f(p.sizeChart, [] { return std::string(kSlotSizeChart); });
  if (p.variations)
    for (size_t v = 0; v < p.variations->size(); ++v) {
      auto& images = (*p.variations)[v].images;
      for (size_t n = 0; n < images.size(); ++n)
        f(images[n], [v, n] { return "var-" + std::to_string(v) + "-" + std::to_string(n); });
    }
  if (p.models)
    for (size_t m = 0; m < p.models->size(); ++m) f((*p.models)[m].image, [m] { return "sku-" + std::to_string(m); });
  f(p.optimized.cover, [] { return std::string(kSlotCover); });
  if (p.optimized.suite)
    for (size_t k = 0; k < p.optimized.suite->size(); ++k)
      f((*p.optimized.suite)[k], [k] { return std::to_string(k); });
  f(p.optimized.sizeChart, [] { return std::string(kSlotSizeChart); });
}

// Only a product with an inline value can change, so the others are never copied.
bool hasInlineImage(const Product& p) {
  bool any = false;
  forEachImage(p, [&](const std::string& value, auto&&) { any = any || hasPrefix(value, "data:"); });
  return any;
}

// Answers whether any image of p moved into a file.
bool moveInlineImages(Product& p, const std::string& folder, std::string_view prefix) {
  bool any = false;
  forEachImage(p, [&](std::string& value, auto&& slot) {
    if (!hasPrefix(value, "data:")) return;
    std::string next = saveMigratedImage(folder, p.id, slot(), value, prefix);
    if (next == value) return;
    value = std::move(next);
    any = true;
  });
  return any;
}

void logMigrated(size_t changed) {
  if (changed > 0) logf("已迁移 {} 件商品的 base64 图片为磁盘文件（瘦身）", changed);
}

}  // namespace

int migrateInlineImages(std::vector<Product>& products, const std::string& folder, std::string_view prefix) {
  if (folder.empty()) return 0;
  int changed = 0;
  for (Product& p : products)
    if (moveInlineImages(p, folder, prefix)) ++changed;
  logMigrated(static_cast<size_t>(changed));
  return changed;
}

LoadMigration inlineImagesMigration(std::string prefix) {
  LoadMigration m;
  m.name = "inline-images";
  m.begin = [prefix = std::move(prefix)](const std::string& folder) {
    return LoadMigration::Check([prefix, folder](const Product& p) -> std::optional<Product> {
      if (folder.empty() || !hasInlineImage(p)) return std::nullopt;
      Product copy = p;
      if (!moveInlineImages(copy, folder, prefix)) return std::nullopt;
      return copy;
    });
  };
  m.end = logMigrated;
  return m;
}

}  // namespace kelo
