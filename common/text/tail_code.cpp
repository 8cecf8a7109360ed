/*
 * Judges whether one word of a title is a model code and strips such words from the title's end,
 * one per pass. Four patterns and two character scans judge a word; the loop cuts at the last
 * whitespace and asks again until a word must stay. For "Lamp 64GB AB12", AB12 is cut, then 64GB
 * matches a unit and ends the loop, leaving "Lamp 64GB".
 */
#include "common/text/tail_code.h"

#include <re2/re2.h>

#include "common/base/re2_options.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Process-lifetime patterns, never destroyed, so a handler running at exit
// still sees valid objects. The texts are fixed: a mistake fails every test.
struct TailPatterns {
  re2::RE2 alnumToken{R"(^[A-Za-z0-9]{2,12}$)", utf8PatternOptions()};
  re2::RE2 specUnit{
      R"((?i)^\d+(mah|mil|gal|oz|gb|tb|mb|kb|kg|ml|cm|mm|lb|in|ft|yd|pcs|set|pack|rpm|dpi|hz|pc|g|l|m|w|v)$)",
      utf8PatternOptions()};
  // Upper case only, unlike the units above: "10A" stays while "10a" counts as junk.
  re2::RE2 specAmps{R"(^\d+A$)", utf8PatternOptions()};
  re2::RE2 modelPrefix{R"(^[A-Za-z]\d{1,4}$)", utf8PatternOptions()};
};

const TailPatterns& patterns() {
  static const TailPatterns* p = new TailPatterns;
  return *p;
}

bool hasAsciiDigit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

bool hasAsciiLetter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

}  // namespace

bool isTailJunkToken(std::string_view token) {
  const TailPatterns& p = patterns();
  const re2::StringPiece t(token.data(), token.size());
  // alnumToken alone would accept "Lamp" or "2024", so a digit and a letter are both required.
  return re2::RE2::FullMatch(t, p.alnumToken) && hasAsciiDigit(token) && hasAsciiLetter(token) &&
         !re2::RE2::FullMatch(t, p.specUnit) && !re2::RE2::FullMatch(t, p.specAmps) &&
         !re2::RE2::FullMatch(t, p.modelPrefix);
}

std::string cleanTailCode(std::string_view title) {
  std::string cur(title);
  for (;;) {
    std::string_view t = trimView(cur);
    if (t.empty()) break;
    size_t cut = t.find_last_of(" \t\r\n");
    if (cut == std::string_view::npos) break;  // a single token always stays
    std::string_view rest = trimView(t.substr(0, cut));
    if (rest.empty() || !isTailJunkToken(t.substr(cut + 1))) break;
    // Copied before cur changes, because rest points into cur's own buffer.
    cur = std::string(rest);
  }
  return cur;
}

}  // namespace kelo
