// The two batch routes over chosen products: edit many, and trash those priced
// below a threshold (the edits themselves are in batch_edit.cpp).
#include <algorithm>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/batch_edit.h"
#include "back/library/library_routes.h"
#include "back/library/product_routes.h"
#include "back/library/store.h"

namespace kelo {
namespace {

constexpr std::string_view kNoIDs = "未选择任何商品";
constexpr std::string_view kGone = "商品不存在或已删除";

// Thread-compatible value type.
struct BatchEditAnswer {
  bool ok = true;
  int64_t updated = 0;
  int64_t failed = 0;
  std::optional<std::vector<std::string>> missing;
  std::vector<BatchItemResult> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("updated", s.updated);
    f("failed", s.failed);
    f("missing", s.missing);
    f("results", s.results);
  }
};

// Thread-compatible value type.
struct BelowPriceRequest {
  std::vector<std::string> ids;
  double below = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
    f("below", s.below);
  }
};

// Thread-compatible value type.
struct BelowPriceAnswer {
  bool ok = true;
  int64_t deleted = 0;
  int64_t failed = 0;
  std::optional<std::vector<std::string>> deletedIds;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("deleted", s.deleted);
    f("failed", s.failed);
    f("deletedIds", s.deletedIds);
  }
};

enum BelowOutcome { kMissing, kKept, kTrashed };

// The lowest SKU price when there are SKUs, else the product's price.
double lowestPrice(const Product& p) {
  if (!p.models || p.models->empty()) return p.price;
  double low = (*p.models)[0].price;
  for (const Model& m : *p.models) low = std::min(low, m.price);
  return low;
}

// The batch closes before the answer: one journal write for all the edits, and
// an answer only once they are on disk.
void handleBatchEdit(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  BatchEditRequest b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, std::string(kNoIDs));
  const User* u = userFromCtx(r);
  const EditSpec how{
      .scope = Scope{u->username, u->isAdmin}, .reach = Reach::kLive, .undoable = true, .asReplace = true};
  std::optional<TitleCleaner> title;
  if (b.title) title.emplace(*b.title);

  Store::Batch batch(*c.store);
  BatchEditAnswer a;
  std::vector<std::string> missing;
  a.results.reserve(b.ids.size());
  for (const std::string& id : b.ids) {
    BatchItemResult item{.id = id};
    bool found = false;
    Result<Product> edited = c.store->Edit(id, how, [&](Product& p) {
      found = true;
      item.name = p.name;
      return applyBatchEdit(p, b, title ? &*title : nullptr);
    });
    if (edited.ok()) {
      item.ok = true;
      ++a.updated;
    } else if (!found) {
      item.name.clear();
      item.error = std::string(kGone);
      missing.push_back(id);
    } else {
      item.error = edited.status().message();
    }
    a.results.push_back(std::move(item));
  }
  a.failed = static_cast<int64_t>(missing.size());
  if (!missing.empty()) a.missing = std::move(missing);
  if (notSavedReply(batch.close(), w)) return;
  writeJSON(w, 200, a);
}

// The price check and the move to the trash happen under one hold of the
// store lock, so a concurrent price edit is never trashed on a stale price.
void handleBatchDeleteBelowPrice(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  BelowPriceRequest b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, std::string(kNoIDs));
  if (b.below < 0) return errJSON(w, 400, "价格阈值不能为负");
  const User* u = userFromCtx(r);
  const Scope scope{u->username, u->isAdmin};

  Store::Batch batch(*c.store);
  BelowPriceAnswer a;
  std::vector<std::string> deleted;
  for (const std::string& id : b.ids) {
    BelowOutcome outcome = c.store->WithLock([&](LockedStore& l) {
      ProductRef p = l.findScoped(id, scope, Reach::kLive);
      if (!p) return kMissing;
      if (!(lowestPrice(*p) < b.below)) return kKept;
      Product copy = *p;
      copy.deletedAt = l.now();
      if (!l.put(std::move(copy))) return kMissing;
      l.signal();
      return kTrashed;
    });
    if (outcome == kMissing) ++a.failed;
    if (outcome == kTrashed) deleted.push_back(id);
  }
  a.deleted = static_cast<int64_t>(deleted.size());
  if (!deleted.empty()) a.deletedIds = std::move(deleted);
  if (notSavedReply(batch.close(), w)) return;
  writeJSON(w, 200, a);
}

}  // namespace

std::vector<Route> batchEditRoutes(LibraryContext* c) {
  return {
      {"POST", "/api/v1/products/batch", Access::kLogin, 8 * MiB, false, bindRoute<handleBatchEdit>(c)},
      {"POST", "/api/v1/products/batch-delete-below-price", Access::kLogin, 8 * MiB, false,
       bindRoute<handleBatchDeleteBelowPrice>(c)},
  };
}

}  // namespace kelo
