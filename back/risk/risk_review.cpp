/*
 * Screens one product for forbidden or doubtful goods and derives the keys that bind stored
 * decisions to its content. productRiskIssues folds the listing, collected and before-edit texts
 * once through a shared memo, gathers findings from them, adds the stored verdict and the category
 * rules, and last compares the review key with the stored approval. contentKey works on the same
 * folded groups, so the key of a verdict also depends on whether masking applies. The tag and key
 * steps come last because they read the finished list of findings.
 */
#include "back/risk/risk_review.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "back/library/digest.h"
#include "back/risk/catalog_findings.h"
#include "back/risk/merchmask.h"
#include "back/risk/risk_field_keys.h"
#include "back/risk/riskfold.h"
#include "back/risk/riskscan.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Kept byte for byte: the front end recognises findings by these texts.
constexpr std::string_view kLensCategoryID = "100436";
constexpr std::string_view kKnifeCategoryIDs[] = {"101345", "101228", "101233"};
constexpr std::string_view kLensMessage = "请核对实物和台湾网售资格：隐形眼镜护理液须核对品项、许可及店铺资格";
constexpr std::string_view kKnifeMessage =
    "此类目含多种用品，请核对是否有大刀、匕首等危险刀具。普通工具附送替换刀片可通过此项核对";
constexpr std::string_view kNoSourceMessage = "缺少当时的采集原文，按现有及已留存资料检测；重新采集可补留原文";
// Looked for inside finding messages by productRiskIssues, so it must stay a substring of the
// wording used for a knife ban, or the category finding would be added beside the ban.
constexpr std::string_view kBannedKnife = "本店禁售刀具";

// Version tags of the review key. They are part of every stored confirmation.
constexpr std::string_view kTagCredential = "shop-risk-v455:";
constexpr std::string_view kTagMaterial = "shop-risk-v453:";
constexpr std::string_view kTagShade = "unlabelled-shade-v461:";
// These two are digested in front of the base content key. Changing either one changes the key of
// the products it applies to, and their stored verdicts then read as outdated.
constexpr std::string_view kMerchandiseTag = "merchandise-v461";
constexpr std::string_view kBagColourTag = "bag-colour-v459";

constexpr std::string_view kSep = " · ";

// The review record, written without copying the field list.
struct ReviewRecord {
  // Both members are borrowed, so a record must not outlive the fields and the product it was made
  // from.
  std::span<const RiskField> current;
  const Product* product;
};

// The output is digested, so the names, their order and the null for an empty list all belong to
// the stored keys.
void toJson(json::Writer& w, const ReviewRecord& r) {
  w.beginObject();
  w.key("Current");
  if (r.current.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const RiskField& f : r.current) json::encode(w, f);
    w.endArray();
  }
  w.key("Category");
  w.string(r.product->attributes.categoryName);
  w.key("ID");
  w.string(r.product->attributes.categoryId);
  w.key("Original");
  json::encode(w, r.product->collectedRisk);
  w.endObject();
}

// An empty list digests as a missing one: the deep copy's form.
template <class T>
const std::optional<std::vector<T>>& canonical(const std::optional<std::vector<T>>& list) {
  // Static because a reference is returned. In the other case the caller gets its own argument
  // back, which therefore has to stay alive while the result is used.
  static const std::optional<std::vector<T>> kMissing;
  return list && list->empty() ? kMissing : list;
}

// REQUIRES: `folded` is the fold of the option's text.
bool bareColourWord(std::string_view folded) {
  return RE2::PartialMatch(trimView(folded), riskPattern(RiskPattern::bareLuggageColor));
}

bool isModelOrVariation(std::string_view key) { return key == kFieldModel || key == kFieldVariation; }

// The screened texts in the order every search visits them, with their origin.
struct FieldGroup {
  std::span<const RiskField> fields;
  std::string_view origin;
};

// The groups are views into `listing` and `p`. The listing comes first, so findRiskEvidence
// prefers a quote from the current text to one from the collected or earlier text.
std::vector<FieldGroup> fieldGroups(std::span<const RiskField> listing, const Product& p) {
  std::vector<FieldGroup> groups = {{listing, kListingPrefix}};
  if (p.collectedRisk) {
    groups.push_back({p.collectedRisk->fields, kCollectedPrefix});
    groups.push_back({p.collectedRisk->beforeEdit, kBeforeEditPrefix});
  }
  return groups;
}

