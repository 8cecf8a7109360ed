// The one-pass word index against the word-by-word search it replaces.
#include "back/risk/riskword_index.h"

#include <gtest/gtest.h>

#include <ostream>

#include "back/risk/riskfold.h"
#include "back/risk/riskwords.h"

namespace kelo {

void PrintTo(const RiskWordIndex::Occurrence& o, std::ostream* os) { *os << "(" << o.word << ", " << o.start << ")"; }

namespace {

// The search the scanner used to run: each word in turn, from the end of its
// previous occurrence.
std::vector<RiskWordIndex::Occurrence> wordByWord(std::span<const std::string> words, std::string_view text) {
  std::vector<RiskWordIndex::Occurrence> out;
  for (uint32_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word.empty()) continue;
    for (size_t s = text.find(word); s != std::string_view::npos; s = text.find(word, s + word.size()))
      out.push_back({w, static_cast<uint32_t>(s)});
  }
  return out;
}

std::vector<RiskWordIndex::Occurrence> onePass(const RiskWordIndex& index, std::string_view text) {
  std::vector<RiskWordIndex::Occurrence> out = {{99, 99}};  // find clears what was there
  index.find(text, out);
  return out;
}

TEST(RiskWordIndexTest, AgreesWithWordByWordSearchOnAwkwardTexts) {
  // Overlapping words, a word inside another, a self-overlapping word, a
  // repeated entry, ASCII, a word too short for a key, one that starts inside
  // a character, and an empty one.
  const std::vector<std::string> words = {
      "猪肉", "猪肉干", "肉干", "啊啊", "啊啊啊", "猪肉", "vape", "ab", "a", "", "\x89\xe5\x95", "茶", "肉干肉",
  };
  const RiskWordIndex index(words);
  const char* const texts[] = {
      "",
      "猪",
      "猪肉",
      "猪肉干",
      "猪肉干肉干肉干",
      "啊啊啊啊啊",
      "前猪肉中猪肉干后",
      "aaab vape vapevape",
      "ＶＡＰＥ vape",
      "a",
      "ab",
      "茶茶茶",
      "肉干肉干肉",
      "\xe7\x8c\xaa\xe8\x82",        // a cut-off character at the end
      "\xff猪肉\xe7\x8c\xaa\xff干",  // invalid bytes around and between
      "啊\x89\xe5\x95\x8a",          // the odd word inside a character
      "猪 肉干 ,猪肉",
  };
  for (const char* text : texts) EXPECT_EQ(onePass(index, text), wordByWord(words, text)) << "text: " << text;
}

TEST(RiskWordIndexTest, AgreesWithWordByWordSearchOverTheHardWords) {
  ASSERT_TRUE(initRiskWords().ok());
  const std::vector<std::string>& words = hardRiskWords();
  const RiskWordIndex& index = hardRiskWordIndex();
  // Folded texts, as the scanner hands them over: mixed scripts, full width,
  // case, words at both edges and back to back.
  const char* const raw[] = {
      "香煙電子煙加熱菸彈",
      "猪肉猪肉脯猪肉干猪肉松猪肉馅猪肉肠猪肉燥",
      "ＣＡＮＤＹ 糖果Candy 巧克力口香糖",
      "茶叶茶包茶饼花茶花草茶养生茶代用茶茶饮料茶粉",
      "鸡粉调味料坚果礼盒坚果仁卷烟丝烟卷卷烟",
      "宠物食品宠物零食宠物奶粉宠物饮水宠物饲料宠物冻干",
      "大容量旅行包，防水耐磨，适合短途出差与健身使用。",
      "咖啡色 奶茶色 巧克力色 Coffee",
      "鼻烟",
      "",
  };
  for (const char* text : raw) {
    const std::string folded = normalizeRiskText(text);
    EXPECT_EQ(onePass(index, folded), wordByWord(words, folded)) << "text: " << text;
  }
}

}  // namespace
}  // namespace kelo
