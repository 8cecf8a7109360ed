// The product and trash routes: create, list, read, edit, undo, trash, restore
// and purge, with the ownership look-ups every one-product route uses.
#include "back/library/product_routes.h"

#include <filesystem>
#include <map>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/library_routes.h"
#include "back/library/page_list.h"
#include "back/library/product_status.h"
#include "back/library/reviewed_categories.h"
#include "back/library/slim_list.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"

namespace kelo {
namespace {

constexpr std::string_view kNoProduct = "商品不存在";
constexpr std::string_view kNoSnapshot = "暂无可还原的修改记录";
constexpr std::string_view kNotInTrash = "回收站中不存在该商品";
constexpr size_t kMaxLogisticsIDs = 5000;

// The body of POST and PUT on products. Only these members can be set by a
// client. Thread-compatible value type.
struct ProductUpdate {
  SourceInfo source;
  std::string name;
  std::string description;
  double price = 0;
  std::string currency;
  int64_t stock = 0;
  std::optional<std::vector<std::string>> images;
  std::string video;
  std::optional<std::vector<Variation>> variations;
  std::optional<std::vector<Model>> models;
  Attributes attributes;
  Weight weight;
  Dimension dimension;
  Shipping shipping;
  std::string publishMode;
  std::optional<std::vector<LogisticsChannel>> logistics;
  std::string sizeChart;
  int64_t maxPurchase = 0;
  std::optional<std::vector<WholesaleTier>> wholesale;
  std::string folderId;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("source", s.source);
    f("name", s.name);
    f("description", s.description);
    f("price", s.price);
    f("currency", s.currency);
    f("stock", s.stock);
    f("images", s.images);
    f("video", s.video);
    f("variations", s.variations);
    f("models", s.models);
    f("attributes", s.attributes);
    f("weight", s.weight);
    f("dimension", s.dimension);
    f("shipping", s.shipping);
    f("publishMode", s.publishMode);
    f("logistics", s.logistics);
    f("sizeChart", s.sizeChart);
    f("maxPurchase", s.maxPurchase);
    f("wholesale", s.wholesale);
    f("folderId", s.folderId);
  }
};

// {"ids"} of the batch routes. Thread-compatible value type.
struct IDsBody {
  std::vector<std::string> ids;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
  }
};

// Thread-compatible value type.
struct LogisticsAnswer {
  std::map<std::string, std::optional<std::vector<LogisticsChannel>>> logistics;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("logistics", s.logistics);
  }
};

// Thread-compatible value type.
struct BatchRestoreAnswer {
  bool ok = true;
  int64_t restored = 0;
  int64_t failed = 0;
  std::optional<std::vector<std::string>> missing;
  std::vector<BatchItemResult> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("restored", s.restored);
    f("failed", s.failed);
    f("missing", s.missing);
    f("results", s.results);
  }
};

// Keys in byte order, as clients have always seen this answer.
// Thread-compatible value type.
struct EmptyTrashAnswer {
  int64_t deleted = 0;
  bool ok = true;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("deleted", s.deleted);
    f("ok", s.ok);
  }
};

// JSON's own blanks: a body of nothing else is an empty body.
bool blankBody(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A read-whole body: exactly one JSON value. Answers 400 and returns false on
// failure. Unknown members are ignored and names match regardless of case.
template <class T>
bool readWholeBody(http::Request& r, http::ResponseWriter& w, T& out, json::Value* raw = nullptr) {
  Result<json::Value> v = json::parse(r.body(), json::ParseMode::kStrictBody);
  if (!v.ok()) {
    errJSON(w, 400, std::string(kBadBodyPrefix) + v.status().message());
    return false;
  }
  if (Status st = json::decode(*v, out); !st.ok()) {
    errJSON(w, 400, std::string(kBadBodyPrefix) + st.message());
    return false;
  }
  if (raw) *raw = std::move(*v);
  return true;
}

// Stored JSON holds [] and {} rather than null for these.
void fillEmptyLists(Product& p) {
  if (!p.images) p.images.emplace();
  if (!p.variations) p.variations.emplace();
  if (!p.models) p.models.emplace();
  if (!p.attributes.categoryPath) p.attributes.categoryPath.emplace();
  if (!p.attributes.attrs) p.attributes.attrs.emplace();
  if (!p.logistics) p.logistics.emplace();
  if (!p.wholesale) p.wholesale.emplace();
}

// Copies the members whose keys the body spells exactly; a key given as null
// has already decoded to the member's empty value.
void applyUpdate(Product& p, const ProductUpdate& u, const json::Value& raw) {
  if (!raw.is_object()) return;
  auto has = [&](const char* key) { return raw.contains(key); };
  if (has("source")) p.source = u.source;
  if (has("name")) p.name = u.name;
  if (has("description")) p.description = u.description;
  if (has("price")) p.price = u.price;
  if (has("currency")) p.currency = u.currency;
  if (has("stock")) p.stock = u.stock;
  if (has("images")) p.images = u.images;
  if (has("video")) p.video = u.video;
  if (has("variations")) p.variations = u.variations;
  if (has("models")) p.models = u.models;
  if (has("attributes")) p.attributes = u.attributes;
  if (has("weight")) p.weight = u.weight;
  if (has("dimension")) p.dimension = u.dimension;
  if (has("shipping")) p.shipping = u.shipping;
  if (has("publishMode")) p.publishMode = u.publishMode;
  if (has("logistics")) p.logistics = u.logistics;
  if (has("sizeChart")) p.sizeChart = u.sizeChart;
  if (has("maxPurchase")) p.maxPurchase = u.maxPurchase;
  if (has("wholesale")) p.wholesale = u.wholesale;
  if (has("folderId")) p.folderId = u.folderId;
}

// GET ?riskReview=1: the product, then what the AI reviewer needs.
// Thread-compatible; borrows the product.
struct RiskReviewAnswer {
  const Product* product;
  std::vector<std::string> reviewContext;
  std::string riskToken;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    Product::fields(*s.product, f);
    f("reviewContext", s.reviewContext, json::kOmitEmpty);
    f("riskToken", s.riskToken);
  }
};

