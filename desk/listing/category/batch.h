// Batch classification of stored products: read from the backend on a few
// readers, settle from the saved data what needs no AI, classify the rest in
// one classifier run, and write every result back so that a product changed
// meanwhile is never overwritten (the backend's review key, or a second read
// compared whole before the write).
//
// DESIGN: a call starts min(4, ids) reader threads that take positions from
// one shared counter, each writing only its own slot; the call joins them and
// does the rest on its own thread. Calls share only the read-only catalog, so
// any number run at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk/backend/serverapi.h"
#include "desk/chat/chat_client.h"
#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"
#include "desk/listing/category/identity.h"

namespace kelo::desk {

class App;

struct desktopVariation {
  std::string name;
  std::optional<std::vector<std::string>> options;
  bool operator==(const desktopVariation&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("options", s.options);
  }
};

struct desktopSource {
  std::string platform;
  bool operator==(const desktopSource&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
  }
};

struct desktopAttributes {
  std::string categoryId;
  std::string categoryName;
  std::optional<std::vector<std::string>> categoryPath;
  std::string brand;
  std::string condition;
  std::optional<std::map<std::string, std::string>> attrs;
  bool operator==(const desktopAttributes&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("categoryId", s.categoryId);
    f("categoryName", s.categoryName);
    f("categoryPath", s.categoryPath);
    f("brand", s.brand);
    f("condition", s.condition);
    f("attrs", s.attrs);
  }
};

// The read view of a stored product (other members ignored).
// Thread-compatible value type.
struct desktopProduct {
  std::string description;
  std::string categoryReviewKey;  // only with "?categoryReview=2"
  std::string id;
  std::optional<std::vector<desktopVariation>> variations;
  std::string name;
  desktopSource source;
  desktopAttributes attributes;
  bool operator==(const desktopProduct&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("description", s.description);
    f("categoryReviewKey", s.categoryReviewKey, json::kOmitEmpty);
    f("id", s.id);
    f("variations", s.variations);
    f("name", s.name);
    f("source", s.source);
    f("attributes", s.attributes);
  }
};

// Hints of a request: the brand first, then variations with options, 8 at most.
inline constexpr size_t kMaxProductHints = 8;
inline constexpr size_t kHintOptions = 5;

// The classifier request of a stored product.
ClassifyCategoryReq categoryRequest(const desktopProduct& p);

// The saved category of a product as the identity rules take it.
savedCategoryFields savedCategoryOf(const desktopProduct& p);

// GET the product (query appended), decoded; errors come with the
// "读取商品失败：" prefix.
Result<desktopProduct> readDesktopProduct(const BackendCall& backend, const std::string& id, std::string_view query);
// PUT the product's attributes; the error text of a failure.
ApiStatus putAttributes(const BackendCall& backend, const std::string& id, const desktopAttributes& attributes);

// The attributes of a product with the category replaced and the rest as read.
desktopAttributes withCategory(const desktopAttributes& read, int64_t id, const std::string& name,
                               const std::vector<std::string>& path);

// One result per requested id. Thread-compatible value type.
struct ClassifyProductBatchItem {
  std::string id;
  int64_t categoryId = 0;
  std::optional<std::vector<std::string>> path;
  std::string name;
  bool skipped = false;
  std::string error;
  bool needsReview = false;
  std::optional<CategoryNode> suggestion;
  bool individualReview = false;
  bool officialPair = false;
  std::string savedCategoryId;
  std::string savedCategoryName;
  std::string reviewKey;
  std::string productName;
  std::string decision;
  std::string batchStats;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("categoryId", s.categoryId);
    f("path", s.path);
    f("name", s.name);
    f("skipped", s.skipped);
    f("error", s.error);
    f("needsReview", s.needsReview, json::kOmitEmpty);
    f("suggestion", s.suggestion, json::kOmitEmpty);
    f("individualReview", s.individualReview, json::kOmitEmpty);
    f("officialPair", s.officialPair, json::kOmitEmpty);
    f("savedCategoryId", s.savedCategoryId, json::kOmitEmpty);
    f("savedCategoryName", s.savedCategoryName, json::kOmitEmpty);
    f("reviewKey", s.reviewKey, json::kOmitEmpty);
    f("productName", s.productName, json::kOmitEmpty);
    f("decision", s.decision, json::kOmitEmpty);
    f("batchStats", s.batchStats, json::kOmitEmpty);
  }
};

// One reviewed-categories item. Thread-compatible value type.
struct categoryReplacement {
  std::string id;
  int64_t categoryId = 0;
  std::vector<std::string> path;
  std::string reviewKey;
  bool reclassify = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("categoryId", s.categoryId);
    f("path", s.path);
    f("reviewKey", s.reviewKey);
    f("reclassify", s.reclassify);
  }
};

// The results of one reviewed-categories request, one per queued item in
// order; an empty text is a success. A result list that does not match the
// items sent, position by position, is never applied.
std::vector<std::string> sendReplacements(const BackendCall& backend, const std::vector<categoryReplacement>& items);

// Readers of one batch call.
inline constexpr size_t kBatchReaders = 4;

struct CategoryBatchOptions {
  bool skipMode = true;  // false: every product is classified again
  // The model setting shown in the statistics ("" reads as the default).
  std::string model;
};

std::vector<ClassifyProductBatchItem> classifyProductSelection(const leafCatalog& catalog,
                                                               const std::vector<std::string>& ids,
                                                               const CategoryBatchOptions& options,
                                                               const ChatFunction& chat, const BackendCall& backend);

// One product in skip mode, as the editor's answer.
ClassifyCategoryResp classifyOneProduct(const leafCatalog& catalog, const std::string& id, const std::string& model,
                                        const ChatFunction& chat, const BackendCall& backend);

// A duration as the log writes it: "350ms", "1.25s".
std::string durationText(std::chrono::nanoseconds d);

// The bound methods' work with the App's catalog, chat and backend.
std::vector<ClassifyProductBatchItem> classifyProductsBatch(App& app, const std::vector<std::string>& ids,
                                                            bool skipMode);

}  // namespace kelo::desk
