// Risk text folding. The pair table is indexed once, on first use (start-up
// calls checkRiskSimp), and read without locks afterwards.
#include "back/risk/riskfold.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/base/text.h"

namespace kelo {
namespace {

using riskfold_detail::SimpPair;

// Keys and values all lie in the CJK Unified Ideographs block.
constexpr char32_t kCjkFirst = 0x4E00;
constexpr char32_t kCjkLast = 0x9FFF;
constexpr char32_t kKeyMin = 0x4E1F, kKeyMax = 0x9F9C;
constexpr char32_t kValueMin = 0x4E07, kValueMax = 0x9FA0;

// Dense index over the block: the simplified character, or 0 for "not a key".
// Thread-safe: built once under the function-local static guard, then read-only.
using SimpIndex = std::array<char16_t, kCjkLast - kCjkFirst + 1>;

const SimpIndex& simpIndex() {
  static const SimpIndex index = [] {
    SimpIndex ix{};
    for (const SimpPair& p : riskfold_detail::simpPairs()) {
      // Out-of-range rows are reported by checkRiskSimp, never indexed.
      if (p.from >= kCjkFirst && p.from <= kCjkLast && p.to >= kCjkFirst && p.to <= kCjkLast) {
        ix[p.from - kCjkFirst] = static_cast<char16_t>(p.to);
      }
    }
    return ix;
  }();
  return index;
}

bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Decodes one well-formed UTF-8 sequence at s[p] (s[p] >= 0x80) into *c and
// returns its length; returns 0 when s[p] does not begin one (overlong forms,
// surrogates, values above U+10FFFF, stray or missing continuation bytes).
std::size_t decodeUTF8(std::string_view s, std::size_t p, char32_t* c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  const unsigned char b0 = byte(p);
  const auto cont = [&](std::size_t i) { return i < n && (byte(i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(p + 1)) return 0;
    *c = (char32_t(b0 & 0x1F) << 6) | (byte(p + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(p + 1) || !cont(p + 2)) return 0;
    const char32_t v = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(p + 1) & 0x3F) << 6) | (byte(p + 2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *c = v;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(p + 1) || !cont(p + 2) || !cont(p + 3)) return 0;
    const char32_t v = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(p + 1) & 0x3F) << 12) |
                       (char32_t(byte(p + 2) & 0x3F) << 6) | (byte(p + 3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *c = v;
    return 4;
  }
  return 0;
}

bool isSeparator(char32_t c) { return c == 0x00B7 || c == 0x2027 || c == 0x30FB || u_isUWhiteSpace(UChar32(c)); }

bool isDropped(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || u_charType(UChar32(c)) == U_FORMAT_CHAR; }

bool isHan(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(UChar32(c), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

// One pass for both entry points; offsets are only touched when kOffsets.
template <bool kOffsets>
void fold(std::string_view in, std::string& out, std::vector<uint32_t>& offsets) {
  const SimpIndex& simp = simpIndex();
  out.reserve(in.size());
  if constexpr (kOffsets) offsets.reserve(in.size() + 1);

  bool runOpen = false;
  uint32_t runStart = 0;
  bool lastHan = false;
  const auto pos = [](std::size_t p) { return static_cast<uint32_t>(p); };
  const auto openRun = [&](std::size_t at) {
    if (!runOpen) {
      runOpen = true;
      runStart = pos(at);
    }
  };
  // Writes the pending run's space unless the run sits between two Han characters.
  const auto closeRun = [&](bool han) {
    if (runOpen && !(lastHan && han)) {
      out.push_back(' ');
      if constexpr (kOffsets) offsets.push_back(runStart);
    }
    runOpen = false;
  };

  const std::size_t n = in.size();
  std::size_t p = 0;
  while (p < n) {
    const auto b = static_cast<unsigned char>(in[p]);
    if (b < 0x80) {
      if (isAsciiSpace(b)) {
        openRun(p);
      } else {
        closeRun(false);
        out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
        if constexpr (kOffsets) offsets.push_back(pos(p));
        lastHan = false;
      }
      ++p;
      continue;
    }

    char32_t c = 0;
    std::size_t len = decodeUTF8(in, p, &c);
    if (len == 0) {
      c = 0xFFFD;
      len = 1;
    }

    char32_t mapped;
    bool han;
    if (c >= kCjkFirst && c <= kCjkLast) {
      // The whole block is Han, kept and caseless (checked by a test against ICU).
      han = true;
      const char16_t s = simp[c - kCjkFirst];
      mapped = s != 0 ? char32_t(s) : c;
    } else {
      if (isDropped(c)) {
        p += len;
        continue;
      }
      if (isSeparator(c)) {
        openRun(p);
        p += len;
        continue;
      }
      han = isHan(c);
      if (c >= 0xFF01 && c <= 0xFF5E) {
        mapped = c - 0xFEE0;
        if (mapped >= 'A' && mapped <= 'Z') mapped += 'a' - 'A';
      } else {
        mapped = static_cast<char32_t>(u_tolower(UChar32(c)));
      }
    }

    closeRun(han);
    const std::size_t written = appendUTF8(out, mapped);
    if constexpr (kOffsets) offsets.insert(offsets.end(), written, pos(p));
    lastHan = han;
    p += len;
  }
  if constexpr (kOffsets) offsets.push_back(runOpen ? runStart : pos(n));
}

std::string codePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

Status tableError(const std::string& what) { return Invalid("风险字表校验失败：" + what); }

}  // namespace

FoldedText foldRiskText(std::string_view text) {
  FoldedText f;
  fold<true>(text, f.text, f.offsets);
  return f;
}

std::string normalizeRiskText(std::string_view text) {
  std::string out;
  std::vector<uint32_t> unused;
  fold<false>(text, out, unused);
  return out;
}

const FoldedText& FoldMemo::fold(std::string_view text) {
  if (auto it = folds_.find(text); it != folds_.end()) return it->second;
  return folds_.emplace(std::string(text), foldRiskText(text)).first->second;
}

char32_t riskSimp(char32_t c) {
  if (c < kCjkFirst || c > kCjkLast) return c;
  const char16_t s = simpIndex()[c - kCjkFirst];
  return s != 0 ? char32_t(s) : c;
}

Status checkRiskSimp() {
  Status st = riskfold_detail::checkRiskSimpPairs(riskfold_detail::simpPairs());
  if (st.ok()) simpIndex();  // build the index before any request needs it
  return st;
}

namespace riskfold_detail {

Status checkRiskSimpPairs(std::span<const SimpPair> pairs, std::size_t wantCount) {
  if (pairs.size() != wantCount) {
    return tableError("共 " + std::to_string(pairs.size()) + " 对，应为 " + std::to_string(wantCount) + " 对");
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const SimpPair& p = pairs[i];
    if (i > 0 && pairs[i - 1].from >= p.from) {
      return tableError("第 " + std::to_string(i + 1) + " 对的键 " + codePoint(p.from) + " 未严格递增");
    }
    if (p.from < kKeyMin || p.from > kKeyMax) {
      return tableError("键 " + codePoint(p.from) + " 超出 U+4E1F..U+9F9C");
    }
    if (p.to < kValueMin || p.to > kValueMax) {
      return tableError("键 " + codePoint(p.from) + " 的值 " + codePoint(p.to) + " 超出 U+4E07..U+9FA0");
    }
    if (p.from == p.to) return tableError("键 " + codePoint(p.from) + " 映射到自身");
  }
  // Keys are strictly ascending by now, so a binary search is exact.
  const auto keyLess = [](const SimpPair& a, char32_t c) { return a.from < c; };
  for (const SimpPair& p : pairs) {
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), p.to, keyLess);
    if (it != pairs.end() && it->from == p.to) {
      return tableError("键 " + codePoint(p.from) + " 的值 " + codePoint(p.to) + " 本身也是键");
    }
  }
  return Status::OK();
}

}  // namespace riskfold_detail
}  // namespace kelo
