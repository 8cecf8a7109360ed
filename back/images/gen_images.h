// Generated image files: their names, where they are found, writing data URLs
// into them, serving them with on-demand JPEG thumbnails (common/image/
// thumbnails.h), and the load migration that moves inline base64 images out
// of the product records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/store.h"
#include "common/base/status.h"
#include "common/http/http.h"
#include "common/http/image_host.h"
#include "common/image/generated_files.h"
#include "common/image/thumbnails.h"

namespace kelo {

// The most one picture sent to the watermark or upload routes may hold, decoded.
inline constexpr size_t kMaxImageBytes = 20u << 20;

// kLocalGeneratedPrefix when the backend has a cloud link (it is then the
// desktop's local backend), else kServedGeneratedPrefix.
inline std::string_view generatedURLPrefix(bool withCloud) {
  return withCloud ? kLocalGeneratedPrefix : kServedGeneratedPrefix;
}

// Serves the source's `width`-pixel thumbnail, source path + ".t<width>.jpg",
// building it when missing or older than the source. A source that cannot be
// decoded, is too large, or is not wider than `width` is served itself. The
// caller sets the caching headers.
void serveGeneratedThumb(http::Request& r, http::ResponseWriter& w, const std::string& sourcePath, int width,
                         const ThumbOptions& options = {});

// The slot error of a generated image that could not be kept as a file.
inline constexpr std::string_view kGeneratedNotSaved = "生成图保存失败，请稍后重试";

// A generation result kept as a file: its address, or kGeneratedNotSaved with
// the reason logged. A generated image never reaches a product as data: a
// data URL of megabytes in every product read and every save of the store.
Result<std::string> keepGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix);

// The migration's variant: only "data:image/" values with at least one byte,
// written unchanged with the extension of the media type (jpg, webp or png).
std::string saveMigratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                              std::string_view value, std::string_view prefix);

// Moves every inline image of the products into files of folder (slots
// "img-I", "orig-J", "sizechart", "var-V-N", "sku-M", "cover", suite "K").
// Answers the number of products changed and logs the migration line when
// positive.
int migrateInlineImages(std::vector<Product>& products, const std::string& folder, std::string_view prefix);

// migrateInlineImages as a load migration of the product store.
LoadMigration inlineImagesMigration(std::string prefix);

}  // namespace kelo
