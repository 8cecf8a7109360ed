/*
 * Turns a product into a list of named text fields for risk screening and merges such lists into
 * source reviews. reviewFields drives the work: it copies the product's names, options and models,
 * labels gift and bag colour tiers, lists them through buildRiskFields, then adds attribute pairs
 * and description lines and removes duplicates. Its original flag adds source categories and keeps
 * only description lines with risk context; the collection functions use that form for PDD
 * listings. The luggage option functions replace ambiguous colour words in single fields. A
 * FoldMemo passed through the calls lets them share folded texts.
 */
#include "back/risk/source_review.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <unordered_set>

#include "back/risk/risk_field_keys.h"
#include "back/risk/riskfold.h"
#include "back/risk/riskscan.h"
#include "back/risk/riskwords.h"
#include "common/base/text.h"
#include "common/text/html_entities.h"

namespace kelo {

namespace {

// Searches anywhere in the text and does no folding itself. Callers pass folded text, except for
// contextCue, which gets text that is only lower-cased.
bool found(RiskPattern p, std::string_view text) { return re2::RE2::PartialMatch(text, riskPattern(p)); }

// `text` with every match of `re` replaced by `with`.
std::string replaceAll(const re2::RE2& re, std::string_view text, std::string_view with) {
  std::string out;
  std::size_t done = 0;
  // Matches arrive left to right as views into text, so a pointer difference gives the byte
  // offset. For a<BR/>b and a space, the gap "a" is copied, the space added and done set to 6; the
  // tail "b" follows after the loop, giving "a b".
  forEachRiskMatch(re, text, 1, [&](std::span<const std::string_view> g) {
    std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(done, start - done));
    out.append(with);
    done = start + g[0].size();
  });
  if (done == 0 && out.empty()) return std::string(text);
  out.append(text.substr(done));
  return out;
}

// Absent options read as an empty list. The static keeps the returned reference valid in that
// case.
const std::vector<std::string>& optionsOf(const Variation& v) {
  static const std::vector<std::string> kNone;
  return v.options ? *v.options : kNone;
}

// Compares the whole folded name, so a longer tier name that merely contains 赠品 does not count as
// a gift tier.
bool isFoldedGiftTier(std::string_view folded) {
  static constexpr std::array<std::string_view, 5> kGift = {"赠品", "附赠", "附送", "赠品选项", "随附赠品"};
  for (std::string_view g : kGift)
    if (folded == g) return true;
  return false;
}

bool hasTierIndex(const Model& m) { return m.tierIndex && !m.tierIndex->empty(); }

std::string joinWith(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Labels the gift tier or the bag colour tier `i` of `tiers` and the models
// that select its options. `before` holds the option lists as they were before
// reviewFields began.
void labelTier(std::size_t i, bool gift, std::vector<Variation>& tiers, std::vector<Model>& models,
               const std::vector<std::vector<std::string>>& before, FoldMemo& memo) {
  static constexpr std::array<std::string_view, 8> kSeparators = {"-", " / ", "/", "、", ",", "，", "_", " "};
  const std::string_view prefix = gift ? "赠品：" : "颜色：";
  // The snapshot is used because an earlier call may already have labelled options in tiers, and
  // the model names are built from the unlabelled ones.
  const std::vector<std::string>& options = before[i];

  // Every option of a gift tier is treated. In a colour tier only options that are nothing but
  // 巧克力, 奶茶 or 咖啡 are, so 深咖啡 stays as it is.
  std::vector<bool> treated(options.size(), gift);
  if (!gift)
    for (std::size_t k = 0; k < options.size(); ++k)
      treated[k] = found(RiskPattern::bareLuggageColor, memo.fold(trimView(options[k])).text);

  for (Model& m : models) {
    const std::string nameBefore = m.name;  // the join below compares with this
    for (std::size_t k = 0; k < options.size(); ++k) {
      const std::string_view option = trimView(options[k]);
      if (!treated[k] || option.empty()) continue;
      // The size test comes first: an index list with one entry per tier is what makes reading
      // entry i valid. A list of any other length selects nothing.
      const bool byIndex =
          m.tierIndex && m.tierIndex->size() == tiers.size() && (*m.tierIndex)[i] == static_cast<int64_t>(k);
      // With a single tier and no index, every treated option is tried, and the name and sku
      // comparisons below decide which one applies.
      const bool selects = byIndex || (tiers.size() == 1 && !hasTierIndex(m));
      if (!selects) continue;
      // Only a name that is the option and nothing more gets the prefix, for example 咖啡 becomes
      // 颜色：咖啡.
      if (trimView(m.name) == option) m.name = std::string(prefix) + m.name;
      if (trimView(m.sku) == option) m.sku = std::string(prefix) + m.sku;
      if (!byIndex || tiers.size() < 2) continue;

      std::vector<std::string_view> parts;
      bool inRange = true;
      for (std::size_t j = 0; j < tiers.size() && inRange; ++j) {
        int64_t idx = (*m.tierIndex)[j];
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned value. One bad index drops the whole join.
        inRange = idx >= 0 && static_cast<std::size_t>(idx) < before[j].size();
        if (inRange) parts.push_back(before[j][static_cast<std::size_t>(idx)]);
      }
      if (!inRange) continue;
      for (std::string_view sep : kSeparators) {
        // Recognises a name made of all selected options in tier order. With 咖啡 and 大, the name
        // 咖啡-大 matches the "-" join and becomes 咖啡色-大; a gift option gets the prefix 赠品： in its
        // place instead.
        if (joinWith(parts, sep) != nameBefore) continue;
        const std::string labelled = gift ? std::string(prefix) + options[k] : options[k] + "色";
        // parts holds views, so labelled must stay alive until the join on the next line is done.
        parts[i] = labelled;
        m.name = joinWith(parts, sep);
        break;
      }
    }
  }

  if (!tiers[i].options) return;
  for (std::size_t k = 0; k < tiers[i].options->size(); ++k) {
    std::string& option = (*tiers[i].options)[k];
    // Options take the tier's own name as label, unlike models, which take the fixed prefix. The
    // size check covers a list longer than its snapshot.
    if (gift || (k < treated.size() && treated[k])) option = tiers[i].name + "：" + option;
  }
}

}  // namespace

// Emits texts as they are, including empty ones and duplicates; uniqueRiskFields is what trims and
// drops them.
std::vector<RiskField> buildRiskFields(const Product& p) {
  std::vector<RiskField> out;
  out.push_back({std::string(kFieldTitle), p.name});
  // Tags become spaces so the words around them don't run together. Entities are decoded
  // afterwards, so an escaped &lt;b&gt; survives as text instead of being removed as a tag.
  out.push_back({std::string(kFieldDescription),
                 decodeHtmlEntities(replaceAll(riskPattern(RiskPattern::richTextTag), p.description, " "))});
  out.push_back({"brand", p.attributes.brand});
  if (p.variations) {
    for (const Variation& v : *p.variations) {
      out.push_back({std::string(kFieldVariation), v.name});
      for (const std::string& o : optionsOf(v)) out.push_back({std::string(kFieldVariation), o});
    }
  }
  if (p.models) {
    for (const Model& m : *p.models) {
      out.push_back({std::string(kFieldModel), m.name});
      out.push_back({std::string(kFieldModel), m.sku});
    }
  }
  if (p.attributes.attrs) {
    for (const auto& [key, value] : *p.attributes.attrs) {
      out.push_back({std::string(kFieldAttr), key});
      out.push_back({std::string(kFieldAttr), value});
    }
  }
  return out;
}

std::vector<std::string> reviewLines(std::string_view description) {
  // Block markup becomes a line feed, which sentenceEnd later splits on. The remaining tags are
  // removed without a space so that inline formatting doesn't cut a word in two, and entities are
  // decoded last.
  std::string text = replaceAll(riskPattern(RiskPattern::blockMarkup), description, "\n");
  text = decodeHtmlEntities(replaceAll(riskPattern(RiskPattern::markup), text, ""));

  std::vector<std::string> lines;
  auto addPiece = [&](std::string_view piece) {
    // trimView returns a view into the temporary string, which lives just long enough for line to
    // copy it.
    std::string line(trimView(replaceAll(riskPattern(RiskPattern::inlineSpace), piece, " ")));
    if (!line.empty()) lines.push_back(std::move(line));
  };
  const std::string_view all = text;
  std::size_t done = 0;
  forEachRiskMatch(riskPattern(RiskPattern::sentenceEnd), all, 1, [&](std::span<const std::string_view> g) {
    std::size_t start = static_cast<std::size_t>(g[0].data() - all.data());
    addPiece(all.substr(done, start - done));
    done = start + g[0].size();
  });
  // The text after the last separator has no match to close it. Without this call an unpunctuated
  // description would give no lines.
  addPiece(all.substr(done));
  return lines;
}

// Tries the cue words first, then four patterns on the folded line, and runs the full field scan
// only if none of them occurs.
bool contextLine(std::string_view line) {
  if (found(RiskPattern::contextCue, asciiLower(line))) return true;
  const std::string folded = normalizeRiskText(line);
  for (RiskPattern p : {RiskPattern::uncertainVaporUse, RiskPattern::uncertainOrigin, RiskPattern::possibleRisk,
                        RiskPattern::eatingInstruction})
    if (found(p, folded)) return true;
  const RiskField field[] = {{std::string(kFieldDescription), std::string(line)}};
  return !scanRiskFields(field).empty();
}

// Every title field must name luggage, and a list without any title answers false rather than
// true.
bool describesLuggage(std::span<const RiskField> fields) {
  bool sawTitle = false;
  for (const RiskField& f : fields) {
    if (f.field != kFieldTitle) continue;
    sawTitle = true;
    if (!found(RiskPattern::luggageName, normalizeRiskText(f.text))) return false;
  }
  return sawTitle;
}

// The same rule on folds already made: folded[i] must belong to fields[i].
bool describesLuggage(const FoldedFields& fields) {
  bool sawTitle = false;
  for (size_t i = 0; i < fields.fields.size(); ++i) {
    if (fields.fields[i].field != kFieldTitle) continue;
    sawTitle = true;
    if (!found(RiskPattern::luggageName, fields.folded[i]->text)) return false;
  }
  return sawTitle;
}

namespace {

bool isLuggageOptionKey(std::string_view key) {
  return key == kFieldAttr || key == kFieldModel || key == kFieldVariation;
}

// REQUIRES: `folded` is the fold of trimView(field.text).
std::optional<RiskField> labelTrimmedOption(const RiskField& field, const FoldedText& folded) {
  const std::string_view text = trimView(field.text);
  re2::StringPiece label, colour, bag;
  if (!re2::RE2::PartialMatch(folded.text, riskPattern(RiskPattern::luggageOption), &label, &colour, &bag))
    return std::nullopt;
  // An unmatched group has a null data pointer. A colour word alone is no proof, so either a bag
  // or a label that is a colour dimension is required; a bare 奶茶 is left alone.
  if (bag.data() == nullptr &&
      (label.data() == nullptr || !re2::RE2::FullMatch(label, riskPattern(RiskPattern::colorDimension))))
    return std::nullopt;
  // The colour is located in the folded text, then offsets maps both its ends back to the trimmed
  // original. With 颜色:咖啡【旅行包】 the result is 颜色:颜色款【旅行包】. If the colour ends the text, the second
  // lookup reads the entry one past the last folded byte.
  const std::size_t s = static_cast<std::size_t>(colour.data() - folded.text.data());
  const std::size_t from = folded.offsets[s];
  const std::size_t to = folded.offsets[s + colour.size()];
  RiskField out{field.field, std::string(text.substr(0, from))};
  out.text.append("颜色款");
  out.text.append(text.substr(to));
  return out;
}

}  // namespace

RiskField scanLuggageOption(const RiskField& field) {
  if (!isLuggageOptionKey(field.field)) return field;
  std::optional<RiskField> out = labelTrimmedOption(field, foldRiskText(trimView(field.text)));
  return out ? std::move(*out) : field;
}

std::optional<RiskField> labelLuggageOption(const RiskField& field, const FoldedText& folded, FoldMemo& memo) {
  if (!isLuggageOptionKey(field.field)) return std::nullopt;
  const std::string_view text = trimView(field.text);
  // Screened texts come trimmed; the fold of any other is looked up.
  return labelTrimmedOption(field, text.size() == field.text.size() ? folded : memo.fold(text));
}

std::vector<RiskField> reviewFields(const Product& p, bool original) {
  FoldMemo memo;
  return reviewFields(p, original, memo);
}

std::vector<RiskField> reviewFields(const Product& p, bool original, FoldMemo& memo) {
  // The private copy: only what buildRiskFields reads, without description and
  // attributes, which are appended in their own form below.
  Product copy;
  copy.name = p.name;
  copy.attributes.brand = p.attributes.brand;
  copy.variations = p.variations;
  copy.models = p.models;

  if (copy.variations && !copy.variations->empty()) {
    std::vector<Variation>& tiers = *copy.variations;
    // Gives labelTier an empty list to work on when the product has no models; the options are
    // still labelled.
    std::vector<Model> noModels;
    std::vector<Model>& models = copy.models ? *copy.models : noModels;
    // All tiers are recorded before the first is labelled, because joining a model name needs the
    // old options of every tier.
    std::vector<std::vector<std::string>> before;
    before.reserve(tiers.size());
    for (const Variation& v : tiers) before.push_back(optionsOf(v));

    const std::string& foldedName = memo.fold(p.name).text;
    // Colour tiers are labelled only if the product name speaks of luggage or shade goods. Gift
    // tiers are labelled for any product.
    const bool hasColorOptions =
        found(RiskPattern::luggageName, foldedName) || found(RiskPattern::shadeGoods, foldedName);
    for (std::size_t i = 0; i < tiers.size(); ++i) {
      const std::string& tierName = memo.fold(trimView(tiers[i].name)).text;
      if (isFoldedGiftTier(tierName))
        labelTier(i, true, tiers, models, before, memo);
      else if (hasColorOptions && found(RiskPattern::colorDimension, tierName))
        labelTier(i, false, tiers, models, before, memo);
    }
  }

  // The copy has no description, so this yields an empty description field, which uniqueRiskFields
  // drops at the end.
  std::vector<RiskField> out = buildRiskFields(copy);
  // Key and value go into one text, so a value is screened together with the key that gives it
  // meaning.
  if (p.attributes.attrs)
    for (const auto& [key, value] : *p.attributes.attrs) out.push_back({std::string(kFieldAttr), key + "：" + value});

  if (original) {
    const Attributes& a = p.attributes;
    if (!a.categoryId.empty()) out.push_back({"sourceCategoryID", a.categoryId});
    std::string path;
    if (a.categoryPath) {
      std::vector<std::string_view> parts(a.categoryPath->begin(), a.categoryPath->end());
      path = joinWith(parts, " / ");
    }
    if (!path.empty()) out.push_back({std::string(kFieldSourceCategory), path});
    // For a category with a single level the path equals the name, and the name is not added
    // twice.
    if (!a.categoryName.empty() && a.categoryName != path)
      out.push_back({std::string(kFieldSourceCategory), a.categoryName});
  }

  const std::vector<std::string> lines = reviewLines(p.description);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (original && !contextLine(lines[i])) continue;
    out.push_back({std::string(kFieldDescription), lines[i]});
    // A header is also joined to the line after it, with nothing between, so a match can span
    // both. The next line still gets its own turn. With original set, a header that is no context
    // line was already skipped above.
    if (i + 1 < lines.size() && found(RiskPattern::reviewHeader, memo.fold(lines[i]).text))
      out.push_back({std::string(kFieldDescription), lines[i] + lines[i + 1]});
  }
  return uniqueRiskFields(out);
}

