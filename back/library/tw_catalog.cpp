/*
 * Decodes a table of category rows into a map from leaf id to full path, and checks a product's
 * category against that map. The built-in document is parsed once and its result, good or bad, is
 * kept for the life of the process. The start-up check reports a bad table, while lookups then see
 * an empty map. Names and paths are compared in normalised form, but messages and the refused
 * subtrees use the path as stored.
 */
#include "back/library/tw_catalog.h"

#include <cstdint>
#include <set>

#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// Both ends are valid ids. The range is wider than the number of leaves, so an id inside it may
// still be unknown.
constexpr int64_t kFirstLeafId = 100003;
constexpr int64_t kLastLeafId = 102612;

// Refused outright: lighters with their accessories, and toy guns.
constexpr std::string_view kRefusedLeaves[] = {"101236", "101728"};
// Food for people or pets, tested on the stored path.
constexpr std::string_view kRefusedSubtrees[] = {"美食、伴手禮/", "寵物/寵物食品/", "保健/保健食品、營養品/"};

Status invalid() { return Invalid(std::string(kTwCatalogInvalid)); }

// Continues behind the inserted text, so a replacement that contains `from` cannot loop.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

UploadIssue categoryIssue(std::string message) {
  UploadIssue issue;
  issue.level = kLevelError;
  issue.message = std::move(message);
  issue.field = kIssueFieldCategory;
  return issue;
}

const Result<TwListingNames>& compiledCatalog() {
  static const Result<TwListingNames> catalog = parseTwCatalog(tw_catalog_detail::catalogDocument());
  return catalog;
}

}  // namespace

// Reads the rows in one pass, which needs a parent before its children and all inner nodes before
// the first leaf. Any defect rejects the whole document with the same message; no partial map is
// returned.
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
    // The shape is checked before any cell is read as a number, text or flag.
    if (!row.is_array() || row.size() != 4 || !row[0].is_number_integer() || !row[1].is_number_integer() ||
        !row[2].is_string() || !row[3].is_boolean())
      return invalid();
    const int64_t id = row[0].get<int64_t>();
    const int64_t parent = row[1].get<int64_t>();
    const std::string& name = row[2].get_ref<const std::string&>();
    const bool hasChildren = row[3].get<bool>();
    std::string prefix;
    // Parent 0 is the root and adds no prefix.
    if (parent != 0) {
      auto p = inner.find(parent);
      if (p == inner.end()) return invalid();
      prefix = p->second + "/";
    }
    if (hasChildren) {
      // Inner ids are negative and leaf ids positive, so the two cannot collide.
      if (inLeaves || id >= 0 || inner.count(id)) return invalid();
      inner.emplace(id, prefix + name);
      continue;
    }
    inLeaves = true;
    if (id < kFirstLeafId || id > kLastLeafId || parent == 0) return invalid();
    names.emplace(std::to_string(id), prefix + name);  // a repeated id counts once
  }
  // Compares distinct ids, not rows: two rows with the same leaf id count as one.
  if (static_cast<int64_t>(names.size()) != want) return invalid();
  return names;
}

// An incomplete table is only logged and still returns OK; a table that fails to parse returns its
// error.
Status checkTwListingCatalog() {
  const Result<TwListingNames>& catalog = compiledCatalog();
  if (!catalog.ok()) return catalog.status();
  if (catalog->size() < static_cast<std::size_t>(kTwOfficialLeafCount))
    logf("【启动】台湾站类目表不完整：收录 {} / {} 个叶子类目", catalog->size(), kTwOfficialLeafCount);
  return Status::OK();
}

// With the empty map, any non-blank id is reported as not listed.
const TwListingNames& twListingNames() {
  static const TwListingNames kEmpty;
  const Result<TwListingNames>& catalog = compiledCatalog();
  return catalog.ok() ? *catalog : kEmpty;
}

std::string normalizedCategoryName(std::string_view name) {
  std::string s(name);
  // The full-width "／" is left alone because it occurs inside category names.
  replaceAll(s, "＞", "/");
  replaceAll(s, ">", "/");
  replaceAll(s, "›", "/");
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Empty parts are kept, so "a / / b" becomes "a//b" and stays different from "a/b".
    out += trimView(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<UploadIssue> listingCategoryIssues(const TwListingNames& catalog, const Attributes& attrs) {
  std::vector<UploadIssue> issues;
  const std::string id = trim(attrs.categoryId);
  auto found = catalog.find(id);
  if (found == catalog.end()) {
    issues.push_back(categoryIssue(id.empty() ? "缺少商品类目 ID，请在编辑页选择官方类目"
                                              : "类目 ID 未收录在台湾站 2026-11-26 官方模板，请核对后重新选择"));
    // Without a stored path there is nothing to compare the name or the refusals with.
    return issues;
  }
  const std::string& stored = found->second;
  const std::string expected = normalizedCategoryName(stored);
  const std::string name = trim(attrs.categoryName);
  const std::vector<std::string> noPath;
  // noPath is a named local so that the reference can bind to either vector without a copy.
  const std::vector<std::string>& elems = attrs.categoryPath ? *attrs.categoryPath : noPath;
  std::string joined;
  for (std::size_t i = 0; i < elems.size(); ++i) joined += (i ? "/" : "") + elems[i];
  const std::string path = normalizedCategoryName(joined);
  // A bare leaf name is accepted only when the product's own path leads to the same category and
  // ends in that name.
  const bool leafWithVerifiedPath = !elems.empty() && path == expected && trimView(elems.back()) == name;

  if (name.empty()) {
    issues.push_back(categoryIssue("缺少商品类目名称，可按 ID 补全：" + stored));
  } else {
    const bool nameOk = normalizedCategoryName(name) == expected || leafWithVerifiedPath;
    // A missing path is no error. The single element " " normalises to an empty path, but two of
    // them give "/", which is a mismatch.
    const bool pathOk = path.empty() || path == expected;
    if (!nameOk || !pathOk)
      issues.push_back(
          categoryIssue("类目名称或路径与官方 ID 不匹配，请在编辑页按 ID 补全或重新选类目。本 ID 对应：" + stored));
  }
  // Refusals are added whatever the name check found, so one product can get both findings.
  for (std::string_view refused : kRefusedLeaves)
    if (id == refused) issues.push_back(categoryIssue("类目属于本店不售的打火机及配件或玩具枪：" + stored));
  for (std::string_view subtree : kRefusedSubtrees) {
    // The trailing slash in each prefix keeps "寵物/寵物食品器具/碗" out of "寵物/寵物食品/".
    if (hasPrefix(stored, subtree)) {
      issues.push_back(categoryIssue("类目属于本店不售的人用或宠物食饮范围：" + stored +
                                     "。如实际是容器或配件，请核对商品并纠正类目。"));
      break;
    }
  }
  return issues;
}

std::vector<UploadIssue> listingCategoryIssues(const Attributes& attrs) {
  return listingCategoryIssues(twListingNames(), attrs);
}

const CategoryNameNormalizer& catalogCategoryNormalizer() {
  static const CategoryNameNormalizer normalize = [](std::string_view name) { return normalizedCategoryName(name); };
  return normalize;
}

}  // namespace kelo
