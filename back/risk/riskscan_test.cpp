// The risk field scanner: groups, claims, negation, de-duplication, supply mentions.
#include "back/risk/riskscan.h"

#include <gtest/gtest.h>

#include <ostream>

#include "back/risk/riskwords.h"

namespace kelo {

void PrintTo(const RiskHit& h, std::ostream* os) { *os << "(" << h.word << ", " << h.group << ", " << h.field << ")"; }

namespace {

class RiskScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
};

std::vector<RiskHit> scanTitle(const std::string& text) {
  const RiskField fields[] = {{"title", text}};
  return scanRiskFields(fields);
}

struct Expected {
  std::string word;
  std::string group;
};

std::vector<RiskHit> titleHits(std::initializer_list<Expected> want) {
  std::vector<RiskHit> out;
  for (const Expected& e : want) out.push_back(RiskHit{e.word, e.group, "title"});
  return out;
}

struct ScanCase {
  const char* text;
  std::vector<RiskHit> want;
};

void runCases(const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) EXPECT_EQ(scanTitle(c.text), c.want) << "title: " << c.text;
}

TEST_F(RiskScanTest, ShopKindsClaimTheirExactSpan) {
  runCases({
      // Two shop kinds on one span, each with its own group; the hard word is claimed.
      {"电子烟", titleHits({{"电子烟", "vape"}, {"电子烟", "smoking"}})},
      // A claimed span that only overlaps does not hide a hard word.
      {"电子烟油", titleHits({{"电子烟", "vape"}, {"电子烟", "smoking"}, {"烟油", "hard"}})},
      // Pork refined by the flavour rule; the English pork is claimed by the pork kind.
      {"猪肉味", titleHits({{"猪肉", "review"}})},
      {"pork flavor", titleHits({{"pork", "review"}})},
      // Hard words inside a longer claimed span are still reported.
      {"猪肉干", titleHits({{"猪肉干", "pork"}, {"猪肉", "hard"}, {"肉干", "hard"}})},
      {"处方药", titleHits({{"处方药", "twMedicine"}})},
      {"非处方药", titleHits({{"非处方药", "twCredential"}})},
      {"国药准字H12345678", titleHits({{"国药准字H12345678", "twCredential"}})},
      {"隱形眼鏡", titleHits({{"隱形眼鏡", "twLens"}})},
      {"美瞳护理液", titleHits({{"美瞳", "twCredential"}})},
      {"美瞳线笔", titleHits({{"美瞳", "accessory"}})},
      {"电击棒", titleHits({{"电击棒", "twDevice"}})},
      {"防电击棒手套", titleHits({{"电击棒", "review"}})},
      {"槟榔", titleHits({{"槟榔", "twBetel"}})},
      {"槟榔色上衣", titleHits({{"槟榔", "accessory"}})},
      {"玩具枪造型抱枕", titleHits({{"玩具枪", "accessory"}})},
      {"玩具枪造型模型", titleHits({{"玩具枪", "toyGun"}})},
  });
}

TEST_F(RiskScanTest, KnifeWordsAreRefined) {
  runCases({
      {"菜刀", titleHits({{"菜刀", "knife"}})},
      {"菜刀套装", titleHits({{"菜刀", "knife"}})},
      {"菜刀架", titleHits({{"菜刀", "review"}})},
      {"水果刀", titleHits({{"水果刀", "review"}})},
      {"刀片", titleHits({{"刀片", "review"}})},
      {"剃须刀头内含刀片", titleHits({{"刀片", "accessory"}})},
      // A blade given with another product is never reported.
      {"赠送刀片", {}},
      {"刀片附赠", {}},
  });
}

TEST_F(RiskScanTest, NegationMakesAccessories) {
  runCases({
      {"不含猪肉", titleHits({{"猪肉", "accessory"}})},
      {"不赠送香烟", titleHits({{"香烟", "accessory"}})},
      // The longest negated word covers the shorter words inside it.
      {"不含猪肉松", titleHits({{"猪肉松", "accessory"}, {"猪肉", "accessory"}, {"肉松", "accessory"}})},
      {"without tobacco", titleHits({{"tobacco", "accessory"}})},
      {"CIGARETTE", titleHits({{"CIGARETTE", "hard"}})},
  });
}