// True when masking with the first 58 rules, or a bare colour option of goods
// that may have one, changes some field of the group.
bool merchandiseMasked(const FoldedFields& group) {
  // Rules are chosen for the group as a whole and then applied to each of its fields.
  const std::vector<const merchandiseRule*> rules = selectArticleRules(group, merchandiseRules());
  const bool bare = mayHaveUnlabelledShade(group);
  if (rules.empty() && !bare) return false;
  for (size_t i = 0; i < group.fields.size(); ++i) {
    const RiskField& f = group.fields[i];
    if (!rules.empty()) {
      // A rule that leaves the text as it was does not count, so such a product keeps its plain
      // content key.
      const std::optional<RiskField> masked = maskMerchandiseField(f, *group.folded[i], rules);
      if (masked && masked->text != f.text) return true;
    }
    if (bare && isModelOrVariation(f.field) && bareColourWord(group.folded[i]->text)) return true;
  }
  return false;
}

// True when labelling the options of a bag changes some field. The whole field is compared here,
// not just its text as in merchandiseMasked.
bool luggageMasked(const FoldedFields& group) {
  if (!describesLuggage(group)) return false;
  for (size_t i = 0; i < group.fields.size(); ++i) {
    const std::optional<RiskField> labelled = labelLuggageOption(group.fields[i], *group.folded[i], *group.memo);
    if (labelled && !(*labelled == group.fields[i])) return true;
  }
  return false;
}

// The folded screened texts of a product, in the order of fieldGroups.
struct FoldedGroups {
  // All three groups fold through the one memo. Without a collected record the last two are empty,
  // and `hasSource` keeps them out of all().
  FoldedGroups(std::span<const RiskField> listing, const Product& p, FoldMemo& memo)
      : listing(listing, memo),
        collected(p.collectedRisk ? p.collectedRisk->fields : std::span<const RiskField>(), memo),
        beforeEdit(p.collectedRisk ? p.collectedRisk->beforeEdit : std::span<const RiskField>(), memo),
        hasSource(p.collectedRisk.has_value()) {}

  // The groups fieldGroups visits.
  std::vector<const FoldedFields*> all() const {
    // The pointers lead into this object, so it must outlive the returned list.
    if (!hasSource) return {&listing};
    return {&listing, &collected, &beforeEdit};
  }

  FoldedFields listing;
  FoldedFields collected;
  FoldedFields beforeEdit;
  bool hasSource;
};

std::string contentKey(std::span<const RiskField> fields, const Product& p, const FoldedGroups& folded) {
  // Stays missing for absent and for empty models alike, so both give the same digest. Each model
  // adds its image and tier indexes here.
  std::optional<std::vector<ModelEvidence>> evidence;
  if (p.models && !p.models->empty()) {
    evidence.emplace();
    evidence->reserve(p.models->size());
    for (const Model& m : *p.models) evidence->push_back({m.image, canonical(m.tierIndex)});
  }
  // Points at the product's own variations unless one has an empty option list. The copy below is
  // made just for that case, with [] reset to missing.
  const std::optional<std::vector<Variation>>* variations = &p.variations;
  std::optional<std::vector<Variation>> tiers;
  if (p.variations && std::any_of(p.variations->begin(), p.variations->end(),
                                  [](const Variation& v) { return v.options && v.options->empty(); })) {
    tiers = p.variations;
    for (Variation& v : *tiers)
      if (v.options && v.options->empty()) v.options.reset();
    variations = &tiers;
  }
  // The order of these arguments is part of the stored key.
  const std::string base = riskDigestOfList(p.id, p.owner, reviewKey(p, fields), canonical(p.images),
                                            canonical(p.attributes.categoryPath), *variations, evidence);

  const std::vector<const FoldedFields*> groups = folded.all();
  // Merchandise masking wins over bag colours: the luggage check runs after no group was changed
  // by merchandise masking, so a key carries at most one of the two tags.
  for (const FoldedFields* g : groups)
    if (merchandiseMasked(*g)) return riskDigestOfList(kMerchandiseTag, base);
  for (const FoldedFields* g : groups)
    if (luggageMasked(*g)) return riskDigestOfList(kBagColourTag, base);
  return base;
}

