// The small image host on the member's own computer: generated files of one
// folder under both generated-file prefixes, a listing of the folder, and
// POST "/watermark" handed to its owner; CORS for local origins only.
// Thread-safe: the handler holds only values fixed at construction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace kelo {

// Address prefixes of generated files: served by the backend, or by the
// desktop's image server on the member's own computer.
inline constexpr std::string_view kServedGeneratedPrefix = "/api/v1/images/generated/";
inline constexpr std::string_view kLocalGeneratedPrefix = "/generated/";

// A name that stays inside the folder: no separator, no "..", not hidden.
bool plainFileName(std::string_view name);

struct ImageHostOptions {
  // The served folder.
  std::string folder;
  // Origins answered with Access-Control-Allow-Origin; empty: none.
  std::function<bool(std::string_view origin)> localOrigin;
  // POST "/watermark" (other methods are 405 before it); empty: 404.
  http::Handler watermark;
};

// "/generated/NAME" and "/api/v1/images/generated/NAME" from the folder (the
// bare prefix lists its files), GET and HEAD only; OPTIONS 204 for every path;
// plain-text 404 and 405 answers.
http::Handler newImageHost(ImageHostOptions options);

}  // namespace kelo
