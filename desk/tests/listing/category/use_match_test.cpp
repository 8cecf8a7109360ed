/*
 * Checks how word rules settle a product on one leaf. A rule holds object, use and exclusion words
 * in blank-separated lists; matchUseRules looks for them in the request and gives a leaf when the
 * matching rules agree on it, otherwise null. The tests go from matching a single list, through
 * the form of the rule table, to whole requests whose identity is filled in by hand.
 */
#include "desk/listing/category/use_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk/tests/listing/category/rule_fixture.h"

namespace kelo::desk {
namespace {

using testing::ruleCatalog;

// One word of the list is enough, but it must appear unbroken: "机械 键盘" does not contain "机械键盘". An
// empty or blank list matches nothing, so a rule without exclusion words excludes no product.
TEST(CategoryUseMatch, UseTermsAreBlankSeparatedWords) {
  EXPECT_TRUE(includesUseTerm("磁轴键帽", "机械键盘 磁轴"));
  EXPECT_FALSE(includesUseTerm("机械 键盘", "机械键盘 磁轴"));
  EXPECT_FALSE(includesUseTerm("任何文字", ""));
  EXPECT_FALSE(includesUseTerm("任何文字", "  "));
}

// A word in any other form never matches the folded texts it is looked for in.
TEST(CategoryUseMatch, RuleWordsAreWrittenFolded) {
  // The assertion stops the test if a rule is added or removed. The messages number the rules from
  // 1.
  ASSERT_EQ(useRules().size(), 36u);
  for (size_t i = 0; i < useRules().size(); ++i) {
    const useRule& r = useRules()[i];
    for (std::string_view words : {r.objectTerms, r.useTerms, r.exclusionTerms}) {
      EXPECT_EQ(searchCatText(words), words) << "rule " << i + 1;  // also: single blanks, no blank at the ends
    }
    EXPECT_FALSE(r.objectTerms.empty()) << "rule " << i + 1;
    EXPECT_FALSE(r.useTerms.empty()) << "rule " << i + 1;
  }
}

// Doubt ends in no leaf. Three rules that agree still give 101215, while rules for two leaves
// cancel each other, and a matching rule whose leaf is not in the catalogue blocks the keycap rule
// that would otherwise give 102001.
TEST(CategoryUseMatch, RulesSettleOneLeafOrNone) {
  struct Case {
    std::string name, title, description;
    std::vector<std::string> declarations;
    bool partialSpecs = false, incomplete = false;
    int64_t want = 0;  // 0: no leaf
  } cases[] = {
      {"object and use", "磁轴键帽", "", {}, false, false, 102001},
      {"excluded by the title", "磁轴键帽 含键盘", "", {}, false, false, 0},
      {"excluded by the context", "磁轴键帽", "本品含键盘", {}, false, false, 0},
      {"no use word", "键帽", "", {}, false, false, 0},
      {"a declaration of the object", "磁轴键帽", "", {"键帽 x2"}, false, false, 102001},
      {"a declared list", "磁轴键帽", "", {"键帽套装+键盘"}, false, false, 0},
      {"a declaration of another leaf", "磁轴键帽", "", {"键盘"}, false, false, 0},
      {"three rules of one leaf", "提桶器 除湿袋 衣柜 一次性鞋套 家用", "", {}, false, false, 101215},
      {"rules of two leaves", "磁轴键帽 电竞鼠标垫", "", {}, false, false, 0},
      {"a rule whose leaf is missing stops", "温湿度计 室内 磁轴键帽", "", {}, false, false, 0},
      {"partial specs", "磁轴键帽", "", {}, true, false, 0},
      {"incomplete identity", "磁轴键帽", "", {}, false, true, 0},
      {"the title is a declared leaf's name", "鍵盤", "", {"键盘"}, false, false, 101999},
      {"the title alone is not enough", "鍵盤", "", {}, false, false, 0},
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    req.title = c.title;
    req.description = c.description;
    req.partialSpecs = c.partialSpecs;
    req.identity.declarations = c.declarations;
    req.identity.incomplete = c.incomplete;
    const catalogLeaf* leaf = matchUseRules(ruleCatalog(), useRules(), req);
    EXPECT_EQ(leaf == nullptr ? 0 : leaf->id(), c.want) << c.name;
  }
}

// Both exclusions are tried on the same title, one source at a time, and the attribute is in
// traditional script. The last assertion, with both removed, proves that they alone held the match
// back.
TEST(CategoryUseMatch, ExclusionsAreReadInHintsAndAttributes) {
  ClassifyCategoryReq req;
  req.title = "磁轴键帽";
  req.hints = {"套装=含键盘"};
  EXPECT_EQ(matchUseRules(ruleCatalog(), useRules(), req), nullptr);
  req.hints.clear();
  req.attrs = {{"內容", "鍵帽套裝 含鍵盤"}};
  EXPECT_EQ(matchUseRules(ruleCatalog(), useRules(), req), nullptr);
  req.attrs.clear();
  ASSERT_NE(matchUseRules(ruleCatalog(), useRules(), req), nullptr);
}

}  // namespace
}  // namespace kelo::desk