// One record of the trash answer: its stored members, hasSnapshot as the
// store has it. Thread-compatible; borrows the record.
struct TrashItem {
  const Product* product;
  bool hasSnapshot = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    Product::fields(*s.product, [&](std::string_view key, const auto& member, unsigned flags = json::kNoFlags) {
      if (key != "hasSnapshot") f(key, member, flags);
    });
    f("hasSnapshot", s.hasSnapshot, json::kOmitEmpty);
  }
};

Scope scopeOf(const User& u) { return Scope{u.username, u.isAdmin}; }

void takeURL(std::vector<std::string>& out, std::string_view url) {
  std::string_view t = trimView(url);
  if (hasPrefix(t, "http://") || hasPrefix(t, "https://")) out.emplace_back(t);
}

}  // namespace

std::optional<Product> getOwned(Store& s, const http::Request& r, std::string_view id) {
  const User* u = userFromCtx(r);
  if (!u) return std::nullopt;
  std::optional<Product> p = s.Get(id);
  if (!p || !scopeOf(*u).reaches(*p)) return std::nullopt;
  return p;
}

std::optional<Product> getOwnedAny(Store& s, const http::Request& r, std::string_view id) {
  const User* u = userFromCtx(r);
  if (!u) return std::nullopt;
  std::optional<Product> p = s.GetAny(id);
  if (!p || !scopeOf(*u).reaches(*p)) return std::nullopt;
  return p;
}

std::vector<std::string> collectExternalImageURLs(const Product& p) {
  std::vector<std::string> out;
  if (p.images)
    for (const std::string& u : *p.images) takeURL(out, u);
  for (const std::string& u : p.originalImages) takeURL(out, u);
  takeURL(out, p.sizeChart);
  if (p.variations)
    for (const Variation& v : *p.variations)
      for (const std::string& u : v.images) takeURL(out, u);
  if (p.models)
    for (const Model& m : *p.models) takeURL(out, m.image);
  return out;
}

void cleanGeneratedFor(const std::string& generatedDir, std::string_view id) {
  namespace fs = std::filesystem;
  if (generatedDir.empty() || id.empty()) return;
  std::string prefix = std::string(id) + "_";
  std::error_code ec;
  fs::directory_iterator it(generatedDir, ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) {
    std::error_code typeErr;
    if (e.symlink_status(typeErr).type() == fs::file_type::directory) continue;
    if (!hasPrefix(e.path().filename().string(), prefix)) continue;
    std::error_code rmErr;
    fs::remove(e.path(), rmErr);
  }
}