// Keeps the first of each pair of field name and trimmed text, in input order. The same text under
// another field name stays.
std::vector<RiskField> uniqueRiskFields(std::span<const RiskField> fields) {
  std::vector<RiskField> out;
  std::unordered_set<std::string> seen;
  std::string pairKey;
  for (const RiskField& f : fields) {
    const std::string_view text = trimView(f.text);
    if (text.empty()) continue;
    // The key never holds a NUL, so key NUL text names the pair exactly.
    pairKey.assign(f.field).push_back('\0');
    pairKey.append(text);
    if (!seen.insert(pairKey).second) continue;
    out.push_back({f.field, std::string(text)});
  }
  return out;
}

bool isPDD(std::string_view platform) {
  return iequalsASCII(platform, "pdd") || iequalsASCII(platform, "pinduoduo") || platform == "拼多多";
}

std::optional<SourceReview> sourceFromCollection(std::string_view platform, const Product& listing,
                                                 const std::optional<Attributes>& sourceAttributes) {
  if (!isPDD(platform)) return std::nullopt;
  std::vector<RiskField> all = reviewFields(listing, true);
  if (sourceAttributes) {
    // The extra attributes travel in an otherwise empty product, so they get the same category and
    // pairing treatment as the listing's own.
    Product attrsOnly;
    attrsOnly.attributes = *sourceAttributes;
    std::vector<RiskField> more = reviewFields(attrsOnly, true);
    all.insert(all.end(), more.begin(), more.end());
  }
  SourceReview r;
  // Each list is already free of duplicates, but the two may overlap.
  r.fields = uniqueRiskFields(all);
  return r;
}

std::optional<SourceReview> mergeSource(const std::optional<SourceReview>& old,
                                        const std::optional<SourceReview>& fresh) {
  if (!old) return fresh;
  if (!fresh) return old;
  std::vector<RiskField> all = old->fields;
  all.insert(all.end(), fresh->fields.begin(), fresh->fields.end());
  SourceReview r;
  r.fields = uniqueRiskFields(all);
  // The state before editing comes from the older review only. If both reviews exist, the fresh
  // one's beforeEdit is dropped.
  r.beforeEdit = old->beforeEdit;
  return r;
}

std::optional<SourceReview> mergeCollectedSource(const Product& stored, const std::optional<SourceReview>& fresh) {
  std::optional<SourceReview> previous = stored.collectedRisk;
  // A stored PDD product without a review gets one made from its present content. That content
  // goes into beforeEdit and not into fields, which then come from the fresh review alone.
  if (!previous && isPDD(stored.source.platform)) {
    SourceReview r;
    r.beforeEdit = reviewFields(stored, true);
    previous = std::move(r);
  }
  return mergeSource(previous, fresh);
}

}  // namespace kelo
