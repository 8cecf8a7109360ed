// The front end's files at "/": everything the route table does not take.
#pragma once

#include <string>

#include "common/http/http.h"

namespace kelo {

// Serves files under root. A folder serves its "index.html" (a folder asked
// without its trailing "/" is redirected to it); a path with a ".." segment is
// refused with 400; a missing file answers 404 "404 page not found". Files are
// streamed, never read whole. Thread-safe.
http::Handler staticFileHandler(std::string root);

}  // namespace kelo
