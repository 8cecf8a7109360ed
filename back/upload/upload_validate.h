// Listing validation: the rules a product must pass before it may be listed,
// joined with the category findings of the Taiwan catalog and the risk
// findings of the screening. The messages are an interface: the web front end
// recognises findings by fragments ("本次未完成检测", "SKU 价格差超过",
// "规格维度超过"), so they stay character for character.
//
// validateProduct takes no lock and calls no store operation: the pre-check
// actions run it under the store lock, which is not re-entrant.
// REQUIRES: initRiskWords() succeeded first.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/risk/risk_issues.h"
#include "common/json/json.h"

namespace kelo {

class Store;

// The findings of every listing rule, in rule order; empty when the product
// passes. Pure.
std::vector<UploadIssue> validateProduct(const Product& p);

// The duplicate-title key: the name without its failure tag, trimmed,
// lower-cased (Unicode), inner white-space runs as one blank. Pure.
std::string normalizeTitleForDup(std::string_view name);

// owner → title key → number of live products. The store lock is held only to
// take the record pointers; the keys are worked out after it is released.
using TitleCounts = std::map<std::string, std::map<std::string, int>>;
TitleCounts TitleDupCounts(Store& store);

// One product's answer of the validation route; the member order and the
// omit rules are the wire format. Thread-compatible value type.
struct UploadValidateResult {
  std::string queueKey;
  int64_t priceRepairs = 0;
  bool dimRepair = false;
  std::string actionKey;
  std::string reportCategory;
  std::string reportCategoryId;
  bool aiReviewed = false;
  std::string id;
  std::string name;
  bool ok = false;
  std::optional<std::vector<UploadIssue>> issues;  // null when there is none

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("queueKey", s.queueKey, json::kOmitEmpty);
    f("priceRepairs", s.priceRepairs, json::kOmitEmpty);
    f("dimRepair", s.dimRepair, json::kOmitEmpty);
    f("actionKey", s.actionKey, json::kOmitEmpty);
    f("reportCategory", s.reportCategory, json::kOmitEmpty);
    f("reportCategoryId", s.reportCategoryId, json::kOmitEmpty);
    f("aiReviewed", s.aiReviewed, json::kOmitEmpty);
    f("id", s.id);
    f("name", s.name);
    f("ok", s.ok);
    f("issues", s.issues);
  }
};

}  // namespace kelo
