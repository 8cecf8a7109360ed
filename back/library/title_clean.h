// The title rules of batch edits: bracketed notes, HTML, shipping and promotion
// words and trailing model codes removed from marketplace titles. The tail-code
// rule (common/text/tail_code.h) is the one the desktop applies too.
//
// The built-in patterns are compiled once, on first use, and only read after;
// every function here is thread-safe. A user's own junk-word list is compiled
// once per TitleCleaner, so a batch compiles it once for all its titles.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/text/tail_code.h"

namespace re2 {
class RE2;
}

namespace kelo {

// Titles are cut to this many code points.
inline constexpr size_t kMaxTitleLen = 60;

// The `title` member of a batch edit. Thread-compatible value type.
struct TitlePatch {
  std::string prefix;
  std::string suffix;
  std::string find;     // one search text per line
  std::string replace;  // put in place of every found text, as sent
  bool cleanBracket = false;
  bool cleanParen = false;
  bool cleanCN = false;
  bool cleanSpace = false;
  bool cleanSymbol = false;
  bool cleanHTML = false;
  bool cleanJunk = false;
  bool cleanTailCode = false;
  std::string junkWords;  // one word per line; replaces the built-in list

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("prefix", s.prefix);
    f("suffix", s.suffix);
    f("find", s.find);
    f("replace", s.replace);
    f("cleanBracket", s.cleanBracket);
    f("cleanParen", s.cleanParen);
    f("cleanCN", s.cleanCN);
    f("cleanSpace", s.cleanSpace);
    f("cleanSymbol", s.cleanSymbol);
    f("cleanHTML", s.cleanHTML);
    f("cleanJunk", s.cleanJunk);
    f("cleanTailCode", s.cleanTailCode);
    f("junkWords", s.junkWords);
  }
};

// One case-insensitive pattern matching any of the words (metacharacters
// escaped, earlier words winning at one position). Null for no words or a
// list too large to compile.
std::shared_ptr<const re2::RE2> junkWordsRegex(const std::vector<std::string>& words);

// Removes the user's words (lines of `junkWords`, trimmed, blanks dropped) or,
// when there are none, the built-in words and the place, origin, year and
// buy-X-get-Y patterns.
std::string removeJunkWords(std::string_view title, std::string_view junkWords);

// The cleaning flags of `patch` in their fixed order: HTML, brackets,
// parentheses, lenticular brackets, junk words, spaces, symbols, tail codes.
std::string cleanTitle(std::string_view title, const TitlePatch& patch);

// A title patch made ready for many titles. Immutable; thread-safe.
class TitleCleaner {
 public:
  explicit TitleCleaner(TitlePatch patch);

  // cleanTitle with the user's list compiled once.
  std::string clean(std::string_view title) const;
  // The whole rewrite: find and replace, prefix and suffix, clean, trim, cut
  // to kMaxTitleLen code points.
  std::string apply(std::string_view title) const;

 private:
  TitlePatch patch_;
  std::vector<std::string> findLines_;
  std::shared_ptr<const re2::RE2> userJunk_;  // null: the built-in rules
};

}  // namespace kelo
