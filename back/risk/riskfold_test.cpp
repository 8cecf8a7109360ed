// Risk text folding: folded text, offsets back into the input, the pair table.
#include "back/risk/riskfold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
namespace {

using riskfold_detail::SimpPair;

// Splits UTF-8 text into its code points; the test texts are well-formed.
std::vector<char32_t> codePoints(std::string_view s) {
  // Each lead byte gives the length of its character: below 0x80 one byte, below 0xE0 two, below
  // 0xF0 three, otherwise four. The loop then reads that many bytes without looking for the end of
  // the text, so a cut-off sequence must not be passed in.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
    // For E4 B8 9F, 0xE4 & 0x0F is 4, then 0x138, then 0x4E1F.
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

TEST(RiskFold, FoldsTextAndKeepsOffsets) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    // Written out in full, one entry per folded byte plus a closing one. For "猪 a" the three bytes
    // of 猪 all point to 0, the space to 3, the letter to 4, and the last entry 5 is the input
    // length.
    std::vector<uint32_t> offsets;
  } cases[] = {
      // Runs of separators between Han characters vanish, elsewhere become one space.
      {"space between Han", "電子 煙", "电子烟", {0, 0, 0, 3, 3, 3, 7, 7, 7, 10}},
      {"space Latin-Han", "iPhone 手機殼", "iphone 手机壳", {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 10, 10, 10, 13, 13, 13, 16}},
      {"space Han-Latin", "猪 a", "猪 a", {0, 0, 0, 3, 4, 5}},
      {"leading run", "  abc", " abc", {0, 2, 3, 4, 5}},
      {"leading run before Han", " 电", " 电", {0, 1, 1, 1, 4}},
      {"trailing run", "abc  ", "abc", {0, 1, 2, 3}},
      {"trailing dots", "ab··", "ab", {0, 1, 2}},
      {"whitespace mix", "a\t\n b", "a b", {0, 1, 4, 5}},
      {"no-break space", "a\u00A0b", "a b", {0, 1, 3, 4}},
      {"ideographic space between Han", "電\u3000話", "电话", {0, 0, 0, 6, 6, 6, 9}},
      {"line separator", "x\u2028y", "x y", {0, 1, 4, 5}},
      {"middle dot Han", "猪·肉", "猪肉", {0, 0, 0, 5, 5, 5, 8}},
      {"katakana dot Han", "猪・肉", "猪肉", {0, 0, 0, 6, 6, 6, 9}},
      {"hyphenation point Han", "猪‧肉", "猪肉", {0, 0, 0, 6, 6, 6, 9}},
      {"middle dot Latin", "pork·meat", "pork meat", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}},
      // Traditional to simplified, and characters the table leaves alone.
      {"not a key", "香菸", "香菸", {0, 0, 0, 3, 3, 3, 6}},
      {"key", "香煙", "香烟", {0, 0, 0, 3, 3, 3, 6}},
      {"simplified Han joins", "臺 灣", "台湾", {0, 0, 0, 4, 4, 4, 7}},
      // Full-width ASCII, then lower case.
      {"full-width", "ＡＢＣ１２３", "abc123", {0, 3, 6, 9, 12, 15, 18}},
      {"full-width punctuation", "ｗｏｗ！～", "wow!~", {0, 3, 6, 9, 12, 15}},
      {"Latin-1 upper", "ÄÖ", "äö", {0, 0, 2, 2, 4}},
      {"Greek simple lower", "ΣΑ", "σα", {0, 0, 2, 2, 4}},
      {"lower-casing shortens", "\u212A\u0130", "ki", {0, 3, 5}},
      {"lower-casing lengthens", "\u023A", "\u2C65", {0, 0, 0, 2}},
      // Dropped characters neither open nor close a run.
      {"ZWSP joins Han", "电\u200B子", "电子", {0, 0, 0, 6, 6, 6, 9}},
      {"ZWSP inside run", "a \u200B b", "a b", {0, 1, 6, 7}},
      {"ZWSP inside run between Han", "电 \u200B 子", "电子", {0, 0, 0, 8, 8, 8, 11}},
      {"ZWJ after Han keeps Han flag", "电\u200D 子", "电子", {0, 0, 0, 7, 7, 7, 10}},
      {"variation selector", "电\uFE0F子", "电子", {0, 0, 0, 6, 6, 6, 9}},
      {"BOM before run", "\uFEFF abc", " abc", {3, 4, 5, 6, 7}},
      {"soft hyphen", "a\u00ADb", "ab", {0, 3, 4}},
      {"only dropped", "\u200B\u200C", "", {6}},
      // Han script outside the main block, and scripts that are not Han.
      {"Han extension A", "㐀 电", "㐀电", {0, 0, 0, 4, 4, 4, 7}},
      {"Han supplementary plane", "\U00020000 电", "\U00020000电", {0, 0, 0, 0, 5, 5, 5, 8}},
      {"kana is not Han", "あ 电", "あ 电", {0, 0, 0, 3, 4, 4, 4, 7}},
      // Invalid UTF-8: each offending byte is one U+FFFD of length one.
      {"empty", "", "", {0}},
      {"lone 0xFF", "\xFF", "\uFFFD", {0, 0, 0, 1}},
      {"truncated sequence", "\xE4\xB8", "\uFFFD\uFFFD", {0, 0, 0, 1, 1, 1, 2}},
      {"overlong",
       "\xC0\xAF"
       "a",
       "\uFFFD\uFFFDa",
       {0, 0, 0, 1, 1, 1, 2, 3}},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4}},
      {"replacement is not Han", "电 \xFF", "电 \uFFFD", {0, 0, 0, 3, 4, 4, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FoldedText f = foldRiskText(c.in);
    EXPECT_EQ(f.text, c.want);
    EXPECT_EQ(f.offsets, c.offsets);
    // normalizeRiskText returns no offsets, so it is held to the same expected text on every case
    // to keep the two functions in step.
    EXPECT_EQ(normalizeRiskText(c.in), c.want);
  }
}

