// Category choices for products that a batch left without one: each product
// read again and stopped when it changed, kept away from any proposal on risk
// or use-conflict signs, settled by the bulk use rules where they are clear,
// and the rest sent together to one cross-group review. Writes nothing: the
// page saves the accepted choices with the review keys answered here.
//
// Thread-safety: a call works on the calling thread and keeps its state
// locally; calls share only the read-only catalog and rule tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desk/backend/serverapi.h"
#include "desk/chat/chat_client.h"
#include "desk/listing/category/catalog.h"
#include "desk/listing/category/use_match.h"

namespace kelo::desk {

class App;

struct bulkCategoryInput {
  std::string id;
  std::string reviewKey;  // the key the page holds; may be empty
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("reviewKey", s.reviewKey);
  }
};

struct bulkCategoryChoice {
  std::string id;
  std::string reviewKey;  // the product's current details key
  std::optional<CategoryNode> node;
  std::string reason;
  bool stale = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("reviewKey", s.reviewKey, json::kOmitEmpty);
    f("node", s.node, json::kOmitEmpty);
    f("reason", s.reason);
    f("stale", s.stale, json::kOmitEmpty);
  }
};

// Inputs of one call; a longer list is answered with empty choices.
inline constexpr size_t kBulkChoiceLimit = 20;

// The use rules applied only here, beside the classifier's own table.
std::span<const useRule> bulkUseRules();

// The risk gate: the risk-review text for the title, else the shop's risk
// words' text, else "".
std::string bulkRiskReason(std::string_view title);

std::vector<bulkCategoryChoice> prepareBulkCategoryChoices(const leafCatalog& catalog,
                                                           const std::vector<bulkCategoryInput>& inputs,
                                                           const ChatFunction& chat, const BackendCall& backend);

}  // namespace kelo::desk
