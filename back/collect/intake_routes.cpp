// Collection intake: POST /api/v1/collection/submit, the door through which
// collected products enter the library. A submission refreshes the caller's
// live copy of the same marketplace item or adds a product in status
// "collected" with the default shipping channels.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "back/accounts/auth.h"
#include "back/collect/collect_routes.h"
#include "back/collect/intake.h"
#include "back/frame/api.h"
#include "back/frame/settings.h"
#include "back/library/folders.h"
#include "back/library/product_status.h"
#include "back/library/store.h"
#include "back/risk/catalog_findings.h"
#include "back/risk/risk_issues.h"
#include "back/risk/source_review.h"
#include "common/base/collection_submit.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"

namespace kelo {
namespace {

constexpr std::string_view kNeedNameOrID = "商品名称与商品ID至少填一个";
// A new product lands unfiled; a refreshed copy stays where it was.
constexpr std::string_view kFolderRefusedNew = "目标文件夹不存在或无权使用，商品已存入未分类";
constexpr std::string_view kFolderRefusedKept = "目标文件夹不存在或无权使用，商品仍在原文件夹";

std::atomic<intake_seam::AfterLookupFn> gAfterLookup{nullptr};

// The body of a collection submit. Thread-compatible value type.
struct CollectionRequest {
  std::optional<Attributes> sourceAttributes;  // read by the source review only, never stored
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
  std::string folderId;
  std::string categoryId;
  std::string categoryName;
  std::optional<std::vector<std::string>> categoryPath;
  std::string brand;
  std::optional<std::map<std::string, std::string>> attrs;
  bool shallow = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("sourceAttributes", s.sourceAttributes);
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
    f("folderId", s.folderId);
    f("categoryId", s.categoryId);
    f("categoryName", s.categoryName);
    f("categoryPath", s.categoryPath);
    f("brand", s.brand);
    f("attrs", s.attrs);
    f("shallow", s.shallow);
  }
};

// Thread-compatible value type.
struct CollectionAnswer {
  bool ok = true;
  std::string id;
  bool updated = false;
  std::optional<std::vector<UploadIssue>> collectionIssues;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("id", s.id);
    f("updated", s.updated);
    f("collectionIssues", s.collectionIssues);
  }
};

// What saveCollection hands back. Thread-compatible value type.
struct Saved {
  std::string id;
  bool updated = false;
  std::optional<SourceReview> review;
};

void normalise(CollectionRequest& r) {
  r.source.platform = asciiLower(trimView(r.source.platform));
  r.source.itemId = trim(r.source.itemId);
  r.name = trim(r.name);
  if (r.source.platform.empty()) r.source.platform = "shopee";
  if (r.currency.empty()) r.currency = "TWD";
}

// The earlier-copy look-up by (owner, platform, item id) without a scan per
// submission. Every record, live or trashed, is indexed by its triple in list
// order; a hit is confirmed against the record as stored now (live, same
// triple), so trashing, restoring and removals never give a wrong answer.
// Records appended since the last look-up are indexed incrementally; a shorter
// list or a changed last indexed id rebuilds the whole index.
// Limitation: a product whose owner or source is edited in place by another
// route keeps its old key until the next rebuild.
// Thread-compatible: used only under the store's collection lock and, inside
// it, the store lock (WithLock).
class SourceIndex {
 public:
  // The first live record in list order with exactly that triple; null when
  // none or when platform or item id is empty.
  ProductRef find(const LockedStore& l, const std::string& owner, const std::string& platform,
                  const std::string& itemId) {
    if (platform.empty() || itemId.empty()) return nullptr;
    catchUp(l);
    auto it = byKey_.find(Key{owner, platform, itemId});
    if (it == byKey_.end()) return nullptr;
    for (const std::string& id : it->second) {
      ProductRef p = l.find(id);
      if (p && p.deletedAt().empty() && p.owner() == owner && p.platform() == platform && p.itemId() == itemId)
        return p;
    }
    return nullptr;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;

  void catchUp(const LockedStore& l) {
    const std::vector<ProductRef>& all = l.products();
    if (all.size() < indexed_ || (indexed_ > 0 && all[indexed_ - 1].id() != lastID_)) {
      byKey_.clear();
      indexed_ = 0;
    }
    for (; indexed_ < all.size(); ++indexed_) {
      const ProductRef& p = all[indexed_];
      if (p.platform().empty() || p.itemId().empty()) continue;
      byKey_[Key{p.owner(), p.platform(), p.itemId()}].push_back(p.id());
    }
    if (indexed_ > 0) lastID_ = all[indexed_ - 1].id();
  }

  std::map<Key, std::vector<std::string>> byKey_;
  size_t indexed_ = 0;
  std::string lastID_;
};

// One index per open store. The registry lock is held only to find the entry;
// the index itself is guarded by the store's collection lock.
SourceIndex& indexFor(const std::shared_ptr<Store>& store) {
  struct Entry {
    std::weak_ptr<Store> store;
    std::unique_ptr<SourceIndex> index;
  };
  static std::mutex mu;
  static std::map<const Store*, Entry> registry;
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = registry.begin(); it != registry.end();)
    it = it->second.store.expired() ? registry.erase(it) : std::next(it);
  Entry& e = registry[store.get()];
  if (e.store.lock() != store) e = Entry{store, std::make_unique<SourceIndex>()};
  return *e.index;
}

