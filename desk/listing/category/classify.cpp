/*
 * Assigns a catalog leaf to each product of a list, or an outcome that asks for a person, mixing
 * local word rules with chat requests. classifyWithCatalog keeps requests, products and outcomes
 * under one index, and the row number sent to the model is that index plus one. decideLocally
 * settles a product or readies its row. runPhase then runs for groups and again for leaves, taking
 * in the second run just the products the first one passed on. Rows queued for review on the way
 * are answered together afterwards, and protection of the saved category comes last, so it sees
 * the final id.
 */
#include "desk/listing/category/classify.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/listing/category/answers.h"
#include "desk/listing/category/guidance.h"
#include "desk/listing/category/identity.h"
#include "desk/listing/category/prompts.h"
#include "desk/listing/category/use_match.h"

namespace kelo::desk {
namespace {

// Texts of the run's outcomes and trace notes, byte for byte: the editor, the
// batch page and the stored decisions show them as they are.
constexpr std::string_view kTitleFirst = "请先填写商品标题";
constexpr std::string_view kTraceRisk = "商品风险规则命中";
constexpr std::string_view kTraceConflict = "实物用途存在冲突";
// Ends in a space because the leaf id is appended straight after it.
constexpr std::string_view kTraceUseRule = "商品用途规则匹配官方编号 ";
constexpr std::string_view kTraceCatchAllKind = "用途规则仅能给出其他类目候选";
// Used for a row that has no entry in the parsed answers.
constexpr std::string_view kProblemRow = "AI 回复缺行、行号重复或格式错误";
constexpr std::string_view kProblemGroups = "AI 返回的分组编号或格式无效";
constexpr std::string_view kProblemID = "AI 缺少有效的类目 ID";
constexpr std::string_view kNoGroup = "AI 未找到合适的官方分组";
// The id is positive but not takeable: unknown, ambiguous, a catch-all, or in a group the row was
// not given.
constexpr std::string_view kOutsideCandidates = "AI 返回的编号不在本商品候选中，请核对实际用途。";
constexpr std::string_view kLeafUnconfirmed = "AI 未确认具体官方类目，请核对商品用途";
constexpr std::string_view kCrossTopLevel = "新旧类目跨大类，请核对实物后确认。";

// The use-rule leaf whose rule stands even when the title mixes uses.
constexpr int64_t kConflictProofLeaf = 101187;
// Kinds whose direct leaf is a catch-all: the rules can offer it, never take it.
constexpr int64_t kCatchAllKindLeaves[] = {102001, 101252};
// Suggestions per row: enough choice for the group phase, a short prompt.
constexpr size_t kSuggestions = 6;
// Each phase asks again once for the rows a spoilt answer left open.
constexpr int kAttempts = 2;
// The model's object name is taken only at a plausible length.

// The editor's answer to a blank title: the reason and nothing else.
struct RawOnly {
  std::string raw;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("raw", s.raw);
  }
};

// One product of the run. Only the calling thread touches it.
struct Product {
  // Set when the product is loaded and again once its identity is known, but before the
  // description is cut down to its labelled lines. Protection of the saved category therefore
  // works from the full description.
  ClassifyCategoryReq protectReq;  // the request as the local gates left it
  // The row as the prompts serialise it, so a change to it between the phases changes what the
  // model reads next.
  catalogInput input;
  // Points into the process-lifetime kind table. Null when no kind matched, when two did, or when
  // a gate decided before kinds were looked at.
  const productKind* kind = nullptr;
  const catalogLeaf* useLeaf = nullptr;  // set when a use rule decided
  std::string trace;
};

bool contains(const std::vector<int64_t>& list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An outcome without a category that asks for a person; raw carries the reason shown.
ClassifyCategoryResp needsPerson(std::string raw) {
  ClassifyCategoryResp r;
  r.needsReview = true;
  r.raw = std::move(raw);
  return r;
}

// Unlike needsPerson, leaves needsReview at its default: the run got no usable answer, which says
// nothing about the product.
ClassifyCategoryResp failed(std::string raw) {
  ClassifyCategoryResp r;
  r.raw = std::move(raw);
  return r;
}

// Space-separated ids for the traces: 3 and 7 give "[3 7]", an empty list "[]".
std::string bracketed(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// False for a kind without candidate leaves, which makes confirmedRouteLeaf turn down every id for
// such a kind.
bool isCandidateOf(const productKind* kind, int64_t id) {
  return kind != nullptr &&
         std::find(kind->candidateLeaves.begin(), kind->candidateLeaves.end(), id) != kind->candidateLeaves.end();
}

// The group phase took groups but no leaf: the row goes on with its groups
// (and those of its kind's leaves), its suggestions cleared, and maybe the
// object name the model read from the data.
void passToLeafPhase(const leafCatalog& catalog, Product& p, const std::vector<int>& groups, const CatalogAnswer& a) {
  // The groups of the kind's leaves are added even if the model left them out, so the leaf prompt
  // lists those groups too and a row can carry more groups than the model chose.
  catalogInput& in = p.input;
  in.groups.assign(groups.begin(), groups.end());
  if (p.kind != nullptr) {
    for (int64_t id : p.kind->candidateLeaves) {
      const catalogLeaf* leaf = catalog.leaf(id);
      if (leaf != nullptr && !contains(in.groups, leaf->group)) in.groups.push_back(leaf->group);
    }
  }
  // The old suggestions were ranked over the whole catalog and may lie outside the chosen groups.
  // The leaf prompt lists the leaves of those groups anyway, so a row can go on with none.
  in.suggestions.clear();
  // A name found locally outranks the model's; such a row goes on without new suggestions.
  if (!in.req.identity.name.empty()) return;
  // Decoded already by the answer reader.
  const std::string& object = a.object;
  // Counted in code points, because a Chinese character takes three bytes in UTF-8 and a byte
  // count would reject short names as too long.
  size_t chars = countCodePoints(object);
  if (chars < kMinObjectChars || chars > kMaxObjectChars) return;
  std::string name = searchCatText(object);
  // The name must occur word for word in the product's own normalised text, or the model could
  // bring in an object the data does not mention. The description searched here is already the
  // reduced one.
  if (name.empty() || searchCatText(in.req.title + " " + in.req.description).find(name) == std::string::npos) return;
  in.req.identity.name = name;
  in.req.objectSummary = "商品资料中的实物：" + name;
  // Ranked again now that the identity has a name, then narrowed to the row's groups so that the
  // suggestions agree with the leaves listed in the prompt.
  for (catalogSuggestion& s : rankedSuggestions(catalog, in.req, kSuggestions)) {
    if (contains(in.groups, s.group)) in.suggestions.push_back(std::move(s));
  }
}

// Runs one phase over the open products; returns those that passed on (group
// phase only).
std::vector<size_t> runPhase(const leafCatalog& catalog, CatalogPhase phase, std::vector<size_t> open,
                             std::vector<Product>& products, std::vector<ClassifyCategoryResp>& outcomes,
                             std::vector<catalogReviewRow>& reviews, const ChatFunction& chat) {
  const std::string name(phaseName(phase));
  // A binary search, so it relies on catalog.groups() being in ascending order.
  auto isGroup = [&](int g) { return std::binary_search(catalog.groups().begin(), catalog.groups().end(), g); };
  // Queues a row for the cross-group review that follows both phases. A row without options is not
  // queued and keeps the outcome it was given.
  auto queueReview = [&](const catalogInput& in, const std::vector<std::string>& terms, bool manual) {
    catalogReviewRow rr = reviewRow(catalog, terms, in);
    rr.confirmManually = manual;
    if (!rr.options.empty()) reviews.push_back(std::move(rr));
  };
  std::vector<size_t> passed;
  // Each attempt sends one request for all rows still open. With no open rows the loop does not
  // start, so a phase nobody reaches costs no request.
  for (int attempt = 1; attempt <= kAttempts && !open.empty(); ++attempt) {
    // Rebuilt for each attempt, so a second request carries just the rows whose first answer was
    // unusable.
    std::vector<catalogInput> rows;
    rows.reserve(open.size());
    for (size_t i : open) rows.push_back(products[i].input);
    PhasePromptTexts prompt = phasePrompt(catalog, phase, rows);
    Result<std::string> answer = chat(prompt.system, prompt.user);
    // A failed request ends the phase for the rows still open, without a second attempt; that
    // attempt is for spoilt answers. Products decided or passed on in an earlier attempt keep
    // their result.
    if (!answer.ok()) {
      for (size_t i : open) {
        outcomes[i] = failed(name + "请求失败：" + answer.status().message());
        products[i].trace += name + "第" + std::to_string(attempt) + "次请求失败；";
      }
      break;
    }
    std::map<int64_t, CatalogAnswer> answers = parseCatalogAnswers(*answer);
    std::vector<size_t> again;
    for (size_t i : open) {
      Product& p = products[i];
      auto found = answers.find(p.input.row);
      const bool present = found != answers.end();
      // Static so that the reference below stays valid for a missing row. Its empty answer lets
      // the trace be written the same way in both cases.
      static const CatalogAnswer kNone;
      const CatalogAnswer& a = present ? found->second : kNone;
      // No value means malformed or unknown groups and is asked again; an empty list is a valid
      // answer that no group fits. The two must stay apart, although the trace prints "[]" for
      // both.
      std::optional<std::vector<int>> groups = routeChoices(a.groups, isGroup);
      std::optional<int64_t> n = catalogNumber(a.id);
      // An unreadable id is traced as ID=0 with 编号有效=false, while a real zero has 编号有效=true. A
      // first group answer may read "选择分组第1次 有效行=true 分组=[3 7] ID=0 编号有效=true；".
      p.trace += name + "第" + std::to_string(attempt) + "次 有效行=" + (present ? "true" : "false") + " 分组=" +
                 bracketed(groups ? std::vector<int64_t>(groups->begin(), groups->end()) : std::vector<int64_t>{}) +
                 " ID=" + std::to_string(n.value_or(0)) + " 编号有效=" + (n ? "true" : "false") + "；";
      // Stays empty once the row is decided or passed on; a text here means the answer was spoilt
      // and the row is asked again or fails.
      std::string_view problem;
      if (!present) {
        problem = kProblemRow;
      } else if (phase == CatalogPhase::kGroups) {
        if (!groups) {
          problem = kProblemGroups;
        } else if (RouteLeaf route = confirmedRouteLeaf(catalog, *groups, p.input, a); route.accepted) {
          // The model named a suggested leaf along with its groups and it passed the checks, so
          // the product skips the leaf phase.
          outcomes[i] = classifiedAs(*route.leaf);
        } else if (!groups->empty()) {
          passToLeafPhase(catalog, p, *groups, a);
          passed.push_back(i);
        } else {
          // A valid answer that no group fits is not asked again. Just a product whose kind gave
          // it a focus goes on to the review; the others stay with a person.
          outcomes[i] = needsPerson(std::string(kNoGroup));
          if (!p.input.focus.empty()) queueReview(p.input, {}, false);
        }
      } else if (!n) {
        problem = kProblemID;
      } else {
        const catalogLeaf* leaf = *n > 0 ? catalog.leaf(*n) : nullptr;
        // The same limits as the leaf listing in phasePrompt, which leaves out ambiguous and
        // catch-all leaves. Loosening one without the other would refuse leaves the model was
        // offered, or accept ones it was not.
        const bool usable =
            leaf != nullptr && !leaf->ambiguous && !leaf->catchAll() && contains(p.input.groups, leaf->group);
        // Not retried: the answer was well formed, but its id lies outside what the row may take.
        // The review row is marked for manual confirmation.
        if (*n > 0 && !usable) {
          queueReview(p.input, {}, true);
          outcomes[i] = needsPerson(std::string(kOutsideCandidates));
        } else if (*n == 0 || wrongCategoryObject(searchCatText(p.input.req.title), *leaf) ||
                   needsCloserLook(p.kind, p.input.req, leaf)) {
          // Here the model's own search terms go along to the review, as the leaf was declined or
          // doubted rather than out of bounds.
          queueReview(p.input, catalogSearchTerms(a.terms), false);
          outcomes[i] = needsPerson(std::string(kLeafUnconfirmed));
        } else {
          outcomes[i] = classifiedAs(*leaf);
        }
      }
      if (problem.empty()) continue;
      if (attempt < kAttempts) {
        again.push_back(i);
      } else {
        // Reached on the last attempt only, for example "选择分组：AI 回复缺行、行号重复或格式错误（已重试）".
        outcomes[i] = failed(name + "：" + std::string(problem) + "（已重试）");
      }
    }
    open = std::move(again);
  }
  return passed;
}

// Step 1 for one product: true when a local gate decided it (or sent it
// straight to the review); otherwise its row is ready for the model.
bool decideLocally(const leafCatalog& catalog, Product& p, ClassifyCategoryResp& out,
                   std::vector<catalogReviewRow>& reviews) {
  ClassifyCategoryReq& req = p.input.req;
  // The risk gate reads the title alone and comes first, so no later rule can classify a product
  // it stops.
  if (std::string risk = categoryRiskReview(req.title); !risk.empty()) {
    out = needsPerson(std::move(risk));
    p.trace += kTraceRisk;
    return true;
  }
  // Must precede matchUseRules and detectKind, which read the request with its identity in place.
  req.identity = identifyProduct(catalog, req);
  p.protectReq = req;
  // Matched before the conflict test because one leaf is allowed to overrule a conflict; for any
  // other leaf the conflict wins and the product goes to a person.
  const catalogLeaf* useLeaf = matchUseRules(catalog, useRules(), req);
  if (std::string conflict = categoryUseConflict(req.title);
      !conflict.empty() && !(useLeaf != nullptr && useLeaf->id() == kConflictProofLeaf)) {
    out = needsPerson(std::move(conflict));
    p.trace += kTraceConflict;
    return true;
  }
  if (useLeaf != nullptr) {
    out = classifiedAs(*useLeaf);
    p.trace += std::string(kTraceUseRule) + std::to_string(useLeaf->id());
    p.useLeaf = useLeaf;
    return true;
  }
  req.objectSummary = req.identity.name.empty() ? std::string() : "从商品资料识别的实物：" + req.identity.name;
  // From here on the description holds just the labelled lines, and the kind detection, the
  // ranking and the prompts read that shorter text.
  req.description = categoryEvidence(req.description);
  p.kind = detectKind(catalog, req);
  if (p.kind != nullptr) p.input.focus = std::string(p.kind->focus);
  // The rule can name a catch-all leaf but must not take it, so the leaf goes out as a suggestion
  // with the kind's focus as the reason. If the catalog lacks the leaf, or it is no plain
  // catch-all there, the product carries on.
  if (p.kind != nullptr && std::find(std::begin(kCatchAllKindLeaves), std::end(kCatchAllKindLeaves),
                                     p.kind->directLeaf) != std::end(kCatchAllKindLeaves)) {
    const catalogLeaf* direct = catalog.leaf(p.kind->directLeaf);
    if (direct != nullptr && !direct->ambiguous && direct->catchAll()) {
      out = needsPerson(p.input.focus);
      out.suggestion = direct->node;
      p.trace += kTraceCatchAllKind;
      return true;
    }
  }
  // A kind with candidate leaves and no direct leaf skips both phases and goes straight to the
  // review. The outcome is left untouched here. Without any review options the product takes the
  // normal way through the model.
  if (p.kind != nullptr && !p.kind->candidateLeaves.empty() && p.kind->directLeaf == 0) {
    catalogReviewRow rr = reviewRow(catalog, {}, p.input);
    if (!rr.options.empty()) {
      reviews.push_back(std::move(rr));
      return true;
    }
  }
  std::vector<catalogSuggestion> suggestions = rankedSuggestions(catalog, req, kSuggestions);
  SavedCandidate saved = savedCandidate(catalog, req);
  // The saved leaf gets a place unless it is already listed. In a full list of six it replaces the
  // last entry, index 5, which ranks lowest; a shorter list simply grows by one.
  if (saved.ok && std::none_of(suggestions.begin(), suggestions.end(),
                               [&](const catalogSuggestion& s) { return s.id == saved.leaf->id(); })) {
    if (suggestions.size() >= kSuggestions) {
      suggestions[kSuggestions - 1] = suggestionOf(*saved.leaf);
    } else {
      suggestions.push_back(suggestionOf(*saved.leaf));
    }
  }
  // The kind's leaves move to the front and the list is cut to six again.
  p.input.suggestions = addKindSuggestions(catalog, std::move(suggestions), p.kind, kSuggestions);
  return false;
}

}  // namespace

// These words begin the trace notes and error texts of runPhase.
std::string_view phaseName(CatalogPhase phase) { return phase == CatalogPhase::kGroups ? "选择分组" : "选择具体类目"; }

const std::string& groupListing(const leafCatalog& catalog) {
  // Catalogs live for the process (built once), so their address names them.
  static std::mutex mu;
  // The text sits behind a unique_ptr that is neither replaced nor erased, so the returned
  // reference stays valid after the lock is released.
  static std::map<const leafCatalog*, std::unique_ptr<const std::string>>* listings =
      new std::map<const leafCatalog*, std::unique_ptr<const std::string>>();  // GUARDED_BY(mu)
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<const std::string>& slot = (*listings)[&catalog];
  if (!slot) {
    std::string text;
    for (int64_t g : catalog.groups()) text += std::to_string(g) + " " + catalog.groupLabel(g) + "\n";
    slot = std::make_unique<const std::string>(std::move(text));
  }
  return *slot;
}

// The system text is the common preface plus the phase's instruction; the user text is a listing
// followed by the rows as JSON. In the leaf phase the listing covers the union of all rows'
// groups, so a row also sees groups of other products. That is why runPhase checks the answered
// leaf against the row's own groups.
PhasePromptTexts phasePrompt(const leafCatalog& catalog, CatalogPhase phase, const std::vector<catalogInput>& rows) {
  PhasePromptTexts p;
  p.system = std::string(catalogRulesPreface()) + " " +
             std::string(phase == CatalogPhase::kGroups ? groupPhaseInstruction() : leafPhaseInstruction());
  if (phase == CatalogPhase::kGroups) {
    p.user = groupListing(catalog);
  } else {
    std::map<int64_t, std::string> chosen;  // group -> its leaf lines, ascending
    for (const catalogInput& row : rows) {
      // emplace ignores a group that is already there, so groups shared by several rows are listed
      // once.
      for (int64_t g : row.groups) chosen.emplace(g, std::string());
    }
    for (const catalogLeaf& leaf : catalog.leaves()) {
      if (leaf.ambiguous || leaf.catchAll()) continue;
      auto it = chosen.find(leaf.group);
      if (it == chosen.end()) continue;
      it->second += std::to_string(leaf.id()) + " " + catalogBilingualLeaf(leaf) + "\n";
    }
    for (const auto& [g, lines] : chosen) {
      p.user += "分组 " + std::to_string(g) + " " + catalog.groupLabel(g) + "\n";
      p.user += lines;
    }
  }
  p.user += "\n商品：";
  p.user += json::marshalOrEmpty(rows);
  return p;
}

// Accepts an id only if it was among the row's suggestions, lies in one of the answered groups and
// passes the object check. When a kind matches, the leaf must also be one of its candidates and
// need no closer look. Every refusal is silent: the caller falls back to the groups.
RouteLeaf confirmedRouteLeaf(const leafCatalog& catalog, const std::vector<int>& groups, const catalogInput& row,
                             const CatalogAnswer& answer) {
  std::optional<int64_t> n = catalogNumber(answer.id);
  if (!n || *n <= 0) return {};
  if (std::none_of(row.suggestions.begin(), row.suggestions.end(),
                   [&](const catalogSuggestion& s) { return s.id == *n; })) {
    return {};
  }
  const catalogLeaf* leaf = catalog.leaf(*n);
  if (leaf == nullptr || leaf->ambiguous || leaf->catchAll()) return {};
  if (std::find(groups.begin(), groups.end(), leaf->group) == groups.end()) return {};
  if (wrongCategoryObject(searchCatText(row.req.title), *leaf)) return {};
  // With a kind whose candidate list is empty this refuses any leaf, so such a product has to go
  // through the leaf phase.
  if (const productKind* kind = detectKind(catalog, row.req); kind != nullptr) {
    if (!isCandidateOf(kind, leaf->id()) || needsCloserLook(kind, row.req, leaf)) return {};
  }
  return {leaf, true};
}

std::vector<ClassifyCategoryResp> classifyWithCatalog(const leafCatalog& catalog,
                                                      std::vector<ClassifyCategoryReq> requests,
                                                      const ChatFunction& chat) {
  std::vector<ClassifyCategoryResp> outcomes(requests.size());
  std::vector<Product> products(requests.size());
  std::vector<catalogReviewRow> reviews;
  std::vector<size_t> forModel;
  for (size_t i = 0; i < requests.size(); ++i) {
    Product& p = products[i];
    // Rows count from 1, and the review rows below are mapped back with row - 1.
    p.input.row = static_cast<int64_t>(i + 1);
    p.input.req = std::move(requests[i]);
    // A first copy, needed because a product stopped by the risk gate returns before decideLocally
    // sets its own.
    p.protectReq = p.input.req;
    if (!decideLocally(catalog, p, outcomes[i], reviews)) forModel.push_back(i);
  }

  std::vector<size_t> passed =
      runPhase(catalog, CatalogPhase::kGroups, std::move(forModel), products, outcomes, reviews, chat);
  runPhase(catalog, CatalogPhase::kLeaves, std::move(passed), products, outcomes, reviews, chat);

  // The options are noted before the review runs, so the trace holds them whatever it decides.
  for (const catalogReviewRow& rr : reviews) {
    std::vector<int64_t> ids;
    for (const catalogSuggestion& o : rr.options) ids.push_back(o.id);
    products[static_cast<size_t>(rr.row - 1)].trace += "跨分组复核候选=" + bracketed(ids) + "；";
  }
  reviewAbstentions(catalog, reviews, outcomes, chat);

  for (size_t i = 0; i < outcomes.size(); ++i) {
    ClassifyCategoryResp& out = outcomes[i];
    const Product& p = products[i];
    // Remembered to tell afterwards whether the protection replaced the id.
    const int64_t before = out.categoryId;
    // Set aside so that the final decision reads in order: the product's trace, then this note,
    // then the protection's remark. The clear matters because a moved-from string has no specified
    // content.
    std::string note = std::move(out.decision);
    out.decision.clear();
    protectSavedCategory(catalog, out, p.protectReq);
    out.decision = p.trace + note;
    if (before > 0 && out.categoryId != before) {
      out.decision += "新建议 " + std::to_string(before) + " 触发原类目保护；";
    }
    // A use rule had decided, but the protection turned the outcome into a review without a
    // suggestion. The rule's leaf is then offered as the suggestion, so the person sees what the
    // rule proposed.
    if (p.useLeaf != nullptr && before > 0 && out.needsReview && !out.suggestion) {
      out.suggestion = p.useLeaf->node;
      out.individualReview = true;
      out.raw = std::string(kCrossTopLevel);
    }
  }
  return outcomes;
}

std::string classifyEditorProduct(const leafCatalog& catalog, ClassifyCategoryReq req, const ChatFunction& chat) {
  if (trim(req.title).empty()) {
    return json::marshalOrEmpty(RawOnly{std::string(kTitleFirst)});
  }
  // Must run before the two clears below, since it reads both fields.
  req.savedID = priorCategoryID(catalog, req.currentCategoryId, req.currentCategoryName);
  req.currentCategoryId.clear();
  req.currentCategoryName.clear();
  req.partialSpecs = req.incompleteObjectSpecs;
  req.incompleteObjectSpecs = false;
  std::vector<ClassifyCategoryReq> one;
  one.push_back(std::move(req));
  // There is one outcome per request, so front() exists for the single request passed in.
  return json::marshalOrEmpty(classifyWithCatalog(catalog, std::move(one), chat).front());
}

}  // namespace kelo::desk
