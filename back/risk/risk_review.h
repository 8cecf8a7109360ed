// Review keys and the product's risk findings: the keys that tie a person's
// confirmation and an AI verdict to the exact content they were made for, the
// stored verdict as a finding, the evidence search for a verdict word, and
// productRiskIssues, where all screening of one product comes together.
//
// Not re-entrant with the store: nothing here takes a lock or calls a Store
// operation, because the handlers, the listing validation and the pre-check
// actions call these with the store lock held (it is not re-entrant). Every
// function reads its arguments only. REQUIRES: initRiskWords() succeeded.
//
// The keys are stored (`riskApproval`, `cloudRisk.key`), so the values
// digested here and their encoding are part of the stored format.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/risk_field.h"
#include "back/risk/risk_issues.h"

namespace kelo {

// The verdict states a client may post.
inline constexpr std::string_view kVerdictPass = "pass";
inline constexpr std::string_view kVerdictHuman = "human";
inline constexpr std::string_view kVerdictRetry = "retry";
inline constexpr std::string_view kVerdictBlocked = "blocked";

// The base review key: the digest of {Current (fields, null when empty),
// Category (category name), ID (category id), Original (collectedRisk or
// null)}. `fields` is the listing form of reviewFields. Pure.
std::string reviewKey(const Product& p, std::span<const RiskField> fields);

// The AI content key of a product over its listing-form fields. Empty lists of
// images, category path, variation options and model tier indexes digest as
// missing (null), the form the store's deep copy hands out, so a stored record
// and a copy of it give one key. Pure.
std::string aiContentKey(std::span<const RiskField> fields, const Product& p);

// The digest of [aiContentKey, cloudRisk or null]: what GET ?riskReview=1
// hands out and a posted verdict must bring back. Pure.
std::string riskToken(const std::string& contentKey, const Product& p);
// The same over reviewFields(p, false).
std::string riskToken(const Product& p);

// The stored verdict as a finding (level "error", field "ai") for the current
// content key; none without a verdict or for a "pass" of this content. Pure.
std::optional<UploadIssue> cloudRiskIssue(const std::string& contentKey, const Product& p);

// The product's own text that quotes `word`: "<origin> · <label>「excerpt」"
// from the listing fields, then the collected and the before-edit texts;
// "刊登类目「name」" when only the category name holds it (and fieldKey is empty
// or "sourceCategory"); empty when none. `fieldKey` non-empty restricts the
// search to fields of that key. `independent`: the occurrence must survive the
// merchandise and bag-colour masking and be more than a supply mention. Pure.
std::string findRiskEvidence(std::span<const RiskField> fields, std::string_view word, std::string_view fieldKey,
                             bool independent, const Product& p);

// Every finding of the product, in order: collected texts, before-edit texts,
// the missing-source warning of a Pinduoduo product, the listing, the AI
// verdict, the category rules; pending findings carry their review key, or are
// shown as confirmed warnings when riskApproval equals it. Empty when none.
// Pure: reads the product only.
std::vector<UploadIssue> productRiskIssues(const Product& p);

// The description sentences with context cues that a reviewer of the product
// reads (the source form of its description alone); empty when none. Pure.
std::vector<std::string> riskReviewContext(const Product& p);

}  // namespace kelo