// The refresh of an earlier copy, applied to the record as stored.
void refresh(Product& p, const CollectionRequest& r, const std::vector<LogisticsChannel>& defaults) {
  p.name = r.name;
  p.price = r.price;
  p.currency = r.currency;
  p.source.link = r.source.link;
  p.source.shopName = r.source.shopName;
  if (r.shallow) {
    if (r.stock > 0) p.stock = r.stock;
  } else {
    p.stock = r.stock;
    p.description = r.description;
    p.images = r.images;
    p.video = r.video;
    p.variations = r.variations;
    p.models = r.models;
  }
  if (!r.categoryId.empty()) p.attributes.categoryId = r.categoryId;
  if (!r.categoryName.empty()) p.attributes.categoryName = r.categoryName;
  if (!r.brand.empty()) p.attributes.brand = r.brand;
  if (!r.folderId.empty()) p.folderId = r.folderId;
  if (r.categoryPath && !r.categoryPath->empty()) p.attributes.categoryPath = r.categoryPath;
  if (r.attrs && !r.attrs->empty()) p.attributes.attrs = r.attrs;
  if (!p.logistics || p.logistics->empty()) p.logistics = defaults;
  if (p.status.empty()) p.status = kStatusCollected;
}

Product fresh(const CollectionRequest& r, const std::string& owner, const std::string& now,
              const std::optional<SourceReview>& review, std::vector<LogisticsChannel> defaults) {
  Product p;
  p.status = kStatusCollected;
  p.id = newUUID();
  p.owner = owner;
  p.source = r.source;
  p.name = r.name;
  p.description = r.description;
  p.price = r.price;
  p.currency = r.currency;
  p.stock = r.stock;
  p.images = r.images ? r.images : std::vector<std::string>{};
  p.video = r.video;
  p.variations = r.variations ? r.variations : std::vector<Variation>{};
  p.models = r.models ? r.models : std::vector<Model>{};
  p.logistics = std::move(defaults);
  p.attributes.categoryId = r.categoryId;
  p.attributes.categoryName = r.categoryName;
  p.attributes.categoryPath = r.categoryPath;  // absent stays null
  p.attributes.brand = r.brand;
  p.attributes.attrs = r.attrs ? r.attrs : std::map<std::string, std::string>{};
  p.folderId = r.folderId;
  p.createdAt = now;
  p.updatedAt = now;
  p.collectedRisk = review;
  return p;
}

// A refresh whose earlier copy went to the trash between the look-up and the
// write looks again; each lost race means another request moved a copy, so
// after this many the submission is refused rather than held up.
constexpr int kRefreshAttempts = 4;
constexpr std::string_view kCopyKeptChanging = "商品正在被其他操作修改，请重试";