void appendAll(std::vector<UploadIssue>& out, std::vector<UploadIssue> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

UploadIssue categoryFinding(std::string_view word, std::string_view message) {
  UploadIssue i;
  i.pending = true;
  i.level = kLevelError;
  i.message = message;
  i.field = kIssueFieldCategory;
  i.word = word;
  return i;
}

// Builds the prefix from pending findings alone. Credential excludes material, while the shade tag
// is appended to whatever is there: a lens finding plus a bare shade gives
// "shop-risk-v455:unlabelled-shade-v461:".
std::string versionTag(const std::vector<UploadIssue>& issues) {
  auto anyPending = [&](std::string_view text) {
    return std::any_of(issues.begin(), issues.end(),
                       [&](const UploadIssue& i) { return i.pending && containsText(i.message, text); });
  };
  std::string tag;
  if (anyPending("请核对实物和台湾网售资格"))
    tag = kTagCredential;
  else if (anyPending("动物原料来源未确认") || anyPending("吸入用品用途未确认"))
    tag = kTagMaterial;
  if (anyPending("须核对颜色或独立售卖选项")) tag += kTagShade;
  return tag;
}

}  // namespace

std::string reviewKey(const Product& p, std::span<const RiskField> fields) {
  return riskDigest(ReviewRecord{fields, &p});
}

// Folds with a memo of its own. productRiskIssues calls contentKey directly instead, to reuse the
// folds it already has.
std::string aiContentKey(std::span<const RiskField> fields, const Product& p) {
  FoldMemo memo;
  return contentKey(fields, p, FoldedGroups(fields, p, memo));
}

// The token covers the verdict as well as the content, so a client that started from an earlier
// verdict is refused even when the product is unchanged.
std::string riskToken(const std::string& contentKey, const Product& p) {
  return riskDigestOfList(contentKey, p.cloudRisk);
}

std::string riskToken(const Product& p) { return riskToken(aiContentKey(reviewFields(p, false), p), p); }

std::optional<UploadIssue> cloudRiskIssue(const std::string& contentKey, const Product& p) {
  if (!p.cloudRisk) return std::nullopt;
  const CloudRisk& v = *p.cloudRisk;
  UploadIssue i;
  i.level = kLevelError;
  // Built as a string first: GCC 12 warns falsely on assigning the view here.
  i.field = std::string(kIssueFieldAI);
  // The key is compared before the state, so a pass or a block made for other content has no
  // effect beyond asking for a new run.
  if (v.key != contentKey) {
    i.retryAI = true;
    i.message = "商品资料已改变，请重新运行 AI 复核";
  } else if (v.state == kVerdictPass) {
    return std::nullopt;
  } else if (v.state == kVerdictHuman) {
    i.pending = true;
    i.word = v.word;
    i.message = "AI 待人工核对：" + v.reason + std::string(kSep) + v.evidence;
  } else if (v.state == kVerdictBlocked) {
    i.forbidden = true;
    i.word = v.word;
    i.message = "AI 确认禁售：" + v.reason + std::string(kSep) + v.evidence;
  } else {
    // Takes "retry" and every state not handled above, so an unknown state asks for a new run and
    // does not count as a pass.
    i.retryAI = true;
    i.message = v.reason.empty() ? "AI 复核未完成，请重试" : "AI 复核未完成：" + v.reason;
  }
  return i;
}

std::string findRiskEvidence(std::span<const RiskField> fields, std::string_view word, std::string_view fieldKey,
                             bool independent, const Product& p) {
  // An empty word would be found at position 0 of every text and quote the first field.
  if (word.empty()) return "";
  for (const FieldGroup& g : fieldGroups(fields, p)) {
    std::vector<const merchandiseRule*> rules;
    bool bare = false, luggage = false;
    if (independent) {
      // Evidence uses allMerchandiseRules, whereas the content key uses merchandiseRules, so the
      // two can mask differently.
      rules = selectArticleRules(g.fields, allMerchandiseRules());
      bare = mayHaveUnlabelledShade(g.fields);
      luggage = describesLuggage(g.fields);
    }
    for (const RiskField& f : g.fields) {
      if (!fieldKey.empty() && f.field != fieldKey) continue;
      if (f.text.find(word) == std::string::npos) continue;
      if (independent) {
        RiskField masked = scanMerchandiseField(f, rules);
        if (luggage) masked = scanLuggageOption(masked);
        // The word must still stand after masking. For "啤酒", the title "啤酒开瓶器" yields no
        // independent evidence, while "德国进口啤酒" does.
        if (masked.text.find(word) == std::string::npos || onlySupplyMentions(masked.text, word)) continue;
        if (bare && isModelOrVariation(f.field) && bareColourWord(normalizeRiskText(f.text))) continue;
      }
      // The quote is cut from the original text, not the masked one, so a reader finds it in the
      // product as written.
      std::string out(g.origin);
      out.append(kSep).append(riskFieldLabel(f.field)).append("「").append(excerpt(f.text, word)).append("」");
      return out;
    }
  }
  const std::string& category = p.attributes.categoryName;
  if ((fieldKey.empty() || fieldKey == kFieldSourceCategory) && category.find(word) != std::string::npos)
    return "刊登类目「" + category + "」";
  return "";
}