void cleanImgCacheFor(const std::function<std::string(std::string_view)>& cachedImagePath, const Product& p) {
  if (!cachedImagePath) return;
  for (const std::string& url : collectExternalImageURLs(p)) {
    std::string path = cachedImagePath(url);
    if (path.empty()) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

namespace {

void handleCreateProduct(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  ProductUpdate b;
  if (!blankBody(r.body()) && !decodeBodyOrReply(r, w, b)) return;
  std::string now = formatRFC3339(c.clock->now());
  Product p;
  p.status = kStatusCollected;
  p.id = newUUID();
  p.owner = u->username;
  p.source = b.source;
  p.name = b.name;
  p.description = b.description;
  p.price = b.price;
  p.currency = b.currency.empty() ? "TWD" : b.currency;
  p.stock = b.stock;
  p.images = b.images;
  p.video = b.video;
  p.variations = b.variations;
  p.models = b.models;
  p.attributes = b.attributes;
  p.weight = b.weight;
  p.dimension = b.dimension;
  p.shipping = b.shipping;
  p.publishMode = b.publishMode;
  p.logistics = b.logistics;
  p.sizeChart = b.sizeChart;
  p.maxPurchase = b.maxPurchase;
  p.wholesale = b.wholesale;
  p.folderId = b.folderId;
  if (p.source.platform.empty()) p.source.platform = "shopee";
  fillEmptyLists(p);
  p.createdAt = now;
  p.updatedAt = now;
  Result<Product> added = c.store->Add(std::move(p));
  if (notSavedReply(added.status(), w)) return;
  writeJSON(w, 200, *added);
}

void handleListProducts(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (r.query("view") == "page") return writePageList(w, *c.store, scopeOf(*u), pageListAskOf(r));
  writeSlimList(w, c.store->ListScopedRefs(scopeOf(*u)));
}

void handleProductsLogistics(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  IDsBody b;
  if (!readWholeBody(r, w, b)) return;
  if (b.ids.size() > kMaxLogisticsIDs) b.ids.resize(kMaxLogisticsIDs);
  LogisticsAnswer a{c.store->LogisticsForIDs(b.ids, scopeOf(*u))};
  // A product without channels maps to null, never [].
  for (auto& [id, list] : a.logistics)
    if (list && list->empty()) list.reset();
  writeJSON(w, 200, a);
}

// Extras follow the product's own keys. categoryReview ("1" or "2") wins over
// riskReview; any other value of either counts as absent.
void handleGetProduct(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::optional<Product> p = getOwned(*c.store, r, r.param("id"));
  if (!p) return errJSON(w, 404, std::string(kNoProduct));
  const std::string categoryReview = r.query("categoryReview");
  if (categoryReview == "1") return writeJSON(w, 200, CategoryReviewAnswer{&*p, categoryReviewKey(*p)});
  if (categoryReview == "2") return writeJSON(w, 200, CategoryReviewAnswer{&*p, categoryDetailsKey(*p)});
  if (r.query("riskReview") == "1" && c.riskReview) {
    RiskReviewExtras extras = c.riskReview(*p);
    return writeJSON(w, 200, RiskReviewAnswer{&*p, std::move(extras.reviewContext), std::move(extras.riskToken)});
  }
  writeJSON(w, 200, *p);
}

// The edit is applied under one hold of the store lock to the record as stored
// then, so a concurrent claim, outcome or generated image is never undone.
// The answer is the record's JSON as the journal wrote it (hasSnapshot, the
// last member, put back in), so the record is encoded once.
void handleUpdateProduct(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  const User* u = userFromCtx(r);
  if (!u || !c.store->Find(id, scopeOf(*u)).product) return errJSON(w, 404, std::string(kNoProduct));
  ProductUpdate b;
  json::Value raw;
  if (!readWholeBody(r, w, b, &raw)) return;
  std::string now = formatRFC3339(c.clock->now());
  EditSpec how{.scope = scopeOf(*u), .reach = Reach::kLive, .undoable = true, .asReplace = true};
  Result<EditedRecord> edited = c.store->EditRecord(id, how, [&](Product& p) {
    applyUpdate(p, b, raw);
    p.updatedAt = now;
    fillEmptyLists(p);
    return Status::OK();
  });
  if (notSavedReply(edited.status(), w)) return;
  // Gone between the look-up and the edit.
  if (!edited.ok()) return errJSON(w, 404, std::string(kNoProduct));
  std::string_view bytes = edited->encoded;
  if (bytes.empty()) {
    Product p = cloneProduct(*edited->product);
    // The store's deep copy; the edit stored [] and {}, and so answers them.
    fillEmptyLists(p);
    p.hasSnapshot = edited->hasSnapshot;
    return writeJSON(w, 200, p);
  }
  if (!edited->hasSnapshot) return writeEncodedJSON(w, 200, {bytes});
  writeEncodedJSON(w, 200, {bytes.substr(0, bytes.size() - 1), ListForm::kSnapshotFlag, "}"});
}

void handleRestoreProduct(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  Result<Product> undone = c.store->Undo(id, scopeOf(*userFromCtx(r)));
  if (notSavedReply(undone.status(), w)) return;
  if (!undone.ok())
    return errJSON(w, 404, std::string(undone.status().code() == Code::kConflict ? kNoSnapshot : kNoProduct));
  undone->hasSnapshot = c.store->HasSnapshot(id);
  writeJSON(w, 200, *undone);
}

void handleBatchRestore(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  IDsBody b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, "未选择任何商品");
  // One journal write for the whole batch, closed before the answer.
  Store::Batch batch(*c.store);
  Scope scope = scopeOf(*userFromCtx(r));
  BatchRestoreAnswer a;
  std::vector<std::string> missing;
  for (const std::string& id : b.ids) {
    BatchItemResult item{.id = id};
    Result<Product> undone = c.store->Undo(id, scope);
    if (undone.ok()) {
      item.name = undone->name;
      item.ok = true;
      ++a.restored;
    } else {
      item.error = undone.status().code() == Code::kConflict ? "无可还原的修改记录" : "商品不存在或已删除";
    }
    if (!item.ok) missing.push_back(id);
    a.results.push_back(std::move(item));
  }
  a.failed = static_cast<int64_t>(missing.size());
  if (!missing.empty()) a.missing = std::move(missing);
  if (notSavedReply(batch.close(), w)) return;
  writeJSON(w, 200, a);
}

void handleDeleteProduct(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  if (!getOwned(*c.store, r, id)) return errJSON(w, 404, std::string(kNoProduct));
  Status st = c.store->Delete(id);
  if (notSavedReply(st, w)) return;
  if (!st.ok()) return errJSON(w, 404, std::string(kNoProduct));
  writeJSON(w, 200, OkBody{});
}

void handleListTrash(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  // The stored records themselves: no copy of each for its flag.
  std::vector<ProductEntry> trashed = c.store->ListTrashRefs(scopeOf(*u));
  std::vector<TrashItem> items;
  items.reserve(trashed.size());
  for (const ProductEntry& e : trashed) items.push_back({e.product.get(), e.hasSnapshot});
  writeJSON(w, 200, items);
}

void handleRestoreTrash(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  if (!getOwnedAny(*c.store, r, id)) return errJSON(w, 404, std::string(kNotInTrash));
  Status st = c.store->RestoreTrash(id);
  if (notSavedReply(st, w)) return;
  if (!st.ok()) return errJSON(w, 404, std::string(kNotInTrash));
  writeJSON(w, 200, OkBody{});
}

// Files are removed after the store has let go of its lock, for exactly the
// products the purge removed. A purge not yet on disk keeps their files: a
// restart would bring the products back, and the orphan sweep of the disk
// route takes the files once the purge is written.
void handleEmptyTrash(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  Result<std::vector<Product>> removed = c.store->EmptyTrashScoped(scopeOf(*u));
  if (notSavedReply(removed.status(), w)) return;
  for (const Product& p : *removed) {
    cleanGeneratedFor(c.generatedDir, p.id);
    cleanImgCacheFor(c.cachedImagePath, p);
  }
  writeJSON(w, 200, EmptyTrashAnswer{.deleted = static_cast<int64_t>(removed->size())});
}

}  // namespace

std::vector<Route> productRoutes(LibraryContext* c) {
  return {
      {"POST", "/api/v1/products", Access::kLogin, 8 * MiB, false, bindRoute<handleCreateProduct>(c)},
      {"POST", "/api/v1/products/batch-restore", Access::kLogin, 8 * MiB, false, bindRoute<handleBatchRestore>(c)},
      {"GET", "/api/v1/products", Access::kLogin, 0, false, bindRoute<handleListProducts>(c)},
      {"POST", "/api/v1/products/logistics", Access::kLogin, 1 * MiB, false, bindRoute<handleProductsLogistics>(c)},
      {"GET", "/api/v1/products/{id}", Access::kLogin, 0, false, bindRoute<handleGetProduct>(c)},
      {"PUT", "/api/v1/products/{id}", Access::kLogin, 8 * MiB, false, bindRoute<handleUpdateProduct>(c)},
      {"POST", "/api/v1/products/{id}/restore", Access::kLogin, 0, false, bindRoute<handleRestoreProduct>(c)},
      {"DELETE", "/api/v1/products/{id}", Access::kLogin, 0, false, bindRoute<handleDeleteProduct>(c)},
      {"GET", "/api/v1/trash", Access::kLogin, 0, false, bindRoute<handleListTrash>(c)},
      {"POST", "/api/v1/trash/{id}/restore", Access::kLogin, 0, false, bindRoute<handleRestoreTrash>(c)},
      {"POST", "/api/v1/trash/empty", Access::kLogin, 0, false, bindRoute<handleEmptyTrash>(c)},
  };
}

}  // namespace kelo
