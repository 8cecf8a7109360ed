// The texts of the AI risk check and the reading of its answers: a product's
// review view as one text, the overlapping segments of a long product, the
// verdicts an answer holds, and the check that a quoted word really stands in
// the field it names. Pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace kelo::desk {

// Field names of verdicts: where the quoted word stands.
inline constexpr std::string_view kRiskFieldTitle = "title";
inline constexpr std::string_view kRiskFieldDescription = "description";
inline constexpr std::string_view kRiskFieldBrand = "brand";
inline constexpr std::string_view kRiskFieldVariation = "variation";
inline constexpr std::string_view kRiskFieldModel = "model";
inline constexpr std::string_view kRiskFieldAttr = "attr";
inline constexpr std::string_view kRiskFieldCategory = "sourceCategory";

// A text as collected, or as it was before the first edit.
struct RiskSourceField {
  std::string field;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("field", s.field);
    f("text", s.text);
  }
};

struct RiskCollected {
  std::optional<std::vector<RiskSourceField>> collected;  // written as "fields"
  std::vector<RiskSourceField> beforeEdit;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("fields", s.collected);
    f("beforeEdit", s.beforeEdit, json::kOmitEmpty);
  }
};

struct RiskAttributes {
  std::string brand;
  std::string categoryName;
  std::optional<std::map<std::string, std::string>> attrs;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("brand", s.brand);
    f("categoryName", s.categoryName);
    f("attrs", s.attrs);
  }
};

struct RiskVariation {
  std::string name;
  std::optional<std::vector<std::string>> options;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("options", s.options);
  }
};

struct RiskModel {
  std::string name;
  std::string sku;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("sku", s.sku);
  }
};

// What the reviewer sees of one product; read from the backend's review view
// (unknown members ignored). Thread-compatible value type.
struct RiskProduct {
  std::vector<std::string> reviewContext;
  std::optional<RiskCollected> collectedRisk;
  std::string id;
  std::string name;
  RiskAttributes attributes;
  std::optional<std::vector<RiskVariation>> variations;
  std::optional<std::vector<RiskModel>> models;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("reviewContext", s.reviewContext, json::kOmitEmpty);
    f("collectedRisk", s.collectedRisk, json::kOmitEmpty);
    f("id", s.id);
    f("name", s.name);
    f("attributes", s.attributes);
    f("variations", s.variations);
    f("models", s.models);
  }
};

// One verdict, as the page receives it. Thread-compatible value type.
struct RiskAIVerdict {
  bool synced = false;      // the backend accepted it
  bool needsHuman = false;  // a person must decide
  std::string id;
  bool violated = false;
  std::string field;
  std::string word;
  std::string reason;
  std::string error;  // why there is no usable verdict, or the note for the person
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("synced", s.synced, json::kOmitEmpty);
    f("needsHuman", s.needsHuman, json::kOmitEmpty);
    f("id", s.id);
    f("violated", s.violated);
    f("field", s.field);
    f("word", s.word);
    f("reason", s.reason);
    f("error", s.error);
  }
};

// One segment field of a long product. Thread-compatible value type.
struct RiskSegmentField {
  std::string origin;  // kOriginListing, kOriginCollected or kOriginBeforeEdit
  std::string field;
  std::string label;  // the variation's name, or which SKU field
  std::string text;
  bool operator==(const RiskSegmentField&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("origin", s.origin);
    f("field", s.field);
    f("label", s.label, json::kOmitEmpty);
    f("text", s.text);
  }
};

struct RiskSegment {
  std::string title;
  std::string category;
  std::vector<RiskSegmentField> items;  // written as "fields"
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("title", s.title);
    f("category", s.category);
    f("fields", s.items);
  }
};

inline constexpr std::string_view kOriginListing = "刊登";
inline constexpr std::string_view kOriginCollected = "采集原文";
inline constexpr std::string_view kOriginBeforeEdit = "修改前";

// Texts longer than this many characters are also checked in segments.
inline constexpr size_t kRiskSegmentThreshold = 24000;
// Windows of a long field, each next one starting this far before the end of
// the previous one, so a word across a cut stands whole in one of them.
inline constexpr size_t kRiskWindow = 5000;
inline constexpr size_t kRiskWindowOverlap = 128;
// Field JSON one segment holds, beyond the one field that may overflow an
// empty segment.
inline constexpr size_t kRiskSegmentBudget = 9500;
// Characters of the title and category repeated in every segment header.
inline constexpr size_t kRiskHeaderChars = 500;

// "ID=" + id + "\n商品资料：" + the product's JSON.
std::string riskProductText(const RiskProduct& p);
// The segment texts of a product, in field order; empty when no field holds text.
std::vector<std::string> longRiskParts(const RiskProduct& p);

// The text's first line without a leading "ID=".
std::string idFromRiskText(std::string_view text);

// The verdicts of an answer by id: fences and a single object accepted; an id
// named twice has none; invalid items are dropped. Empty when nothing is valid
// or the answer does not read.
std::map<std::string, RiskAIVerdict> parseRiskVerdicts(std::string_view answer);

// Whether a confirmed or doubtful verdict quotes a word that stands in the
// field it names, in the product or segment text it was asked about. A clean
// pass always passes.
bool hasReviewQuote(const RiskAIVerdict& v, std::string_view text);

// The reason a "retry" write-back carries for a failure text: one of the five
// the backend keeps.
std::string riskRetryReason(std::string_view error);

}  // namespace kelo::desk
