// UTF-8 checks shared by the writer and the reader of common/json; not part of
// the public API. Pure functions; thread-safe.
#pragma once

#include <cstddef>

namespace kelo::json::internal {

// Length (2..4) of the well-formed UTF-8 sequence that starts at p, or 0 when
// the byte at p does not begin one: a stray continuation byte, C0/C1 and F5..FF,
// an overlong form, a surrogate (ED A0..BF xx), a code point above U+10FFFF, or a
// sequence cut short by `end` or by a byte that is no continuation byte.
// REQUIRES: p < end and *p >= 0x80.
inline size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// U+FFFD, written in place of each byte that is not part of a valid sequence.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace kelo::json::internal
