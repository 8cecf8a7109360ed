/*
 * Decodes HTML character references in one left-to-right pass. decodeHtmlEntities copies plain
 * runs and hands each "&" to the numeric or the named decoder, which appends the decoded text and
 * returns the bytes it consumed. A return of 0 means nothing was appended, and the "&" is then
 * kept as text. Named references are searched in the sorted table, numeric ones are computed and
 * then corrected by numericValue.
 */
#include "common/text/html_entities.h"

#include <algorithm>
#include <cstdint>

#include "common/base/text.h"

namespace kelo {

namespace html_entities_detail {

std::string_view lookupHtmlEntity(std::string_view name) {
  auto table = htmlEntities();
  // The binary search relies on the table being in ascending byte order. It finds the first name
  // not below the wanted one, hence the equality check after it.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  if (it == table.end() || it->name != name) return {};
  return it->value;
}

}  // namespace html_entities_detail

namespace {

using html_entities_detail::lookupHtmlEntity;

// Longest name of the table, ";" included; the longest legacy name.
constexpr std::size_t kMaxNameLen = 32;
// Caps the prefix search in decodeNamed; a longer legacy name in the table would never match
// without its ";".
constexpr std::size_t kMaxLegacyLen = 6;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Windows-1252 for 0x80..0x9F; 0 where it defines nothing (the code point stays).
constexpr char16_t kWin1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Replacement comes before the Windows-1252 mapping. For example, 0x92 reads index 18 and gives
// U+2019, while 0x81 finds 0 and stays U+0081.
char32_t numericValue(uint32_t v, bool overflow) {
  if (overflow || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F && kWin1252[v - 0x80] != 0) return kWin1252[v - 0x80];
  return v;
}

// Decodes a numeric reference at text[i] == '&', text[i+1] == '#'. Returns the
// bytes consumed, 0 when no digit follows.
std::size_t decodeNumeric(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const std::size_t digitsStart = j;
  uint32_t v = 0;
  bool overflow = false;
  for (; j < text.size(); ++j) {
    int d = hex ? hexValue(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Once past the limit v stays past it: the next step is at most 0x110000 * 16 + 15, which fits
    // in 32 bits.
    if (v > 0x10FFFF) {
      overflow = true;
      v = 0x110000;  // keeps the product small while the digits run on
    }
  }
  if (j == digitsStart) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  appendUTF8(out, numericValue(v, overflow));
  return j - i;
}

// Decodes a named reference at text[i] == '&'. Returns the bytes consumed, 0
// when no name of the table follows.
std::size_t decodeNamed(std::string_view text, std::size_t i, std::string& out) {
  std::size_t run = 0;
  while (i + 1 + run < text.size() && run < kMaxNameLen && isAlnum(text[i + 1 + run])) ++run;
  if (run == 0) return 0;
  std::string_view name = text.substr(i + 1, run);
  // The full name is tried before any prefix, so "&notin;" is not taken for "not" followed by
  // "in;".
  if (i + 1 + run < text.size() && text[i + 1 + run] == ';') {
    char buf[kMaxNameLen + 1];
    // Leaves room for the ";" in buf.
    if (run < kMaxNameLen) {
      std::copy(name.begin(), name.end(), buf);
      buf[run] = ';';
      std::string_view value = lookupHtmlEntity(std::string_view(buf, run + 1));
      if (!value.empty()) {
        out += value;
        return run + 2;
      }
    }
  }
  // For "&notit;" this tries "notit", "noti" and then "not", and returns 4, so "it;" remains as
  // text.
  for (std::size_t len = std::min(run, kMaxLegacyLen); len >= 2; --len) {
    std::string_view value = lookupHtmlEntity(name.substr(0, len));
    if (!value.empty()) {
      out += value;
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decodeHtmlEntities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  std::size_t i = amp;
  while (i < text.size()) {
    if (text[i] != '&') {
      std::size_t next = text.find('&', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    // Decoded output is never scanned again, so "&amp;amp;" gives "&amp;".
    std::size_t used =
        (i + 1 < text.size() && text[i + 1] == '#') ? decodeNumeric(text, i, out) : decodeNamed(text, i, out);
    // Consuming the "&" itself keeps the loop moving; the characters after it are then copied as
    // plain text.
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace kelo
