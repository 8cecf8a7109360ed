// The risk field scanner over the tables of back/riskwords.h.
#include "back/risk/riskscan.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "back/risk/riskfold.h"
#include "back/risk/riskwords.h"
#include "common/base/text.h"

namespace kelo {

void forEachRiskMatch(const re2::RE2& re, std::string_view text, int ngroups,
                      const std::function<void(std::span<const std::string_view> groups)>& each) {
  constexpr int kMaxGroups = 8;
  // Group 0 is always needed for the positions below, so at least one group is requested; the
  // upper limit keeps the request within the two fixed arrays.
  if (ngroups < 1) ngroups = 1;
  if (ngroups > kMaxGroups) ngroups = kMaxGroups;
  std::array<re2::StringPiece, kMaxGroups> pieces;
  std::array<std::string_view, kMaxGroups> views;
  size_t pos = 0;
  // End of the last match found, used to drop an empty match that touches it. With a* on "ab", the
  // match "a" ends at 1, the empty match at 1 is dropped, and the empty match at 2 is passed on.
  size_t prevEnd = std::string_view::npos;
  // pos may equal the text length, so that an empty match at the very end is still found.
  while (pos <= text.size()) {
    // Passes the whole text with a start position instead of a substring, so that anchors and word
    // boundaries still see what comes before pos.
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), ngroups)) break;
    const size_t start = static_cast<size_t>(pieces[0].data() - text.data());
    const size_t end = start + pieces[0].size();
    // An empty match right after the previous match is not a new match.
    if (!(start == end && start == prevEnd)) {
      for (int i = 0; i < ngroups; ++i)
        views[i] = pieces[i].data() ? std::string_view(pieces[i].data(), pieces[i].size()) : std::string_view();
      // The callback may keep the single views, which point into text, but not the span, since the
      // array behind it is overwritten by the next match.
      each(std::span<const std::string_view>(views.data(), static_cast<size_t>(ngroups)));
    }
    prevEnd = end;
    if (end > start) {
      pos = end;
    } else {
      // Step over one whole UTF-8 character.
      if (pos >= text.size()) break;
      // The step starts from pos, not from the match. An empty match further on can therefore be
      // found again, and prevEnd keeps it from being passed on twice.
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
}

namespace {

const re2::RE2& pat(RiskPattern p) { return riskPattern(p); }

bool matchesIn(RiskPattern p, std::string_view text) { return re2::RE2::PartialMatch(text, pat(p)); }

// Length of the match of an anchored-at-start pattern at the start of `text`,
// or npos. The patterns carry their own "^".
size_t matchLengthAtStart(RiskPattern p, std::string_view text) {
  re2::StringPiece m;
  // A match of length zero returns 0, so callers must compare with npos and not test for zero.
  if (!pat(p).Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &m, 1)) return std::string_view::npos;
  return m.size();
}

// An accessory suffix right after the word makes it an accessory, unless 装 follows the suffix: 茶叶罐
// is one, 茶叶罐装 is tea packed in a tin. A suffix refused this way does not end the loop; the word's
// other suffixes are still tried.
bool hasAccessorySuffix(std::string_view word, std::string_view tail) {
  const auto& table = riskAccessorySuffixes();
  auto it = table.find(word);
  if (it == table.end()) return false;
  for (const std::string& suffix : it->second) {
    if (hasPrefix(tail, suffix) && !hasPrefix(tail.substr(suffix.size()), "装")) return true;
  }
  return false;
}

// The filter-bag test: a filter-bag word follows, and no filling cue after it.
bool filterBagFollows(std::string_view tail) {
  const size_t n = matchLengthAtStart(RiskPattern::teaFilterSuffix, tail);
  if (n == std::string_view::npos) return false;
  // The cue is looked for only after the bag word. 花茶过滤袋 leaves an empty rest and counts as a bag,
  // while 花茶过滤袋装 leaves 装 and does not.
  return !matchesIn(RiskPattern::filledBagSuffix, tail.substr(n));
}

// 色素 is a pigment and not a colour, so 咖啡色 passes and 咖啡色素 does not.
bool isColourPrefix(std::string_view tail) { return hasPrefix(tail, "色") && !hasPrefix(tail, "色素"); }

// Packs start and end into one key, unique while both are below 2^32: start 3 and end 9 give
// 0x300000009.
uint64_t spanKey(size_t s, size_t e) { return (static_cast<uint64_t>(s) << 32) | static_cast<uint64_t>(e); }

// A half-open byte range of the folded text, not of the input.
struct Span {
  size_t start;
  size_t end;
};

// Per-call state: what was reported, so a hit repeats never.
class HitSink {
 public:
  explicit HitSink(std::vector<RiskHit>& out) : out_(out) {}

