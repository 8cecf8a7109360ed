// Digests over libcrypto. Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// The 32 raw bytes of SHA-256.
std::string sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);
// The file read through SHA-256 in blocks, never whole: 64 lower-case hex
// characters, or the open or read error.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace kelo
