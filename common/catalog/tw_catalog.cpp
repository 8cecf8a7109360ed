#include "common/catalog/tw_catalog.h"

#include <cstdint>
#include <set>
#include <utility>

#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"

namespace kelo {
namespace {

constexpr int64_t kFirstLeafId = 100003;
constexpr int64_t kLastLeafId = 102612;

Status invalid() { return Invalid(std::string(kTwCatalogInvalid)); }

// Builds a new string rather than replacing in place: GCC 12 warns falsely
// (-Wrestrict) on an in-place replace in optimised builds.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

const Result<TwListingNames>& compiledCatalog() {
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
      if (p == inner.end()) return invalid();
      prefix = p->second + "/";
    }
    if (hasChildren) {
      if (inLeaves || id >= 0 || inner.count(id)) return invalid();
      inner.emplace(id, prefix + name);
      continue;
    }
    inLeaves = true;
    if (id < kFirstLeafId || id > kLastLeafId || parent == 0) return invalid();
    names.emplace(std::to_string(id), prefix + name);  // a repeated id counts once
  }
  if (static_cast<int64_t>(names.size()) != want) return invalid();
  return names;
}

Status checkTwListingCatalog() {
  const Result<TwListingNames>& catalog = compiledCatalog();
  if (!catalog.ok()) return catalog.status();
  if (catalog->size() < static_cast<std::size_t>(kTwOfficialLeafCount))
    logf("【启动】台湾站类目表不完整：收录 {} / {} 个叶子类目", catalog->size(), kTwOfficialLeafCount);
  return Status::OK();
}

const TwListingNames& twListingNames() {
  static const TwListingNames kEmpty;
  const Result<TwListingNames>& catalog = compiledCatalog();
  return catalog.ok() ? *catalog : kEmpty;
}

std::string normalizedCategoryName(std::string_view name) {
  std::string s(name);
  replaceAll(s, "＞", "/");
  replaceAll(s, ">", "/");
  replaceAll(s, "›", "/");
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  for (;;) {
    const std::size_t slash = rest.find('/');
    out += trimView(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace kelo
