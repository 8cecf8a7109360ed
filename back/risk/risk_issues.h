// The risk issue builder: turns screened fields (back/risk/source_review.h) into
// findings with fixed Chinese messages. The message texts are an interface —
// the web front end recognises findings by fragments of them — so they must
// stay character for character. REQUIRES: initRiskWords() succeeded first.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/risk_field.h"
#include "back/risk/riskscan.h"
#include "common/json/json.h"

namespace kelo {

// The values of UploadIssue::level. Kept byte for byte: the web front end and
// the extension read them.
inline constexpr std::string_view kLevelError = "error";  // blocks queueing
inline constexpr std::string_view kLevelWarn = "warn";    // shown only

// Values of UploadIssue::field besides the listing field keys, as above.
inline constexpr std::string_view kIssueFieldSource = "source";      // a finding on the source copy
inline constexpr std::string_view kIssueFieldCategory = "category";  // the listing category
inline constexpr std::string_view kIssueFieldAI = "ai";              // the stored AI verdict

// One finding. The member order and omit rules reach every JSON answer that
// carries issues. Two findings are the same when all members are equal.
// Thread-compatible value type.
struct UploadIssue {
  bool forbidden = false;  // names goods the shop does not sell
  bool retryAI = false;    // the AI review must run again
  bool pending = false;    // a person must confirm; always with level "error"
  std::string reviewKey;   // key that confirms a pending finding (filled by the review-key layer)
  std::string level;       // "error" blocks queueing, "warn" is shown only
  std::string message;
  std::string field;  // listing field key, "source", "category", "ai" or empty
  std::string word;   // the text span that triggered the finding

  bool operator==(const UploadIssue&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("forbidden", s.forbidden, json::kOmitEmpty);
    f("retryAI", s.retryAI, json::kOmitEmpty);
    f("pending", s.pending, json::kOmitEmpty);
    f("reviewKey", s.reviewKey, json::kOmitEmpty);
    f("level", s.level);
    f("message", s.message);
    f("field", s.field, json::kOmitEmpty);
    f("word", s.word, json::kOmitEmpty);
  }
};

// Prefixes that say where the examined texts came from.
inline constexpr std::string_view kListingPrefix = "刊登";
inline constexpr std::string_view kCollectedPrefix = "采集原文";
inline constexpr std::string_view kBeforeEditPrefix = "旧商品修改前";

// Normalises a source category name the way the Taiwan listing catalog does
// before its path is split at "/". Supplied by the catalog; an empty function
// leaves the name as it is.
using CategoryNameNormalizer = std::function<std::string(std::string_view)>;

// The findings of `fields` in discovery order, each at most once; empty when
// nothing is found (callers encode that as JSON null, not []). `prefix` starts
// every message and decides the `field` member: the field key under
// kListingPrefix, "source" otherwise. Pure; safe from any thread.
std::vector<UploadIssue> examineFields(std::span<const RiskField> fields, std::string_view prefix,
                                       const CategoryNameNormalizer& normalizeCategory = {});
// The same over texts the caller has folded.
std::vector<UploadIssue> examineFoldedFields(const FoldedFields& fields, std::string_view prefix,
                                             const CategoryNameNormalizer& normalizeCategory = {});

// The part of `text` shown between 「 and 」: the whole text up to 110
// characters, otherwise at most 38 characters before the first occurrence of
// `word` (position 0 when absent) and 72 from it, each cut marked with "…".
std::string excerpt(std::string_view text, std::string_view word);

// The reason text for a plain prohibited word, by what its folded form names.
std::string riskReason(std::string_view word);

// The label of a field key in messages; unknown keys are their own label.
std::string riskFieldLabel(std::string_view field);

}  // namespace kelo
