// Serving one file from disk as a GET answer: content type by extension,
// Last-Modified with If-Modified-Since, and a single byte range. Thread-safe.
#pragma once

#include <string>

#include "common/http/http.h"

namespace kelo {

// Answers the file; a missing file (or a folder) answers 404 with the plain
// text "404 page not found". Headers already set on w (Cache-Control) are kept.
// The file is streamed, never read whole.
void serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path);

// Answers bytes held in memory with the given content type (no ranges).
void serveBytes(http::ResponseWriter& w, std::string_view contentType, std::string_view bytes);

}  // namespace kelo
