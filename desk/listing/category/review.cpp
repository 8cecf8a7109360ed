/*
 * Gives products that got no sure category a second look across groups. reviewRow collects the
 * leaves worth offering for one product, reviewPrompt puts all rows into one request, and
 * reviewAbstentions sends it and overwrites the outcome of each row. The model's number is
 * accepted only if it is among that row's options, and it becomes a final category only when no
 * rule asks for a person. Rows and outcomes are tied by the 1-based row number, so outcomes must
 * keep its order from building the rows to reading the answers.
 */
#include "desk/listing/category/review.h"

#include <algorithm>
#include <set>

#include "common/json/json.h"
#include "desk/listing/category/answers.h"
#include "desk/listing/category/guidance.h"
#include "desk/listing/category/prompts.h"

namespace kelo::desk {
namespace {

// Texts of the review's outcomes, byte for byte: the editor and the batch page
// show them as they are.
constexpr std::string_view kReviewOutsideOptions = "跨分组复核返回了本商品候选以外的编号，请重新分类";
constexpr std::string_view kReviewNoRow = "跨分组复核未收到有效行，请重新分类";
constexpr std::string_view kReviewNoNumber = "跨分组复核缺少有效编号，请重新分类";
// Appended to a kind's focus note, hence the leading space; the same holds for kReviewCheckFirst.
constexpr std::string_view kReviewNotBetter = " 本次没有确认更合适的编号，请核对实物。";
constexpr std::string_view kReviewManualRow = "跨分组核对后仍需人工确认，请在编辑页按实物选择。";
constexpr std::string_view kReviewStillOpen = "跨分组复核后仍未确认，请在编辑页按商品本体和用途选类目";
constexpr std::string_view kReviewCheckFirst = " 请核对实物后再选择。";
constexpr std::string_view kReviewRematched = "已重新匹配官方候选，请按商品实际用途核对后保存。";
constexpr std::string_view kReviewRequestFailed = "未确认具体官方类目，跨分组复核请求失败：";

// Search terms each find this many leaves; the product's own request this many.
constexpr size_t kLeavesPerTerm = 5;
constexpr size_t kLeavesOfRequest = 12;

std::string joinedPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += "＞";
    out += path[i];
  }
  return out;
}

bool isCandidateLeaf(const productKind* kind, int64_t id) {
  return kind != nullptr &&
         std::find(kind->candidateLeaves.begin(), kind->candidateLeaves.end(), id) != kind->candidateLeaves.end();
}

// Such a kind has a closed list of leaves and no single one to fall back on, so an answer outside
// the list is not accepted for it.
bool onlyCandidates(const productKind* kind) {
  return kind != nullptr && !kind->candidateLeaves.empty() && kind->directLeaf == 0;
}

ClassifyCategoryResp personReview(std::string raw) {
  ClassifyCategoryResp r;
  r.needsReview = true;
  r.raw = std::move(raw);
  return r;
}

std::string manualText(std::string_view path, int64_t id) {
  return "待人工确认：" + std::string(path) + "（ID " + std::to_string(id) + "），可在编辑页按 ID 核对";
}

// Rows address outcomes by number; one outside the run is skipped, never an
// out-of-range write.
bool inRun(const catalogReviewRow& row, const std::vector<ClassifyCategoryResp>& outcomes) {
  return row.row >= 1 && static_cast<size_t>(row.row) <= outcomes.size();
}

}  // namespace

ClassifyCategoryResp classifiedAs(const catalogLeaf& leaf) {
  ClassifyCategoryResp r;
  r.categoryId = leaf.id();
  r.path = leaf.node.path;
  r.name = leaf.node.path.empty() ? std::string() : leaf.node.path.back();
  return r;
}

