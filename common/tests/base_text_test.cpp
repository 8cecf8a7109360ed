#include <gtest/gtest.h>

#include <string>

#include "common/base/text.h"

namespace kelo {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(TrimTest, RemovesUnicodeWhiteSpaceOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0nbsp\u00a0", "nbsp"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u3000", "x"},
      {"é\u3000", "é"},
      // Not white space: zero width space, Mongolian vowel separator, U+FEFF.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u180ex", "\u180ex"},
      {"\ufeffx", "\ufeffx"},
      // Bytes that only look like white space code points when misread.
      {"x\xa0", "x\xa0"},
      {"\x85x", "\x85x"},
      {"\xe3\x80 x", "\xe3\x80 x"},
      // An invalid byte stops the trim; what lies beyond it stays.
      {" \xff ", "\xff"},
      {"\x80\xe3\x80\x80", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimView(c.in), c.want) << "in: " << c.in;
    EXPECT_EQ(trim(c.in), c.want) << "in: " << c.in;
  }
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"", ""},
      {"héllo 世界 😀", "héllo 世界 😀"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself is valid
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xff", r},                               // never valid
      {"\x80"
       "abc",
       r + "abc"},                                    // lone continuation byte
      {"a\xC3", "a" + r},                             // cut at the end
      {"\xE4\xB8x", r + r + "x"},                     // cut in the middle
      {"\xC0\xAF", r + r},                            // overlong '/'
      {"\xC1\xBF", r + r},                            // overlong
      {"\xE0\x80\xAF", r + r + r},                    // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", r + r + r + r},            // overlong 4-byte
      {"\xED\xA0\x80", r + r + r},                    // surrogate U+D800
      {"\xED\xBF\xBF", r + r + r},                    // surrogate U+DFFF
      {"\xF4\x90\x80\x80", r + r + r + r},            // U+110000
      {"\xF5\x80\x80\x80", r + r + r + r},            // F5 never begins a sequence
      {"ok\xE2\x82\xACok\xE2\x82", "ok€ok" + r + r},  // valid then cut
  };
  for (const auto& c : cases) {
    std::string got = sanitizeUTF8(c.in);
    EXPECT_EQ(got, c.want) << "in: " << ::testing::PrintToString(c.in);
    EXPECT_EQ(validUTF8(c.in), c.in == c.want) << "in: " << ::testing::PrintToString(c.in);
    EXPECT_TRUE(validUTF8(got));
  }
}

TEST(TrimTest, CollapseSpacesJoinsTheWordsWithOneBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a \t\n b  ", "a b"},
      {"保溫杯\u3000\u00A0大容量", "保溫杯 大容量"},
      {"\u2003", ""},
      {"a\xE5"
       "b",
       "a\xE5"
       "b"},  // a stray byte is kept, never taken for a blank
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(collapseSpaces(in), want) << in;

  const std::string s = "a\xE5\u00A0";
  size_t i = 0;
  EXPECT_EQ(nextCodePoint(s, i), U'a');
  EXPECT_EQ(nextCodePoint(s, i), char32_t{0xE5});
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(nextCodePoint(s, i), char32_t{0xA0});
  EXPECT_EQ(i, s.size());
}

TEST(AsciiTest, CaseFoldingTouchesAsciiOnly) {
  EXPECT_EQ(asciiLower("Content-TYPE"), "content-type");
  EXPECT_EQ(asciiLower("ÀÉ Z"), "ÀÉ z");
  EXPECT_TRUE(iequalsASCII("Content-Type", "content-type"));
  EXPECT_TRUE(iequalsASCII("", ""));
  EXPECT_FALSE(iequalsASCII("a", "ab"));
  EXPECT_FALSE(iequalsASCII("É", "é"));
  EXPECT_FALSE(iequalsASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

TEST(AsciiTest, PrefixSuffixContains) {
  EXPECT_TRUE(hasPrefix("image/png", "image/"));
  EXPECT_TRUE(hasPrefix("x", ""));
  EXPECT_FALSE(hasPrefix("im", "image"));
  EXPECT_TRUE(hasSuffix("a.json", ".json"));
  EXPECT_TRUE(hasSuffix("", ""));
  EXPECT_FALSE(hasSuffix("n", "json"));
  EXPECT_TRUE(containsText("multipart/form-data", "form"));
  EXPECT_TRUE(containsText("x", ""));
  EXPECT_FALSE(containsText("form", "forms"));
}

TEST(HexTest, LowerCaseEveryByte) {
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(hexLower(std::string("\x00\xff\x10\xAB", 4)), "00ff10ab");
}

TEST(ReplaceTest, ReplacesLeftToRightWithoutSearchingTheInsertedText) {
  struct Case {
    std::string in, from, to, out;
  };
  const Case cases[] = {
      {"a>b>c", ">", "/", "a/b/c"}, {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not searched again
      {"aaaa", "aa", "b", "bb"},    {"＞類目＞", "＞", "/", "/類目/"},
      {"abc", "", "x", "abc"},  // an empty needle changes nothing (and never loops)
      {"abc", "d", "x", "abc"},     {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    replaceAll(s, c.from, c.to);
    EXPECT_EQ(s, c.out) << c.in << " / " << c.from;
  }
}

TEST(JoinTest, JoinAndDigits) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "", "c"}, " ＞ "), "a ＞  ＞ c");
  EXPECT_TRUE(allDigits("0123"));
  EXPECT_FALSE(allDigits(""));
  EXPECT_FALSE(allDigits("12a"));
  EXPECT_FALSE(allDigits("-1"));
}

}  // namespace
}  // namespace kelo
