/*
 * Decodes the embedded category document in two independent ways and keeps each result for the
 * life of the process. The strict path checks the tree's rules and yields a map from leaf id to
 * full path; the start-up check and the lookup share that one result. The lenient path returns the
 * rows as they stand, coercing loosely typed values through the small readers below. Name
 * normalization is separate and uses neither result.
 */
#include "common/catalog/tw_catalog.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// Both bounds are inclusive.
constexpr int64_t kFirstLeafId = 100003;
constexpr int64_t kLastLeafId = 102612;

Status invalid() { return Invalid(std::string(kTwCatalogInvalid)); }

// Builds a new string rather than replacing in place: GCC 12 warns falsely
// (-Wrestrict) on an in-place replace in optimised builds.
const Result<TwListingNames>& compiledCatalog() {
  // The first call decodes and later calls reuse the result, a failure included. Initialization of
  // a local static is thread-safe, so concurrent first callers wait for one decode.
  static const Result<TwListingNames> catalog = parseTwCatalog(tw_catalog_detail::catalogDocument());
  return catalog;
}

}  // namespace

Result<TwListingNames> parseTwCatalog(std::string_view document) {
  Result<json::Value> parsed = json::parse(document);
  if (!parsed.ok()) return invalid();
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return invalid();
  auto count = doc.find("leafCount");
  auto rows = doc.find("rows");
  if (count == doc.end() || !count->is_number_integer() || rows == doc.end() || !rows->is_array()) return invalid();
  const int64_t want = count->get<int64_t>();
  if (want < 0 || want > kTwOfficialLeafCount) return invalid();

  // Inner node id -> its path from the root.
  std::map<int64_t, std::string> inner;
  TwListingNames names;
  bool inLeaves = false;
  for (const json::Value& row : *rows) {
    if (!row.is_array() || row.size() != 4 || !row[0].is_number_integer() || !row[1].is_number_integer() ||
        !row[2].is_string() || !row[3].is_boolean())
      return invalid();
    const int64_t id = row[0].get<int64_t>();
    const int64_t parent = row[1].get<int64_t>();
    const std::string& name = row[2].get_ref<const std::string&>();
    const bool hasChildren = row[3].get<bool>();
    std::string prefix;
    if (parent != 0) {
      auto p = inner.find(parent);
      // Only inner rows already read can be parents. That rules out cycles and forward references,
      // and lets each path be built in one pass: "A", then "B" under it as "A/B", then leaf "C" as
      // "A/B/C".
      if (p == inner.end()) return invalid();
      prefix = p->second + "/";
    }
    if (hasChildren) {
      // An inner row after the first leaf, a non-negative inner id or a repeated inner id fails
      // the whole document.
      if (inLeaves || id >= 0 || inner.count(id)) return invalid();
      inner.emplace(id, prefix + name);
      continue;
    }
    inLeaves = true;
    if (id < kFirstLeafId || id > kLastLeafId || parent == 0) return invalid();
    names.emplace(std::to_string(id), prefix + name);  // a repeated id counts once
  }
  // Compares distinct ids, so a repeated leaf row makes the total fall short if leafCount counted
  // it.
  if (static_cast<int64_t>(names.size()) != want) return invalid();
  return names;
}

Status checkTwListingCatalog() {
  const Result<TwListingNames>& catalog = compiledCatalog();
  if (!catalog.ok()) return catalog.status();
  // A short list that matches its own leafCount is only logged; the status stays OK.
  if (catalog->size() < static_cast<std::size_t>(kTwOfficialLeafCount))
    logf("【启动】台湾站类目表不完整：收录 {} / {} 个叶子类目", catalog->size(), kTwOfficialLeafCount);
  return Status::OK();
}

const TwListingNames& twListingNames() {
  // A static empty map, so the returned reference stays valid when the catalog failed to decode.
  static const TwListingNames kEmpty;
  const Result<TwListingNames>& catalog = compiledCatalog();
  return catalog.ok() ? *catalog : kEmpty;
}

std::optional<int64_t> decimalInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulates negatively so INT64_MIN reads as well.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division truncates toward
    // zero: with v at -922337203685477580, digit 8 still fits and gives INT64_MIN, while digit 9
    // is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::string jsonString(const json::Value& v) { return json::marshalOrEmpty(v); }

int64_t atoiAny(const json::Value* v) {
  if (!v) return 0;
  // An unsigned value above INT64_MAX skips this return and goes through its text, which
  // decimalInteger refuses, giving 0.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // Out of range or NaN has no integer; the text form would not read either.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  std::string text = v->is_string() ? v->get<std::string>() : jsonString(*v);
  return decimalInteger(trimView(text)).value_or(0);
}

std::string strAny(const json::Value* v) {
  if (!v) return {};
  if (v->is_string()) return trim(v->get_ref<const std::string&>());
  return trim(jsonString(*v));
}

bool boolAny(const json::Value* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Only zero or non-zero matters here, so an unsigned value too large for int64_t still reads as
  // true after conversion.
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  std::string text = v->is_string() ? v->get<std::string>() : jsonString(*v);
  std::string_view t = trimView(text);
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (t == yes) return true;
  return false;
}

std::optional<std::vector<TwCatalogRow>> decodeTwCatalogRows(std::string_view document) {
  Result<json::Value> parsed = json::parse(document);
  if (!parsed.ok()) return std::nullopt;
  const json::Value* rows = &*parsed;
  if (rows->is_object()) {
    auto it = rows->find("rows");
    if (it == rows->end()) return std::nullopt;
    rows = &*it;
  }
  if (!rows->is_array()) return std::nullopt;
  // One row that is not an array rejects the whole document, before any row is converted; a row
  // that is merely short is skipped below.
  for (const json::Value& row : *rows)
    if (!row.is_array()) return std::nullopt;
  std::vector<TwCatalogRow> out;
  out.reserve(rows->size());
  for (const json::Value& row : *rows) {
    if (row.size() < 4) continue;
    out.push_back({atoiAny(&row[0]), atoiAny(&row[1]), strAny(&row[2]), boolAny(&row[3])});
  }
  return out;
}

const std::vector<TwCatalogRow>& twCatalogRows() {
  static const std::vector<TwCatalogRow> rows =
      decodeTwCatalogRows(tw_catalog_detail::catalogDocument()).value_or(std::vector<TwCatalogRow>{});
  return rows;
}

std::string normalizedCategoryName(std::string_view name) {
  std::string s(name);
  // All separators become "/" first, so the loop has one character to split on.
  replaceAll(s, "＞", "/");
  replaceAll(s, ">", "/");
  replaceAll(s, "›", "/");
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // With no slash left, substr takes the whole rest, so the last part is appended before the
    // loop ends. " A > B/ " becomes "A/B/", the empty last part kept.
    out += trimView(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace kelo
