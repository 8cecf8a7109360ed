// Use rules: hand-written pairs of object and use words that settle a leaf
// without the AI, guarded by exclusion words and by the product's declared
// objects.
//
// Thread-safety: the table is a constant; matchUseRules is pure over a
// read-only catalog, so calls run concurrently without locks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk {

// One rule; each term list is one text of blank-separated words in
// searchCatText form.
struct useRule {
  int64_t leaf = 0;
  std::string_view objectTerms;
  std::string_view useTerms;
  std::string_view exclusionTerms;
};

// The classifier's table, in its fixed order.
std::span<const useRule> useRules();

// Whether text holds any of the blank-separated words.
bool includesUseTerm(std::string_view text, std::string_view words);

// The leaf the rules settle for the request (its identity filled), or null:
// no rule matches, rules of two leaves match, a matching rule's leaf is not
// usable, or a declaration contradicts the rule.
const catalogLeaf* matchUseRules(const leafCatalog& catalog, std::span<const useRule> rules,
                                 const ClassifyCategoryReq& req);

}  // namespace kelo::desk
