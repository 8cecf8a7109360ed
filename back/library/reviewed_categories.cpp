// The category review keys and the check and write of one reviewed category.
#include "back/library/reviewed_categories.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/digest.h"
#include "common/catalog/tw_catalog.h"

namespace kelo {
namespace {

// Kept byte for byte: the desktop and the front end show these texts.
constexpr std::string_view kInvalid = "建议的官方路径、编号或商品版本无效，请重新分类";
constexpr std::string_view kGoneOrNoRight = "商品不存在或已无权操作";
constexpr std::string_view kChanged = "商品资料或类目已变更，请重新核对";

constexpr size_t kKeyLength = 64;

// A variation as the key sees it; the capitalised names are the stored
// spelling of the key's encoding.
struct Variant {
  std::string_view Name;
  std::optional<std::vector<std::string>> Options;  // null when there are none

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("Name", s.Name);
    f("Options", s.Options);
  }
};

ReviewedCategoryResult failed(const std::string& id, std::string_view error, bool stale = true) {
  return ReviewedCategoryResult{id, false, stale, std::string(error)};
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '/';
    out += path[i];
  }
  return out;
}

// The catalog's path for the item, or null when the suggestion is not an
// official leaf with its exact path and a well-formed key.
const std::string* officialPath(const TwListingNames& catalog, const ReviewedCategory& item, const std::string& key) {
  auto it = catalog.find(key);
  if (it == catalog.end() || item.path.empty() || item.reviewKey.size() != kKeyLength) return nullptr;
  for (const std::string& level : item.path)
    if (level.empty()) return nullptr;
  if (joinPath(item.path) != it->second) return nullptr;
  return &it->second;
}

bool holdsCategory(const Attributes& a, const std::string& key, const std::string& name,
                   const std::vector<std::string>& path) {
  return a.categoryId == key && a.categoryName == name && a.categoryPath && *a.categoryPath == path;
}

}  // namespace

std::string categoryReviewKey(const Product& p) {
  Attributes attrs = p.attributes;
  if (attrs.categoryPath && attrs.categoryPath->empty()) attrs.categoryPath.reset();
  std::optional<std::vector<Variant>> variants;
  if (p.variations && !p.variations->empty()) {
    variants.emplace();
    variants->reserve(p.variations->size());
    for (const Variation& v : *p.variations) {
      const bool none = !v.options || v.options->empty();
      variants->push_back(Variant{v.name, none ? std::nullopt : v.options});
    }
  }
  return riskDigestOfList(p.id, p.source.platform, p.name, attrs, variants);
}

std::string categoryDetailsKey(const Product& p) {
  std::string bytes = categoryReviewKey(p);
  bytes += p.description;
  return digestOfEncoding(bytes);
}

ReviewedCategoryResult saveReviewedCategory(Store& store, const std::string& owner, bool isAdmin,
                                            const ReviewedCategory& item) {
  const TwListingNames& catalog = twListingNames();
  const std::string key = std::to_string(item.categoryId);
  const std::string* name = officialPath(catalog, item, key);
  if (!name) return failed(item.id, kInvalid);

  // Declared outside the lock, so the replaced record is freed after it is released.
  ProductRef p;
  return store.WithLock([&](LockedStore& l) -> ReviewedCategoryResult {
    p = l.findScoped(item.id, Scope{owner, isAdmin}, Reach::kLive);
    if (!p) return failed(item.id, kGoneOrNoRight);
    // Already applied: a retry after an unconfirmed save succeeds whatever its key.
    if (holdsCategory(p->attributes, key, *name, item.path)) return ReviewedCategoryResult{item.id, true};
    const bool official = catalog.find(p->attributes.categoryId) != catalog.end();
    if (official && !item.reclassify) return failed(item.id, kChanged);
    const std::string reviewKey = categoryReviewKey(*p);
    if (item.reviewKey != reviewKey && item.reviewKey != digestOfEncoding(reviewKey + p->description))
      return failed(item.id, kChanged);

    l.snapshot(*p);
    Product next = *p;
    next.attributes.categoryId = key;
    next.attributes.categoryName = *name;
    next.attributes.categoryPath = item.path;
    l.replaceCollected(std::move(next), std::nullopt);
    return ReviewedCategoryResult{item.id, true};
  });
}

}  // namespace kelo