TEST_F(RiskScanTest, HardWordsColoursSuffixesAndRepeats) {
  runCases({
      {"香烟", titleHits({{"香烟", "hard"}})},
      // The seller's own characters, separators and traditional forms included.
      {"香 煙", titleHits({{"香 煙", "hard"}})},
      {"\xff香烟\xe4", titleHits({{"香烟", "hard"}})},
      {"咖啡色拖鞋", titleHits({{"咖啡", "accessory"}})},
      {"咖啡色素", titleHits({{"咖啡", "hard"}})},
      {"咖啡色咖啡", titleHits({{"咖啡", "accessory"}, {"咖啡", "hard"}})},
      // The search of a word stops at its first "hard" occurrence.
      {"香烟 香煙", titleHits({{"香烟", "hard"}})},
      {"茶叶罐", titleHits({{"茶叶", "accessory"}})},
      {"茶叶罐装", titleHits({{"茶叶", "hard"}})},
      {"食品级", titleHits({{"食品", "review"}})},
      {"奶茶色", titleHits({{"奶茶", "accessory"}})},
  });
}

TEST_F(RiskScanTest, IncludedTeaAndSupplies) {
  runCases({
      {"内含绿茶", titleHits({{"内含绿茶", "hard"}})},
      {"不内含绿茶", {}},
      {"内含绿茶过滤袋", {}},
      {"食品级材质饭盒", {}},
      // A filter-bag product makes any food-grade wording a supply.
      {"食品级过滤袋", {}},
      {"茶包袋", {}},
      {"茶包袋装", titleHits({{"茶包", "hard"}})},
      {"花茶过滤袋", {}},
      {"花茶过滤袋装", titleHits({{"花茶", "hard"}})},
      {"茶叶包卤料煎药袋", {}},
      {"赠茶叶包卤料煎药袋", titleHits({{"茶叶", "hard"}})},
  });
}

TEST_F(RiskScanTest, HitsAreUniquePerWordGroupAndKey) {
  const RiskField sameKey[] = {{"variation", "咖啡色"}, {"variation", "浅咖啡色"}, {"title", "咖啡色拖鞋"}};
  EXPECT_EQ(scanRiskFields(sameKey),
            (std::vector<RiskHit>{{"咖啡", "accessory", "variation"}, {"咖啡", "accessory", "title"}}));
  // The seller's spelling is part of the hit.
  const RiskField spelled[] = {{"attr", "香烟"}, {"attr", "香煙"}};
  EXPECT_EQ(scanRiskFields(spelled), (std::vector<RiskHit>{{"香烟", "hard", "attr"}, {"香煙", "hard", "attr"}}));
  EXPECT_TRUE(scanRiskFields({}).empty());
  const RiskField blank[] = {{"title", ""}, {"title", "   "}, {"title", "冬季棉拖鞋"}};
  EXPECT_TRUE(scanRiskFields(blank).empty());
}

TEST_F(RiskScanTest, GroupRules) {
  struct Case {
    const char* word;
    const char* before;
    const char* tail;
    const char* want;
  } cases[] = {
      {"红酒", "", "色", "accessory"},
      {"红酒", "", "色素", "hard"},
      {"香烟", "", "色", "hard"},
      {"咖啡", "", " flavour", "review"},
      {"咖啡", "", "风味", "review"},
      {"猪肉", "does not include ", "", "accessory"},
      {"小鱼", "", "缸", "accessory"},
      {"小鱼", "", "缸装", "hard"},
      {"宠物饮水", "", "机", "accessory"},
      {"食品", "", "级", "review"},
      {"香肠", "", "造型抱枕", "accessory"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(riskGroup(c.word, c.before, c.tail), c.want) << c.word << " | " << c.before << " | " << c.tail;
}

TEST_F(RiskScanTest, OnlySupplyMentions) {
  struct Case {
    const char* raw;
    const char* quote;
    bool want;
  } cases[] = {
      {"咖啡色拖鞋", "咖啡", true},
      {"赠咖啡 咖啡色", "咖啡", false},
      {"咖啡色 咖啡", "咖啡", false},
      {"咖啡杯", "咖啡", true},
      {"咖啡杯装", "咖啡", false},
      {"咖啡色", "咖 啡", true},
      {"花茶过滤袋", "花茶", true},
      {"食品级材质饭盒", "食品", true},
      {"拖鞋", "咖啡", false},
      {"香烟色", "香烟", false},
      {"", "咖啡", false},
  };
  for (const Case& c : cases) EXPECT_EQ(onlySupplyMentions(c.raw, c.quote), c.want) << c.raw << " / " << c.quote;
}

}  // namespace
}  // namespace kelo
