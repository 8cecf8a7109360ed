// The watermark write-back routes and the size-chart upload.
//
// Picture files are written before the store lock is taken; the slot writes,
// `watermarked` and `updatedAt` are then applied to the record as stored at
// that moment, so a claim or an upload report that lands in between is kept.
#include <map>
#include <string>
#include <vector>

#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/images/gen_images.h"
#include "back/images/image_slots.h"
#include "back/library/product_routes.h"
#include "back/frame/server.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr std::string_view kNoProduct = "商品不存在";
constexpr std::string_view kNoItems = "没有要写回的水印图";
// One picture, decoded.
constexpr size_t kMaxImageBytes = 20u << 20;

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

struct UploadImageRequest {
  std::string dataUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("dataUrl", s.dataUrl);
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

struct URLAnswer {
  std::string url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("url", s.url);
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
void commitWatermark(Server& s, http::Request& r, http::ResponseWriter& w, const Product& read,
                     const SlotWrites& writes) {
  const User* u = userFromCtx(r);
  WatermarkAnswer answer;
  EditSpec how{.scope = Scope{u->username, u->isAdmin}, .reach = Reach::kLive, .touch = true};
  Result<Product> done = s.store->Edit(read.id, how, [&](Product& p) {
    answer.urls.clear();
    for (const auto& [slot, url] : writes)
      if (setProductImageURL(p, slot, url)) answer.urls[slot] = url;
    p.watermarked = true;
    return Status::OK();
  });
  if (!done.ok()) return errJSON(w, 404, std::string(kNoProduct));
  answer.product = std::move(*done);
  writeJSON(w, 200, answer);
}

}  // namespace

void Server::handleWatermarkImages(http::Request& r, http::ResponseWriter& w) {
  std::optional<Product> p = getOwned(*store, r, r.param("id"));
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
                        saveGeneratedImageToDir(generatedDir, p->id, item.slot, data, kServedGeneratedPrefix));
  }
  commitWatermark(*this, r, w, *p, writes);
}

void Server::handleWatermarkURLs(http::Request& r, http::ResponseWriter& w) {
  std::optional<Product> p = getOwned(*store, r, r.param("id"));
  if (!p) return errJSON(w, 404, std::string(kNoProduct));
  WatermarkURLRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  if (req.items.empty()) return errJSON(w, 400, std::string(kNoItems));
  SlotWrites writes;
  for (WatermarkURLItem& item : req.items) {
    if (item.url.size() <= 10 || !hasPrefix(item.url, kLocalGeneratedPrefix) || !isWatermarkSlot(item.slot)) continue;
    writes.emplace_back(std::move(item.slot), std::move(item.url));
  }
  commitWatermark(*this, r, w, *p, writes);
}

void Server::handleUploadImage(http::Request& r, http::ResponseWriter& w) {
  UploadImageRequest req;
  if (!decodeBodyOrReply(r, w, req, "请求体解析失败：")) return;
  std::string_view data = trimView(req.dataUrl);
  if (!hasPrefix(data, "data:image/")) return errJSON(w, 400, "请上传图片（仅支持图片文件）");
  size_t comma = data.find(',');
  if (comma == std::string_view::npos) return errJSON(w, 400, "图片数据格式错误");
  std::string_view header = data.substr(0, comma);
  std::string ext = "png";
  if (containsText(header, "image/jpeg") || containsText(header, "image/jpg"))
    ext = "jpg";
  else if (containsText(header, "image/webp"))
    ext = "webp";
  std::string bytes;
  if (!decodeBase64(data.substr(comma + 1), bytes)) return errJSON(w, 400, "图片解码失败：illegal base64 data");
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return errJSON(w, 400, "图片大小超出限制（≤20MB）");
  if (generatedDir.empty()) return errJSON(w, 500, "图床目录未配置");
  if (Status st = makeDirs(generatedDir, 0700); !st.ok()) return errJSON(w, 500, "创建图床目录失败：" + st.message());
  std::string name = newUUID() + "_sizechart." + ext;
  if (Status st = writeFileAtomic(joinPath(generatedDir, name), bytes); !st.ok())
    return errJSON(w, 500, "保存图片失败：" + st.message());
  writeJSON(w, 200, URLAnswer{std::string(kServedGeneratedPrefix) + name});
}

}  // namespace kelo
