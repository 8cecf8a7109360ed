// Whether a page's Origin is one of the member's own computer: the server's
// CORS and public-write gates and the image worker's watermark route ask it.
#pragma once

#include <string_view>

namespace kelo {

// "localhost", "127.0.0.1", any "*.localhost" or the desktop page's host, in
// any scheme and case, with or without a port or credentials. Pure.
bool isLocalOrigin(std::string_view origin);

}  // namespace kelo
