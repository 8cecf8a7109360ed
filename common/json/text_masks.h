// JSON bytes read 64 at a time as bit masks (bit i for byte i): quotes,
// backslashes, brackets, the bytes a backslash escapes and those inside
// texts. The record split and the raw member scan skip nested values by
// them, a block at a time instead of a byte.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo::json {

constexpr size_t kMaskBlock = 64;

struct BlockMasks {
  uint64_t quote = 0, backslash = 0;
  uint64_t open = 0, close = 0;  // '{' or '[', '}' or ']'
};

// REQUIRES: 64 readable bytes at p.
inline BlockMasks classifyBlock(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  const __m128i brace = _mm_set1_epi8('{'), bracket = _mm_set1_epi8('[');
  const __m128i braceEnd = _mm_set1_epi8('}'), bracketEnd = _mm_set1_epi8(']');
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i eq) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(x, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(x, slash));
    m.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, brace), _mm_cmpeq_epi8(x, bracket)));
    m.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, braceEnd), _mm_cmpeq_epi8(x, bracketEnd)));
  }
#else
  for (size_t i = 0; i < kMaskBlock; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const char c = p[i];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '{' || c == '[') m.open |= bit;
    if (c == '}' || c == ']') m.close |= bit;
  }
#endif
  return m;
}

// Without a popcnt instruction in the baseline target, the builtin is a call.
inline int64_t bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i: the number of bits set at 0..i is odd. Of the unescaped quotes,
// that marks an opening quote and the text after it.
inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes a backslash escapes among the 64 of a block. `pending`: the
// first byte is escaped; on return, whether the next block's is. Backslashes
// are rare in our files, so this goes from one to the next.
inline uint64_t escapedBytes(uint64_t backslash, bool& pending) {
  uint64_t escaped = 0;
  if (pending) {
    escaped = 1;
    backslash &= ~uint64_t{1};
  }
  pending = false;
  while (backslash != 0) {
    const int i = __builtin_ctzll(backslash);
    if (i == 63) {
      pending = true;
      break;
    }
    escaped |= uint64_t{2} << i;
    backslash &= ~(uint64_t{3} << i);
  }
  return escaped;
}

}  // namespace kelo::json
