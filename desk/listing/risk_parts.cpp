/*
 * Builds the texts an AI is asked about a product and checks the answers against those same texts.
 * A product goes out either as one JSON text or, through SegmentBuilder, as segments packed from
 * deduplicated, overlapping windows of its fields. Both forms start with an "ID=" line followed by
 * a mark. The answer is parsed into verdicts by id, and the quote check uses the mark to choose
 * which JSON to read back and search. Marks, field names and the attribute line format therefore
 * tie the building side to the checking side and must change on both together.
 */
#include "desk/listing/risk_parts.h"

#include <set>
#include <unordered_set>

#include "common/base/text.h"

namespace kelo::desk {

namespace {

// Both marks begin with a raw newline. JSON escapes newlines inside strings, so product text
// within the JSON can never match a mark when hasReviewQuote searches for one.
constexpr std::string_view kProductMark = "\n商品资料：";
constexpr std::string_view kSegmentMark = "\n复核分段：";
constexpr std::string_view kHeaderCut = "…（全文分段核对）";

// Byte offsets where the characters of s begin, with s.size() last; a byte
// that continues no sequence counts as a character of its own, as
// countCodePoints counts it.
std::vector<size_t> charStarts(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length, but the loop below stops at the first byte that is
    // no continuation. E5 95 followed by "a" is thus one two-byte character, and "a" starts the
    // next.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t j = i + 1;
    while (j < s.size() && j < i + n && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    i = j;
  }
  // The extra end offset lets character k run from entry k to entry k+1. "a商" gives 0, 1, 4: two
  // characters, three entries.
  out.push_back(s.size());
  return out;
}

// The cut mark comes on top of the kRiskHeaderChars characters, so a shortened header is slightly
// longer than that limit.
std::string headerText(const std::string& s) {
  if (countCodePoints(s) <= kRiskHeaderChars) return s;
  return firstCodePoints(s, kRiskHeaderChars) + std::string(kHeaderCut);
}

// Used both for writing segments and for checking quotes, so a quote spanning key and value, such
// as "材质：棉", is still found.
std::string attrLine(const std::string& key, const std::string& value) { return key + "：" + value; }

// Builds the segments of one product field by field.
class SegmentBuilder {
 public:
  SegmentBuilder(const RiskProduct& p)
      : prefix_("ID=" + p.id + std::string(kSegmentMark)),
        title_(headerText(p.name)),
        category_(headerText(p.attributes.categoryName)) {}

  // Blank text is skipped and a field already added is ignored. What remains is cut into windows
  // by character, not by byte, so no UTF-8 sequence is split.
  void add(std::string_view origin, std::string_view field, std::string_view label, const std::string& text) {
    if (trimView(text).empty()) return;
    RiskSegmentField whole{std::string(origin), std::string(field), std::string(label), text};
    // The NUL separators keep the parts apart, so a label "ab" with text "c" differs from "a" with
    // "bc". Origin is part of the key: the same words as listed and as collected are both kept.
    std::string key = whole.origin + '\0' + whole.field + '\0' + whole.label + '\0' + text;
    if (!added_.insert(std::move(key)).second) return;
    const std::vector<size_t> starts = charStarts(text);
    const size_t chars = starts.size() - 1;
    // 10000 characters give the windows 0-5000, 4872-9872 and 9744-10000. The loop advances only
    // because kRiskWindowOverlap is smaller than kRiskWindow.
    for (size_t begin = 0;;) {
      const size_t end = std::min(begin + kRiskWindow, chars);
      RiskSegmentField window = whole;
      window.text = text.substr(starts[begin], starts[end] - starts[begin]);
      place(std::move(window));
      if (end >= chars) break;
      begin = end - kRiskWindowOverlap;
    }
  }

  // Closes the last, partly filled segment and moves the list out, so it is to be called once,
  // after the final add.
  std::vector<std::string> finish() {
    close();
    return std::move(parts_);
  }

 private:
  // Size is measured on the marshalled field, so escapes and member names count, plus one for the
  // separating comma. A field too big for the budget still goes into an empty segment by itself;
  // the header is not counted.
  void place(RiskSegmentField f) {
    const size_t size = countCodePoints(json::marshalOrEmpty(f));
    if (!running_.empty() && used_ + size + 1 > kRiskSegmentBudget) close();
    running_.push_back(std::move(f));
    used_ += size + 1;
  }

