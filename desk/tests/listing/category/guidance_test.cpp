/*
 * Checks the local category rules with tables of cases: risk and conflict texts, the detected
 * product kind, the order of suggestions, the closer-look decision, the evidence taken from a
 * description and the bilingual leaf label. Kinds are named by their 1-based row in the kind
 * table, so inserting or moving a row shifts the numbers expected here. Small helpers turn leaf
 * ids into suggestions and back, which lets an order be compared as a plain id list. The tests
 * pass no results to each other; what they have in common is ruleCatalog() and the kind table.
 */
#include "desk/listing/category/guidance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/text.h"
#include "desk/tests/listing/category/rule_fixture.h"

namespace kelo::desk::category_guidance_test {
namespace {

using testing::ruleCatalog;

// Row n of the kind table (1-based, as the table is numbered); 0 for none.
const productKind* row(int n) { return n == 0 ? nullptr : &productKinds()[n - 1]; }

// A term in any other form never matches the folded texts it is looked for in.
TEST(CategoryGuidance, KindTermsAreWrittenFolded) {
  // Pins the table's length because other tests address kinds by row number; a new kind needs this
  // count changed, and those numbers too if it goes in before them.
  ASSERT_EQ(productKinds().size(), 27u);
  for (size_t i = 0; i < productKinds().size(); ++i) {
    const productKind& k = productKinds()[i];
    for (const auto* list : {&k.titleTerms, &k.contextTerms, &k.exclusionTerms})
      for (std::string_view t : *list) EXPECT_EQ(searchCatText(t), t) << "row " << i + 1;
    EXPECT_FALSE(k.titleTerms.empty()) << "row " << i + 1;
  }
}

TEST(CategoryGuidance, RiskReviewFoldsTheTitleAndTheFirstRuleWins) {
  const std::string mouth(kRiskMouthpiece), medical(kRiskMedical);
  // Several titles come in pairs that drop one part: 封嘴贴 with 打鼾 is medical while 封嘴贴 alone gives
  // an empty text, and 精子 likewise needs 备孕. 烟嘴 医用敷贴 meets both rules and gets the mouthpiece
  // text.
  struct Case {
    std::string title, want;
  } cases[] = {
      {"菸嘴過濾器", mouth},  // traditional form folds to 烟嘴
      {"烟嘴 医用敷贴", mouth},
      {"牙科工具", ""},
      {"牙科內窺鏡", medical},
      {"封嘴贴 打鼾", medical},
      {"封嘴贴", ""},
      {"医用敷贴", medical},
      {"敷贴", ""},
      {"精子 备孕", medical},
      {"精子", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(categoryRiskReview(c.title), c.want) << c.title;
}

TEST(CategoryGuidance, UseConflictNeedsEveryPartOfARule) {
  const std::string ear(kConflictEarPlugs), bib(kConflictAdultBaby), brush(kConflictToiletBrush);
  struct Case {
    std::string title, want;
  } cases[] = {
      {"成人围兜 防水", ""}, {"成人围兜 宝宝", bib}, {"老人口水巾 嬰兒", bib},        {"宝宝围兜", ""},
      {"隔音耳塞", ear},     {"耳塞", ""},           {"隔音耳塞 马桶刷 疏通器", ear}, {"马桶刷 疏通器", brush},
      {"马桶刷", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(categoryUseConflict(c.title), c.want) << c.title;
}

TEST(CategoryGuidance, DetectKindFindsTheOneMatchingRow) {
  struct Case {
    std::string title;
    std::vector<std::string> hints;
    std::string description;
    // A declaration can overrule the title: 便签 留言 is row 1, but with 键盘 declared, a leaf that is
    // not the kind's own, no kind is found.
    std::vector<std::string> declarations;
    int want;  // row number, 0 for none
  } cases[] = {
      {"泡脚袋 塑料", {}, "", {}, 12},
      {"泡脚袋", {"材质=塑料"}, "", {}, 12},
      {"泡脚袋", {}, "一次性内衬", {}, 12},
      {"泡脚袋", {}, "", {}, 0},                // no context term
      {"泡脚袋 塑料 艾草", {}, "", {}, 0},      // excluded by the title
      {"泡脚袋 塑料", {}, "加艾草", {}, 0},     // excluded by the context
      {"泡脚袋 塑料 花洒支架", {}, "", {}, 0},  // rows 12 and 13 both match
      {"花洒支架", {}, "", {}, 13},             // a row without context terms
      {"便签 留言", {}, "", {}, 1},
      {"便签 留言", {}, "", {"键盘"}, 0},     // declares a keyboard leaf
      {"便签 留言", {}, "", {"键盘 x2"}, 0},  // the count does not hide it
      {"便签 留言", {}, "", {"便签"}, 1},     // its own leaf
      {"便签 留言", {}, "", {"长夹"}, 1},     // a name of two leaves never rejects
      {"便签 留言", {}, "", {"未知物件"}, 1},
      {"花洒支架", {}, "", {"键盘"}, 13},  // a row without candidate leaves ignores declarations
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    req.title = c.title;
    req.hints = c.hints;
    req.description = c.description;
    req.identity.declarations = c.declarations;
    // Compares pointers, so detectKind has to return the entry inside productKinds() itself, not a
    // copy, and null when no row or more than one matches.
    EXPECT_EQ(detectKind(ruleCatalog(), req), row(c.want)) << c.title << " / " << c.description;
  }
}

std::vector<catalogSuggestion> suggestionsOf(const std::vector<int64_t>& ids) {
  std::vector<catalogSuggestion> out;
  for (int64_t id : ids) out.push_back(suggestionOf(*ruleCatalog().leaf(id)));
  return out;
}

std::vector<int64_t> idsOf(const std::vector<catalogSuggestion>& list) {
  std::vector<int64_t> out;
  for (const catalogSuggestion& s : list) out.push_back(s.id);
  return out;
}

TEST(CategoryGuidance, KindSuggestionsPutTheKindsLeavesFirstAndCut) {
  // For row 11, 101154 moves from fifth place to the front and the others keep their order; the
  // limit of 6 then drops 101212, 101211 and 101213.
  const std::vector<int64_t> nine = {101171, 101423, 102519, 101207, 101154, 101208, 101212, 101211, 101213};
  struct Case {
    int kindRow;
    std::vector<int64_t> want;
  } cases[] = {
      {11, {101154, 101171, 101423, 102519, 101207, 101208}},  // its leaf moved up, cut to 6
      {13, nine},                                              // no candidate leaves: unchanged, not cut
      {0, nine},
      {8, {101171, 101423, 102519, 101207, 101154, 101208}},  // its leaf is not in the catalog
  };
  for (const Case& c : cases) {
    const std::vector<catalogSuggestion> got =
        addKindSuggestions(ruleCatalog(), suggestionsOf(nine), row(c.kindRow), 6);
    EXPECT_EQ(idsOf(got), c.want) << "row " << c.kindRow;
  }
  // With no suggestions to start from, the kind's own leaf is still added, complete with group and
  // path.
  const catalogSuggestion first = addKindSuggestions(ruleCatalog(), {}, row(11), 6).at(0);
  EXPECT_EQ(first.group, 10);
  EXPECT_EQ(first.path, "居家生活＞傢俱＞傢俱套、椅套");
}

TEST(CategoryGuidance, CloserLookForTrashBagsCatchAllsAndUnknownContents) {
  // For row 12 the proposal 101208, 垃圾袋, is doubted unless the title itself says 垃圾袋. For row 25
  // the contents decide: 附空瓶 or 規格=針筒 settles them, 只有工具 does not.
  struct Case {
    int kindRow;
    std::string title, description;
    std::map<std::string, std::string> attrs;
    int64_t proposed;  // 0: no proposal
    bool want;
  } cases[] = {
      {12, "足浴袋 塑料", "", {}, 101208, true},
      {12, "足浴袋 垃圾袋", "", {}, 101208, false},
      {12, "足浴袋 塑料", "", {}, 101143, false},
      {13, "花洒支架", "", {}, 100007, true},  // a catch-all proposal
      {25, "香水抽取器", "附空瓶", {}, 100661, false},
      {25, "香水抽取器", "", {{"规格", "針筒"}}, 100661, false},
      {25, "香水抽取器", "只有工具", {}, 100661, true},
      {26, "文玩核桃", "", {}, 100661, true},
      {0, "足浴袋", "", {}, 101208, false},
      {12, "足浴袋", "", {}, 0, false},
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    req.title = c.title;
    req.description = c.description;
    req.attrs = c.attrs;
    EXPECT_EQ(needsCloserLook(row(c.kindRow), req, ruleCatalog().leaf(c.proposed)), c.want)
        << "row " << c.kindRow << " " << c.title << " " << c.description;
  }
}

TEST(CategoryGuidance, ContentsAreReadFromHintsAndAttributesToo) {
  ClassifyCategoryReq req;
  req.title = "香水取液器";
  EXPECT_TRUE(needsContents(row(25), req));
  req.hints = {"内容=分装瓶"};
  EXPECT_FALSE(needsContents(row(25), req));
  EXPECT_FALSE(needsContents(row(12), ClassifyCategoryReq{}));  // a kind with leaves
  EXPECT_FALSE(needsContents(nullptr, ClassifyCategoryReq{}));
}

std::string padTo(std::string s, size_t size) {
  // Sizes are bytes, not characters. The subtraction is unsigned, so s must not be longer than
  // size or the count wraps round.
  s.append(size - s.size(), 'a');
  return s;
}

TEST(CategoryGuidance, EvidenceReadsTheTopOfTheDescription) {
  // Dropped lines use up the limit of eight too, so 材质 in ninth place is not reached. In the last
  // case the padding fills all 32768 scanned bytes, and 用途 starts just behind them.
  struct Case {
    std::string name, description, want;
  } cases[] = {
      {"empty", "", ""},
      {"one line", "<p>材质：ABS塑料</p>", "材质：ABS塑料"},
      {"references decoded", "用途&#65306;收纳&amp;整理", "用途：收纳&整理"},
      {"at most three", "材质：塑料\n用途：收纳\n品名：盒子\n主要成分：PP", "材质：塑料；用途：收纳；品名：盒子"},
      {"links and repeats dropped", "用途：见 http://x.test\n材质：塑料\n材质：塑料\n品名：盒子",
       "材质：塑料；品名：盒子"},
      {"mail dropped", "品名：a@b.test\n用途：收纳", "用途：收纳"},
      {"eight read at most",
       "用途：http1\n用途：http2\n用途：http3\n用途：http4\n"
       "用途：http5\n用途：http6\n用途：http7\n用途：http8\n材质：塑料",
       ""},
      {"beyond the cut", padTo("材质：塑料\n", 32768) + "用途：收纳", "材质：塑料"},
  };
  for (const Case& c : cases) EXPECT_EQ(categoryEvidence(c.description), c.want) << c.name;

  // The newline is byte 32755, so 材质：塑 with its 12 bytes ends exactly at 32768 and 料 falls
  // outside.
  const std::string forty = padTo(padTo("品名：盒子\n", 32755) + "\n材质：塑料", 40000);
  EXPECT_EQ(forty.size(), 40000u);
  EXPECT_EQ(categoryEvidence(forty), "品名：盒子；材质：塑") << "the line is cut where the scan ends";
}

TEST(CategoryGuidance, EvidenceCutInsideACharacterEndsBeforeIt) {
  // "料" is three bytes; the scan ends after its second one.
  const std::string d = std::string(32768 - 15, 'a') + "\n材质：塑" + "料";
  // 32753 letters, a newline and 12 bytes put the start of 料 at 32766, so the scan limit of 32768
  // leaves out its third byte.
  ASSERT_EQ(d.size(), 32768u + 1);
  const std::string got = categoryEvidence(d);
  EXPECT_EQ(got, "材质：塑");
  EXPECT_TRUE(validUTF8(got));
}

TEST(CategoryGuidance, BilingualLabelAddsTheLastEnglishSegment) {
  // Only the text after the last slash is shown, so Home/Bathroom/Shelves gives Shelves; a name
  // without a slash is used whole, and 101207, which has no entry, gets no brackets.
  const std::map<int64_t, std::string> names = {{101143, "Home/Bathroom/Shelves"}, {101208, "Trash Bags"}};
  struct Case {
    int64_t id;
    std::string want;
  } cases[] = {
      {101143, "浴室置物架 [Shelves]"},
      {101208, "垃圾袋 [Trash Bags]"},
      {101207, "垃圾桶"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogBilingualLeaf(*ruleCatalog().leaf(c.id), names), c.want);
  // The shipped names hold "100008": "Health/Others".
  EXPECT_EQ(catalogBilingualLeaf(*ruleCatalog().leaf(100008)), "其他 [Others]");
}

}  // namespace
}  // namespace kelo::desk::category_guidance_test
