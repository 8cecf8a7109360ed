// Merchandise masking: food and tobacco words that name a colour, material or
// use of ordinary goods are replaced by 用品 before the texts are screened, so
// the scanner (back/risk/riskscan.h) does not take them for the goods.
// REQUIRES: initRiskWords() succeeded before any call.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "back/risk/riskscan.h"
#include "back/risk/riskwords.h"

namespace kelo {

// The rules of `rules`, in their order, whose article pattern matches somewhere
// in the folded text of every "title" field; empty when there is no title.
// The pointers point into `rules`. Pure; safe from any thread.
std::vector<const merchandiseRule*> selectArticleRules(std::span<const RiskField> fields,
                                                       std::span<const merchandiseRule> rules);
// The same over texts the caller has folded.
std::vector<const merchandiseRule*> selectArticleRules(const FoldedFields& fields,
                                                       std::span<const merchandiseRule> rules);

// True when every title names goods whose options may be bare food-colour words
// and no variation is a gift: walking the fields in order, a "variation" that
// matches regexpGiftDimension or a "title" that misses shadeGoods answers false
// at once; otherwise true when a title was seen.
bool mayHaveUnlabelledShade(std::span<const RiskField> fields);
bool mayHaveUnlabelledShade(const FoldedFields& fields);

// The field with every masked word of `rules` (as chosen by selectArticleRules
// for the field's product) replaced in the seller's text; each maximal run of
// masked bytes becomes one 用品 and the rest stays byte for byte. Only the keys
// "title", "model", "attr", "variation" and "description" are masked. Pure.
RiskField scanMerchandiseField(const RiskField& field, std::span<const merchandiseRule* const> rules);

// scanMerchandiseField with `folded` == foldRiskText(field.text) made by the
// caller; none when nothing is masked.
std::optional<RiskField> maskMerchandiseField(const RiskField& field, const FoldedText& folded,
                                              std::span<const merchandiseRule* const> rules);

}  // namespace kelo