std::vector<UploadIssue> productRiskIssues(const Product& p) {
  // Every check below folds through this memo, so no text is folded twice.
  FoldMemo memo;
  const std::vector<RiskField> listing = reviewFields(p, false, memo);
  const FoldedGroups folded(listing, p, memo);
  const CategoryNameNormalizer& normalize = catalogCategoryNormalizer();
  std::vector<UploadIssue> out;

  if (p.collectedRisk) {
    appendAll(out, examineFoldedFields(folded.collected, kCollectedPrefix, normalize));
    appendAll(out, examineFoldedFields(folded.beforeEdit, kBeforeEditPrefix, normalize));
  }
  // A record that holds just before-edit texts still counts as lacking its source.
  if (isPDD(p.source.platform) && (!p.collectedRisk || p.collectedRisk->fields.empty())) {
    UploadIssue warn;
    warn.level = kLevelWarn;
    warn.message = kNoSourceMessage;
    warn.field = kIssueFieldSource;
    out.push_back(std::move(warn));
  }
  appendAll(out, examineFoldedFields(folded.listing, kListingPrefix, normalize));
  // The content key is computed only when there is a verdict to compare it with.
  if (p.cloudRisk)
    if (std::optional<UploadIssue> ai = cloudRiskIssue(contentKey(listing, p, folded), p))
      out.push_back(std::move(*ai));

  // Trimmed for this comparison only; the review key digests the id as stored, blanks included.
  const std::string_view categoryID = trimView(p.attributes.categoryId);
  if (categoryID == kLensCategoryID) {
    out.push_back(categoryFinding("隱形眼鏡藥水", kLensMessage));
  } else if (std::find(std::begin(kKnifeCategoryIDs), std::end(kKnifeCategoryIDs), categoryID) !=
             std::end(kKnifeCategoryIDs)) {
    // A knife ban makes the category question pointless. A pending knife finding does not suppress
    // it, since that one is still undecided.
    const bool bannedKnife = std::any_of(out.begin(), out.end(), [](const UploadIssue& i) {
      return i.level == kLevelError && !i.pending && containsText(i.message, kBannedKnife);
    });
    if (!bannedKnife) out.push_back(categoryFinding("刀具", kKnifeMessage));
  }

  // Must run before the loop, which clears `pending` and rewrites the messages the tag is chosen
  // by.
  const std::string tag = versionTag(out);
  std::optional<std::string> key;  // one key for every pending finding
  for (UploadIssue& i : out) {
    if (!i.pending) continue;
    if (!key) {
      key = reviewKey(p, listing);
      // Mixing in the whole verdict, revision included, means that a new hand-off reopens an
      // earlier confirmation. The tag goes on last, over the finished key.
      if (p.cloudRisk && p.cloudRisk->state == kVerdictHuman) key = riskDigestOfList(*key, *p.cloudRisk);
      if (!tag.empty()) key = digestOfEncoding(tag + *key);
    }
    if (*key == p.riskApproval) {
      i.level = kLevelWarn;
      i.pending = false;
      replaceAll(i.message, "待人工核对", "已人工核对");
      replaceAll(i.message, "无法确定实物", "曾需确认实物");
      i.message = "已人工核对" + std::string(kSep) + i.message;
    } else {
      // The client sends this key back to confirm; handleConfirmRisk accepts it while a pending
      // finding still carries it.
      i.reviewKey = *key;
    }
  }
  return out;
}

std::vector<std::string> riskReviewContext(const Product& p) {
  Product only;
  // A product holding nothing but the description keeps names, options and other texts out of the
  // context.
  only.description = p.description;
  std::vector<std::string> out;
  for (RiskField& f : reviewFields(only, true))
    if (f.field == kFieldDescription) out.push_back(std::move(f.text));
  return out;
}

}  // namespace kelo
