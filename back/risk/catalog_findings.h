// The category findings of products against the Taiwan listing catalog
// (common/catalog/tw_catalog.h): the check of every product before it is
// queued, and the catalog's normaliser as the issue builder's hook.
// Thread-safe: pure functions over the read-only catalog.
#pragma once

#include <vector>

#include "back/library/product.h"
#include "back/risk/risk_issues.h"
#include "common/catalog/tw_catalog.h"

namespace kelo {

// normalizedCategoryName as the issue builder's hook, so every caller screens
// source category paths alike.
const CategoryNameNormalizer& catalogCategoryNormalizer();

// The category findings of a product against `catalog` (level "error", field
// "category"), name finding first; empty when the category is acceptable.
// Reads only categoryId, categoryName and categoryPath. Pure.
std::vector<UploadIssue> listingCategoryIssues(const TwListingNames& catalog, const Attributes& attrs);
// The same against twListingNames().
std::vector<UploadIssue> listingCategoryIssues(const Attributes& attrs);

}  // namespace kelo
