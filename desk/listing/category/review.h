// Cross-group review of the products the two-phase dialogue left open: options
// gathered across all groups (the kind's leaves, the saved leaf, leaves found
// through the model's own search words, the best-ranked leaves and the
// catch-all leaves of the groups involved), then one request for all of them
// that either takes one option or abstains and names one for a person.
//
// The answer is judged strictly: only an option of the product's own list is
// taken, a catch-all leaf is only ever suggested, and a product kind can veto.
//
// Thread-safety: pure functions over the read-only catalog and rule tables;
// the chat function is called on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desk/chat/chat_client.h"
#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk {

// Calls the members of a request that go to the model, in declared order: the
// editor's flag and the saved category never leave the desktop.
template <class Req, class F>
void sentRequestFields(Req& req, F&& f) {
  ClassifyCategoryReq::fields(req, [&](auto&& key, auto& member, auto... flags) {
    std::string_view k(key);
    if (k == "incompleteObjectSpecs" || k == "currentCategoryId" || k == "currentCategoryName") return;
    f(key, member, flags...);
  });
}

// One product row of a phase request.
struct catalogInput {
  int64_t row = 0;  // position in the run, from 1
  ClassifyCategoryReq req;
  std::string focus;            // the product kind's focus note
  std::vector<int64_t> groups;  // chosen group numbers
  std::vector<catalogSuggestion> suggestions;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("row", s.row);
    sentRequestFields(s.req, f);
    f("focus", s.focus, json::kOmitEmpty);
    f("groups", s.groups, json::kOmitEmpty);
    f("suggestions", s.suggestions, json::kOmitEmpty);
  }
};

// One product of the review.
struct catalogReviewRow {
  int64_t row = 0;
  ClassifyCategoryReq req;
  std::vector<catalogSuggestion> options;
  std::string focus;
  // Not sent: the groups the options were gathered in, and whether the
  // model's earlier choice may only be offered to a person.
  std::vector<int64_t> groups;
  bool confirmManually = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("row", s.row);
    sentRequestFields(s.req, f);
    f("options", s.options);
    f("focus", s.focus, json::kOmitEmpty);
  }
};

// The review row of an input with 0 to 3 search terms. Callers queue it only
// when it has options.
catalogReviewRow reviewRow(const leafCatalog& catalog, const std::vector<std::string>& terms,
                           const catalogInput& input);

// The request texts of a review (system, user).
struct ReviewPrompt {
  std::string system;
  std::string user;
};
ReviewPrompt reviewPrompt(const std::vector<catalogReviewRow>& rows,
                          const std::map<int64_t, std::string>& englishNames);

// Asks the model once about all rows and settles the outcome of each
// (outcomes[row - 1]), writing the review note into its decision. No rows: no
// request. A failed request fails every reviewed product and writes no note.
void reviewAbstentions(const leafCatalog& catalog, const std::vector<catalogReviewRow>& rows,
                       std::vector<ClassifyCategoryResp>& outcomes, const ChatFunction& chat);
void reviewAbstentions(const leafCatalog& catalog, const std::vector<catalogReviewRow>& rows,
                       std::vector<ClassifyCategoryResp>& outcomes, const ChatFunction& chat,
                       const std::map<int64_t, std::string>& englishNames);

// The classified outcome of a leaf (its id, path and last segment).
ClassifyCategoryResp classifiedAs(const catalogLeaf& leaf);

}  // namespace kelo::desk
