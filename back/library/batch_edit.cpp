#include "back/library/batch_edit.h"

#include <cmath>
#include <mutex>
#include <random>

#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/library/product_routes.h"
#include "back/frame/server.h"
#include "back/library/store.h"
#include "common/base/text.h"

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

// A whole number from min to max inclusive (min when max is not above it).
// Thread-safe: one process-wide generator under its own lock.
int64_t drawStock(const StockPatch& s) {
  if (s.min >= s.max) return s.min;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Unsigned, so a span of more than INT64_MAX neither overflows nor misdraws.
  const uint64_t span = static_cast<uint64_t>(s.max) - static_cast<uint64_t>(s.min);
  uint64_t d;
  {
    std::lock_guard<std::mutex> lock(mu);
    d = std::uniform_int_distribution<uint64_t>(0, span)(gen);
  }
  return static_cast<int64_t>(static_cast<uint64_t>(s.min) + d);
}

// Sums that leave int64 stay at its bound instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

void applyStock(Product& p, const StockPatch& s) {
  if (p.models && !p.models->empty()) {
    int64_t total = 0;
    for (Model& m : *p.models) {
      m.stock = drawStock(s);
      total = addSaturating(total, m.stock);
    }
    p.stock = total;
    return;
  }
  p.stock = drawStock(s);
}

Status applyPrice(Product& p, const PricePatch& patch) {
  Result<double> price = adjustPrice(p.price, patch);
  if (!price.ok()) return price.status();
  p.price = *price;
  if (p.models)
    for (Model& m : *p.models) {
      Result<double> mp = adjustPrice(m.price, patch);
      if (!mp.ok()) return mp.status();
      m.price = *mp;
    }
  return Status::OK();
}

// The lowest SKU price when there are SKUs, else the product's price.
double lowestPrice(const Product& p) {
  if (!p.models || p.models->empty()) return p.price;
  double low = (*p.models)[0].price;
  for (const Model& m : *p.models) low = std::min(low, m.price);
  return low;
}

}  // namespace

Result<double> adjustPrice(double old, const PricePatch& patch) {
  double next;
  if (patch.mode == "add")
    next = old + patch.value;
  else if (patch.mode == "sub")
    next = old - patch.value;
  else if (patch.mode == "multiply")
    next = old * patch.value;
  else
    next = patch.value;
  if (!std::isfinite(next)) return Invalid(std::string(kPriceOutOfRange));
  if (next < 0) next = 0;
  const double cents = std::round(next * 100);
  if (!std::isfinite(cents)) return Invalid(std::string(kPriceOutOfRange));
  return cents / 100;
}

void mergeLogistics(std::vector<LogisticsChannel>& stored, const std::vector<LogisticsChannel>& request) {
  for (const LogisticsChannel& want : request) {
    LogisticsChannel* hit = nullptr;
    for (LogisticsChannel& c : stored) {
      const bool same = want.channelId != 0  ? c.channelId == want.channelId
                        : !want.name.empty() ? c.name == want.name
                                             : c.channelId == 0;
      if (same) {
        hit = &c;
        break;
      }
    }
    if (!hit) {
      stored.push_back(want);
      continue;
    }
    hit->enabled = want.enabled;
    hit->coverShippingFee = want.coverShippingFee;
    hit->price = want.price;
    if (!want.name.empty()) hit->name = want.name;
  }
}

Status applyBatchEdit(Product& p, const BatchEditRequest& req, const TitleCleaner* title) {
  if (req.removeImageIndex) {
    const int64_t at = *req.removeImageIndex;
    const int64_t have = p.images ? static_cast<int64_t>(p.images->size()) : 0;
    if (at < 1) return Invalid("图片序号必须 ≥ 1");
    if (at > have) return Invalid("图片不足 " + std::to_string(at) + " 张");
  }
  if (title) p.name = title->apply(p.name);
  if (req.description) p.description = *req.description;
  if (req.price)
    if (Status st = applyPrice(p, *req.price); !st.ok()) return st;
  if (req.stock) applyStock(p, *req.stock);
  if (req.logistics) {
    if (!p.logistics) p.logistics.emplace();
    mergeLogistics(*p.logistics, *req.logistics);
  }
  if (req.shipping) p.shipping = *req.shipping;
  if (req.folderId) p.folderId = *req.folderId;
  if (req.publishMode) p.publishMode = *req.publishMode;
  if (req.sizeChart) p.sizeChart = *req.sizeChart;
  if (req.categoryId) p.attributes.categoryId = trim(*req.categoryId);
  if (req.removeImageIndex) p.images->erase(p.images->begin() + (*req.removeImageIndex - 1));
  return Status::OK();
}

// Answered before the batch closes: the one write of each file follows the
// answer, and its failure is the store's to log.
void Server::handleBatchEdit(http::Request& r, http::ResponseWriter& w) {
  BatchEditRequest b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, std::string(kNoIDs));
  const User* u = userFromCtx(r);
  const EditSpec how{
      .scope = Scope{u->username, u->isAdmin}, .reach = Reach::kLive, .undoable = true, .asReplace = true};
  std::optional<TitleCleaner> title;
  if (b.title) title.emplace(*b.title);

  Store::Batch batch(*store);
  BatchEditAnswer a;
  std::vector<std::string> missing;
  a.results.reserve(b.ids.size());
  for (const std::string& id : b.ids) {
    BatchItemResult item{.id = id};
    bool found = false;
    Result<Product> edited = store->Edit(id, how, [&](Product& p) {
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
  writeJSON(w, 200, a);
}

// The price check and the move to the trash happen under one hold of the
// store lock, so a concurrent price edit is never trashed on a stale price.
void Server::handleBatchDeleteBelowPrice(http::Request& r, http::ResponseWriter& w) {
  BelowPriceRequest b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, std::string(kNoIDs));
  if (b.below < 0) return errJSON(w, 400, "价格阈值不能为负");
  const User* u = userFromCtx(r);
  const Scope scope{u->username, u->isAdmin};

  Store::Batch batch(*store);
  BelowPriceAnswer a;
  std::vector<std::string> deleted;
  for (const std::string& id : b.ids) {
    BelowOutcome outcome = store->WithLock([&](LockedStore& l) {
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
  writeJSON(w, 200, a);
}

}  // namespace kelo
