// The Taiwan listing catalog: the marketplace's leaf categories for its Taiwan
// site, id text -> "/"-joined path of names stored byte for byte. It is part
// of the program (the generated catalog document) and checked once at
// start-up; the category check of every product before it is queued rests on
// it (back/risk/catalog_findings.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"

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

// One row of a catalog document as the desktop reads it: leniently, so a row
// written with an id as text or a float still counts.
struct TwCatalogRow {
  int64_t id = 0;
  int64_t parentId = 0;  // 0 for a root
  std::string name;
  bool hasChildren = false;
};

// The rows of a catalog document ({"rows": [...]} as above, or the bare array
// of rows), in document order. A row of fewer than four values is skipped; the
// values are read with atoiAny, atoiAny, strAny and boolAny. No rules of
// parseTwCatalog are checked here. nullopt when the document does not decode.
std::optional<std::vector<TwCatalogRow>> decodeTwCatalogRows(std::string_view document);

// The rows of the compiled-in document, decoded once; empty when it does not
// decode. Read-only; safe to share across threads.
const std::vector<TwCatalogRow>& twCatalogRows();

// Lenient value readers of the rows; a null pointer is "no value".
//   decimalInteger: an optional sign and decimal digits, nothing else, within
//     int64; nullopt otherwise.
//   atoiAny: an integer unchanged, a float truncated toward zero, a text
//     trimmed and read with decimalInteger (0 when it is none), any other value
//     through its JSON text the same way; no value 0.
//   strAny: a text trimmed, any other value as its trimmed JSON text.
//   boolAny: a number is true when not 0, a boolean unchanged, a text (or any
//     other value's JSON text) trimmed and read as 1/t/T/true/TRUE/True or
//     0/f/F/false/FALSE/False, false when it is none of these.
//   jsonString: the compact JSON text; empty when it cannot be encoded.
std::optional<int64_t> decimalInteger(std::string_view text);
int64_t atoiAny(const json::Value* v);
std::string strAny(const json::Value* v);
bool boolAny(const json::Value* v);
std::string jsonString(const json::Value& v);

namespace tw_catalog_detail {
// The embedded document (generated).
std::string_view catalogDocument();
}  // namespace tw_catalog_detail

}  // namespace kelo
