// The risk issue builder over the scanner, the masking and the patterns of
// back/riskwords.h.
#include "back/risk/risk_issues.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>

#include "back/risk/merchmask.h"
#include "back/risk/risk_field_keys.h"
#include "back/risk/riskfold.h"
#include "back/risk/riskscan.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr std::string_view kSeparator = " · ";
// The limits count characters, not bytes. 38 before and 72 from the hit on add up to 110, so a cut
// excerpt shows no more of the text than an uncut one.
constexpr size_t kWholeLimit = 110;
constexpr size_t kBeforeLimit = 38;
constexpr size_t kAfterLimit = 72;

// One character of a text: its bytes, or a lone invalid byte.
struct Char {
  size_t start;
  size_t size;
  // False for a stray byte, which then has size 1 and is written as the replacement character.
  bool valid;
};

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  // The cast keeps bytes above 0x7F from turning negative where char is signed. The caller must
  // pass i < s.size().
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte has tighter bounds after four lead bytes: E0 and F0 rule out overlong forms,
    // ED rules out surrogates, and F4 rules out values above U+10FFFF. E0 80 80, for example,
    // gives 0.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached by continuation bytes without a lead, by C0 and C1, and by F5 to FF.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. This test also keeps the reads below
  // in range.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Each step advances by at least one byte, and the pieces cover s in order without gaps. The