catalogReviewRow reviewRow(const leafCatalog& catalog, const std::vector<std::string>& terms,
                           const catalogInput& input) {
  catalogReviewRow out;
  out.row = input.row;
  out.req = input.req;
  out.groups = input.groups;
  const productKind* kind = detectKind(catalog, input.req);
  if (kind != nullptr) out.focus = std::string(kind->focus);
  const std::string title = searchCatText(input.req.title);

  std::set<int64_t> added;
  // Every option passes through here. The first add of a leaf fixes its place, so the order of the
  // calls below is the order of preference.
  auto add = [&](const catalogLeaf* leaf) {
    if (leaf == nullptr || added.count(leaf->id()) > 0 || leaf->ambiguous) return;
    if (wrongCategoryObject(title, *leaf)) return;
    // For a recognised kind a catch-all leaf would be an easy way out, so only the one named as
    // its direct leaf is let in.
    if (kind != nullptr && leaf->catchAll() && leaf->id() != kind->directLeaf) return;
    added.insert(leaf->id());
    out.options.push_back(suggestionOf(*leaf));
  };
  auto addRanked = [&](const ClassifyCategoryReq& req, size_t n) {
    for (const catalogSuggestion& s : rankedSuggestions(catalog, req, n)) add(catalog.leaf(s.id));
  };

  if (kind != nullptr) {
    for (int64_t id : kind->candidateLeaves) add(catalog.leaf(id));
    const catalogLeaf* direct = catalog.leaf(kind->directLeaf);
    // A direct leaf need not be among the candidate leaves; this offers it when it is a catch-all
    // deeper than two levels.
    if (direct != nullptr && direct->node.path.size() > 2 && direct->catchAll()) add(direct);
  }
  SavedCandidate saved = savedCandidate(catalog, input.req);
  if (saved.ok) add(saved.leaf);
  // Each term is ranked as a bare title, so the product's own hints and description do not colour
  // the result.
  for (const std::string& term : terms) {
    ClassifyCategoryReq only;
    only.title = term;
    addRanked(only, kLeavesPerTerm);
  }
  addRanked(input.req, kLeavesOfRequest);

  // Without a single real option the row stays empty; catch-all leaves alone are not offered.
  if (out.options.empty()) return out;
  // The groups grow by those of the options first, because the loop below offers catch-all leaves
  // only from groups in this list.
  for (const catalogSuggestion& o : out.options) {
    if (std::find(out.groups.begin(), out.groups.end(), o.group) == out.groups.end()) out.groups.push_back(o.group);
  }
  for (const catalogLeaf& leaf : catalog.leaves()) {
    if (!leaf.catchAll() || leaf.node.path.size() <= 2) continue;
    if (std::find(out.groups.begin(), out.groups.end(), leaf.group) == out.groups.end()) continue;
    add(&leaf);
  }
  return out;
}

ReviewPrompt reviewPrompt(const std::vector<catalogReviewRow>& rows,
                          const std::map<int64_t, std::string>& englishNames) {
  ReviewPrompt p;
  p.system = std::string(catalogRulesPreface()) + " " + std::string(reviewInstruction());
  std::set<int64_t> listed;
  for (const catalogReviewRow& row : rows) {
    for (const catalogSuggestion& o : row.options) {
      auto it = englishNames.find(o.id);
      // An id offered in several rows gets its English name listed once; ids without an English
      // name get no line.
      if (it == englishNames.end() || !listed.insert(o.id).second) continue;
      p.user += std::to_string(o.id) + " " + it->second + "\n";
    }
  }
  p.user += "\n商品：";
  p.user += json::marshalOrEmpty(rows);
  return p;
}

void reviewAbstentions(const leafCatalog& catalog, const std::vector<catalogReviewRow>& rows,
                       std::vector<ClassifyCategoryResp>& outcomes, const ChatFunction& chat) {
  reviewAbstentions(catalog, rows, outcomes, chat, categoryEnglishNames());
}

