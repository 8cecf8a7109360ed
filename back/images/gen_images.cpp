/*
 * Turns generated pictures into files and addresses, and moves pictures embedded in product
 * records out to disk. New results go through keepGeneratedImage, which either yields an address
 * or a fixed error. The migration walks a product with forEachImage, hands each inline value to
 * saveMigratedImage and replaces it only when a different string comes back, so a value that
 * cannot be written stays where it was. That one walk serves both entry points:
 * migrateInlineImages edits a vector in place, while inlineImagesMigration checks records one by
 * one and answers changed copies.
 */
#include "back/images/gen_images.h"

#include "back/frame/api.h"
#include "back/images/image_slots.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/http/serve_file.h"

namespace kelo {
void serveGeneratedThumb(http::Request& r, http::ResponseWriter& w, const std::string& sourcePath, int width,
                         const ThumbOptions& options) {
  Thumb thumb = thumbnailFor(sourcePath, width, options);
  // With jpeg set the bytes are answered from memory, so a reply does not depend on the thumbnail
  // having reached the disk; otherwise path names the file to serve.
  if (thumb.jpeg)
    serveBytes(w, "image/jpeg", *thumb.jpeg);
  else
    serveFile(r, w, thumb.path);
}

Result<std::string> keepGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix) {
  Result<std::string> url = saveGeneratedImage(folder, productId, slot, dataURL, prefix);
  if (url.ok()) return url;
  logf("【生图失败】保存生成图失败（商品 {} 槽位 {}）：{}", productId, slot, url.status().message());
  // The caller keeps the original status code but gets the fixed text; the detailed reason goes to
  // the log only.
  return Status(url.status().code(), std::string(kGeneratedNotSaved));
}

std::string saveMigratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                              std::string_view value, std::string_view prefix) {
  // Each refusal in this function returns the value unchanged, which is how moveInlineImages
  // recognises that nothing was moved.
  if (folder.empty() || !hasPrefix(value, "data:image/") || !generatedNameFits(productId, slot))
    return std::string(value);
  std::string_view header;
  std::string bytes;
  if (!splitDataURL(value, header, bytes) || bytes.empty()) return std::string(value);
  // Types other than JPEG and WebP keep png: "data:image/gif" is written as .png with its bytes
  // untouched.
  std::string ext = "png";
  if (containsText(header, "image/jpeg") || containsText(header, "image/jpg"))
    ext = "jpg";
  else if (containsText(header, "image/webp"))
    ext = "webp";
  std::string name = std::string(productId) + "_" + std::string(slot) + "." + ext;
  Result<std::string> url = writeGeneratedFile(folder, name, bytes, prefix);
  return url.ok() ? *url : std::string(value);
}

namespace {

// Calls f(value, slot) on every image value of p in a fixed order; slot()
// names the value's file slot. P is Product or const Product.
template <class P, class F>
void forEachImage(P& p, F&& f) {
  // Slots are passed as lambdas so that a name is built only for a value that is really moved.
  // Indexes count from 0 and include empty entries.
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
    // A cheap filter, wider than the "data:image/" test in saveMigratedImage, which has the final
    // word.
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
      // An empty optional reports the record as unchanged; the const walk decides this before the
      // product is copied.
      if (folder.empty() || !hasInlineImage(p)) return std::nullopt;
      Product copy = p;
      // An inline value may still be refused, for example for broken base64, and the copy is then
      // discarded.
      if (!moveInlineImages(copy, folder, prefix)) return std::nullopt;
      return copy;
    });
  };
  m.end = logMigrated;
  return m;
}

}  // namespace kelo