// The find-and-write step; the caller holds nothing. Takes the collection lock
// for its whole body, the store lock inside each store call. Never answers a
// product or a refresh that was not written (kNotSaved: kept in memory).
Result<Saved> saveCollection(CollectContext& s, const std::string& owner, const std::string& now,
                             const std::optional<SourceReview>& review, const CollectionRequest& r) {
  // Read before the store lock: the settings lock is never held with it.
  std::vector<LogisticsChannel> defaults = s.settings->DefaultLogisticsCopy();
  std::lock_guard<std::mutex> collection(s.store->collectionMutex());
  SourceIndex& index = indexFor(s.store);
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    std::string earlier = s.store->WithLock([&](LockedStore& l) {
      ProductRef p = index.find(l, owner, r.source.platform, r.source.itemId);
      return p ? p->id : std::string();
    });
    if (earlier.empty()) {
      Result<Product> added = s.store->Add(fresh(r, owner, now, review, std::move(defaults)));
      if (!added.ok()) return added.status();
      return Saved{added->id, false, review};
    }
    if (intake_seam::AfterLookupFn f = gAfterLookup.load()) f(*s.store, earlier);
    EditSpec how;
    how.scope = Scope{owner, false};
    how.asReplace = true;
    how.freshSource = review;
    // One hold of the store lock on the record as stored then, so a concurrent
    // claim or generated image is kept.
    Result<Product> done = s.store->Edit(earlier, how, [&](Product& p) {
      refresh(p, r, defaults);
      p.updatedAt = now;
      return Status::OK();
    });
    if (done.ok()) return Saved{earlier, true, done->collectedRisk};
    if (done.status().code() != Code::kNotFound) return done.status();
    // Trashed or removed since the look-up: it is no copy any more.
  }
  return Status(Code::kConflict, std::string(kCopyKeptChanging));
}

void handleCollectionSubmit(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  CollectionRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  normalise(req);
  if (req.name.empty() && req.source.itemId.empty()) {
    errJSON(w, 400, std::string(kNeedNameOrID));
    return;
  }
  // A page may name any folder id: another account's folder, or none at all.
  bool folderRefused = !req.folderId.empty() && !getOwnedFolder(*c.store, r, req.folderId);
  if (folderRefused) req.folderId.clear();
  // Screening runs outside the collection lock, before and after it.
  std::optional<SourceReview> review = sourceFromCollection(req);
  std::string now = formatRFC3339(c.clock->now());
  Result<Saved> result = saveCollection(c, u->username, now, review, req);
  if (notSavedReply(result.status(), w)) return;
  if (!result.ok()) return errJSON(w, 409, result.status().message());
  const Saved& saved = *result;
  CollectionAnswer answer;
  answer.id = saved.id;
  answer.updated = saved.updated;
  if (saved.review) {
    std::vector<UploadIssue> issues =
        examineFields(saved.review->fields, kCollectedPrefix, catalogCategoryNormalizer());
    if (!issues.empty()) answer.collectionIssues = std::move(issues);
  }
  if (folderRefused) {
    UploadIssue refused;
    refused.level = "warn";
    refused.message = std::string(saved.updated ? kFolderRefusedKept : kFolderRefusedNew);
    if (!answer.collectionIssues) answer.collectionIssues.emplace();
    answer.collectionIssues->push_back(std::move(refused));
  }
  writeJSON(w, 200, answer);
}

}  // namespace

std::vector<Route> intakeRoutes(CollectContext* c) {
  return {
      {"POST", "/api/v1/collection/submit", Access::kLogin, kCollectionSubmitCap, false,
       bindRoute<handleCollectionSubmit>(c)},
  };
}

namespace intake_seam {

AfterLookupFn exchangeAfterLookup(AfterLookupFn fn) { return gAfterLookup.exchange(fn); }

}  // namespace intake_seam

Result<std::string> normalisedCollectionBody(std::string_view body) {
  CollectionRequest req;
  Status st = json::decodeBody(body, req);
  if (!st.ok()) return st;
  normalise(req);
  return json::marshal(req);
}

}  // namespace kelo
