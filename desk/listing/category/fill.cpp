/*
 * Completes half-saved categories: official names from a saved id, and ids from a saved name or
 * path. Both fill functions take the products one by one: read, resolve against the catalog, read
 * again through unchangedSince, then write the attributes back. The second read matters most for
 * ids, where resolveCategoryID may wait on the chat model in between. A failure ends the work on
 * that product alone, and its item says why.
 */
#include "desk/listing/category/fill.h"

#include "common/base/text.h"
#include "desk/listing/category/batch.h"
#include "desk/listing/category/classify.h"

namespace kelo::desk {

namespace {

constexpr std::string_view kFillBlankID = "商品 ID 为空";
constexpr std::string_view kNoSavedID = "商品无类目ID，跳过（可用 AI 分类补）";
constexpr std::string_view kHasID = "已有类目ID，跳过";
constexpr std::string_view kNoSavedName = "商品无类目名，跳过（可用 AI 分类补）";
constexpr std::string_view kUndecided = "无法确定具体类目，请到编辑页确认：";
constexpr std::string_view kFillChanged = "商品资料已更改，请重新补类目";
constexpr std::string_view kCatchAll = "其他";

// The product of a non-blank id, else nothing with the error set.
std::optional<desktopProduct> firstRead(const BackendCall& backend, const std::string& id, std::string& error) {
  if (trimView(id).empty()) {
    error = std::string(kFillBlankID);
    return std::nullopt;
  }
  Result<desktopProduct> p = readDesktopProduct(backend, id, "");
  if (!p.ok()) {
    error = p.status().message();
    return std::nullopt;
  }
  return std::move(*p);
}

// The saved path, or the saved name cut at "＞", ">" and "›".
std::vector<std::string> savedPath(const desktopAttributes& a) {
  // A stored path is used as it stands; the name is split only when there is none.
  if (a.categoryPath && !a.categoryPath->empty()) return *a.categoryPath;
  std::vector<std::string> out;
  const std::string name = trim(a.categoryName);
  size_t from = 0;
  // Adds the trimmed text between the last separator and this position. Blank pieces are dropped,
  // so "A>>B" gives A and B.
  auto piece = [&](size_t to) {
    std::string p = trim(std::string_view(name).substr(from, to - from));
    if (!p.empty()) out.push_back(std::move(p));
  };
  // Walks byte by byte, which is sound in UTF-8: no separator can match in the middle of another
  // character. For "A > B＞C" the pieces are A, B and C; the wide signs take three bytes, hence the
  // step by sep.
  for (size_t i = 0; i < name.size();) {
    size_t sep = 0;
    for (std::string_view s : {std::string_view("＞"), std::string_view(">"), std::string_view("›")})
      if (std::string_view(name).substr(i).starts_with(s)) sep = s.size();
    if (sep == 0) {
      ++i;
      continue;
    }
    piece(i);
    i += sep;
    from = i;
  }
  piece(name.size());
  return out;
}

// The second read before a write: the product as first read, else the
// failure text (empty answer: write).
std::string unchangedSince(const BackendCall& backend, const desktopProduct& first, bool idMustStayEmpty,
                           bool& skipped) {
  // Reads by first.id, so callers set that field to the requested id beforehand.
  Result<desktopProduct> again = readDesktopProduct(backend, first.id, "");
  if (!again.ok()) {
    // The id fill-in answers the client's text alone here.
    const Status* raw = again.status().cause();
    return idMustStayEmpty && raw != nullptr ? raw->message() : again.status().message();
  }
  // Tested before the comparison, or an id that arrived meanwhile would be reported as a changed
  // product. The empty text returned here does not mean "write": the caller has to look at skipped
  // first.
  if (idMustStayEmpty && !again->attributes.categoryId.empty()) {
    skipped = true;
    return "";
  }
  // Name and attributes are what is compared; a change to any other field of the product does not
  // stop the write.
  if (again->name != first.name || !(again->attributes == first.attributes)) return std::string(kFillChanged);
  return "";
}

}  // namespace

ResolvedCategoryID resolveCategoryID(const leafCatalog& catalog, const std::string& title,
                                     const std::vector<std::string>& path, const ChatFunction& chat) {
  // Also guards path.back() below.
  if (path.empty()) return {};
  const std::string full = searchCatText(join(path, "/"));
  const std::string last = searchCatText(path.back());
  const catalogLeaf* match = nullptr;
  const catalogLeaf* byName = nullptr;
  size_t names = 0;
  for (const catalogLeaf& leaf : catalog.leaves()) {
    if (leaf.lookupPath == full) {
      // A second leaf with the same path ends the search as not found, and the classifier is not
      // asked.
      if (match != nullptr) return {};
      match = &leaf;
    }
    // Counts leaves of the same name, since a name alone identifies a leaf just when it is unique.
    if (leaf.searchName == last) {
      ++names;
      byName = &leaf;
    }
  }
  // An exact path wins over a name match. A path of several segments that matches no leaf goes to
  // the classifier even if its last segment is unique, because its upper levels disagree with the
  // catalog.
  if (match != nullptr) return {match->id(), match->node.path, true};
  if (names == 1 && path.size() == 1 && byName->node.path.back() != kCatchAll)
    return {byName->id(), byName->node.path, true};
  ClassifyCategoryReq req;
  req.title = title;
  // Segments A and B become the hint "原类目仅供参考：A＞B". The request carries no more than this and the
  // title.
  req.hints = {"原类目仅供参考：" + join(path, "＞")};
  std::vector<ClassifyCategoryResp> r = classifyWithCatalog(catalog, {std::move(req)}, chat);
  // An outcome without a positive id, be it a failure or a review, counts as not found.
  if (r.empty() || r[0].categoryId <= 0) return {};
  return {r[0].categoryId, r[0].path.value_or(std::vector<std::string>{}), true};
}

std::vector<FillCategoryNamesBatchItem> fillCategoryNames(const leafCatalog& catalog,
                                                          const std::vector<std::string>& ids,
                                                          const BackendCall& backend) {
  std::vector<FillCategoryNamesBatchItem> out;
  for (const std::string& id : ids) {
    // The item is added before anything can fail, so results keep the order and number of the ids.
    // The reference holds until the next emplace_back, which comes with the next product.
    FillCategoryNamesBatchItem& it = out.emplace_back();
    it.id = id;
    std::optional<desktopProduct> p = firstRead(backend, id, it.error);
    if (!p) continue;
    const std::string& saved = p->attributes.categoryId;
    if (trimView(saved).empty()) {
      it.error = std::string(kNoSavedID);
      continue;
    }
    const ResolveCategoryByIDResp r = catalog.resolveByID(saved);
    if (!r.found || !r.path) {
      it.error = "类目ID「" + saved + "」在本地类目树中找不到";
      continue;
    }
    // Stays false here: skipped is set only when the id must stay empty.
    bool unused = false;
    p->id = id;
    if (std::string changed = unchangedSince(backend, *p, false, unused); !changed.empty()) {
      it.error = changed;
      continue;
    }
    ApiStatus st = putAttributes(backend, id, withCategory(p->attributes, r.categoryId, r.fullName, *r.path));
    if (!st.ok()) {
      it.error = "写回类目失败：" + st.message();
      continue;
    }
    // Set after the write succeeded, so a name in the result means it was saved.
    it.name = r.fullName;
  }
  return out;
}

std::vector<FillCategoryIDsByNameItem> fillCategoryIDs(const leafCatalog& catalog, const std::vector<std::string>& ids,
                                                       const ChatFunction& chat, const BackendCall& backend) {
  std::vector<FillCategoryIDsByNameItem> out;
  for (const std::string& id : ids) {
    FillCategoryIDsByNameItem& it = out.emplace_back();
    it.id = id;
    std::optional<desktopProduct> p = firstRead(backend, id, it.error);
    if (!p) continue;
    if (!trimView(p->attributes.categoryId).empty()) {
      it.skipped = true;
      it.msg = std::string(kHasID);
      continue;
    }
    const std::vector<std::string> path = savedPath(p->attributes);
    if (path.empty()) {
      it.skipped = true;
      it.msg = std::string(kNoSavedName);
      continue;
    }
    const ResolvedCategoryID r = resolveCategoryID(catalog, p->name, path, chat);
    // Falls back to the saved path, so an undecided item still shows what was looked up.
    it.path = r.path.empty() ? path : r.path;
    // Filled before the second read and the write. A later skip or error leaves it in place, so a
    // caller must check skipped and error before treating the id as saved.
    it.categoryId = r.id;
    if (!r.found) {
      it.notFound = true;
      it.msg = std::string(kUndecided) + join(path, "＞");
      continue;
    }
    bool skipped = false;
    p->id = id;
    std::string changed = unchangedSince(backend, *p, true, skipped);
    // Checked ahead of changed, whose text is empty in this case and would let the write go
    // through.
    if (skipped) {
      it.skipped = true;
      it.msg = std::string(kHasID);
      continue;
    }
    if (!changed.empty()) {
      it.error = changed;
      continue;
    }
    // The name is passed empty; the id and the path are what this fill supplies.
    ApiStatus st = putAttributes(backend, id, withCategory(p->attributes, r.id, "", r.path));
    if (!st.ok()) it.error = "写回类目ID失败：" + st.message();
  }
  return out;
}

}  // namespace kelo::desk
