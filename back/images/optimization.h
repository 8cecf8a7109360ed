// Writing finished image generation into a product: the generated cover,
// suite images, size chart and variation/model images, with the bookkeeping
// members (originalImages, optimized, skuDemarked, imagesReplaced, status).
// storeOptimization and mutateProducts work on the store under its lock; the
// other functions here are pure and thread-compatible.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "back/library/product.h"

namespace kelo {

class Store;

// What one generation run produced. Thread-compatible value type.
struct OptimizationUpdate {
  std::string cover;                       // "" when none
  std::map<int64_t, std::string> suite;    // slot number -> URL; only 0..20 are used
  std::string sizeChart;                   // "" when none
  std::map<std::string, std::string> sku;  // "var-V-N" / "sku-N" -> URL
  std::optional<bool> coverOnly;           // absent: the stored flag stays
};

// "optimized" when every non-empty image slot has a generated image (slot 0:
// the cover or suite entry 0; slot k: suite entry k), else "partial".
std::string coverageStatus(const Product& p);

// Applies u to p and sets updatedAt = now; answers false and leaves p alone
// when u holds nothing to apply (suite entries outside 0..20 count as nothing).
bool applyOptimization(Product& p, const OptimizationUpdate& u, const std::string& now);

// Writes a finished generation into a live product under one hold of the
// store lock; none when it is unknown or trashed. Nothing to apply: the stored
// product, no write scheduled. kNotSaved when the write failed.
Result<std::optional<Product>> storeOptimization(Store& store, std::string_view id, const OptimizationUpdate& u);

// Runs change on every stored product (live and trashed) under one hold of the
// store lock; a product for which it answers true is stored as changed.
// Answers that count. change must not call any Store operation.
size_t mutateProducts(Store& store, const std::function<bool(Product& p)>& change);

}  // namespace kelo
