// Product identity: what object a product actually sells, taken from the names
// the seller declared (attributes, hints, labelled description lines) or else
// from the object named in its title; and the guards built on it. A proposal
// that crosses into another top-level category must be backed by declarations
// that point to that very leaf, or the saved category stays.
//
// Every comparison runs on searchCatText form.
//
// Thread-safety: the patterns are compiled once under a one-time guard and
// only read afterwards; every function is pure over a read-only catalog, so
// calls run concurrently without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk {

// Bounds, in characters, of the object name a title is reduced to.
inline constexpr size_t kMinObjectChars = 2;
inline constexpr size_t kMaxObjectChars = 24;

// A declaration longer than this is prose, not an object name.
inline constexpr size_t kMaxDeclarationChars = 90;
// More declarations than this mean a listing of many objects.
inline constexpr size_t kMaxDeclarations = 24;
// The share of a description the label scan reads; beyond it the identity is
// incomplete, as the labels further down go unread.
inline constexpr size_t kIdentityScanBytes = 32768;
// A description with this many labelled lines may hold more than were read.
inline constexpr size_t kMaxDescriptionLabels = 25;

// Whether a folded attribute, hint or label key declares the sold object.
bool isDeclarationKey(std::string_view foldedKey);
// Spec keys (规格, 款式, 商品规格, 型号/款式) may hold plain colours or sizes.
bool isSpecKey(std::string_view foldedKey);

// The declaration without a trailing count ("×2", "x 3个", "*1套"), trimmed.
std::string withoutQuantitySuffix(std::string_view declaration);

// The leaf a declaration points to: its quantity-less form is an object name
// of exactly one leaf; 0 otherwise.
int64_t declaredLeaf(const leafCatalog& catalog, std::string_view declaration);

// The identity of a request (its identity member is not read).
productIdentity identifyProduct(const leafCatalog& catalog, const ClassifyCategoryReq& req);

// Whether the request's declarations back a move to the leaf: a complete
// identity with declarations, no partial specs, a leaf that is no catch-all,
// and every declaration an object name of that leaf alone.
bool supportsCrossCategory(const leafCatalog& catalog, const ClassifyCategoryReq& req, const catalogLeaf& leaf);

// The leaf of a saved category: the id when it is a leaf, else the first
// unambiguous leaf whose folded "/" path equals the name text (" ＞ ", "＞"
// and ">" read as "/"); 0 for none.
int64_t priorCategoryID(const leafCatalog& catalog, std::string_view idText, std::string_view nameText);

// Text of a kept saved category, byte for byte: the editor shows it.
inline constexpr std::string_view kProtectFormat = "保留原类目。{}如实物确实属于「{}」（ID {}），请在编辑页单独核对。";
inline constexpr std::string_view kProtectWithDeclarations = "品名、规格或包装内容不足以确认这个跨大类建议。";
inline constexpr std::string_view kProtectNoDeclarations = "规格或包装清单没有明确证明需要跨大类。";

// Turns a proposal that leaves the saved leaf's top-level category without
// backing declarations into a request for a person (needsReview, the reason in
// raw, the proposal dropped). The decision trace is kept.
void protectSavedCategory(const leafCatalog& catalog, ClassifyCategoryResp& resp, const ClassifyCategoryReq& req);

// The saved category of a stored product as its attributes hold it.
struct savedCategoryFields {
  std::string categoryId;
  std::string categoryName;
  std::vector<std::string> categoryPath;
};

// The leaf a product without a category id ("" or "0") names exactly by its
// saved name or path; null otherwise.
const catalogLeaf* missingIDFromPath(const leafCatalog& catalog, const savedCategoryFields& saved);

}  // namespace kelo::desk
