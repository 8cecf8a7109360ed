// The ownership look-ups and the purge clean-up of the product routes, offered
// to every route that acts on one product. All functions are thread-safe: they
// read only the store (which locks itself) and the folders they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "common/base/status.h"
#include "common/http/http.h"
#include "common/json/json.h"

namespace kelo {

class Store;

// One id's outcome of a batch over products (batch restore, batch edit).
// Thread-compatible value type.
struct BatchItemResult {
  std::string id;
  std::string name;
  bool ok = false;
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("ok", s.ok);
    f("error", s.error, json::kOmitEmpty);
  }
};

// The live product with that id (deep copy, hasSnapshot set) when the request
// user is an administrator or owns it exactly; otherwise none, so another
// owner's product reads as a missing one.
std::optional<Product> getOwned(Store& s, const http::Request& r, std::string_view id);

// The same over live and trashed products (shallow copy, hasSnapshot not set).
std::optional<Product> getOwnedAny(Store& s, const http::Request& r, std::string_view id);

// The outside image URLs of a product in walk order (images, originalImages,
// sizeChart, each variation's images, each model's image), trimmed, only those
// starting with "http://" or "https://"; repeats kept. Pure.
std::vector<std::string> collectExternalImageURLs(const Product& p);

// Deletes the non-folder entries of generatedDir whose names begin with
// id + "_". Nothing when the folder or the id is empty; failures are ignored.
void cleanGeneratedFor(const std::string& generatedDir, std::string_view id);

// Deletes the cached file (cachedImagePath) of every outside image URL of p.
// Nothing for a null function or an empty path; failures are ignored.
void cleanImgCacheFor(const std::function<std::string(std::string_view)>& cachedImagePath, const Product& p);

}  // namespace kelo
