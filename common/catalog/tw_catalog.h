// The Taiwan listing catalog: the marketplace's leaf categories for its Taiwan
// site, id text -> "/"-joined path of names stored byte for byte. It is part
// of the program (the generated catalog document) and checked once at
// start-up; the category check of every product before it is queued rests on
// it (back/library/catalog_findings.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"

namespace kelo {

// Leaf id text -> stored path. Read-only once built; safe to share across
// threads without locks.
using TwListingNames = std::map<std::string, std::string, std::less<>>;

// The number of leaves of the marketplace's complete list.
inline constexpr int kTwOfficialLeafCount = 2088;

inline constexpr std::string_view kTwCatalogInvalid = "invalid Taiwan 2026-11-26 listing catalog";

// Decodes a catalog document: {"leafCount": N, "rows": [[id, parentId, name,
// hasChildren], ...]}, inner nodes (negative ids, each parent an earlier inner
// row or 0) before the leaves (ids 100003..102612, parent an inner row). Fails
// with kTwCatalogInvalid when it does not decode, breaks those rules, or its
// distinct leaf ids do not number leafCount (at most kTwOfficialLeafCount).
Result<TwListingNames> parseTwCatalog(std::string_view document);

// Checks the compiled-in catalog (decoded once per process) and logs a line
// when it holds fewer than kTwOfficialLeafCount leaves. Call at start-up,
// before requests are served; a failure must stop the program.
Status checkTwListingCatalog();

// The compiled-in catalog; empty when it did not pass parseTwCatalog.
const TwListingNames& twListingNames();

// Turns "＞", ">" and "›" into "/", then trims Unicode white space around every
// "/"-separated part (empty parts stay). "／" is not a separator; case is kept.
std::string normalizedCategoryName(std::string_view name);

namespace tw_catalog_detail {
// The embedded document (generated).
std::string_view catalogDocument();
}  // namespace tw_catalog_detail

}  // namespace kelo
