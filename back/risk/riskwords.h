// Fixed vocabulary of the listing risk screening. Everything is built once by
// initRiskWords() (before the HTTP server starts) and is read-only afterwards:
//  - hardRiskWords: the 189 simplified-Chinese hard risk words, in scanning order
//    (a word is scanned in full before the next one starts).
//  - hardRiskWordIndex: the same words in one RiskWordIndex, for the scanner.
//  - softRiskWords: empty, so the scanner's group "soft" never occurs.
//  - riskAccessorySuffixes: for 8 risk words, the suffixes that make the word
//    name an accessory or supply rather than the goods.
//  - shopKinds: the 11 (kind, pattern) pairs in scanning order; "vape" occurs
//    twice, disguisedVape before vapeGoods.
//  - riskPattern(RiskPattern::x): the 57 named screening patterns (shop kinds,
//    scanner cues, masking cues, screened-field builders, issue builder),
//    englishRiskWords among them.
//  - fieldScanSet, textRuleSet: the patterns the scanner and the issue
//    builder run over every field, each group as one RiskPatternSet.
//  - negatedRiskName: a negation cue followed by a hard risk word, longest word
//    first, so that 不含猪肉松 is one match.
//  - allMerchandiseRules: the 96 masking rules; merchandiseRules views the first
//    58, batchSupplyRules the next 38.
// Words and patterns are written in folded form (back/risk/riskfold.h): simplified
// Chinese, ASCII for full-width forms, lower case. Patterns use RE2 semantics:
// UTF-8, leftmost-first alternation, ASCII \s \d \b, ^ and $ at the text ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/risk/riskword_index.h"
#include "common/base/status.h"

namespace re2 {
class RE2;
}

namespace kelo {

// The named screening patterns, in the order the tables list them.
enum class RiskPattern {
  // Shop kinds, in scanning order.
  twContactLens,
  twMedicines,
  twRestrictedDevices,
  twBetel,
  blockedGelatinOrStick,
  disguisedVape,
  vapeGoods,
  pigIngredients,
  smokingGoods,
  shopKnives,
  toyGuns,
  // Cues of the field scanner.
  includedTea,
  teaFilterName,
  teaFilterSuffix,
  filledBagSuffix,
  filterUseList,
  contentsCue,
  negativeMention,
  negativeEnglish,
  imitationAccessory,
  knifeAccessory,
  giftBladeLead,
  giftBladeTail,
  ambiguousKnife,
  twLensCare,
  twLensMakeup,
  lensCleaningTool,
  betelSupply,
  englishRiskWords,
  // Merchandise masking.
  merchandiseContents,
  filledPackage,
  shadeGoods,
  regexpGiftDimension,
  // Screened-field builders.
  richTextTag,
  markup,
  blockMarkup,
  sentenceEnd,
  inlineSpace,
  reviewHeader,
  contextCue,
  luggageName,
  bareLuggageColor,
  colorDimension,
  luggageOption,
  // Issue builder.
  possibleRisk,
  eatingInstruction,
  ingredientsLabel,
  foodIngredients,
  nonEating,
  uncertainOrigin,
  uncertainVaporUse,
  vapeBranch,
  pigBranch,
  porkEvidence,
  tobaccoEvidence,
  sourceFoodOrTobacco,
  preparedMeat,
};
inline constexpr int kRiskPatternCount = 57;

// One masking rule. Immutable after construction; safe to share across threads.
struct merchandiseRule {
  std::unique_ptr<const re2::RE2> article;  // every title of the product must match
  std::unique_ptr<const re2::RE2> phrase;   // capture group 1 is the word to mask
  bool optionOnly = false;                  // applies to option texts only
};

// One shop kind. Immutable; `pattern` points into the built tables.
struct ShopKind {
  std::string_view kind;  // the group a match reports, e.g. "vape"
  RiskPattern which;
  const re2::RE2* pattern;
};

// Which of a few patterns occur somewhere in a text, found in one pass instead
// of one search per pattern. Immutable after construction; safe to share
// across threads. The members must outlive it.
class RiskPatternSet {
 public:
  // The members present in one text. Thread-compatible value type.
  class Hits {
   public:
    // True when `re`, a member, matches somewhere in the text; true for any
    // pattern that is not a member, so a caller never skips one by mistake.
    bool has(const re2::RE2& re) const;

   private:
    friend class RiskPatternSet;
    Hits(const RiskPatternSet* set, uint64_t bits) : set_(set), bits_(bits) {}
    const RiskPatternSet* set_;
    uint64_t bits_;
  };

  // At most kMaxMembers patterns compiled with the screening options.
  explicit RiskPatternSet(std::vector<const re2::RE2*> members);
  ~RiskPatternSet();

  // A member that does not compile is never present. When the combined pass
  // cannot answer (out of memory), every member counts as present.
  Hits match(std::string_view text) const;

  static constexpr size_t kMaxMembers = 64;

 private:
  struct Impl;
  std::vector<const re2::RE2*> members_;
  std::unique_ptr<const Impl> impl_;  // null when the combined pass does not build
};

// Builds every table and compiles every pattern once; idempotent and safe to
// call from several threads (later calls return the first call's result).
// Fails naming the first pattern that does not compile, or a table whose count
// differs from the fixed one. The accessors below call it themselves, so they
// always return valid objects; a failed pattern then never matches.
Status initRiskWords();

// Compiles article and phrase with the screening options (UTF-8, leftmost-first,
// no error logging); fails naming the pattern that does not compile.
Result<merchandiseRule> merchandise(std::string_view article, std::string_view phrase, bool optionOnly);

// The composed pattern text of negatedRiskName for a word list: the words sorted
// by UTF-8 length, longest first (stable), quoted literally, joined with "|",
// behind the negation cues. Pure; exposed for tests and checks.
std::string negatedRiskNameText(const std::vector<std::string>& words);

// Accessors; each result is built once and shared read-only across threads.
const std::vector<std::string>& hardRiskWords();
const RiskWordIndex& hardRiskWordIndex();
const std::vector<std::string>& softRiskWords();
// Word -> suffixes in table order. Heterogeneous lookup with string_view.
const std::map<std::string, std::vector<std::string>, std::less<>>& riskAccessorySuffixes();
const std::vector<ShopKind>& shopKinds();
const re2::RE2& riskPattern(RiskPattern which);
std::string_view riskPatternName(RiskPattern which);
const re2::RE2& negatedRiskName();
// teaFilterName, negatedRiskName, includedTea, the shop kinds and
// englishRiskWords: what scanRiskFields looks for in a whole field.
const RiskPatternSet& fieldScanSet();
// ingredientsLabel, eatingInstruction, nonEating, uncertainVaporUse,
// uncertainOrigin and possibleRisk: the issue builder's text rules.
const RiskPatternSet& textRuleSet();
std::span<const merchandiseRule> merchandiseRules();     // rules 1 to 58
std::span<const merchandiseRule> batchSupplyRules();     // rules 59 to 96
std::span<const merchandiseRule> allMerchandiseRules();  // all 96, in order

}  // namespace kelo
