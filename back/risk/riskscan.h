// The risk field scanner: every place in a product's screened fields where a
// risk word or a shop-kind pattern occurs, with the group that says what the
// occurrence is. REQUIRES: initRiskWords() succeeded before any call.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/risk_field.h"
#include "back/risk/riskfold.h"

namespace re2 {
class RE2;
}

namespace kelo {

// One occurrence. `word` is the seller's own characters (input bytes behind the
// folded match, white space trimmed at both ends). Compared on all members.
// Thread-compatible value type.
struct RiskHit {
  std::string word;
  std::string group;
  std::string field;

  bool operator==(const RiskHit&) const = default;
};

// Every hit of the fields, in the order found; one hit per (word, group, field
// key) for the whole call. Never fails; pure; safe from any thread.
std::vector<RiskHit> scanRiskFields(std::span<const RiskField> fields);

// scanRiskFields of `field` alone, with `folded` == foldRiskText(field.text)
// made by the caller.
std::vector<RiskHit> scanRiskField(const RiskField& field, const FoldedText& folded);

// A field list with the folded form of each text, taken from one memo so that
// every check of one screening reads the same fold. Views the fields and the
// memo, which must outlive it. Thread-compatible.
struct FoldedFields {
  FoldedFields(std::span<const RiskField> list, FoldMemo& memo);

  std::span<const RiskField> fields;
  std::vector<const FoldedText*> folded;  // *folded[i] == foldRiskText(fields[i].text)
  FoldMemo* memo;                         // for texts the checks derive from the fields
};

// The group of a shop-kind match `word` of `kind`; `before` and `tail` are the
// folded text of the field before and after the match. May answer
// "includedBlade", which the scanner drops.
std::string shopRiskGroup(std::string_view kind, std::string_view word, std::string_view before, std::string_view tail);

// The group of a risk word occurrence: "hard", "accessory" or "review".
std::string riskGroup(std::string_view word, std::string_view before, std::string_view tail);

// True when this occurrence of a tea or food word names a supply (a filter bag,
// food-grade material) rather than the goods. `hasFilter`: the field names a
// filter-bag product anywhere.
bool filterSupplyMention(std::string_view word, std::string_view before, std::string_view tail, bool hasFilter);

// True when the folded `quote` is one of the supply-or-colour words, occurs in
// the folded `raw` text, and every occurrence is a supply, accessory or colour
// mention that no contents cue introduces.
bool onlySupplyMentions(std::string_view raw, std::string_view quote);

// Successive non-overlapping matches of `re` in `text`, each the leftmost match
// after the end of the previous one (an empty match moves on one character).
// `groups[0]` is the whole match, `groups[i]` capture group i (empty data()
// when it did not take part); views point into `text`. `ngroups` counts group 0.
void forEachRiskMatch(const re2::RE2& re, std::string_view text, int ngroups,
                      const std::function<void(std::span<const std::string_view> groups)>& each);

}  // namespace kelo