// Follows the way a match travels back to the seller's text: find a piece in the folded text, then
// cut the input between the offsets of its two ends.
TEST(RiskFold, OffsetRangesQuoteTheInput) {
  struct Case {
    std::string in;
    std::string folded;  // a piece of the folded text
    std::string quote;   // the input bytes it comes from
  } cases[] = {
      {"全新 iPhone 手機殼, 保護套", "手机壳", "手機殼"},
      {"全新 iPhone 手機殼, 保護套", "iphone 手机壳", "iPhone 手機殼"},
      // A run that vanished between Han characters belongs to the range before it.
      {"手機殼 保護套", "手机壳", "手機殼 "},
      {"ＡＢＣ１２３", "c12", "Ｃ１２"},
      {"香 煙", "香烟", "香 煙"},
      {"電\u200B子煙  ", "子烟", "子煙"},
      {"pork · meat", "pork meat", "pork · meat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const FoldedText f = foldRiskText(c.in);
    const std::size_t s = f.text.find(c.folded);
    // Stops the test here when the piece is absent, since npos would otherwise be used as an index
    // into the offsets.
    ASSERT_NE(s, std::string::npos) << f.text;
    const std::size_t e = s + c.folded.size();
    // offsets[e] exists even when the piece ends the folded text, thanks to the extra last entry.
    // In "手機殼 保護套" the piece covers folded bytes 0 to 9, and offsets[9] is 10, the start of 保, so
    // the quote takes in the space at byte 9.
    EXPECT_EQ(c.in.substr(f.offsets[s], f.offsets[e] - f.offsets[s]), c.quote);
  }
}

TEST(RiskFold, LongMixedTextKeepsShape) {
  std::string in;
  // Each round mixes Han, full-width letters, a tab, a middle dot, an invalid byte and a dropped
  // character, so every round moves the folded and input positions further apart.
  for (int i = 0; i < 200; ++i) in += "臺灣 ＳＨＯＰ\t香煙·Tea \xFF\u200B";
  const FoldedText f = foldRiskText(in);
  ASSERT_EQ(f.offsets.size(), f.text.size() + 1);
  // Equal neighbours are allowed because the bytes of one character share an offset. A decrease
  // would let a folded range map to an input range whose end lies before its start.
  for (std::size_t i = 1; i < f.offsets.size(); ++i) ASSERT_LE(f.offsets[i - 1], f.offsets[i]) << i;
  // The input ends with a dropped character and not with a run of separators, so the last entry
  // has to be the full input length.
  EXPECT_EQ(f.offsets.back(), in.size());
  EXPECT_EQ(normalizeRiskText(in), f.text);
  const std::string head = "台湾 shop 香烟 tea \uFFFD台湾 shop";
  // The expected head runs into the second round, which shows that nothing is inserted where the
  // dropped U+200B stood between U+FFFD and 臺.
  EXPECT_EQ(f.text.substr(0, head.size()), head);
}

TEST(RiskFoldTable, PassesStartUpCheck) {
  const Status st = checkRiskSimp();
  EXPECT_TRUE(st.ok()) << st.message();
  // The size is spelled out here instead of taken from kSimpPairCount, so changing the constant
  // and the table together still needs a deliberate edit of this test.
  EXPECT_EQ(riskfold_detail::simpPairs().size(), 2473u);
}

TEST(RiskFoldTable, MapsKnownPairs) {
  // Pairs the hard risk words fold through, and other rows the screening relies on.
  const std::string pairs =
      "絲丝 汍丸 烏乌 體体 兒儿 剋克 養养 沖冲 衝冲 凍冻 鳳凤 製制 劑剂 動动 滷卤 鹵卤 捲卷 壓压 葉叶 堅坚 "
      "壺壶 頭头 夾夹 嬰婴 寵宠 幹干 榦干 彈弹 釦扣 條条 鬆松 闆板 樹树 湯汤 點点 煙烟 熱热 豬猪 貓猫 毬球 "
      "電电 堿碱 禮礼 種种 糧粮 紅红 維维 縮缩 腸肠 膠胶 臘腊 營营 蝦虾 補补 觀观 調调 賞赏 軟软 醬酱 鐵铁 "
      "霧雾 麵面 飲饮 飼饲 餌饵 餅饼 餡馅 糢馍 饃馍 魚鱼 鮮鲜 鳥鸟 雞鸡 鴨鸭 鵝鹅 麥麦 黃黄 龍龙 龜龟 "
      "臺台 灣湾 槍枪 檳槟 藥药 隱隐 鏡镜 處处 證证 著着 髮发 裡里 餵喂 丟丢";
  const std::vector<char32_t> cps = codePoints(pairs);
  int checked = 0;
  // The string holds key, value and space in turn, hence the step of three. The last pair has no
  // space after it, so the condition asks only that the value at i + 1 exists.
  for (std::size_t i = 0; i + 1 < cps.size(); i += 3) {
    EXPECT_EQ(riskSimp(cps[i]), cps[i + 1]) << static_cast<uint32_t>(cps[i]);
    ++checked;
  }
  // Shows that the loop covered the whole list: 93 pairs and 92 spaces are 278 code points, and
  // the last step is at i = 276.
  EXPECT_EQ(checked, 93);
  // Characters that are not keys come back unchanged. The full-width Ａ is among them because width
  // and case are folded outside this lookup.
  for (char32_t c : codePoints("菸後乾香丝电aＡ")) EXPECT_EQ(riskSimp(c), c) << static_cast<uint32_t>(c);
  // Takes the code points just below and just above the 0x4E00 to 0x9FFF block, together with
  // zero, a supplementary character and the highest code point, so lookups far from the table are
  // covered too.
  for (char32_t c : {char32_t(0), char32_t(0x4DFF), char32_t(0xA000), char32_t(0x20000), char32_t(0x10FFFF)}) {
    EXPECT_EQ(riskSimp(c), c);
  }
}

TEST(RiskFoldTable, LookupAgreesWithTableAndIsFinal) {
  const auto pairs = riskfold_detail::simpPairs();
  // One direction: each row of the table is what the lookup answers. The walk below covers the
  // other direction, that the lookup changes no character without a row.
  for (const SimpPair& p : pairs) ASSERT_EQ(riskSimp(p.from), p.to) << static_cast<uint32_t>(p.from);
  int keys = 0;
  for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) {
    const char32_t s = riskSimp(c);
    if (s != c) ++keys;
    // Looking up a result again must change nothing, otherwise a text folded once and a text
    // folded twice could differ.
    ASSERT_EQ(riskSimp(s), s) << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(keys, 2473);
}

// Folding takes the CJK Unified Ideographs block as Han, kept and caseless
// without asking ICU; this holds the linked ICU to that.
TEST(RiskFoldTable, CjkBlockIsHanKeptAndCaseless) {
  for (UChar32 c = 0x4E00; c <= 0x9FFF; ++c) {
    // Reset on every pass, because ICU functions return early when they are handed an error code
    // that already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    ASSERT_EQ(uscript_getScript(c, &err), USCRIPT_HAN) << c;
    ASSERT_NE(u_charType(c), U_FORMAT_CHAR) << c;
    ASSERT_FALSE(u_isUWhiteSpace(c)) << c;
    ASSERT_EQ(u_tolower(c), c) << c;
  }
}

TEST(RiskFoldTable, CheckRefusesBrokenTables) {
  struct Case {
    const char* name;
    std::vector<SimpPair> pairs;
    // Apart from the "wrong count" case, this equals the number of pairs given, so the count rule
    // cannot hide the rule a case is meant to reach.
    std::size_t want;
    const char* fragment;  // empty: the table passes
  } cases[] = {
      {"valid", {{0x4E1F, 0x4E22}, {0x9F9C, 0x9F9F}}, 2, ""},
      {"value at bounds", {{0x4E1F, 0x4E07}, {0x9F9C, 0x9FA0}}, 2, ""},
      {"wrong count", {{0x4E1F, 0x4E22}}, 2, "共 1 对，应为 2 对"},
      {"descending", {{0x5000, 0x4E22}, {0x4E26, 0x5E76}}, 2, "U+4E26 未严格递增"},
      {"duplicate key", {{0x4E26, 0x5E76}, {0x4E26, 0x4E22}}, 2, "U+4E26 未严格递增"},
      {"key below range", {{0x4E1E, 0x4E22}}, 1, "键 U+4E1E 超出"},
      {"key above range", {{0x9F9D, 0x4E22}}, 1, "键 U+9F9D 超出"},
      {"value below range", {{0x4E1F, 0x4E06}}, 1, "值 U+4E06 超出"},
      {"value above range", {{0x4E1F, 0x9FA1}}, 1, "值 U+9FA1 超出"},
      {"value outside block", {{0x4E1F, 0x0041}}, 1, "值 U+0041 超出"},
      {"maps to itself", {{0x4E1F, 0x4E1F}}, 1, "U+4E1F 映射到自身"},
      {"value is a key", {{0x4E1F, 0x4E26}, {0x4E26, 0x5E76}}, 2, "值 U+4E26 本身也是键"},
      {"value is a later key", {{0x4E1F, 0x9F9C}, {0x9F9C, 0x9F9F}}, 2, "本身也是键"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = riskfold_detail::checkRiskSimpPairs(c.pairs, c.want);
    // An empty fragment marks a table that has to pass. Those two cases put keys and values right
    // on the allowed limits, so a range check that is off by one fails here.
    if (std::string_view(c.fragment).empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), Code::kInvalid);
    EXPECT_TRUE(st.message().starts_with("风险字表校验失败：")) << st.message();
    // All the refusals share one code, so only the fragment tells which rule fired. In the last
    // case the value 0x9F9C is the key of the following pair, so values must be compared with
    // later keys as well as earlier ones.
    EXPECT_NE(st.message().find(c.fragment), std::string::npos) << st.message();
  }
}

}  // namespace
}  // namespace kelo
