// The watermark write-back routes.
//
// Picture files are written before the store lock is taken; the slot writes,
// `watermarked` and `updatedAt` are then applied to the record as stored at
// that moment, so a claim or an upload report that lands in between is kept.
#include <map>
#include <string>
#include <vector>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/images/gen_images.h"
#include "back/images/image_slots.h"
#include "back/images/images_routes.h"
#include "back/library/product_routes.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr std::string_view kNoProduct = "商品不存在";
constexpr std::string_view kNoItems = "没有要写回的水印图";

// A text member read in place: the body's parsed tree outlives the request
// record, so a picture of many megabytes is not copied once more.
struct TextRef {
  const std::string* text = nullptr;
  std::string_view view() const { return text ? std::string_view(*text) : std::string_view(); }
};

Status fromJson(const json::Value& j, TextRef& out, const json::DecodeOptions& options) {
  if (j.is_string()) {
    out.text = &j.get_ref<const std::string&>();
    return Status::OK();
  }
  if (j.is_null()) return Status::OK();
  std::string ignored;
  return json::decode(j, ignored, options);  // the usual mismatch text
}

struct WatermarkItem {
  std::string slot;
  TextRef dataUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("slot", s.slot);
    f("dataUrl", s.dataUrl);
  }
};

struct WatermarkRequest {
  std::vector<WatermarkItem> items;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", s.items);
  }
};

struct WatermarkURLItem {
  std::string slot;
  std::string url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("slot", s.slot);
    f("url", s.url);
  }
};

struct WatermarkURLRequest {
  std::vector<WatermarkURLItem> items;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", s.items);
  }
};

struct WatermarkAnswer {
  bool ok = true;
  Product product;
  std::map<std::string, std::string> urls;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("product", s.product);
    f("urls", s.urls);
  }
};

// Decoded size of standard base64 text (line breaks skipped), without decoding.
size_t base64DecodedSize(std::string_view b64) {
  size_t n = 0, pad = 0;
  for (char c : b64) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') ++pad;
    ++n;
  }
  size_t whole = n / 4 * 3;
  return whole > pad ? whole - pad : 0;
}

bool pictureTooLarge(std::string_view dataURL) {
  size_t comma = dataURL.find(',');
  return comma != std::string_view::npos && base64DecodedSize(dataURL.substr(comma + 1)) > kMaxImageBytes;
}

using SlotWrites = std::vector<std::pair<std::string, std::string>>;

// Applies the writes to the stored record under the lock and answers; a
// product purged or trashed since it was read answers 404.
void commitWatermark(ImagesContext& c, http::Request& r, http::ResponseWriter& w, const Product& read,
                     const SlotWrites& writes) {
  const User* u = userFromCtx(r);
  WatermarkAnswer answer;
  EditSpec how{.scope = Scope{u->username, u->isAdmin}, .reach = Reach::kLive, .touch = true};
  Result<Product> done = c.store->Edit(read.id, how, [&](Product& p) {
    answer.urls.clear();
    for (const auto& [slot, url] : writes)
      if (setProductImageURL(p, slot, url)) answer.urls[slot] = url;
    p.watermarked = true;
    return Status::OK();
  });
  if (notSavedReply(done.status(), w)) return;
  if (!done.ok()) return errJSON(w, 404, std::string(kNoProduct));
  answer.product = std::move(*done);
  writeJSON(w, 200, answer);
}

void handleWatermarkImages(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  std::optional<Product> p = getOwned(*c.store, r, r.param("id"));
  if (!p) return errJSON(w, 404, std::string(kNoProduct));
  Result<json::Value> tree = json::parse(r.body(), json::ParseMode::kFirstValue);
  WatermarkRequest req;
  Status st = tree.ok() ? json::decode(*tree, req) : tree.status();
  if (!st.ok()) return errJSON(w, 400, std::string(kBadBodyPrefix) + st.message());
  if (req.items.empty()) return errJSON(w, 400, std::string(kNoItems));

  // The slot is tried on a scratch copy first, so a refused slot leaves no
  // file behind.
  Product scratch = *p;
  SlotWrites writes;
  for (const WatermarkItem& item : req.items) {
    std::string_view data = item.dataUrl.view();
    if (data.size() <= 4 || !hasPrefix(data, "data:") || !isWatermarkSlot(item.slot)) continue;
    if (pictureTooLarge(data) || !setProductImageURL(scratch, item.slot, "")) continue;
    writes.emplace_back(item.slot,
                        saveGeneratedImageToDir(c.generatedDir, p->id, item.slot, data, kServedGeneratedPrefix));
  }
  commitWatermark(c, r, w, *p, writes);
}

void handleWatermarkURLs(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  std::optional<Product> p = getOwned(*c.store, r, r.param("id"));
  if (!p) return errJSON(w, 404, std::string(kNoProduct));
  WatermarkURLRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  if (req.items.empty()) return errJSON(w, 400, std::string(kNoItems));
  SlotWrites writes;
  for (WatermarkURLItem& item : req.items) {
    if (item.url.size() <= 10 || !hasPrefix(item.url, kLocalGeneratedPrefix) || !isWatermarkSlot(item.slot)) continue;
    writes.emplace_back(std::move(item.slot), std::move(item.url));
  }
  commitWatermark(c, r, w, *p, writes);
}

}  // namespace

std::vector<Route> watermarkRoutes(ImagesContext* c) {
  return {
      {"POST", "/api/v1/products/{id}/watermark", Access::kLogin, 64 * MiB, false, bindRoute<handleWatermarkImages>(c)},
      {"POST", "/api/v1/products/{id}/watermark-url", Access::kLogin, 8 * MiB, false,
       bindRoute<handleWatermarkURLs>(c)},
  };
}

}  // namespace kelo
