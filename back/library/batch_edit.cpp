/*
 * Applies one batch edit request to one product in memory. applyBatchEdit refuses a bad image
 * index before it changes anything, then sets title, description, price, stock, channels and the
 * remaining settings in turn, and removes the image last. A price that adjustPrice refuses stops
 * the edit partway, so the caller has to drop the product on an error status. The stock draws
 * share one locked generator; the other steps work on their arguments alone.
 */
#include "back/library/batch_edit.h"

#include <cmath>
#include <mutex>
#include <random>

#include "common/base/text.h"

namespace kelo {
namespace {

// A whole number from min to max inclusive (min when max is not above it).
// Thread-safe: one process-wide generator under its own lock.
int64_t drawStock(const StockPatch& s) {
  // With max left at 0, a min of 5 gives exactly 5 and the generator is not touched.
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
  // Unsigned wrap-around brings back the right signed value for a negative min: -2 with d = 3
  // gives 1.
  return static_cast<int64_t>(static_cast<uint64_t>(s.min) + d);
}

// Sums that leave int64 stay at its bound instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which bound
  // was passed.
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
  // Each model is priced from its own old price, not from the product's.
  if (p.models)
    for (Model& m : *p.models) {
      Result<double> mp = adjustPrice(m.price, patch);
      if (!mp.ok()) return mp.status();
      m.price = *mp;
    }
  return Status::OK();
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
  // Has to come before the clamp, which would turn an overflow to minus infinity into a price of
  // 0.
  if (!std::isfinite(next)) return Invalid(std::string(kPriceOutOfRange));
  if (next < 0) next = 0;
  const double cents = std::round(next * 100);
  // A finite price can still overflow here: 1e307 times 100 is infinite.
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
      // A later entry of the same request can match this one, so two entries with id 30 leave one
      // channel.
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
  // The index was checked against p.images at the top and no step in between touches the images,
  // so the position is still in range.
  if (req.removeImageIndex) p.images->erase(p.images->begin() + (*req.removeImageIndex - 1));
  return Status::OK();
}

}  // namespace kelo