  // Turns the folded range [s, e) into the seller's characters and stores the hit once. f must be
  // the fold of this field's text, because its offsets index field.text.
  void report(const RiskField& field, const FoldedText& f, size_t s, size_t e, std::string_view group) {
    const size_t from = f.offsets[s];
    const size_t to = f.offsets[e];
    // The range can take in separators that folding removed. In "香烟 香煙" the first word ends at
    // offset 7, behind the space, and trimming leaves 香烟.
    std::string_view word = trimView(std::string_view(field.text).substr(from, to > from ? to - from : 0));
    std::string key;
    key.reserve(word.size() + group.size() + field.field.size() + 2);
    // The zero byte keeps the parts apart, so that "ab" with "c" and "a" with "bc" give different
    // keys.
    key.append(word).push_back('\0');
    key.append(group).push_back('\0');
    key.append(field.field);
    if (!seen_.insert(std::move(key)).second) return;
    out_.push_back(RiskHit{std::string(word), std::string(group), field.field});
  }

 private:
  std::vector<RiskHit>& out_;
  std::unordered_set<std::string> seen_;
};

void scanField(const RiskField& field, const FoldedText& f, HitSink& sink) {
  const std::string_view F = f.text;
  // One pass says which whole-field patterns occur; the others are not run.
  const RiskPatternSet::Hits present = fieldScanSet().match(F);
  // Views passed to each callback point into F, which is why the callbacks can get a position by
  // subtracting F.data().
  const auto eachMatch = [&](const re2::RE2& re, const std::function<void(std::span<const std::string_view>)>& each) {
    if (present.has(re)) forEachRiskMatch(re, F, 1, each);
  };
  // Looked up for the whole field before any word is judged, because the bag may be named after
  // the word it affects, as in 食品级过滤袋.
  const bool hasFilter = present.has(pat(RiskPattern::teaFilterName)) && matchesIn(RiskPattern::teaFilterName, F);

  std::vector<Span> negated;
  eachMatch(negatedRiskName(), [&](std::span<const std::string_view> g) {
    const size_t s = static_cast<size_t>(g[0].data() - F.data());
    negated.push_back({s, s + g[0].size()});
  });
  // A hit counts as negated only when it lies wholly inside a negated span. With [6, 15) negated,
  // [9, 15) is covered and [9, 18) is not.
  auto isNegated = [&](size_t s, size_t e) {
    for (const Span& n : negated)
      if (n.start <= s && n.end >= e) return true;
    return false;
  };

  // Exact spans taken by shop kinds. Overlap is not enough to hide a later hit: in 电子烟油 the
  // claimed 电子烟 is [0, 9), and 烟油 at [6, 12) is still reported.
  std::unordered_set<uint64_t> claimed;

  // Included tea: claims nothing, negation does not apply.
  eachMatch(pat(RiskPattern::includedTea), [&](std::span<const std::string_view> g) {
    const size_t s = static_cast<size_t>(g[0].data() - F.data());
    const size_t e = s + g[0].size();
    // A filter-bag word right after the match means the tea is what the bag is for. No filling cue
    // is checked here, unlike in filterBagFollows.
    if (matchesIn(RiskPattern::teaFilterSuffix, F.substr(e))) return;
    if (hasSuffix(F.substr(0, s), "不")) return;
    sink.report(field, f, s, e, "hard");
  });

  // Kinds do not look at claimed, so two kinds can report one span, as 电子烟 gives both "vape" and
  // "smoking".
  for (const ShopKind& sk : shopKinds()) {
    eachMatch(*sk.pattern, [&](std::span<const std::string_view> g) {
      const size_t s = static_cast<size_t>(g[0].data() - F.data());
      const size_t e = s + g[0].size();
      const std::string_view word = g[0];
      const std::string_view before = F.substr(0, s);
      const std::string_view tail = F.substr(e);
      std::string group = shopRiskGroup(sk.kind, word, before, tail);
      // Returns before the claim, so the span stays open to the word lists below.
      if (group == "includedBlade") return;
      if (group == "twMedicine" && (word == "非处方药" || hasPrefix(word, "国药准字"))) group = "twCredential";
      // riskGroup can only soften the group: 猪肉味 becomes "review", while an answer of "hard"
      // leaves "pork" in place.
      if (group == "pork") {
        std::string refined = riskGroup(word, before, tail);
        if (refined != "hard") group = std::move(refined);
      }
      // Negation comes after the refinements and overrides them. The span is claimed all the same,
      // so the hard words do not report it again.
      if (isNegated(s, e)) group = "accessory";
      claimed.insert(spanKey(s, e));
      sink.report(field, f, s, e, group);
    });
  }

  const std::vector<std::string>& words = hardRiskWords();
  std::vector<RiskWordIndex::Occurrence> found;
  // The loop below relies on the occurrences of one word standing next to each other in found.
  hardRiskWordIndex().find(F, found);
  // Words in list order, each up to its first hard hit.
  for (size_t k = 0; k < found.size();) {
    const uint32_t w = found[k].word;
    const std::string& word = words[w];
    bool done = false;
    for (; k < found.size() && found[k].word == w; ++k) {
      // Skips instead of leaving the loop, so that k moves past the rest of this word. Leaving
      // early would start the same word again with done reset.
      if (done) continue;
      const size_t s = found[k].start;
      const size_t e = s + word.size();
      // Claimed and supply occurrences do not set done, so the search goes on to later ones.
      if (claimed.count(spanKey(s, e))) continue;
      const std::string_view before = F.substr(0, s);
      const std::string_view tail = F.substr(e);
      if (filterSupplyMention(word, before, tail, hasFilter)) continue;
      std::string group = riskGroup(word, before, tail);
      if (isNegated(s, e)) group = "accessory";
      sink.report(field, f, s, e, group);
      // A softer group does not end the search: 咖啡色咖啡 gives "accessory" for the first 咖啡 and
      // "hard" for the second.
      done = group == "hard";
    }
  }

  for (const std::string& word : softRiskWords()) {
    // An empty word would be found at position 0 of any text.
    if (word.empty()) continue;
    // Only the first occurrence is reported; claims and negation play no part for soft words.
    const size_t s = F.find(word);
    if (s != std::string_view::npos) sink.report(field, f, s, s + word.size(), "soft");
  }

  eachMatch(pat(RiskPattern::englishRiskWords), [&](std::span<const std::string_view> g) {
    const size_t s = static_cast<size_t>(g[0].data() - F.data());
    const size_t e = s + g[0].size();
    if (claimed.count(spanKey(s, e))) return;
    // Negation is read here from the text before the word, inside riskGroup, so "without tobacco"
    // becomes "accessory".
    sink.report(field, f, s, e, riskGroup(g[0], F.substr(0, s), F.substr(e)));
  });
}

}  // namespace

