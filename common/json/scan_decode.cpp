/*
 * Turns bytes that Scanner has already checked into strings and doubles. scannedText() copies
 * plain runs in one piece and breaks them only at escapes, while scanDouble() tries integer
 * conversions before a floating one. On false, scannedText() may have appended part of the text,
 * but scanDouble() leaves out untouched.
 */
#include "common/json/scan_decode.h"

#include <cmath>

#include "common/base/text.h"

namespace kelo::json::detail {

namespace {

int hexValue(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    // Digits already have bit 0x20 set, so only capitals change: 00E9 gives 14 * 16 + 9 = 233.
    const unsigned c = p[i] | 0x20;
    v = v * 16 + static_cast<int>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

}  // namespace

// The scanner has checked the escapes' form and refused raw control bytes.
bool scannedText(std::string_view bytes, bool escaped, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto* run = p;  // bytes from here on are not in out yet
  out.reserve(out.size() + bytes.size());
  while (p < end) {
    const unsigned c = *p;
    if (c >= 0x80) {
      const size_t n = internal::utf8Sequence(p, end);
      if (n == 0) return false;
      // p moves on but run does not, so valid sequences are copied with their neighbours.
      p += n;
      continue;
    }
    if (c != '\\' || !escaped) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    // Readable because text() refuses a backslash with nothing after it.
    const unsigned e = p[1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:  // '"', '\\', '/'
          out.push_back(static_cast<char>(e));
      }
      p += 2;
    } else {
      uint32_t cp = static_cast<uint32_t>(hexValue(p + 2));
      p += 6;
      // A low half with no high half before it.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        const auto low = static_cast<uint32_t>(hexValue(p + 2));
        if (low < 0xDC00 || low > 0xDFFF) return false;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      appendUTF8(out, cp);
    }
    run = p;
  }
  // The tail after the last escape, or the whole text when there was none.
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  return true;
}

bool scanDouble(std::string_view raw, double& out) {
  const char* const b = raw.data();
  const char* const e = b + raw.size();
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
      out = static_cast<double>(i);
      return true;
    }
    // Reached by 9223372036854775808, one past int64_t; integers too large for this as well fall
    // through to the double conversion.
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
      out = static_cast<double>(u);
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
  out = d;
  return true;
}

}  // namespace kelo::json::detail
