// Pre-check actions: the seller acts on a whole group of validated products at
// once (trash, confirm, ask for a review). Every product of the validation
// answer carries keys over exactly the state the seller looked at; an action
// is applied only while the key recomputed under the store lock still matches.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "back/library/product.h"
#include "back/risk/risk_issues.h"
#include "common/json/json.h"

namespace kelo {

class Store;

// The digest of [state, id, owner, updatedAt, name, description, attributes,
// images, variations, models, collectedRisk, cloudRisk, riskApproval], the lists
// in the deep-copy form (an empty list is null) whichever form `p` is in, so a
// key handed out from a copy matches the stored record. Empty for an empty
// state. Pure.
std::string preActionKey(std::string_view state, const Product& p);

// The pre-check state of a product's findings: "blocked" at the first
// forbidden error; empty when the AI must run again; "pending" with the review
// key of the last keyed pending finding; otherwise empty. Pure.
struct PreActionState {
  std::string state;
  std::string reviewKey;
};
PreActionState preActionState(std::span<const UploadIssue> findings);

// One item of an action request.
struct PreActionItem {
  std::string id;
  std::string key;
};

// Applies one action to one product under the store lock and answers the
// outcome ("unavailable", "changed", "trashed", "approved", "blocked",
// "released", "needsAI", "revalidated"). REQUIRES: group and action were
// checked by the caller.
std::string applyPrecheckAction(Store& store, const std::string& user, bool isAdmin, std::string_view group,
                                std::string_view action, const PreActionItem& item);

// One result of the action route. Thread-compatible value type.
struct PreActionReceipt {
  std::string id;
  std::string outcome;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("outcome", s.outcome);
  }
};

}  // namespace kelo
