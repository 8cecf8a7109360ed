// Merchandise masking: rule selection by article, option-only rules, vetoes, merging.
#include "back/risk/merchmask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "back/risk/riskwords.h"

namespace kelo {
namespace {

class MerchMaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
};

// Masks `field` as part of a product whose titles are `titles`.
std::string masked(const std::vector<std::string>& titles, const RiskField& field,
                   std::span<const merchandiseRule> rules) {
  std::vector<RiskField> product;
  for (const std::string& t : titles) product.push_back({"title", t});
  product.push_back(field);
  const std::vector<const merchandiseRule*> chosen = selectArticleRules(product, rules);
  const RiskField out = scanMerchandiseField(field, chosen);
  EXPECT_EQ(out.field, field.field);
  return out.text;
}

TEST_F(MerchMaskTest, MasksWordsOfMatchingArticles) {
  struct Case {
    std::vector<std::string> titles;
    RiskField field;
    const char* want;
  } cases[] = {
      {{"冬季棉拖鞋"}, {"variation", "颜色：咖啡"}, "颜色：用品"},
      {{"冬季棉拖鞋"}, {"variation", "颜色:咖啡"}, "颜色:用品"},
      {{"冬季棉拖鞋"}, {"model", "颜色分类：奶茶"}, "颜色分类：用品"},
      // A bare option word stays.
      {{"冬季棉拖鞋"}, {"variation", "咖啡"}, "咖啡"},
      {{"啤酒开瓶器"}, {"title", "啤酒开瓶器"}, "用品开瓶器"},
      {{"啤酒开瓶器"}, {"description", "啤酒开瓶器"}, "用品开瓶器"},
      // The seller's separators inside the word go with it; the rest stays as written.
      {{"啤酒开瓶器"}, {"title", "啤 酒開瓶器"}, "用品開瓶器"},
      // Every title must match the article.
      {{"啤酒开瓶器", "啤酒杯"}, {"title", "啤酒开瓶器"}, "啤酒开瓶器"},
      {{}, {"description", "啤酒开瓶器"}, "啤酒开瓶器"},
      // Only screened option and text keys are masked.
      {{"啤酒开瓶器"}, {"sourceCategory", "啤酒开瓶器"}, "啤酒开瓶器"},
      {{"啤酒开瓶器"}, {"brand", "啤酒开瓶器"}, "啤酒开瓶器"},
      // Option-only rules reach a description only behind 款式说明:.
      {{"冬季棉拖鞋"}, {"description", "颜色:咖啡"}, "颜色:咖啡"},
      {{"冬季棉拖鞋"}, {"title", "冬季棉拖鞋 颜色:咖啡"}, "冬季棉拖鞋 颜色:咖啡"},
      {{"冬季棉拖鞋"}, {"description", "款式说明：颜色:咖啡"}, "款式说明：颜色:用品"},
      {{"冬季棉拖鞋"}, {"description", "款式说明:颜色：巧克力"}, "款式说明:颜色：用品"},
      // A listed content or gift is not masked, nor an article that comes filled.
      {{"赠送啤酒开瓶器"}, {"title", "赠送啤酒开瓶器"}, "赠送啤酒开瓶器"},
      {{"内含啤酒开瓶器"}, {"title", "内含啤酒开瓶器"}, "内含啤酒开瓶器"},
      {{"啤酒开瓶器装"}, {"title", "啤酒开瓶器装"}, "啤酒开瓶器装"},
      {{"啤酒开瓶器内含"}, {"title", "啤酒开瓶器内含"}, "啤酒开瓶器内含"},
      {{"硅胶食品级水杯"}, {"title", "硅胶食品级水杯"}, "硅胶用品级水杯"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(masked(c.titles, c.field, allMerchandiseRules()), c.want)
        << c.field.field << ": " << c.field.text << " (first title " << (c.titles.empty() ? "-" : c.titles[0]) << ")";
}

TEST_F(MerchMaskTest, TouchingMasksBecomeOneWord) {
  // Rule 63 (a batch rule) masks 猫粮 and rule 47 masks 狗粮 right behind it.
  const RiskField title{"title", "猫粮狗粮防潮干燥剂"};
  EXPECT_EQ(masked({title.text}, title, allMerchandiseRules()), "用品防潮干燥剂");
  EXPECT_EQ(masked({title.text}, title, merchandiseRules()), "猫粮用品防潮干燥剂");
}

TEST_F(MerchMaskTest, SelectsRulesInOrderForEveryTitle) {
  const std::vector<RiskField> product = {{"title", "冬季棉拖鞋"}, {"title", "男士拖鞋"}, {"variation", "咖啡"}};
  const std::vector<const merchandiseRule*> chosen = selectArticleRules(product, allMerchandiseRules());
  ASSERT_FALSE(chosen.empty());
  const merchandiseRule* base = allMerchandiseRules().data();
  for (size_t i = 1; i < chosen.size(); ++i) EXPECT_LT(chosen[i - 1] - base, chosen[i] - base);
  // Rule 15 (index 14) fits slippers; rule 12 (bottle openers, index 11) does not.
  EXPECT_NE(std::find(chosen.begin(), chosen.end(), base + 14), chosen.end());
  EXPECT_EQ(std::find(chosen.begin(), chosen.end(), base + 11), chosen.end());

  const std::vector<RiskField> noTitle = {{"variation", "颜色:咖啡"}};
  EXPECT_TRUE(selectArticleRules(noTitle, allMerchandiseRules()).empty());
  EXPECT_EQ(scanMerchandiseField(noTitle[0], selectArticleRules(noTitle, allMerchandiseRules())).text, "颜色:咖啡");
}

TEST_F(MerchMaskTest, UnlabelledShade) {
  struct Case {
    std::vector<RiskField> fields;
    bool want;
  } cases[] = {
      {{{"title", "冬季棉拖鞋"}, {"variation", "咖啡"}}, true},
      {{{"title", "冬季棉拖鞋"}, {"title", "旅行包"}}, true},
      {{{"title", "冬季棉拖鞋"}, {"variation", "赠品咖啡"}}, false},
      {{{"variation", "附送"}, {"title", "冬季棉拖鞋"}}, false},
      {{{"title", "冬季棉拖鞋"}, {"title", "啤酒开瓶器"}}, false},
      {{{"variation", "咖啡"}}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(mayHaveUnlabelledShade(cases[i].fields), cases[i].want) << "case " << i;
}

}  // namespace
}  // namespace kelo
