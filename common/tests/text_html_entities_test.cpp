#include "common/text/html_entities.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

struct DecodeCase {
  std::string in;
  std::string want;
};

void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlEntities(c.in), c.want) << "input: " << c.in;
}

TEST(HtmlEntities, NamedReferences) {
  expectDecodes({
      {"", ""},
      {"no references", "no references"},
      {"&amp;", "&"},
      {"&lt;b&gt;粗体&lt;/b&gt;", "<b>粗体</b>"},
      {"a&nbsp;b", "a\u00A0b"},
      {"&AMP;&QUOT;", "&\""},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&acE;", "\u223E\u0333"},  // two code points
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&amp;amp;", "&amp;"},  // one pass only
      {"&&amp;", "&&"},
  });
}

TEST(HtmlEntities, LegacyNamesMatchLongestWithoutSemicolon) {
  expectDecodes({
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&copy2026", "\u00A92026"},
      {"&notin;", "\u2209"},     // the full name with ";" wins
      {"&notin", "\u00ACin"},    // without ";" only the legacy "not" applies
      {"&notit;", "\u00ACit;"},  // no full name: longest legacy prefix
      {"&frac34x", "\u00BEx"},   // six-letter legacy name
      {"&frac3", "&frac3"},      // "frac3" is no name and "frac" is not legacy
      {"&LTx", "<x"},
      {"&ltimes;", "\u22C9"},
      {"&ltimes", "<imes"},
      {"&Eacute&eacute;", "\u00C9\u00E9"},
  });
}

TEST(HtmlEntities, UnknownOrIncompleteReferencesStay) {
  expectDecodes({
      {"&", "&"},
      {"a & b", "a & b"},
      {"&;", "&;"},
      {"&unknown;", "&unknown;"},
      {"&Amp;", "&Amp;"},  // names are case-sensitive
      {"&apos", "&apos"},  // only "apos;" is listed
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xZ1;", "&#xZ1;"},
      {"&#", "&#"},
      {"&#-1;", "&#-1;"},
      {"&nbsp ;", "\u00A0 ;"},
  });
}

TEST(HtmlEntities, NumericReferences) {
  expectDecodes({
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X6a;", "j"},
      {"&#65x", "Ax"},  // ";" is optional
      {"&#x41g", "Ag"},
      {"&#0065;", "A"},
      {"&#9;", "\t"},
      {"&#13;", "\r"},
      {"&#x4E2D;&#25991;", "中文"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#xFFFE;", "\uFFFE"},  // noncharacters are kept
  });
}

TEST(HtmlEntities, NumericReplacementsAndWindows1252) {
  expectDecodes({
      {"&#0;", "\uFFFD"},
      {"&#x0000;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#57343;", "\uFFFD"},  // U+DFFF
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},  // no wrap-around on overflow
      {"&#x100000000041;", "\uFFFD"},
      {"&#128;", "\u20AC"},
      {"&#x80;", "\u20AC"},
      {"&#x92;", "\u2019"},
      {"&#x9F;", "\u0178"},
      {"&#x81;", "\u0081"},  // undefined in Windows-1252: kept
      {"&#x9D;", "\u009D"},
      {"&#x7F;", "\u007F"},
      {"&#xA0;", "\u00A0"},
  });
}

TEST(HtmlEntities, OtherBytesPassThrough) {
  expectDecodes({
      {"\xff&amp;\xfe", "\xff&\xfe"},
      {"\xe4\xb8&lt;", "\xe4\xb8<"},  // a cut UTF-8 sequence before a reference
      {std::string("a\0&amp;b", 8), std::string("a\0&b", 4)},
  });
}

TEST(HtmlEntities, GeneratedTableIsCompleteAndOrdered) {
  using html_entities_detail::htmlEntities;
  using html_entities_detail::lookupHtmlEntity;
  auto table = htmlEntities();
  ASSERT_EQ(table.size(), html_entities_detail::kHtmlEntityCount);
  int legacy = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, e.name) << e.name;
    }
    EXPECT_FALSE(e.value.empty()) << e.name;
    if (e.name.back() != ';') {
      ++legacy;
      // Every legacy name is also listed with ";" and the same value.
      EXPECT_EQ(lookupHtmlEntity(std::string(e.name) + ";"), e.value) << e.name;
    }
    // Every name decodes through the public entry point, with and without
    // trailing text.
    EXPECT_EQ(decodeHtmlEntities("&" + std::string(e.name)), e.value) << e.name;
    if (e.name.back() == ';') {
      EXPECT_EQ(decodeHtmlEntities("x&" + std::string(e.name) + "y"), "x" + std::string(e.value) + "y");
    }
  }
  EXPECT_EQ(legacy, 106);
  EXPECT_EQ(lookupHtmlEntity("amp"), "&");
  EXPECT_EQ(lookupHtmlEntity("nbsp;"), "\u00A0");
  EXPECT_EQ(lookupHtmlEntity("zwnj;"), "\u200C");
  EXPECT_EQ(lookupHtmlEntity("nosuch;"), "");
}

}  // namespace
}  // namespace kelo