// binary search in excerpt relies on that order.
std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    out.push_back({i, n == 0 ? 1 : n, n != 0});
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The characters must come from this same s, as they hold only offsets. Stray bytes become U+FFFD
// so that the output is valid UTF-8.
void appendChars(std::string& out, std::string_view s, std::span<const Char> chars) {
  for (const Char& c : chars) {
    if (c.valid) {
      out.append(s.substr(c.start, c.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The first match of `re` in `text`; data() is null when there is none.
std::string_view firstMatch(const re2::RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return {};
  // The view points into text, so callers can work out offsets from it.
  return std::string_view(m.data(), m.size());
}

bool matches(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }

// True when the first match of `re` is the whole of `text`.
bool firstMatchCovers(const re2::RE2& re, std::string_view text) {
  // Only the leftmost match counts: a shorter first match gives false even if the pattern could
  // also cover the whole text.
  const std::string_view m = firstMatch(re, text);
  return m.data() != nullptr && m.data() == text.data() && m.size() == text.size();
}

// Trims before folding so that padded and unpadded levels fold alike, and again in case the folded
// text has blanks at its ends. Returns a copy that does not depend on the memo.
std::string foldTrim(FoldMemo& memo, std::string_view s) { return trim(memo.fold(trimView(s)).text); }

// Splits at any of the separators, dropping empty pieces.
std::vector<std::string_view> splitAny(std::string_view s, std::initializer_list<std::string_view> seps) {
  // The pieces are views into s, which must outlive them. Stepping by single bytes cannot hit the
  // middle of a character in valid UTF-8, because a separator's first byte never occurs inside
  // another character.
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t hit = 0;
    for (std::string_view sep : seps)
      if (s.substr(i, sep.size()) == sep) hit = sep.size();
    if (hit == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
    i += hit;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Keeps empty pieces, so a//b gives three, and a text without the separator gives one. The result
// is thus never empty and back() is valid. sep must not be empty, or the loop would not advance.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

// Finding kinds as they reach the record.
enum class Kind { kError, kForbiddenUnlessCategory, kPending, kWarn };

// The findings of one examineFields call. Not thread-safe; lives on one call.
class IssueList {
 public:
  // Keeps a view of the prefix, so the caller's text must outlive the list.
  explicit IssueList(std::string_view prefix) : prefix_(prefix), listing_(prefix == kListingPrefix) {}

  void add(const RiskField& raw, Kind kind, std::string_view reason, std::string_view word) {
    UploadIssue is;
    // All kinds but the warning are level error; the two flags below set pending checks and
    // forbidden goods apart from plain errors.
    is.level = kind == Kind::kWarn ? kLevelWarn : kLevelError;
    is.pending = kind == Kind::kPending;
    // A source category never marks the product as forbidden: the same finding on it stays a plain
    // error.
    is.forbidden = kind == Kind::kForbiddenUnlessCategory && raw.field != kFieldSourceCategory;
    is.message.reserve(prefix_.size() + reason.size() + 64);
    is.message.append(prefix_).append(kSeparator).append(riskFieldLabel(raw.field)).append(kSeparator);
    is.message.append(reason).append("「").append(excerpt(raw.text, word)).append("」");
    // Outside the listing form, findings on different fields all go under the one source field;
    // the message still names the field.
    is.field = listing_ ? raw.field : std::string(kIssueFieldSource);
    is.word = std::string(word);
    // Drops an equal issue, so a repeated hit keeps its first position in the result.
    if (std::find(out_.begin(), out_.end(), is) == out_.end()) out_.push_back(std::move(is));
  }

  std::vector<UploadIssue> take() { return std::move(out_); }

 private:
  std::string_view prefix_;
  bool listing_;
  std::vector<UploadIssue> out_;
};

// The path rules of a source category; they stop at the first that fires.
void sourcePathRules(const RiskField& raw, const CategoryNameNormalizer& normalizeCategory, FoldMemo& memo,
                     IssueList& issues) {
  // Without a normalizer the raw text is used, and then only a plain slash separates levels. The
  // parts are views into name, which must live until the function returns.
  const std::string name = normalizeCategory ? normalizeCategory(raw.text) : raw.text;
  const std::vector<std::string_view> parts = splitAll(name, "/");
  if (parts.size() < 2) return;
  const std::string_view leafWord = trimView(parts.back());
  const std::string leaf = foldTrim(memo, parts.back());
  const bool otherLeaf = isOneOf(leaf, {"其他", "其它"});
  // Compares the leaf with each level above it, from the root down. Folded forms are compared,
  // while the finding carries the word as the source wrote it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string a = foldTrim(memo, parts[i]);
    const std::string_view word = trimView(parts[i]);
    const bool lens = isOneOf(a, {"隐形眼镜", "美瞳", "彩瞳"});
    // A leaf such as 其他 says nothing by itself, so the parent decides: 玩具枪/其他 is an error on the
    // word 玩具枪.
    if (otherLeaf && isOneOf(a, {"仿真枪", "玩具枪", "道具枪", "匕首", "斧头", "砍刀"})) {
      issues.add(raw, Kind::kError, "本店禁售的危险刀具、斧具或枪形商品", word);
      return;
    }
    // Tested before the lens leaves below, so a leaf that fits the care pattern is held for
    // checking and not refused.
    if (lens && matches(riskPattern(RiskPattern::twLensCare), leaf)) {
      issues.add(raw, Kind::kPending, "请核对实物和台湾网售资格", leafWord);
      return;
    }
    if (isOneOf(a, {"处方药", "指示药"}) && isOneOf(leaf, {"其他", "其它", "西药", "中成药"})) {
      issues.add(raw, Kind::kError, "台湾站禁止刊登此类商品", word);
      return;
    }
    if (lens && isOneOf(leaf, {"日抛", "月抛", "年抛", "透明片", "彩色片"})) {
      issues.add(raw, Kind::kError, "台湾站禁止刊登此类商品", word);
      return;
    }
  }
}

// The token rules of a source category; they stop at the first token that
// yields a finding.
void sourceTokenRules(const RiskField& raw, FoldMemo& memo, IssueList& issues) {
  // Reads the raw text and not the normalized name, hence the four separators.
  for (std::string_view token : splitAny(raw.text, {">", "/", "＞", "›"})) {
    const std::string t = foldTrim(memo, token);
    const std::string_view word = trimView(token);
    // This pattern must cover the whole token, while the first two patterns of the next test may
    // match anywhere in it.
    if (firstMatchCovers(riskPattern(RiskPattern::blockedGelatinOrStick), t)) {
      issues.add(raw, Kind::kForbiddenUnlessCategory, "来源类目属于本店禁售范围", word);
      return;
    }
    if (matches(riskPattern(RiskPattern::vapeBranch), t) || matches(riskPattern(RiskPattern::pigBranch), t) ||
        firstMatchCovers(riskPattern(RiskPattern::disguisedVape), t)) {
      issues.add(raw, Kind::kForbiddenUnlessCategory, "来源类目属于本店禁售的电子烟或猪制品范围", word);
      return;
    }
  }
}

// The reason text of a hit group, and whether the hit makes the field hard.
struct GroupRule {
  std::string_view group;
  Kind kind;
  std::string_view reason;
  // True when a hit settles the field, so the food and pattern rules are skipped for it.
  bool hard;
};
// A group not listed here takes its reason from riskReason and counts as hard. Keep the array size
// equal to the number of rows: a larger size compiles and adds blank rules.
constexpr std::array<GroupRule, 13> kGroupRules = {{
    {"review", Kind::kPending, "仅凭这处文字无法确定实物，待人工核对", false},
    {"accessory", Kind::kWarn, "用品或未包含该物的说明，请核对", false},
    {"twCredential", Kind::kPending, "请核对实物和台湾网售资格", false},
    {"knife", Kind::kForbiddenUnlessCategory, "本店禁售刀具或斧具", true},
    {"toyGun", Kind::kForbiddenUnlessCategory, "本店禁售玩具枪及仿真枪", true},
    {"smoking", Kind::kForbiddenUnlessCategory, "本店禁售烟草、烟具及点火用品", true},
    {"twLens", Kind::kForbiddenUnlessCategory, "台湾站禁售", true},
    {"twBetel", Kind::kForbiddenUnlessCategory, "台湾站禁售", true},
    {"twDevice", Kind::kForbiddenUnlessCategory, "台湾站禁售", true},
    {"twMedicine", Kind::kForbiddenUnlessCategory, "台湾站禁售", true},
    {"gelatinOrStick", Kind::kForbiddenUnlessCategory, "本店禁售", true},
    {"pork", Kind::kForbiddenUnlessCategory, "本店禁售猪肉或猪源成分", true},
    {"vape", Kind::kForbiddenUnlessCategory, "本店禁售类烟品、电子烟及专用配件", true},
}};

// The seller's text behind folded match `m` of `f`.
std::string_view unfolded(const FoldedText& f, std::string_view content, std::string_view m) {
  // m must be a view into f.text, not a copy, and content the text that f was folded from;
  // otherwise the pointer difference or the offsets mean nothing. The end is looked up as well, so
  // offsets needs an entry past the last byte.
  const size_t s = static_cast<size_t>(m.data() - f.text.data());
  const size_t b = f.offsets[s], e = f.offsets[s + m.size()];
  return content.substr(b, e - b);
}

// The food and pattern rules of a field without a hard hit.
void textRules(const RiskField& raw, const FoldedText& f, std::string_view content, IssueList& issues) {
  // Runs from strong to weak evidence: an ingredient list or an eating instruction returns at
  // once, and only without them are the pending patterns tried.
  const std::string_view F = f.text;
  // One pass says which rule patterns occur; the others are not run.
  const RiskPatternSet::Hits present = textRuleSet().match(F);
  const auto occurs = [&](RiskPattern which) {
    const re2::RE2& re = riskPattern(which);
    return present.has(re) && matches(re, F);
  };
  const auto firstIn = [&](RiskPattern which) {
    const re2::RE2& re = riskPattern(which);
    // An absent pattern gives a view with null data, the same answer as a match that fails.
    return present.has(re) ? firstMatch(re, F) : std::string_view();
  };
  if (occurs(RiskPattern::ingredientsLabel)) {
    std::string_view first;
    int count = 0;
    forEachRiskMatch(riskPattern(RiskPattern::foodIngredients), F, 1, [&](std::span<const std::string_view> g) {
      if (count++ == 0) first = g[0];
    });
    // One ingredient behind the label is not enough; the finding quotes the first of two or more.
    if (count >= 2) {
      issues.add(raw, Kind::kForbiddenUnlessCategory, "配料中列出多种食材", unfolded(f, content, first));
      return;
    }
  }
  const std::string_view eating = firstIn(RiskPattern::eatingInstruction);
  // A non-eating phrase anywhere in the field cancels the instruction. The field then goes on to
  // the pending patterns instead of returning.
  if (eating.data() != nullptr && !occurs(RiskPattern::nonEating)) {
    issues.add(raw, Kind::kForbiddenUnlessCategory, "写明供食用或饮用", unfolded(f, content, eating));
    return;
  }
  const std::pair<RiskPattern, std::string_view> pending[] = {
      {RiskPattern::uncertainVaporUse, "雾化或吸入用品用途未确认，请核对是否用于类烟品"},
      {RiskPattern::uncertainOrigin, "动物原料来源未确认，请核对是否含猪源成分"},
      {RiskPattern::possibleRisk, "用途或成分待人工核对"},
  };
  // No return here, so one field can get up to three pending findings.
  for (const auto& [which, reason] : pending) {
    const std::string_view m = firstIn(which);
    if (m.data() != nullptr) issues.add(raw, Kind::kPending, reason, unfolded(f, content, m));
  }
}

// The last level of a category path, trimmed; the text itself when it has one.
std::string lastLevel(std::string text) {
  // Each separator cuts what the one before it left: "A > B/C" becomes "B/C" and then "C". A path
  // that ends in a separator gives an empty string.
  for (std::string_view sep : {">", "＞", "/", "›"}) {
    const size_t at = text.rfind(sep);
    if (at != std::string::npos) text = trim(std::string_view(text).substr(at + sep.size()));
  }
  return text;
}

// A field's text as the screening steps change it, with the fold of each
// version taken from the memo when first read. Lives on one call; not
// thread-safe.
class ScreenedText {
 public:
  // Holds references to all three arguments, so they must outlive this object.
  ScreenedText(const RiskField& raw, const FoldedText& rawFolded, FoldMemo& memo)
      : raw_(raw), folded_(&rawFolded), memo_(memo) {}

  const RiskField& field() const { return changed_ ? *changed_ : raw_; }

  const FoldedText& folded() {
    // folded_ is null only after replace() has stored a text, so changed_ has a value here.
    if (!folded_) folded_ = &memo_.fold(changed_->text);
    return *folded_;
  }

  // Takes `next` as the text from now on; none keeps the current one.
  void replace(std::optional<RiskField> next) {
    if (!next) return;
    changed_ = std::move(next);
    // The old fold describes the previous text and would give wrong offsets for the new one.
    // References got from field() or folded() before this call must not be used after it.
    folded_ = nullptr;
  }

 private:
  const RiskField& raw_;
  const FoldedText* folded_;  // null until the current version is read
  FoldMemo& memo_;
  std::optional<RiskField> changed_;
};

// Takes a folded label and compares it whole, so 赠品 is a gift tier and 赠品咖啡 is not.
bool isGiftTierName(std::string_view label) { return isOneOf(label, {"赠品", "附赠", "附送", "赠品选项", "随附赠品"}); }

}  // namespace

// Cuts around the first occurrence of the word. With 200 characters and the word at index 100, it
// shows an ellipsis, characters 62 to 99, characters 100 to 171, and another ellipsis.
std::string excerpt(std::string_view text, std::string_view word) {
  const std::vector<Char> chars = characters(text);
  // A short text is returned byte for byte, stray bytes included; they are replaced only in a cut
  // excerpt.
  if (chars.size() <= kWholeLimit) return std::string(text);
  size_t pos = text.find(word);
  // A word that does not occur literally in the text makes the excerpt start at the beginning.
  if (pos == std::string_view::npos) pos = 0;
  // Turns the byte position into a character index: the first character that starts at or after
  // pos.
  const size_t at = static_cast<size_t>(
      std::lower_bound(chars.begin(), chars.end(), pos, [](const Char& c, size_t p) { return c.start < p; }) -
      chars.begin());
  const std::span<const Char> all(chars);
  std::string out;
  out.reserve(text.size());
  if (at > kBeforeLimit) {
    out.append("…");
    appendChars(out, text, all.subspan(at - kBeforeLimit, kBeforeLimit));
  } else {
    appendChars(out, text, all.first(at));
  }
  const size_t rest = chars.size() - at;
  appendChars(out, text, all.subspan(at, std::min(rest, kAfterLimit)));
  if (rest > kAfterLimit) out.append("…");
  return out;
}

// The first matching pattern wins, so a word that shows both pork and prepared meat is reported as
// pork.
std::string riskReason(std::string_view word) {
  const std::string w = normalizeRiskText(word);
  if (matches(riskPattern(RiskPattern::porkEvidence), w)) return "含猪肉或猪源成分";
  if (matches(riskPattern(RiskPattern::tobaccoEvidence), w)) return "烟草或相关制品";
  if (matches(riskPattern(RiskPattern::preparedMeat), w)) return "肉类或加工肉制品";
  return "命中店铺禁售规则";
}

std::string riskFieldLabel(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {kFieldTitle, "标题"},
      {kFieldDescription, "描述"},
      {"brand", "品牌"},
      {kFieldVariation, "规格"},
      {kFieldModel, "SKU"},
      {kFieldAttr, "类目属性"},
      {kFieldSourceCategory, "来源类目"},
  };
  for (const auto& [key, label] : kLabels)
    if (key == field) return std::string(label);
  // A key without a label is shown as it is.
  return std::string(field);
}

std::vector<UploadIssue> examineFields(std::span<const RiskField> fields, std::string_view prefix,
                                       const CategoryNameNormalizer& normalizeCategory) {
  // The memo must outlive the folded fields made from it; both last until the call below has
  // returned.
  FoldMemo memo;
  return examineFoldedFields(FoldedFields(fields, memo), prefix, normalizeCategory);
}

// Gift tiers, mask rules and the shade and luggage flags are worked out once from all the fields,
// as they depend on the product as a whole. Each field is then rewritten step by step, scanned,
// and given the text rules if no hard hit was found. Matching uses the rewritten text, while
// findings quote the seller's raw text.
std::vector<UploadIssue> examineFoldedFields(const FoldedFields& group, std::string_view prefix,
                                             const CategoryNameNormalizer& normalizeCategory) {
  IssueList issues(prefix);
  const std::span<const RiskField> fields = group.fields;

  // Gift blades (赠品：刀片) are scanned as gifts only outside the listing
  // form, and only when no ordinary tier offers the same text.
  std::set<std::string, std::less<>> giftBlades, ordinaryTiers;
  if (prefix != kListingPrefix) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].field != kFieldVariation) continue;
      const std::string& folded = group.folded[i]->text;
      const size_t colon = folded.find(':');
      // Without a colon the position is npos and the label is the whole text.
      const std::string_view label = std::string_view(folded).substr(0, colon);
      if (!isGiftTierName(label)) {
        ordinaryTiers.insert(folded);
      } else if (colon != std::string::npos && hasSuffix(std::string_view(folded).substr(colon + 1), "刀片")) {
        // 赠品:刀片 stores 刀片 here. An ordinary tier that also reads 刀片 cancels it below, since the
        // model could then be sold by itself.
        giftBlades.insert(folded.substr(colon + 1));
      }
    }
  }
  const std::vector<const merchandiseRule*> rules = selectArticleRules(group, allMerchandiseRules());
  const bool possibleShade = mayHaveUnlabelledShade(group);
  const bool isLuggage = describesLuggage(group);

  for (size_t i = 0; i < fields.size(); ++i) {
    const RiskField& raw = fields[i];
    const FoldedText& rawFolded = *group.folded[i];
    ScreenedText content(raw, rawFolded, *group.memo);
    content.replace(maskMerchandiseField(raw, rawFolded, rules));
    // Runs after the masking and reads its result; swapping the two would fold and label the
    // unmasked text.
    if (isLuggage) content.replace(labelLuggageOption(content.field(), content.folded(), *group.memo));
    if (raw.field == kFieldModel && !giftBlades.empty()) {
      const std::string& folded = rawFolded.text;
      // Looks up the fold of the raw text, because the sets hold unmasked texts. The replacement
      // is also built from the raw text and so drops the earlier rewrites.
      if (giftBlades.count(folded) != 0 && ordinaryTiers.count(folded) == 0)
        content.replace(RiskField{raw.field, "赠品：" + raw.text});
    }
    const bool category = raw.field == kFieldSourceCategory;
    if (category) {
      // Both rule sets need the upper levels, so they read the raw path; the scan below sees only
      // the last level.
      sourcePathRules(raw, normalizeCategory, *group.memo, issues);
      sourceTokenRules(raw, *group.memo, issues);
      std::string last = lastLevel(content.field().text);
      if (last != content.field().text) content.replace(RiskField{raw.field, std::move(last)});
    }

    // Taken after the last replace(), because a later one would invalidate both references.
    const std::string& text = content.field().text;
    const FoldedText& folded = content.folded();
    bool hard = false;
    for (const RiskHit& hit : scanRiskField(content.field(), folded)) {
      // Drops only the hit 刀具 in this one exact brand; its other hits still count.
      if (raw.field == "brand" && folded.text == "双喜刀具旗舰店" && normalizeRiskText(hit.word) == "刀具") continue;
      // A bare colour word among shade goods may mean a colour or the food itself, so it is held
      // for checking. Hard stays false, and the text rules still run.
      if (possibleShade && hit.group == "hard" && (raw.field == kFieldModel || raw.field == kFieldVariation) &&
          matches(riskPattern(RiskPattern::bareLuggageColor), trimView(folded.text))) {
        issues.add(raw, Kind::kPending, "款式只写了色名，须核对颜色或独立售卖选项", hit.word);
        continue;
      }
      // These names mix knives with other goods. They are compared unfolded, byte for byte, with
      // the last level.
      if (category && hit.group == "knife" &&
          isOneOf(text, {"刀具、料理用剪刀", "美工刀、裁切紙機", "刨刀、料理切菜機"})) {
        issues.add(raw, Kind::kPending, "来源类目同时包含刀具及其他用品，须核对实物", hit.word);
        continue;
      }
      const auto rule = std::find_if(kGroupRules.begin(), kGroupRules.end(),
                                     [&](const GroupRule& r) { return r.group == hit.group; });
      if (rule != kGroupRules.end()) {
        issues.add(raw, rule->kind, rule->reason, hit.word);
        hard = hard || rule->hard;
      } else {
        // The group "hard" has no row in the table and ends up here.
        issues.add(raw, Kind::kForbiddenUnlessCategory, riskReason(hit.word), hit.word);
        hard = true;
      }
    }

    // Covers food or tobacco named only in the levels that were cut away, when the last level gave
    // no hard hit. A last level that mentions 包装 is exempt.
    if (category && !hard && text != raw.text &&
        matches(riskPattern(RiskPattern::sourceFoodOrTobacco), rawFolded.text) && !containsText(folded.text, "包装")) {
      issues.add(raw, Kind::kPending, "来源类目涉及食饮或烟草，须核对实物", text);
    }
    // A hard hit already settles the field, so weaker findings on the same text would add nothing.
    if (!hard) textRules(raw, folded, text, issues);
  }
  return issues.take();
}

}  // namespace kelo