std::vector<RiskHit> scanRiskFields(std::span<const RiskField> fields) {
  std::vector<RiskHit> hits;
  HitSink sink(hits);
  // One sink serves all fields, which makes hits unique across the call. The temporary fold may
  // die after each scan because hits hold their own strings.
  for (const RiskField& field : fields) scanField(field, foldRiskText(field.text), sink);
  return hits;
}

std::vector<RiskHit> scanRiskField(const RiskField& field, const FoldedText& folded) {
  std::vector<RiskHit> hits;
  HitSink sink(hits);
  scanField(field, folded, sink);
  return hits;
}

// Inside the initialiser's parentheses and in the body, memo is the parameter and not the member
// of the same name. The stored pointers stay good because the memo keeps its entries in place.
FoldedFields::FoldedFields(std::span<const RiskField> list, FoldMemo& memo) : fields(list), memo(&memo) {
  folded.reserve(list.size());
  for (const RiskField& f : list) folded.push_back(&memo.fold(f.text));
}

// Negation and imitation are tested for every kind before the kind's own rules, so the first rule
// that applies decides.
std::string shopRiskGroup(std::string_view kind, std::string_view word, std::string_view before,
                          std::string_view tail) {
  if (matchesIn(RiskPattern::negativeMention, before) || matchesIn(RiskPattern::negativeEnglish, before))
    return "accessory";
  if (matchesIn(RiskPattern::imitationAccessory, tail)) {
    const bool modelShape = hasPrefix(tail, "造型模型") || hasPrefix(tail, "造型的模型");
    // A toy gun in model shape is still a toy gun: 玩具枪造型模型 keeps "toyGun", 玩具枪造型抱枕 becomes
    // "accessory".
    if (kind != "toyGun" || !modelShape) return "accessory";
  }
  if (kind == "knife") {
    const bool blade = hasSuffix(word, "刀片");
    // A blade built into a shaver head is answered before the gift patterns are tried, so it is
    // reported as "accessory" and not dropped.
    if (word == "刀片" && (hasSuffix(before, "剃须刀头内含") || hasSuffix(before, "剃须刀头内置"))) return "accessory";
    if (blade && (matchesIn(RiskPattern::giftBladeLead, before) || matchesIn(RiskPattern::giftBladeTail, tail)))
      return "includedBlade";
    if (blade || matchesIn(RiskPattern::ambiguousKnife, word)) return "review";
    // A set still contains the knife, so 菜刀套装 stays "knife" while 菜刀架 goes to "review".
    if (matchesIn(RiskPattern::knifeAccessory, tail) && !hasPrefix(tail, "套装") && !hasPrefix(tail, "套组"))
      return "review";
    if (hasSuffix(before, "螺丝") || hasPrefix(tail, "锯")) return "review";
    return "knife";
  }
  if (kind == "twDevice") {
    // 套 has to be the entire rest of the field; as a mere prefix it would also catch 套装.
    if (hasSuffix(before, "防") || hasPrefix(tail, "收纳盒") || hasPrefix(tail, "保护套") || tail == "套")
      return "review";
    return "twDevice";
  }
  if (kind == "twBetel") {
    if (matchesIn(RiskPattern::betelSupply, tail) || hasPrefix(tail, "色")) return "accessory";
    return "twBetel";
  }
  if (kind == "twLens") {
    // Make-up is tested before care products, so a tail that fits both becomes "accessory".
    if (matchesIn(RiskPattern::twLensMakeup, tail)) return "accessory";
    if (matchesIn(RiskPattern::twLensCare, tail) || matchesIn(RiskPattern::lensCleaningTool, tail) ||
        (hasSuffix(before, "清洁") && hasPrefix(tail, "眼镜神器")))
      return "twCredential";
    return "twLens";
  }
  // A kind without rules of its own uses its name as the group.
  return std::string(kind);
}

