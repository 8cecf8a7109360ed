// Merchandise masking over the rules of back/riskwords.h.
#include "back/risk/merchmask.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "back/risk/risk_field_keys.h"
#include "back/risk/riskfold.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Brand and source category are left out, so the scanner sees those two as the seller wrote them.
bool isMaskedKey(std::string_view key) {
  return key == kFieldTitle || key == kFieldModel || key == kFieldAttr || key == kFieldVariation ||
         key == kFieldDescription;
}

bool isOptionKey(std::string_view key) { return key == kFieldVariation || key == kFieldModel || key == kFieldAttr; }

bool onlyWhiteSpace(std::string_view s) { return trimView(s).empty(); }

}  // namespace

namespace {

// A rule must fit all titles: with the titles 啤酒开瓶器 and 啤酒杯, the bottle opener rule is dropped
// because the second title misses it.
std::vector<const merchandiseRule*> rulesMatchingAll(const std::vector<std::string_view>& titles,
                                                     std::span<const merchandiseRule> rules) {
  std::vector<const merchandiseRule*> out;
  // Without this return the inner loop would have nothing to reject, and a product with no title
  // would select all the rules.
  if (titles.empty()) return out;
  for (const merchandiseRule& rule : rules) {
    bool all = true;
    for (std::string_view t : titles) {
      if (!re2::RE2::PartialMatch(t, *rule.article)) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(&rule);
  }
  return out;
}

// The walk of mayHaveUnlabelledShade; folded(i) is the folded text of fields[i].
template <class Folded>
bool shadeWalk(std::span<const RiskField> fields, const Folded& folded) {
  bool sawTitle = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const RiskField& f = fields[i];
    if (f.field == kFieldVariation) {
      // One gift variation decides for the whole product, whatever its titles say, because the
      // answer applies to the fields together.
      if (re2::RE2::PartialMatch(folded(i), riskPattern(RiskPattern::regexpGiftDimension))) return false;
    } else if (f.field == kFieldTitle) {
      if (!re2::RE2::PartialMatch(folded(i), riskPattern(RiskPattern::shadeGoods))) return false;
      sawTitle = true;
    }
  }
  return sawTitle;
}

}  // namespace

std::vector<const merchandiseRule*> selectArticleRules(std::span<const RiskField> fields,
                                                       std::span<const merchandiseRule> rules) {
  // Owns the folded texts. The views are taken only after the last push_back, since a growing
  // vector may move its strings and leave earlier views dangling.
  std::vector<std::string> titles;
  for (const RiskField& f : fields)
    if (f.field == kFieldTitle) titles.push_back(normalizeRiskText(f.text));
  return rulesMatchingAll(std::vector<std::string_view>(titles.begin(), titles.end()), rules);
}

std::vector<const merchandiseRule*> selectArticleRules(const FoldedFields& fields,
                                                       std::span<const merchandiseRule> rules) {
  std::vector<std::string_view> titles;
  for (size_t i = 0; i < fields.fields.size(); ++i)
    if (fields.fields[i].field == kFieldTitle) titles.push_back(fields.folded[i]->text);
  return rulesMatchingAll(titles, rules);
}

bool mayHaveUnlabelledShade(std::span<const RiskField> fields) {
  // Folds a field only when the walk reads it, so an early false saves the remaining folds.
  return shadeWalk(fields, [&](size_t i) { return normalizeRiskText(fields[i].text); });
}

bool mayHaveUnlabelledShade(const FoldedFields& fields) {
  // The explicit return type matters: a deduced one would be std::string and copy each folded
  // text.
  return shadeWalk(fields.fields, [&](size_t i) -> std::string_view { return fields.folded[i]->text; });
}

RiskField scanMerchandiseField(const RiskField& field, std::span<const merchandiseRule* const> rules) {
  if (rules.empty() || !isMaskedKey(field.field)) return field;
  std::optional<RiskField> masked = maskMerchandiseField(field, foldRiskText(field.text), rules);
  return masked ? std::move(*masked) : field;
}

// Phrases run on the folded text, and the offsets carry each hit back to the seller's bytes, which
// are flagged and then replaced. So 啤 酒開瓶器 becomes 用品開瓶器, with the blank inside the word gone and
// 開 left as written.
std::optional<RiskField> maskMerchandiseField(const RiskField& field, const FoldedText& f,
                                              std::span<const merchandiseRule* const> rules) {
  if (rules.empty() || !isMaskedKey(field.field)) return std::nullopt;
  const std::string_view F = f.text;
  // The prefix is tested on folded text, where the seller's full-width colon has become a plain
  // one.
  const bool optionText = isOptionKey(field.field) || (field.field == kFieldDescription && hasPrefix(F, "款式说明:"));
  const re2::RE2& contents = riskPattern(RiskPattern::merchandiseContents);
  const re2::RE2& cue = riskPattern(RiskPattern::contentsCue);
  const re2::RE2& filled = riskPattern(RiskPattern::filledPackage);
  const std::string_view trimmedF = trimView(F);

  std::vector<bool> mask;  // one flag per input byte, made on the first masked word
  for (const merchandiseRule* rule : rules) {
    if (rule->optionOnly && !optionText) continue;
    forEachRiskMatch(*rule->phrase, F, 2, [&](std::span<const std::string_view> g) {
      // Group 1 is the word to mask; a null pointer means that the group took no part in the
      // match.
      if (g[1].data() == nullptr) return;
      const size_t g1s = static_cast<size_t>(g[1].data() - F.data());
      const size_t g1e = g1s + g[1].size();
      // End of the whole match, which can lie beyond the masked word when the phrase also takes in
      // the article.
      const size_t me = static_cast<size_t>(g[0].data() - F.data()) + g[0].size();
      // A bare option word (咖啡 alone) stays.
      if (g1e == F.size() && (g[1] == trimmedF || (rule->optionOnly && onlyWhiteSpace(F.substr(0, g1s))))) return;
      const std::string_view before = F.substr(0, g1s);
      // Looks at the text before the word: 赠送啤酒开瓶器 and 内含啤酒开瓶器 stay unmasked.
      if (re2::RE2::PartialMatch(before, contents) || re2::RE2::PartialMatch(before, cue)) return;
      // Looks behind the whole match, not behind the word, so 啤酒开瓶器装 is seen as filled and stays
      // unmasked.
      if (re2::RE2::PartialMatch(F.substr(me), filled)) return;
      if (mask.empty()) mask.assign(field.text.size(), false);
      // g1e can equal F.size(), so offsets needs one entry past the last folded byte. The range is
      // half-open and takes in input bytes that folding dropped inside the word.
      for (size_t i = f.offsets[g1s]; i < f.offsets[g1e] && i < mask.size(); ++i) mask[i] = true;
    });
  }
  if (mask.empty()) return std::nullopt;

  RiskField out{field.field, std::string()};
  out.text.reserve(field.text.size() + 8);
  for (size_t i = 0; i < field.text.size(); ++i) {
    if (!mask[i]) {
      out.text.push_back(field.text[i]);
    } else if (i == 0 || !mask[i - 1]) {
      // Only the first byte of a run writes the replacement. 猫粮狗粮 masked by two rules is one run
      // and gives a single 用品.
      out.text.append("用品");
    }
  }
  return out;
}

}  // namespace kelo
