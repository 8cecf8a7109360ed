/*
 * Builds the forms in which a product leaves the store: the slim list record, its encoded bytes,
 * the deep copy and the contents of the store files. A list answer goes from listFormOf to
 * makeListForm, which encodes what toSlim picked, and the result stays in the record's own cache.
 * The two overloads of fromJson and the one toJson cover types whose JSON form a plain fields()
 * does not give.
 */
#include "back/library/product.h"

#include <utility>

#include "common/base/text.h"

namespace kelo {

void toJson(json::Writer& w, const SourceReview& r) {
  w.beginObject();
  if (!r.beforeEdit.empty()) {
    w.key("beforeEdit");
    json::encode(w, r.beforeEdit);
  }
  w.key("fields");
  if (r.fields.empty())
    w.null();
  else
    json::encode(w, r.fields);
  w.endObject();
}

namespace {

// SourceReview's keys for reading (its member `fields` leaves no room for a
// fields() of its own).
struct SourceReviewWire {
  std::vector<RiskField>& beforeEdit;
  std::vector<RiskField>& current;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("beforeEdit", s.beforeEdit);
    f("fields", s.current);
  }
};

}  // namespace

Status fromJson(const json::Value& j, SourceReview& out, const json::DecodeOptions& options) {
  // The wire struct holds references, so decoding fills the lists of `out` directly and nothing is
  // copied back.
  SourceReviewWire wire{out.beforeEdit, out.fields};
  return json::decode(j, wire, options);
}

Status fromJson(const json::Value& j, CloudRiskRef& out, const json::DecodeOptions& options) {
  if (j.is_null()) {
    out.reset();
    return Status::OK();
  }
  // Decoded into a local first: on failure `out` still points at its former verdict, and other
  // holders of that record never see it change.
  CloudRisk r;
  Status st = json::decode(j, r, options);
  if (!st.ok()) return st;
  out = std::make_shared<const CloudRisk>(std::move(r));
  return Status::OK();
}

namespace {

// The deep copy's rule for lists: an empty list, present or not, is missing.
template <class T>
void nullIfEmpty(std::optional<std::vector<T>>& list) {
  if (list && list->empty()) list.reset();
}

}  // namespace

SlimProduct toSlim(const Product& p) {
  SlimProduct s;
  s.id = p.id;
  s.owner = p.owner;
  s.source = SourceInfo{.platform = p.source.platform, .itemId = p.source.itemId, .shopName = p.source.shopName};
  s.name = p.name;
  s.description = firstCodePoints(p.description, 160);
  s.price = p.price;
  s.currency = p.currency;
  s.status = p.status;
  s.images = p.images;
  s.video = p.video;
  s.originalImages = p.originalImages;
  s.imagesReplaced = p.imagesReplaced;
  s.watermarked = p.watermarked;
  s.skuDemarked = p.skuDemarked;
  s.skuDemarkedSlots = p.skuDemarkedSlots;
  s.shipping = p.shipping;
  s.optimized = p.optimized;
  s.folderId = p.folderId;
  s.uploadedItemId = p.uploadedItemId;
  s.uploadError = firstCodePoints(p.uploadError, 4096);
  s.createdAt = p.createdAt;
  s.updatedAt = p.updatedAt;
  s.deletedAt = p.deletedAt;
  s.hasSnapshot = p.hasSnapshot;

  const bool hasModels = p.models && !p.models->empty();
  if (hasModels) {
    s.specCount = static_cast<int64_t>(p.models->size());
    // Starts from a model's price, not p.price, which may be lower than any SKU's: with p.price 5
    // and models at 8 and 12 the minimum is 8.
    s.minPrice = p.models->front().price;
    for (const Model& m : *p.models)
      if (m.price < s.minPrice) s.minPrice = m.price;
  } else {
    // Without models the specs are the combinations of options. Variations without options are
    // skipped rather than multiplied as 0: sizes 3, 0 and 2 give 6, and no variations give 1.
    int64_t product = 1;
    if (p.variations)
      for (const Variation& v : *p.variations)
        if (v.options && !v.options->empty()) product *= static_cast<int64_t>(v.options->size());
    s.specCount = product;
    s.minPrice = p.price;
  }

  // Counts non-empty entries, not distinct images: one used by both a variation and a model counts
  // twice.
  int64_t images = 0;
  if (p.variations)
    for (const Variation& v : *p.variations)
      for (const std::string& img : v.images)
        if (!img.empty()) ++images;
  if (p.models)
    for (const Model& m : *p.models)
      if (!m.image.empty()) ++images;
  s.skuImageCount = images;
  return s;
}

ListForm makeListForm(const Product& p) {
  SlimProduct s = toSlim(p);
  // The kept bytes must lack the flag, because an answer inserts it at snapshotAt; encoded here as
  // well, it would appear twice.
  s.hasSnapshot = false;
  return encodeListForm(s);
}

const ListForm& listFormOf(const Product& p) {
  // The reference points into p's cache, so it ends when p is destroyed or assigned to.
  return p.listForm.get([&] { return makeListForm(p); });
}

Product cloneProduct(const Product& p) {
  Product c = p;  // value members are copied; the verdict pointer is shared on purpose
  // The copy's caches and journaled JSON start empty, so turning [] into null below cannot
  // contradict bytes kept for p.
  nullIfEmpty(c.images);
  nullIfEmpty(c.optimized.suite);
  nullIfEmpty(c.logistics);
  nullIfEmpty(c.wholesale);
  nullIfEmpty(c.attributes.categoryPath);
  if (c.variations)
    for (Variation& v : *c.variations) nullIfEmpty(v.options);
  // A model whose tierIndex was [] no longer compares equal to its source, since a missing list
  // differs from an empty one.
  if (c.models)
    for (Model& m : *c.models) nullIfEmpty(m.tierIndex);
  return c;
}

Result<std::string> encodeProductsFile(const std::vector<Product>& products) { return json::marshal(products); }

Result<std::string> encodeHistoryFile(const ProductHistory& history) { return json::marshal(history); }

Result<std::string> encodeFoldersFile(const std::vector<Folder>& folders) { return json::marshalIndent(folders); }

}  // namespace kelo