std::string riskGroup(std::string_view word, std::string_view before, std::string_view tail) {
  // Only these words double as colour names; 香烟 followed by 色 stays "hard".
  if ((word == "奶粉" || word == "奶茶" || word == "咖啡" || word == "红酒" || word == "巧克力") &&
      isColourPrefix(tail))
    return "accessory";
  // Flavour is decided before negation, so riskGroup answers "review" for 咖啡 between 不含 and 味.
  for (std::string_view flavour : {"味", "风味", "口味", " flavor", " flavour"})
    if (hasPrefix(tail, flavour)) return "review";
  if (matchesIn(RiskPattern::negativeMention, before) || matchesIn(RiskPattern::negativeEnglish, before))
    return "accessory";
  if (hasAccessorySuffix(word, tail)) return "accessory";
  if (matchesIn(RiskPattern::imitationAccessory, tail)) return "accessory";
  if (word == "食品" && hasPrefix(tail, "级")) return "review";
  return "hard";
}

bool filterSupplyMention(std::string_view word, std::string_view before, std::string_view tail, bool hasFilter) {
  if (word == "食品")
    return hasPrefix(tail, "级材质") || hasPrefix(tail, "级材料") || (hasFilter && hasPrefix(tail, "级"));
  // 茶包袋 is an empty bag, 茶包袋装 is tea in bags. A 袋 with a filling cue still falls through to the
  // general filter-bag test.
  if (word == "茶包") {
    constexpr std::string_view kBag = "袋";
    if (hasPrefix(tail, kBag) && !matchesIn(RiskPattern::filledBagSuffix, tail.substr(kBag.size()))) return true;
    return filterBagFollows(tail);
  }
  if (word == "茶叶") {
    // Tea listed among the uses of a filter product is a supply, unless a contents cue comes
    // before it: 茶叶包卤料煎药袋 passes, 赠茶叶包卤料煎药袋 does not.
    if (hasFilter && matchesIn(RiskPattern::filterUseList, tail) && !matchesIn(RiskPattern::contentsCue, before))
      return true;
    return filterBagFollows(tail);
  }
  if (word == "花茶" || word == "乌龙茶" || word == "普洱茶") return filterBagFollows(tail);
  return false;
}

bool onlySupplyMentions(std::string_view raw, std::string_view quote) {
  static constexpr std::string_view kQualifying[] = {"咖啡", "奶茶", "小鱼",   "茶包",   "茶叶",
                                                     "花茶", "食品", "乌龙茶", "巧克力", "普洱茶"};
  const std::string q = normalizeRiskText(quote);
  bool qualifies = false;
  for (std::string_view w : kQualifying) qualifies = qualifies || q == w;
  // This also keeps an empty quote out of the search below, where stepping by q.size() would never
  // advance.
  if (!qualifies) return false;
  const bool colourWord = q == "巧克力" || q == "奶茶" || q == "咖啡";

  // Kept in a named string because F and the views cut from it point into it.
  const std::string folded = normalizeRiskText(raw);
  const std::string_view F = folded;
  const bool hasFilter = matchesIn(RiskPattern::teaFilterName, F);
  bool seen = false;
  for (size_t s = F.find(q); s != std::string_view::npos; s = F.find(q, s + q.size())) {
    seen = true;
    const std::string_view before = F.substr(0, s);
    const std::string_view tail = F.substr(s + q.size());
    // before reaches back to the start of the text, so in 赠咖啡 咖啡色 the first 咖啡 already settles the
    // answer.
    if (matchesIn(RiskPattern::contentsCue, before)) return false;
    const bool harmless = filterSupplyMention(q, before, tail, hasFilter) || hasAccessorySuffix(q, tail) ||
                          (colourWord && isColourPrefix(tail));
    if (!harmless) return false;
  }
  // A quote that does not occur in the text gives false, since nothing shows it to be a supply.
  return seen;
}

}  // namespace kelo
