// The reviewed-categories route: many ticked suggestions saved in one store
// batch, each checked against the product as stored then.
#include <string_view>
#include <unordered_map>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/library_routes.h"
#include "back/library/reviewed_categories.h"
#include "back/library/store.h"

namespace kelo {
namespace {

// Kept byte for byte: the desktop and the front end show these texts.
constexpr std::string_view kBadRequest = "请提交 1 至 5000 件已勾选的类目建议";
constexpr std::string_view kDuplicate = "同一商品出现多次，请重新核对";

constexpr size_t kMaxItems = 5000;
// The route's cap is one byte more, so a longer body is seen and refused
// rather than cut to a prefix that might still decode.
constexpr size_t kMaxBody = 4 * 1024 * 1024;

struct ReviewedCategoriesBody {
  std::vector<ReviewedCategory> items;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", s.items);
  }
};

struct ReviewedCategoriesAnswer {
  std::vector<ReviewedCategoryResult> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
  }
};

void handleSaveReviewedCategories(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  ReviewedCategoriesBody b;
  const std::string& body = r.body();
  if (body.size() > kMaxBody || !json::decodeBody(body, b).ok() || b.items.empty() || b.items.size() > kMaxItems)
    return errJSON(w, 400, std::string(kBadRequest));

  std::unordered_map<std::string_view, int> seen;
  seen.reserve(b.items.size());
  for (const ReviewedCategory& item : b.items) ++seen[item.id];

  ReviewedCategoriesAnswer a;
  a.results.reserve(b.items.size());
  Store::Batch batch = c.store->batch();
  for (const ReviewedCategory& item : b.items) {
    if (seen[item.id] > 1)
      a.results.push_back(ReviewedCategoryResult{item.id, false, false, std::string(kDuplicate)});
    else
      a.results.push_back(saveReviewedCategory(*c.store, u->username, u->isAdmin, item));
  }
  // The changes stay in memory and reach the file with a later write; a retry
  // answers ok for what was applied.
  if (!batch.close().ok()) return errJSON(w, 503, "保存结果暂未确认，请重试");
  writeJSON(w, 200, a);
}

}  // namespace

std::vector<Route> reviewedCategoryRoutes(LibraryContext* c) {
  return {
      // One byte over 4 MiB, so the handler can refuse a longer body.
      {"POST", "/api/v1/products/reviewed-categories", Access::kLogin, 4 * MiB + 1, false,
       bindRoute<handleSaveReviewedCategories>(c)},
  };
}

}  // namespace kelo
