// Reviewed categories: the write-back of category suggestions that a seller
// ticked, each guarded by a review key taken from the product as it was read,
// so a product changed since then is refused as stale instead of overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "back/library/product.h"
#include "back/library/store.h"

namespace kelo {

// The digest of [id, platform, name, attributes, variant names and options]:
// an empty categoryPath, option list or variation list digests as null whether
// stored empty or absent. Description, images, models and prices take no part.
// Stored keys depend on these bytes. Pure.
std::string categoryReviewKey(const Product& p);
// SHA-256 hex of categoryReviewKey(p) immediately followed by the description,
// so a description change invalidates only this key. Pure.
std::string categoryDetailsKey(const Product& p);

// One ticked suggestion. Thread-compatible value type.
struct ReviewedCategory {
  bool reclassify = false;  // may replace a category that is already official
  std::string id;
  int64_t categoryId = 0;         // official leaf id
  std::vector<std::string> path;  // official path, top level first
  std::string reviewKey;          // categoryReviewKey or categoryDetailsKey as read

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("reclassify", s.reclassify, json::kOmitEmpty);
    f("id", s.id);
    f("categoryId", s.categoryId);
    f("path", s.path);
    f("reviewKey", s.reviewKey);
  }
};

// Thread-compatible value type.
struct ReviewedCategoryResult {
  std::string id;
  bool ok = false;
  bool stale = false;
  std::string error;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("ok", s.ok);
    f("stale", s.stale, json::kOmitEmpty);
    f("error", s.error, json::kOmitEmpty);
  }
};

// The check and write of one item, under one hold of the store lock (the
// catalog check runs before it). An accepted write takes the undo snapshot and
// stores the whole "/"-joined path as categoryName. Thread-safe.
ReviewedCategoryResult saveReviewedCategory(Store& store, const std::string& owner, bool isAdmin,
                                            const ReviewedCategory& item);

// GET ?categoryReview=1|2: the product, then its key. Borrows the product.
// Thread-compatible.
struct CategoryReviewAnswer {
  const Product* product;
  std::string categoryReviewKey;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    Product::fields(*s.product, f);
    f("categoryReviewKey", s.categoryReviewKey);
  }
};

}  // namespace kelo
