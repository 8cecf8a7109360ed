/*
 * Text helpers without shared state, chiefly over UTF-8 bytes. sequenceLength() is the single
 * judge of what is well formed: validation, repair and the space functions walk the text by its
 * answer, and decode() may run only on a length it gave. Zero marks a broken byte, which the
 * callers treat differently: trimming stops at it, validation fails and repair substitutes it.
 * Counting and cutting skip that check and look only for bytes that are not continuations, while
 * the case functions change ASCII letters alone.
 */
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], 0 when the byte there does
// not begin one. Ranges follow the table of well-formed byte sequences: no
// overlongs (C0, C1, E0 80..9F, F0 80..8F), no surrogates (ED A0..BF), nothing
// above U+10FFFF (F4 90.., F5..FF).
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The bounds test comes first, so a sequence cut off by the end of the text fails before s[k]
    // is read.
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(i + 1) ? 2 : 0;
  if (b < 0xF0) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b < 0xF5) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Decodes the well-formed sequence of length n at s[i].
char32_t decode(std::string_view s, size_t i, size_t n) {
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1:
      return at(i);
    case 2:
      // For C2 A0, (C2 & 1F) << 6 gives 80 and A0 & 3F gives 20, together U+00A0.
      return (at(i) & 0x1F) << 6 | (at(i + 1) & 0x3F);
    case 3:
      return (at(i) & 0x0F) << 12 | (at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F);
    default:
      return (at(i) & 0x07) << 18 | (at(i + 1) & 0x3F) << 12 | (at(i + 2) & 0x3F) << 6 | (at(i + 3) & 0x3F);
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the code point that ends just before `end`; `end - 1` when the
// bytes there are not a well-formed sequence.
size_t previousStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  // No sequence is longer than four bytes, so the walk back stops there. end must be above 0.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // The length must fit exactly: for "a" followed by a stray 80 and end 2, the walk reaches the
  // "a", whose length is 1 and not 2, so the stray byte stands alone and 1 is returned.
  if (sequenceLength(s, start) == end - start) return start;
  return end - 1;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trimView(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = sequenceLength(s, begin);
    if (n == 0 || !isSpace(decode(s, begin, n))) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = previousStart(s, end);
    size_t n = sequenceLength(s, start);
    if (n != end - start || !isSpace(decode(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

char32_t nextCodePoint(std::string_view s, size_t& i) {
  size_t n = sequenceLength(s, i);
  // i must lie inside s. A byte that begins no sequence is returned as its own value and passed
  // alone, so a loop over the text still advances.
  if (n == 0) return static_cast<unsigned char>(s[i++]);
  char32_t c = decode(s, i, n);
  i += n;
  return c;
}

std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (isSpace(nextCodePoint(s, i))) {
      // A run of spaces is only noted here and written before the next visible text, so trailing
      // ones vanish; leading ones do too, as out is still empty. "  a \t b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case; skip them without the table.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      // Each broken byte gets its own replacement: a three-byte sequence cut to E4 BD yields two,
      // since BD cannot begin one either.
      out.append(kReplacement, 3);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool iequalsASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test keeps the unsigned subtraction from wrapping.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string firstCodePoints(std::string_view s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where the next code point begins, never inside one: with limit 2, a two-byte
      // and a three-byte character followed by "a" are cut at byte 5.
      if (count == limit) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty text would be found again at the same place without moving done, so the loop below
  // would never end.
  if (from.empty()) return;
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  // The search goes on in s behind the match, so inserted text is not searched again: "aaa" with
  // "aa" to "a" gives "aa", not "a".
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

}  // namespace kelo
