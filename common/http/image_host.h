// The small image host on the member's own computer (the worker's, and the
// desktop's image server): generated files under the generated-file prefixes,
// optionally a listing of the folder and thumbnails, and POST "/watermark"
// handed to its owner; CORS for local origins only.
// Thread-safe: the handler holds only values fixed at construction.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"

namespace kelo {

// Address prefixes of generated files: served by the backend, or by the
// desktop's image server on the member's own computer.
inline constexpr std::string_view kServedGeneratedPrefix = "/api/v1/images/generated/";
inline constexpr std::string_view kLocalGeneratedPrefix = "/generated/";

// A name that stays inside the folder: no separator, no "..", not hidden.
bool plainFileName(std::string_view name);

// What a page posts to "/watermark": the product, the slot and the image.
struct WatermarkBody {
  std::string id;
  std::string slot;
  std::string dataUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("slot", s.slot);
    f("dataUrl", s.dataUrl);
  }
};

struct ImageHostOptions {
  // The served folder.
  std::string folder;
  // Origins answered with Access-Control-Allow-Origin (and Vary, the allowed
  // methods and headers); empty: none.
  std::function<bool(std::string_view origin)> localOrigin;
  // POST "/watermark" (other methods are 405 before it); empty: 404.
  http::Handler watermark;
  // Address prefixes served; empty: both generated-file prefixes.
  std::vector<std::string> prefixes;
  // The bare prefix lists the folder's files.
  bool listing = true;
  // Only GET and HEAD reach a file (others are 405).
  bool readOnly = true;
  // Host header values answered; any other gets 403. Empty: any.
  std::vector<std::string> hosts;
  // Names served; empty: any plainFileName. Others are 404.
  std::function<bool(std::string_view name)> servable;
  // Where a name's file is; empty: the name in the folder.
  std::function<std::string(std::string_view name)> resolve;
  // Answers a request with a non-empty `w` query from the file's path; empty:
  // the file itself.
  std::function<void(http::Request&, http::ResponseWriter&, const std::string& path)> thumbnail;
  // "Cache-Control: no-cache" on every file answer.
  bool noCache = false;
};

// "/generated/NAME" and "/api/v1/images/generated/NAME" (or the prefixes set)
// from the folder; OPTIONS 204 for every path; plain-text 403, 404 and 405
// answers.
http::Handler newImageHost(ImageHostOptions options);

}  // namespace kelo