  void close() {
    if (running_.empty()) return;
    RiskSegment seg{title_, category_, std::move(running_)};
    parts_.push_back(prefix_ + json::marshalOrEmpty(seg));
    // The vector was moved from above; clear brings it back to a known empty state before it is
    // filled again.
    running_.clear();
    used_ = 0;
  }

  const std::string prefix_, title_, category_;
  std::unordered_set<std::string> added_;  // origin, field, label and text of every field added
  std::vector<RiskSegmentField> running_;
  size_t used_ = 0;
  std::vector<std::string> parts_;
};

// An answer item; every member optional, so presence is known.
struct RiskAnswerItem {
  std::string id;
  std::optional<bool> violated;
  std::optional<bool> uncertain;
  std::optional<std::string> field;
  std::optional<std::string> word;
  std::optional<std::string> reason;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("violated", s.violated);
    f("uncertain", s.uncertain);
    f("field", s.field);
    f("word", s.word);
    f("reason", s.reason);
  }
};

bool blank(const std::optional<std::string>& s) { return !s || trimView(*s).empty(); }

std::string_view cutPrefix(std::string_view s, std::string_view prefix) {
  return hasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

// An empty word is found in every text, so hasReviewQuote turns blank words away before any search
// gets here.
bool has(std::string_view hay, const std::string& word) { return hay.find(word) != std::string_view::npos; }

bool quoteInSegment(const RiskAIVerdict& v, std::string_view json) {
  RiskSegment seg;
  if (!json::unmarshal(json, seg).ok()) return false;
  for (const RiskSegmentField& f : seg.items)
    if (f.field == v.field && has(f.text, v.word)) return true;
  // Title and category may also be quoted from the header repeated in each segment, even when that
  // segment has no such field among its items.
  if (v.field == kRiskFieldTitle && has(seg.title, v.word)) return true;
  return v.field == kRiskFieldCategory && has(seg.category, v.word);
}

bool quoteInListing(const RiskAIVerdict& v, const RiskProduct& p) {
  const std::string& w = v.word;
  const std::string_view field = v.field;
  if (field == kRiskFieldTitle) return has(p.name, w);
  if (field == kRiskFieldBrand) return has(p.attributes.brand, w);
  if (field == kRiskFieldCategory) return has(p.attributes.categoryName, w);
  if (field == kRiskFieldDescription) {
    for (const std::string& s : p.reviewContext)
      if (has(s, w)) return true;
  } else if (field == kRiskFieldAttr && p.attributes.attrs) {
    for (const auto& [k, val] : *p.attributes.attrs)
      if (has(attrLine(k, val), w)) return true;
  } else if (field == kRiskFieldVariation && p.variations) {
    for (const RiskVariation& var : *p.variations) {
      if (has(var.name, w)) return true;
      if (var.options)
        for (const std::string& o : *var.options)
          if (has(o, w)) return true;
    }
  } else if (field == kRiskFieldModel && p.models) {
    for (const RiskModel& m : *p.models)
      if (has(m.name, w) || has(m.sku, w)) return true;
  }
  return false;
}

bool quoteInCollected(const RiskAIVerdict& v, const RiskProduct& p) {
  if (!p.collectedRisk) return false;
  auto holds = [&](const std::vector<RiskSourceField>& list) {
    for (const RiskSourceField& f : list)
      if (f.field == v.field && has(f.text, v.word)) return true;
    return false;
  };
  return (p.collectedRisk->collected && holds(*p.collectedRisk->collected)) || holds(p.collectedRisk->beforeEdit);
}

}  // namespace

// The id stands on the first line, where idFromRiskText finds it, and the JSON after the mark is
// what hasReviewQuote parses back into a RiskProduct.
std::string riskProductText(const RiskProduct& p) {
  return "ID=" + p.id + std::string(kProductMark) + json::marshalOrEmpty(p);
}

std::vector<std::string> longRiskParts(const RiskProduct& p) {
  SegmentBuilder b(p);
  const std::string_view L = kOriginListing;
  b.add(L, kRiskFieldTitle, "", p.name);
  b.add(L, kRiskFieldBrand, "", p.attributes.brand);
  b.add(L, kRiskFieldCategory, "", p.attributes.categoryName);
  for (const std::string& s : p.reviewContext) b.add(L, kRiskFieldDescription, "", s);
  if (p.attributes.attrs)
    for (const auto& [k, v] : *p.attributes.attrs) b.add(L, kRiskFieldAttr, "", attrLine(k, v));
  if (p.variations)
    for (const RiskVariation& var : *p.variations) {
      b.add(L, kRiskFieldVariation, "", var.name);
      if (var.options)
        for (const std::string& o : *var.options) b.add(L, kRiskFieldVariation, var.name, o);
    }
  if (p.models)
    for (const RiskModel& m : *p.models) {
      b.add(L, kRiskFieldModel, "名称", m.name);
      b.add(L, kRiskFieldModel, "货号", m.sku);
    }
  if (p.collectedRisk) {
    if (p.collectedRisk->collected)
      for (const RiskSourceField& f : *p.collectedRisk->collected) b.add(kOriginCollected, f.field, "", f.text);
    for (const RiskSourceField& f : p.collectedRisk->beforeEdit) b.add(kOriginBeforeEdit, f.field, "", f.text);
  }
  return b.finish();
}

std::string idFromRiskText(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  return std::string(cutPrefix(first, "ID="));
}

std::map<std::string, RiskAIVerdict> parseRiskVerdicts(std::string_view answer) {
  std::string_view t = trimView(answer);
  if (hasPrefix(t, "```json") || hasPrefix(t, "```JSON")) t = t.substr(7);
  t = cutPrefix(t, "```");
  if (hasSuffix(t, "```")) t.remove_suffix(3);
  t = trimView(t);
  std::string doc;
  // A lone object is wrapped in brackets so that one decoder for arrays handles both shapes.
  if (hasPrefix(t, "{")) doc.push_back('[');
  doc.append(t);
  if (hasPrefix(t, "{")) doc.push_back(']');

  std::vector<RiskAnswerItem> items;
  std::map<std::string, RiskAIVerdict> out;
  if (!json::decodeBody(doc, items).ok()) return out;
  std::set<std::string> seen;
  for (const RiskAnswerItem& item : items) {
    std::string id = trim(item.id);
    if (id.empty()) continue;
    // The id is claimed before the item is validated, so an invalid item and a valid one under the
    // same id also leave no verdict.
    if (!seen.insert(id).second) {
      out.erase(id);
      continue;
    }
    if (!item.violated || !item.uncertain || blank(item.reason)) continue;
    // Violated and uncertain together contradict each other; the item is dropped rather than one
    // flag being preferred.
    if (*item.violated && *item.uncertain) continue;
    if ((*item.violated || *item.uncertain) && blank(item.word)) continue;
    RiskAIVerdict v;
    v.id = id;
    v.violated = *item.violated;
    v.needsHuman = *item.uncertain;
    v.field = trim(item.field.value_or(""));
    v.word = trim(item.word.value_or(""));
    v.reason = trim(*item.reason);
    // A doubtful verdict carries its note in error, so a non-empty error alone does not mean
    // failure; needsHuman has to be looked at first.
    if (v.needsHuman) v.error = "需人工核对「" + v.word + "」：" + v.reason;
    out.emplace(id, std::move(v));
  }
  // An id named twice after its valid item was erased stays erased: the
  // seen set keeps later items out.
  return out;
}

bool hasReviewQuote(const RiskAIVerdict& v, std::string_view text) {
  if (!v.violated && !v.needsHuman) return true;
  if (size_t at = text.find(kSegmentMark); at != std::string_view::npos) {
    if (trimView(v.word).empty()) return false;
    return quoteInSegment(v, text.substr(at + kSegmentMark.size()));
  }
  size_t at = text.find(kProductMark);
  if (at == std::string_view::npos || trimView(v.word).empty()) return false;
  RiskProduct p;
  if (!json::unmarshal(text.substr(at + kProductMark.size()), p).ok()) return false;
  return quoteInListing(v, p) || quoteInCollected(v, p);
}

// The first matching group wins, so the order matters: a message with both "403" and "timeout" is
// reported as a key or access problem.
std::string riskRetryReason(std::string_view error) {
  const std::string e = asciiLower(error);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (e.find(w) != std::string::npos) return true;
    return false;
  };
  if (any({"api key", "401", "403"})) return "请检查 AI 服务的密钥或访问权限";
  if (any({"429"})) return "AI 服务限流，请稍后重试";
  if (any({"timeout", "deadline"})) return "AI 服务响应超时";
  // Matches the bad-answer text of the risk check, which contains "格式". Rewording that text would
  // move such failures to the incomplete-result reason.
  if (!any({"格式"})) return "AI 服务未给出完整结果，请稍后重试";
  return "AI 返回格式或商品引文校验未通过";
}

}  // namespace kelo::desk
