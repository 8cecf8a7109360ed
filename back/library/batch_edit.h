// Batch edits over products: title rules, description, price, stock, shipping
// channels, folder and other settings applied to many products in one call,
// and the trash of every chosen product whose price is below a threshold.
//
// Each product's change is applied under one hold of the store lock to the
// record as stored then (Store::Edit), inside one store batch, so a request
// never writes back a stale copy and makes one write of each store file.
// The pure helpers below are thread-safe; the random draws use one
// process-wide, locked source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "back/frame/logistics.h"
#include "back/library/product.h"
#include "back/library/title_clean.h"
#include "common/base/status.h"

namespace kelo {

// Thread-compatible value type.
struct PricePatch {
  std::string mode;  // "add", "sub", "multiply"; anything else sets the price
  double value = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("mode", s.mode);
    f("value", s.value);
  }
};

// Thread-compatible value type.
struct StockPatch {
  int64_t min = 0;
  int64_t max = 0;  // a draw from min to max when above min
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("min", s.min);
    f("max", s.max);
  }
};

// The body of POST "/api/v1/products/batch": an absent or null member leaves
// that part of the product as it is. Thread-compatible value type.
struct BatchEditRequest {
  std::vector<std::string> ids;
  std::optional<TitlePatch> title;
  std::optional<std::string> description;
  std::optional<PricePatch> price;
  std::optional<StockPatch> stock;
  std::optional<std::vector<LogisticsChannel>> logistics;
  std::optional<Shipping> shipping;
  std::optional<std::string> folderId;
  std::optional<std::string> publishMode;
  std::optional<std::string> sizeChart;
  std::optional<std::string> categoryId;
  std::optional<int64_t> removeImageIndex;  // 1-based

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
    f("title", s.title);
    f("description", s.description);
    f("price", s.price);
    f("stock", s.stock);
    f("logistics", s.logistics);
    f("shipping", s.shipping);
    f("folderId", s.folderId);
    f("publishMode", s.publishMode);
    f("sizeChart", s.sizeChart);
    f("categoryId", s.categoryId);
    f("removeImageIndex", s.removeImageIndex);
  }
};

// The item error of a price whose result is not a finite number.
inline constexpr std::string_view kPriceOutOfRange = "价格超出范围";

// The new price: old plus, minus or times value, or value itself; below 0
// becomes 0; rounded to cents half away from zero. kInvalid kPriceOutOfRange
// when the result or its cents are not finite.
Result<double> adjustPrice(double old, const PricePatch& patch);

// Merges the request's channels into the product's: matched by channelId when
// it is not 0, else by exact name, else the first channel with id 0; a match
// takes enabled, coverShippingFee, price and a non-empty name; no match is
// appended.
void mergeLogistics(std::vector<LogisticsChannel>& stored, const std::vector<LogisticsChannel>& request);

// Applies every present member of `req` to p in the fixed order. kInvalid with
// the item error when the image index or a price is refused; p is then
// partly changed and must be dropped. `title` is req.title made ready.
Status applyBatchEdit(Product& p, const BatchEditRequest& req, const TitleCleaner* title);

}  // namespace kelo
