// Digests over libcrypto. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelo {

// The 32 raw bytes of SHA-256.
std::string sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

}  // namespace kelo
