// Origins of the member's own computer: the backend's CORS and public-write
// gates and both image hosts' watermark routes ask it. Thread-safe: pure.
#pragma once

#include <string_view>

namespace kelo {

// The host name under which the desktop window serves its page; the backend
// and the desktop must agree on it byte for byte.
inline constexpr std::string_view kDesktopPageHost = "kelo-desktop.localhost";

// "localhost", "127.0.0.1", any "*.localhost" or the desktop page's host, in
// any scheme and case, with or without a port or credentials.
bool isLocalOrigin(std::string_view origin);

}  // namespace kelo