void reviewAbstentions(const leafCatalog& catalog, const std::vector<catalogReviewRow>& rows,
                       std::vector<ClassifyCategoryResp>& outcomes, const ChatFunction& chat,
                       const std::map<int64_t, std::string>& englishNames) {
  if (rows.empty()) return;
  ReviewPrompt prompt = reviewPrompt(rows, englishNames);
  Result<std::string> answer = chat(prompt.system, prompt.user);
  // One request serves all rows, so its failure replaces the outcome of each of them, and whatever
  // stood there before is lost.
  if (!answer.ok()) {
    for (const catalogReviewRow& row : rows) {
      if (!inRun(row, outcomes)) continue;
      ClassifyCategoryResp failed;
      failed.raw = std::string(kReviewRequestFailed) + answer.status().message();
      outcomes[static_cast<size_t>(row.row - 1)] = std::move(failed);
    }
    return;
  }
  std::map<int64_t, CatalogAnswer> answers = parseCatalogAnswers(*answer);

  for (const catalogReviewRow& row : rows) {
    if (!inRun(row, outcomes)) continue;
    ClassifyCategoryResp& out = outcomes[static_cast<size_t>(row.row - 1)];
    // The text set here is the result for a number that matches no option: unless a branch below
    // replaces it, it stays.
    out = ClassifyCategoryResp{};
    out.raw = std::string(kReviewOutsideOptions);
    auto found = answers.find(row.row);
    // An empty optional means no readable number, while 0 is a valid answer by which the model
    // abstains; the two end in different texts.
    std::optional<int64_t> number;
    std::optional<int64_t> manualAnswered;
    if (found != answers.end()) {
      number = catalogNumber(found->second.id);
      manualAnswered = catalogNumber(found->second.manualId);
    }
    out.decision = "复核有效行=" + std::string(found != answers.end() ? "true" : "false") +
                   " 返回ID=" + std::to_string(number.value_or(0)) +
                   " 人工候选=" + std::to_string(manualAnswered.value_or(0)) + "；";
    // Moves the decision trace into the new outcome before replacing the old one, so it survives
    // when a row is settled more than once.
    auto settle = [&](ClassifyCategoryResp next) {
      next.decision = std::move(out.decision);
      out = std::move(next);
    };
    if (found == answers.end()) {
      out.raw = std::string(kReviewNoRow);
      continue;
    }
    if (!number) {
      out.raw = std::string(kReviewNoNumber);
      continue;
    }
    const int64_t id = *number;
    const bool abstained = id == 0;
    const productKind* kind = detectKind(catalog, row.req);
    const std::string focus = kind != nullptr ? std::string(kind->focus) : std::string();
    // Must come before the option loop, which would otherwise accept an offered leaf that lies
    // outside the kind's closed list.
    if (onlyCandidates(kind) && !abstained && !isCandidateLeaf(kind, id)) {
      settle(personReview(focus + std::string(kReviewNotBetter)));
      continue;
    }
    // Applies to abstentions as well: while the contents are unknown, no number is worth
    // suggesting.
    if (needsContents(kind, row.req)) {
      settle(personReview(focus));
      continue;
    }
    // Provisional: the loop replaces it with a suggestion if the chosen number is among the
    // options.
    if (row.confirmManually) settle(personReview(std::string(kReviewManualRow)));
    int64_t manual = manualAnswered.value_or(0);
    if (abstained) {
      settle(personReview(row.focus.empty() ? std::string(kReviewStillOpen) : row.focus));
      // When the model names no leaf to check, the kind's direct leaf stands in; it is suggested
      // only if the row offered it.
      if (manual == 0 && kind != nullptr) manual = kind->directLeaf;
    }
    for (const catalogSuggestion& o : row.options) {
      const catalogLeaf* leaf = catalog.leaf(o.id);
      if (leaf == nullptr) continue;
      const bool chosen = o.id == id;
      // The model abstained but pointed to a leaf outside the closed list, so the person gets the
      // note without that leaf as a suggestion.
      if (abstained && manual == leaf->id() && onlyCandidates(kind) && !isCandidateLeaf(kind, leaf->id())) {
        settle(personReview(focus + std::string(kReviewCheckFirst)));
        break;
      }
      // Such a row never gets a final category here; even a matching choice is only a suggestion.
      if (row.confirmManually && chosen) {
        ClassifyCategoryResp r = personReview(std::string(kReviewRematched));
        r.suggestion = leaf->node;
        settle(std::move(r));
        break;
      }
      if (!row.confirmManually && chosen && !leaf->catchAll() && needsCloserLook(kind, row.req, leaf)) {
        ClassifyCategoryResp r = personReview(row.focus);
        const catalogLeaf* direct = kind != nullptr ? catalog.leaf(kind->directLeaf) : nullptr;
        // The direct leaf replaces the model's choice as the suggestion only if it was offered in
        // this row; otherwise just the focus note is shown.
        const bool directOffered =
            direct != nullptr && std::any_of(row.options.begin(), row.options.end(),
                                             [&](const catalogSuggestion& s) { return s.id == direct->id(); });
        if (directOffered) {
          r.suggestion = direct->node;
          r.raw = "待人工确认：" + joinedPath(direct->node.path) + "（ID " + std::to_string(direct->id()) + "）";
        }
        settle(std::move(r));
        break;
      }
      // The one branch that sets a final category: a chosen ordinary leaf, no manual confirmation
      // asked for and no closer look needed.
      if (!row.confirmManually && chosen && !leaf->catchAll()) {
        settle(classifiedAs(*leaf));
        break;
      }
      // Covers two cases: the leaf to check after an abstention, and a chosen catch-all, which is
      // too vague to be saved without a person.
      if ((abstained && manual == o.id) || (!row.confirmManually && chosen && leaf->catchAll())) {
        ClassifyCategoryResp r = personReview(manualText(o.path, o.id));
        r.suggestion = leaf->node;
        settle(std::move(r));
        break;
      }
    }
  }
}

}  // namespace kelo::desk
