// The Taiwan category catalog of the desktop: the compiled-in rows (the same
// document the backend checks, common/catalog/tw_catalog.h) as a browsable
// tree, the leaves with their root-first paths, the groups of leaves that
// share a parent, the folded texts every category comparison uses, and the
// gram and object-name indexes the ranking and the identity read.
//
// Only leaves are marketplace categories; inner nodes carry negative local ids
// and are never offered or stored as a category id.
//
// Thread-safety: a leafCatalog is built once and read-only afterwards, so any
// number of threads read it without locks. listingCatalog() builds the
// compiled-in one under a one-time guard; concurrent first callers wait.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/status.h"
#include "common/catalog/tw_catalog.h"
#include "common/json/json.h"

namespace kelo::desk {

// ---- Text folding ----

// Traditional to Simplified Chinese through the one OpenCC "t2s" converter of
// the process; the input unchanged when there is no converter, the conversion
// fails or it yields empty text. Thread-safe.
std::string t2s(std::string_view text);
// Whether the converter could be created (logged once when not).
bool t2sAvailable();

// The matching form of every category text: "＆" becomes "&" (no other
// full-width character changes), t2s, runs of Unicode white space become one
// blank with both ends trimmed, lower case per code point. Invalid UTF-8 is
// kept as it is (a 32,768-byte cut may end inside a character).
std::string searchCatText(std::string_view text);
// searchCatText of each text, with one conversion for all of them (the
// converter's cost is mostly per call).
std::vector<std::string> searchCatTexts(const std::vector<std::string_view>& texts);

// Creates the converter and parses the English leaf names, which must parse
// (the error says why). Safe to call more than once.
Status initCatalogTables();

// Leaf id -> English path ("Health/Others"); only the AI prompts read it.
// Parsed once; empty when the table did not parse.
const std::map<int64_t, std::string>& categoryEnglishNames();
// Decodes an English-name table: {"<leaf id>": "<path>", ...}.
Result<std::map<int64_t, std::string>> parseCategoryEnglishNames(std::string_view document);

// ---- Records ----

// A leaf as the page and the classifier see it.
struct CategoryNode {
  int64_t id = 0;
  std::vector<std::string> path;  // display names, root first
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("path", s.path);
  }
};

// One node of the browsable tree.
struct CategoryTreeNode {
  bool unavailable = false;  // claims children, but no row names it as parent
  int64_t id = 0;
  std::string name;
  std::vector<CategoryTreeNode> children;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("unavailable", s.unavailable, json::kOmitEmpty);
    f("id", s.id);
    f("name", s.name);
    f("children", s.children, json::kOmitEmpty);
  }
};

struct ResolveCategoryByIDResp {
  bool leaf = false;
  bool found = false;
  int64_t categoryId = 0;
  std::string name;
  std::optional<std::vector<std::string>> path;  // null when not found
  std::string fullName;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("leaf", s.leaf);
    f("found", s.found);
    f("categoryId", s.categoryId);
    f("name", s.name);
    f("path", s.path);
    f("fullName", s.fullName);
  }
};

// One leaf of the catalog with its folded texts.
struct catalogLeaf {
  CategoryNode node;
  int64_t group = 0;       // the negated parent id; its own id without a parent
  std::string searchPath;  // searchCatText(path joined by " ")
  std::string searchName;  // searchCatText(last segment)
  std::string lookupPath;  // searchCatText(path joined by "/")
  bool ambiguous = false;  // another leaf has the same path joined by "＞"

  int64_t id() const { return node.id; }
  // A leaf named "其他…": never ranked, indexed or kept as a saved candidate.
  bool catchAll() const;
};

// Grams of a text: every run of two and three code points inside a word (a
// maximal run of Unicode letters and decimal digits), sorted, each once. The
// gram index holds the grams of leaf names and paths; queries use the same.
std::vector<std::string> catalogGrams(std::string_view text);

// A gram's share of one leaf; the inverse-frequency factor is folded in.
struct candidatePosting {
  int64_t id = 0;
  double weight = 0;
  uint32_t at = 0;  // the leaf's place in leaves(), so scoring needs no id lookup
};

// gram -> postings in leaf table order.
using GramIndex = std::unordered_map<std::string, std::vector<candidatePosting>>;
// object name (2..24 characters, never holding 其他) -> leaf ids, each once.
using ObjectNameIndex = std::unordered_map<std::string, std::vector<int64_t>>;

// The catalog of the process (or of a test's document). Read-only once built;
// thread-safe for readers.
class leafCatalog {
 public:
  // Builds everything from rows in table order (leaves, groups, indexes).
  static leafCatalog fromRows(std::vector<TwCatalogRow> rows);
  // From a catalog document; an empty catalog when it does not decode.
  static leafCatalog fromDocument(std::string_view document);

  const std::vector<TwCatalogRow>& rows() const { return rows_; }
  // Leaves in table order.
  const std::vector<catalogLeaf>& leaves() const { return leaves_; }
  // The leaf of that id, or null (inner nodes and unknown ids).
  const catalogLeaf* leaf(int64_t id) const;
  // Group numbers ascending, and each group's label ("保健＞保健食品、營養品").
  const std::vector<int64_t>& groups() const { return groups_; }
  const std::string& groupLabel(int64_t group) const;  // "" for no such group

  const GramIndex& gramIndex() const { return grams_; }
  const ObjectNameIndex& objectNames() const { return objectNames_; }
  // The leaves indexed under that folded object name, or null.
  const std::vector<int64_t>* objectNameLeaves(std::string_view name) const;

  // The window methods' answers.
  std::vector<CategoryTreeNode> tree() const;
  ResolveCategoryByIDResp resolveByID(std::string_view idText) const;
  // nullopt answers JSON null (an empty query, no leaf of that id, no match).
  std::optional<std::vector<CategoryNode>> searchLeaves(std::string_view query) const;

  // Fills the object-name index from the leaves and the synonym lists.
  // Called once by the build.
  void indexObjectNames();

 private:
  std::vector<TwCatalogRow> rows_;
  std::vector<catalogLeaf> leaves_;
  std::unordered_map<int64_t, size_t> byID_;  // leaf id -> index into leaves_
  std::vector<int64_t> groups_;
  std::unordered_map<int64_t, std::string> groupLabels_;
  GramIndex grams_;
  ObjectNameIndex objectNames_;
};

// Leaves of rows, in table order: a row is a leaf when its flag is false and no
// row names it as parent; its path walks up to 18 names and stops at parent 0,
// an unknown parent or a self-parent.
std::vector<CategoryNode> buildShopeeLeaves(const std::vector<TwCatalogRow>& rows);

// The compiled-in catalog, built on the first call.
const leafCatalog& listingCatalog();
// How many times listingCatalog built its catalog (1 once used).
int listingCatalogBuilds();

}  // namespace kelo::desk
