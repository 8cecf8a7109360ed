/*
 * Checks a product's category ID, name and path against a catalog keyed by ID and collects error
 * issues. The trimmed ID is looked up first, and a miss ends the check because the later steps
 * compare with the stored path. A name or path finding comes next, followed by the refusals. These
 * test the ID and the stored path, so a missing or wrong name does not hide a refused category.
 */
#include "back/risk/catalog_findings.h"

#include "common/base/text.h"

namespace kelo {
namespace {

// Refused outright: lighters with their accessories, and toy guns.
constexpr std::string_view kRefusedLeaves[] = {"101236", "101728"};
// Food for people or pets, tested on the stored path.
constexpr std::string_view kRefusedSubtrees[] = {"美食、伴手禮/", "寵物/寵物食品/", "保健/保健食品、營養品/"};

UploadIssue categoryIssue(std::string message) {
  UploadIssue issue;
  issue.level = std::string(kLevelError);
  issue.message = std::move(message);
  issue.field = std::string(kIssueFieldCategory);
  return issue;
}

}  // namespace

std::vector<UploadIssue> listingCategoryIssues(const TwListingNames& catalog, const Attributes& attrs) {
  std::vector<UploadIssue> issues;
  const std::string id = trim(attrs.categoryId);
  auto found = catalog.find(id);
  if (found == catalog.end()) {
    issues.push_back(categoryIssue(id.empty() ? "缺少商品类目 ID，请在编辑页选择官方类目"
                                              : "类目 ID 未收录在台湾站 2026-11-26 官方模板，请核对后重新选择"));
    return issues;
  }
  const std::string& stored = found->second;
  const std::string expected = normalizedCategoryName(stored);
  const std::string name = trim(attrs.categoryName);
  const std::vector<std::string> noPath;
  // An absent path is treated as an empty one. noPath is a named local because elems may refer to
  // it for the rest of the function.
  const std::vector<std::string>& elems = attrs.categoryPath ? *attrs.categoryPath : noPath;
  std::string joined;
  for (std::size_t i = 0; i < elems.size(); ++i) joined += (i ? "/" : "") + elems[i];
  const std::string path = normalizedCategoryName(joined);
  // A bare leaf name passes only beside a path equal to the stored one: 順暢保養食品 needs
  // 保健/保健食品、營養品/順暢保養食品 with it.
  const bool leafWithVerifiedPath = !elems.empty() && path == expected && trimView(elems.back()) == name;

  if (name.empty()) {
    issues.push_back(categoryIssue("缺少商品类目名称，可按 ID 补全：" + stored));
  } else {
    const bool nameOk = normalizedCategoryName(name) == expected || leafWithVerifiedPath;
    const bool pathOk = path.empty() || path == expected;
    if (!nameOk || !pathOk)
      issues.push_back(
          categoryIssue("类目名称或路径与官方 ID 不匹配，请在编辑页按 ID 补全或重新选类目。本 ID 对应：" + stored));
  }
  for (std::string_view refused : kRefusedLeaves)
    if (id == refused) issues.push_back(categoryIssue("类目属于本店不售的打火机及配件或玩具枪：" + stored));
  for (std::string_view subtree : kRefusedSubtrees) {
    // The prefixes end in a slash, so 寵物/寵物食品/狗飼料 is refused while 寵物/寵物食品器具/碗 is not.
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
  // A function-local static keeps the returned reference valid after the call.
  static const CategoryNameNormalizer normalize = [](std::string_view name) { return normalizedCategoryName(name); };
  return normalize;
}

}  // namespace kelo
