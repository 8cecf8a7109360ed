// Category candidates: the product records the classifier works on, and the
// local, deterministic pre-selection of leaves the AI chooses among: a weighted
// index of two- and three-character grams of every leaf's name and path, a
// query from the title and other evidence with fixed weights and rule boosts,
// and the accessory rules that keep a holder, cover or bag out of the category
// of the thing it fits.
//
// All texts compare in searchCatText form, so the rule terms below are
// Simplified Chinese.
//
// Thread-safety: the tables are constants and the replacers are built once;
// every call builds its query and scores privately, so calls run concurrently
// without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/listing/category/catalog.h"

namespace kelo::desk {

// ---- Records ----

// What the desktop established about the sold object (category/identity.h).
struct productIdentity {
  std::string name;                       // the identified object
  std::vector<std::string> declarations;  // folded declared objects, at most 24, ascending
  bool incomplete = false;                // the evidence was not read completely
};

// One product to classify. The JSON form is the one sent to the model inside
// each row; every member but title is left out when empty or false.
struct ClassifyCategoryReq {
  bool incompleteObjectSpecs = false;  // the editor's flag; moved into partialSpecs
  std::string currentCategoryId;       // the saved category id (not sent)
  std::string currentCategoryName;     // the saved category name (not sent)
  std::string objectSummary;
  std::string description;
  std::string title;
  std::map<std::string, std::string> attrs;
  std::vector<std::string> hints;  // short "name=value" hints

  // Without JSON form.
  int64_t savedID = 0;  // leaf id of the saved category, 0 for none
  productIdentity identity;
  bool partialSpecs = false;  // the object-describing specifications were cut short

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("incompleteObjectSpecs", s.incompleteObjectSpecs, json::kOmitEmpty);
    f("currentCategoryId", s.currentCategoryId, json::kOmitEmpty);
    f("currentCategoryName", s.currentCategoryName, json::kOmitEmpty);
    f("objectSummary", s.objectSummary, json::kOmitEmpty);
    f("description", s.description, json::kOmitEmpty);
    f("title", s.title);
    f("attrs", s.attrs, json::kOmitEmpty);
    f("hints", s.hints, json::kOmitEmpty);
  }
};

// The outcome for one product: classified (categoryId > 0 with path and
// name), needs a person (needsReview, raw the reason, maybe a suggestion), or
// failed (raw the reason).
struct ClassifyCategoryResp {
  bool individualReview = false;
  std::optional<CategoryNode> suggestion;
  bool needsReview = false;
  std::optional<std::vector<std::string>> path;
  std::string name;
  std::string raw;
  int64_t categoryId = 0;
  // The decision trace; not part of the JSON form.
  std::string decision;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("individualReview", s.individualReview, json::kOmitEmpty);
    f("suggestion", s.suggestion, json::kOmitEmpty);
    f("needsReview", s.needsReview, json::kOmitEmpty);
    f("path", s.path);
    f("name", s.name);
    f("raw", s.raw);
    f("categoryId", s.categoryId);
  }
};

// One candidate as the AI and the reviewers see it.
struct catalogSuggestion {
  int64_t group = 0;
  int64_t id = 0;
  std::string path;  // joined by "＞"
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("group", s.group);
    f("id", s.id);
    f("path", s.path);
  }
};

// ---- Tables ----

// A title holding any term adds the grams of the boost text. The identity
// also reads the terms as object names.
struct TitleBoostRule {
  std::vector<std::string_view> terms;
  std::string_view boost;
};
std::span<const TitleBoostRule> titleBoostRules();

// A leaf whose searchName is `leafName` is never a candidate for a title that
// holds one of the terms.
struct WrongObjectRule {
  std::string_view leafName;
  std::vector<std::string_view> terms;
};
std::span<const WrongObjectRule> wrongObjectRules();

// In this order: where two start at the same place, the first listed wins.
std::span<const std::string_view> giftWords();
std::span<const std::string_view> fillerWords();

// Every occurrence of a gift (or filler) word replaced by one blank, scanning
// left to right without overlaps.
std::string replaceGiftWords(std::string_view text);
std::string replaceFillerWords(std::string_view text);

// The category tables that must exist before the window: the catalog's
// (initCatalogTables) and the word replacers. An error stops the program.
// Safe to call more than once.
Status initCategoryTables();

// ---- Ranking ----

// The query of a request: gram -> weight, in ascending byte order of the
// grams (the order the scores are summed in).
std::vector<std::pair<std::string, double>> candidateQuery(const leafCatalog& catalog, const ClassifyCategoryReq& req);

// At most n candidates, best first (equal scores: lower id first). Reads the
// title, hints, attrs and identity.name.
std::vector<catalogSuggestion> rankedSuggestions(const leafCatalog& catalog, const ClassifyCategoryReq& req, size_t n);

// True when the accessory rules rule the leaf out for a folded title; false for
// a leaf with id 0.
bool wrongCategoryObject(std::string_view title, const catalogLeaf& leaf);

// The saved leaf (null when savedID is 0 or unknown) and whether it may stand
// as a candidate: not ambiguous, not a catch-all, not ruled out by the title.
struct SavedCandidate {
  const catalogLeaf* leaf = nullptr;
  bool ok = false;
};
SavedCandidate savedCandidate(const leafCatalog& catalog, const ClassifyCategoryReq& req);

// The suggestion form of a leaf.
catalogSuggestion suggestionOf(const catalogLeaf& leaf);

}  // namespace kelo::desk
