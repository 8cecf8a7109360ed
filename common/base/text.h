// Small text helpers shared by every program. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Removes Unicode white space at both ends: blank, tab, line breaks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// True when every byte sequence is well-formed UTF-8 (no surrogates, no overlongs).
bool validUTF8(std::string_view s);
// Each byte that does not begin, or is not part of, a valid UTF-8 sequence
// becomes U+FFFD (EF BF BD).
std::string sanitizeUTF8(std::string_view s);

std::string asciiLower(std::string_view s);
bool iequalsASCII(std::string_view a, std::string_view b);
bool containsText(std::string_view haystack, std::string_view needle);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Code points of UTF-8 text, counting each byte that continues no sequence as
// one; firstCodePoints never splits a character.
size_t countCodePoints(std::string_view s);
std::string firstCodePoints(std::string_view s, size_t limit);
// The code point at s[i], i moved past it; a byte that begins no well-formed
// sequence reads as its own value, one byte long. REQUIRES: i < s.size().
char32_t nextCodePoint(std::string_view s, size_t& i);
// Appends the UTF-8 form of code point c and answers its length (1..4).
// REQUIRES: c <= U+10FFFF. Inline: the screening folds text through it.
inline size_t appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return 1;
  }
  if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 2;
  }
  if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 3;
  }
  out.push_back(static_cast<char>(0xF0 | (c >> 18)));
  out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return 4;
}
// True when s is not empty and holds only the ASCII digits 0-9.
bool allDigits(std::string_view s);

// The parts with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Every occurrence of from in s, left to right, replaced by to; the inserted
// text is not searched again. An empty from changes nothing.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// Runs of the white space trim removes become one blank; none at the ends.
std::string collapseSpaces(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string hexLower(std::string_view bytes);

}  // namespace kelo
