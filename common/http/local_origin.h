// Origins of the member's own computer that are neither localhost nor
// 127.0.0.1. Thread-safe: constants only.
#pragma once

#include <string_view>

namespace kelo {

// The host name under which the desktop window serves its page; the backend
// and the desktop must agree on it byte for byte.
inline constexpr std::string_view kDesktopPageHost = "kelo-desktop.localhost";

}  // namespace kelo
