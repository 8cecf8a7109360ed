// Category guidance: hand-written rules about products whose category is easy
// to get wrong. Titles that must pass the pre-upload check first, titles that
// mix conflicting uses, a table of product kinds with the terms that
// recognise them, a focus note for the AI and the leaves they belong to, and
// the small functions that apply them for the classifier and the bulk review.
//
// Every text test runs on searchCatText form, so the terms are Simplified
// Chinese and lower case.
//
// Thread-safety: the tables and patterns are built once under one-time guards
// and only read afterwards; every function is pure, so calls run concurrently
// without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk {

// One product kind: the terms that recognise it and what it means for the
// category. Constant after construction.
struct productKind {
  std::vector<std::string_view> titleTerms;
  std::vector<std::string_view> contextTerms;    // empty: the title alone decides
  std::vector<std::string_view> exclusionTerms;  // looked for in title and context
  std::string_view focus;                        // a note for the AI
  std::vector<int64_t> candidateLeaves;          // the leaves the kind may take
  int64_t directLeaf = 0;                        // the one leaf named for the kind; 0 for none
};

// The kinds, in their fixed order (rows 1 to 27; position 0 is row 1).
std::span<const productKind> productKinds();

// Texts of categoryRiskReview and categoryUseConflict, kept byte for byte:
// the pages and the review rows show them as they are.
inline constexpr std::string_view kRiskMouthpiece = "标题涉及烟嘴，请先做商品上传前检测并核对烟具限制。";
inline constexpr std::string_view kRiskMedical = "标题涉及医疗或自测用途，请先核对商品说明与销售资格。";
inline constexpr std::string_view kConflictEarPlugs =
    "请核对入耳式耳塞或罩耳式护具及其用途；隔音耳塞不能按童装保暖耳罩保存。";
inline constexpr std::string_view kConflictAdultBaby = "标题同时写成人和婴儿，请按实际尺码和使用人群核对。";
inline constexpr std::string_view kConflictToiletBrush =
    "标题同时写马桶刷和疏通器。如果主件是刷子，可核对官方「清潔刷」（ID 101201）。请先看实物和套装清单。";

// Whether any term occurs in text as a substring.
bool hasKindTerm(std::string_view text, std::span<const std::string_view> terms);

// The risk-review text for a title (folded here), or "".
std::string categoryRiskReview(std::string_view title);
// The use-conflict text for a title (folded here), or "".
std::string categoryUseConflict(std::string_view title);

// The one kind that matches the request, or null: none matches, or two do.
// Reads title, hints, description and the identity's declarations, which may
// reject a kind whose candidate leaves they point outside of.
const productKind* detectKind(const leafCatalog& catalog, const ClassifyCategoryReq& req);

// The kind's usable candidate leaves first (in row order), then the old items
// that are not among them, cut to n. No kind, or one without candidate
// leaves: the list unchanged and not cut.
std::vector<catalogSuggestion> addKindSuggestions(const leafCatalog& catalog, std::vector<catalogSuggestion> list,
                                                  const productKind* kind, size_t n);

// Whether a proposal (null for none) for a product of this kind (null for
// none) must be checked by a person.
bool needsCloserLook(const productKind* kind, const ClassifyCategoryReq& req, const catalogLeaf* proposed);
// Whether a kind without leaves shows no contents word in the product's texts,
// so nobody can tell what the package holds.
bool needsContents(const productKind* kind, const ClassifyCategoryReq& req);

// How much of a description the evidence scan reads: the labels that matter
// sit near the top, and the scan stays cheap on pasted pages.
inline constexpr size_t kEvidenceScanBytes = 32768;
// Up to three labelled lines of the description ("材质：…"), joined by "；";
// "" when there are none. The cut may split a character: a line then ends
// before it, as bytes that are no character match nothing.
std::string categoryEvidence(std::string_view description);

// The leaf's last path element, followed by " [English]" when the English
// names hold the leaf ("其他 [Others]").
std::string catalogBilingualLeaf(const catalogLeaf& leaf);
std::string catalogBilingualLeaf(const catalogLeaf& leaf, const std::map<int64_t, std::string>& englishNames);

}  // namespace kelo::desk
