// The front end's files at "/": everything the route table does not take.
#pragma once

#include <string>

#include "common/http/http.h"

namespace kelo {

// Serves files under root. A folder serves its "index.html" (a folder asked
// without its trailing "/" is redirected to it); a path with a ".." segment is
// refused with 400; a missing file, a hidden one (a segment beginning with
// "."), and a file of a kind a front end is not made of (only pages, scripts,
// styles, JSON and source maps, images, fonts, text and wasm are served)
// answer 404 "404 page not found", as does a link inside the folder to such a
// file. Files are streamed, never read whole. Thread-safe.
http::Handler staticFileHandler(std::string root);

}  // namespace kelo
