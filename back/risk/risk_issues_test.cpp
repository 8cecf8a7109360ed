// Risk issue builder: the record's wire form, message form, excerpts, source
// category rules, hit rules and text rules.
#include "back/risk/risk_issues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "back/risk/riskwords.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// Fixture without per-test state. Every test in the suite reads the same word tables, which are
// loaded once, so no test here depends on another having run.
class RiskIssuesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because examining fields requires
  // initRiskWords() to have succeeded. The status message is streamed so that a failed load
  // explains itself.
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
};

// Counts copies, not bytes: repeat("甲", 38) is 38 characters but 114 bytes in UTF-8. The excerpt
// limits are in characters, so the cases below can state their arithmetic directly. Zero or a
// negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Lists are compared as JSON text, so a mismatch prints both lists in full and a difference in
// order, count or omitted members fails the test. An empty vector comes out as "[]".
std::string dump(const std::vector<UploadIssue>& issues) { return json::marshalOrEmpty(issues); }

// An expected finding: kind "F" forbidden error, "P" pending, "W" warn, "E"
// plain error.
struct Want {
  // Any letter other than F, P or W ends up as a plain error in build(), so a mistyped kind is not
  // reported on its own.
  const char* kind;
  std::string message;
  std::string field;
  std::string word;
};

// Expands the shorthand in order, one finding per entry. retryAI and reviewKey keep their
// defaults, so comparing against this result also checks that examineFields() leaves both unset.
std::vector<UploadIssue> build(const std::vector<Want>& wants) {
  std::vector<UploadIssue> out;
  for (const Want& w : wants) {
    UploadIssue is;
    // The view makes the comparisons below look at characters; comparing the const char* itself
    // with "F" would compare addresses.
    const std::string_view k = w.kind;
    is.forbidden = k == "F";
    is.pending = k == "P";
    // F, P and E all carry "error": a pending finding still blocks queueing, and only W yields
    // "warn".
    is.level = k == "W" ? "warn" : "error";
    is.message = w.message;
    is.field = w.field;
    is.word = w.word;
    out.push_back(is);
  }
  return out;
}

// One word can hit two rules and give two findings that differ only in their reason. This pins
// both, their order and their exact bytes.
TEST_F(RiskIssuesTest, ListingTitleGivesExactFindingBytes) {
  const std::vector<RiskField> fields = {{"title", "电子烟"}};
  const std::vector<UploadIssue> got = examineFields(fields, kListingPrefix);
  // Must be the fatal form, since got[0] and got[1] are indexed right after it.
  ASSERT_EQ(got.size(), 2u) << dump(got);
  EXPECT_EQ(json::marshalOrEmpty(got[0]),
            R"({"forbidden":true,"level":"error","message":"刊登 · 标题 · 本店禁售类烟品、电子烟及专用配件「电子烟」",)"
            R"("field":"title","word":"电子烟"})");
  EXPECT_EQ(json::marshalOrEmpty(got[1]),
            R"({"forbidden":true,"level":"error","message":"刊登 · 标题 · 本店禁售烟草、烟具及点火用品「电子烟」",)"
            R"("field":"title","word":"电子烟"})");
}

// The prefix changes the message start and the field member, while the same two rules still hit
// and stay forbidden. The field key survives only as the label 标题 inside the message.
TEST_F(RiskIssuesTest, OtherPrefixesPointAtSource) {
  const std::vector<RiskField> fields = {{"title", "电子烟"}};
  for (std::string_view prefix : {kCollectedPrefix, kBeforeEditPrefix}) {
    const std::vector<UploadIssue> got = examineFields(fields, prefix);
    ASSERT_EQ(got.size(), 2u) << dump(got);
    for (const UploadIssue& is : got) {
      EXPECT_EQ(is.field, "source");
      EXPECT_TRUE(is.message.starts_with(std::string(prefix) + " · 标题 · ")) << is.message;
      EXPECT_TRUE(is.forbidden);
    }
  }
}

TEST_F(RiskIssuesTest, RecordOmitsEmptyMembers) {
  // Positional initialisation follows the member order of UploadIssue, so inserting or moving a
  // member there shifts these values. The distinct strings make swapped members visible in the
  // output.
  UploadIssue all{true, true, true, "k", "warn", "m", "f", "w"};
  EXPECT_EQ(json::marshalOrEmpty(all),
            R"({"forbidden":true,"retryAI":true,"pending":true,"reviewKey":"k","level":"warn","message":"m",)"
            R"("field":"f","word":"w"})");
  // level and message have no omit rule, so they are written even when empty.
  EXPECT_EQ(json::marshalOrEmpty(UploadIssue{}), R"({"level":"","message":""})");
}

// Each case sits on or next to a limit. With the word at 60 of 120, the cut starts at 60 - 38 =
// 22, and the end 60 + 72 = 132 lies past the text, so only the left side gets "…". The 72
// characters include the word itself, hence two for 猪肉 plus 70 after it. Invalid bytes are
// replaced only when the text is cut; a short one is returned untouched.
TEST_F(RiskIssuesTest, ExcerptCutsAroundTheWord) {
  const std::string a = "甲", b = "乙", w = "猪肉";
  struct Case {
    const char* name;
    std::string text;
    std::string word;
    std::string want;
  } cases[] = {
      {"word at 60 of 120", repeat(a, 60) + w + repeat(b, 58), w, "…" + repeat(a, 38) + w + repeat(b, 58)},
      {"word at 20 of 120", repeat(a, 20) + w + repeat(b, 98), w, repeat(a, 20) + w + repeat(b, 70) + "…"},
      {"exactly 38 before", repeat(a, 38) + w + repeat(b, 80), w, repeat(a, 38) + w + repeat(b, 70) + "…"},
      {"exactly 72 from word", repeat(a, 50) + w + repeat(b, 70), w, "…" + repeat(a, 38) + w + repeat(b, 70)},
      {"110 shown whole", repeat(a, 108) + w, w, repeat(a, 108) + w},
      {"absent word starts at 0", repeat(a, 111), w, repeat(a, 72) + "…"},
      {"short text with invalid byte kept raw", "a\xff" + w, w, "a\xff" + w},
      {"invalid byte counts as one and becomes U+FFFD", "\xff" + repeat(a, 59) + w + repeat(b, 58), "\xff",
       "\xEF\xBF\xBD" + repeat(a, 59) + w + repeat(b, 10) + "…"},
      {"first occurrence chosen", repeat(a, 10) + w + repeat(b, 100) + w, w, repeat(a, 10) + w + repeat(b, 70) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text, c.word), c.want) << c.name;
}

TEST_F(RiskIssuesTest, ReasonsAndLabels) {
  const std::pair<const char*, const char*> reasons[] = {
      {"猪肉", "含猪肉或猪源成分"},   {"豬油", "含猪肉或猪源成分"}, {"PORK", "含猪肉或猪源成分"},
      {"香烟", "烟草或相关制品"},     {"雪茄", "烟草或相关制品"},   {"火腿", "肉类或加工肉制品"},
      {"巧克力", "命中店铺禁售规则"},
  };
  // Traditional 豬油 and upper-case PORK land on the same reason as 猪肉 because the word is folded
  // before it is judged. 巧克力 matches no named group and takes the general reason.
  for (const auto& [word, want] : reasons) EXPECT_EQ(riskReason(word), want) << word;
  const std::pair<const char*, const char*> labels[] = {
      {"title", "标题"},
      {"description", "描述"},
      {"brand", "品牌"},
      {"variation", "规格"},
      {"model", "SKU"},
      {"attr", "类目属性"},
      {"sourceCategory", "来源类目"},
      {"sourceCategoryID", "sourceCategoryID"},
  };
  for (const auto& [key, want] : labels) EXPECT_EQ(riskFieldLabel(key), want) << key;
}

// Each row runs one set of fields through the whole builder and compares the complete list, so an
// extra finding fails as surely as a missing one.
TEST_F(RiskIssuesTest, ExamineFieldsCases) {
  const std::string src = "采集原文 · 来源类目 · ";
  // 60 + 4 + 56 = 120 characters, over the limit of 110, so the message must quote a cut excerpt:
  // 38 characters before the phrase and everything after it.
  const std::string long60 = repeat("甲", 60) + "开袋即食" + repeat("乙", 56);
  struct Case {
    const char* name;
    // The fields of a row are judged together. 巧克力 as a model is pending beside a slipper title
    // but forbidden beside 口红, and a 刀片 model is cleared by a gift variation unless the same text
    // also stands as an ordinary variation.
    std::vector<RiskField> fields;
    std::string_view prefix;
    // In discovery order; an empty list means the row must produce nothing.
    std::vector<Want> want;
  } cases[] = {
      {"nothing found", {{"title", "不锈钢水杯"}}, kListingPrefix, {}},
      {"same finding only once",
       {{"title", "电子烟"}, {"title", "电子烟"}},
       kListingPrefix,
       {{"F", "刊登 · 标题 · 本店禁售类烟品、电子烟及专用配件「电子烟」", "title", "电子烟"},
        {"F", "刊登 · 标题 · 本店禁售烟草、烟具及点火用品「电子烟」", "title", "电子烟"}}},
      {"unknown key is its own label",
       {{"sourceCategoryID", "电子烟"}},
       kListingPrefix,
       {{"F", "刊登 · sourceCategoryID · 本店禁售类烟品、电子烟及专用配件「电子烟」", "sourceCategoryID", "电子烟"},
        {"F", "刊登 · sourceCategoryID · 本店禁售烟草、烟具及点火用品「电子烟」", "sourceCategoryID", "电子烟"}}},
      {"gun path with other leaf",
       {{"sourceCategory", "玩具/仿真枪/其他"}},
       kCollectedPrefix,
       {{"E", src + "本店禁售的危险刀具、斧具或枪形商品「玩具/仿真枪/其他」", "source", "仿真枪"}}},
      {"gun path with a named leaf", {{"sourceCategory", "玩具/仿真枪/水枪"}}, kCollectedPrefix, {}},
      {"prescription medicine path",
       {{"sourceCategory", "医药/处方药/中成药"}},
       kCollectedPrefix,
       {{"E", src + "台湾站禁止刊登此类商品「医药/处方药/中成药」", "source", "处方药"}}},
      {"lens care path",
       {{"sourceCategory", "隐形眼镜/护理液"}},
       kCollectedPrefix,
       {{"P", src + "请核对实物和台湾网售资格「隐形眼镜/护理液」", "source", "护理液"}}},
      {"lens path",
       {{"sourceCategory", "隐形眼镜/日抛"}},
       kCollectedPrefix,
       {{"E", src + "台湾站禁止刊登此类商品「隐形眼镜/日抛」", "source", "隐形眼镜"}}},
      {"one-level vape category: token and scan, never forbidden",
       {{"sourceCategory", "电子烟"}},
       kCollectedPrefix,
       {{"E", src + "来源类目属于本店禁售的电子烟或猪制品范围「电子烟」", "source", "电子烟"},
        {"E", src + "本店禁售类烟品、电子烟及专用配件「电子烟」", "source", "电子烟"},
        {"E", src + "本店禁售烟草、烟具及点火用品「电子烟」", "source", "电子烟"}}},
      {"food category with a plain leaf",
       {{"sourceCategory", "零食/礼盒"}},
       kCollectedPrefix,
       {{"P", src + "来源类目涉及食饮或烟草，须核对实物「零食/礼盒」", "source", "礼盒"}}},
      {"food category with a packaging leaf", {{"sourceCategory", "宠物饲料/包装袋"}}, kCollectedPrefix, {}},
      {"category scanned at its leaf only",
       {{"sourceCategory", "烟酒/打火机"}},
       kCollectedPrefix,
       {{"E", src + "本店禁售烟草、烟具及点火用品「烟酒/打火机」", "source", "打火机"}}},
      {"traditional exempt brand", {{"brand", "雙喜刀具旗艦店"}}, kListingPrefix, {}},
      {"other brand with the knife word",
       {{"brand", "双喜刀具店"}},
       kListingPrefix,
       {{"P", "刊登 · 品牌 · 仅凭这处文字无法确定实物，待人工核对「双喜刀具店」", "brand", "刀具"}}},
      {"bare shade model",
       {{"title", "冬季棉拖鞋"}, {"model", "巧克力"}},
       kListingPrefix,
       {{"P", "刊登 · SKU · 款式只写了色名，须核对颜色或独立售卖选项「巧克力」", "model", "巧克力"}}},
      {"bare shade variation",
       {{"title", "冬季棉拖鞋"}, {"variation", "奶茶"}},
       kListingPrefix,
       {{"P", "刊登 · 规格 · 款式只写了色名，须核对颜色或独立售卖选项「奶茶」", "variation", "奶茶"}}},
      {"shade rule skips attributes",
       {{"title", "冬季棉拖鞋"}, {"attr", "巧克力"}},
       kListingPrefix,
       {{"F", "刊登 · 类目属性 · 命中店铺禁售规则「巧克力」", "attr", "巧克力"}}},
      {"no shade goods in the title",
       {{"title", "口红"}, {"model", "巧克力"}},
       kListingPrefix,
       {{"F", "刊登 · SKU · 命中店铺禁售规则「巧克力」", "model", "巧克力"}}},
      {"hard hit suppresses text rules",
       {{"description", "猪肉脯，开袋即食"}},
       kListingPrefix,
       {{"F", "刊登 · 描述 · 本店禁售猪肉或猪源成分「猪肉脯，开袋即食」", "description", "猪肉脯"},
        {"F", "刊登 · 描述 · 含猪肉或猪源成分「猪肉脯，开袋即食」", "description", "猪肉"},
        {"F", "刊登 · 描述 · 肉类或加工肉制品「猪肉脯，开袋即食」", "description", "肉脯"}}},
      {"eating instruction",
       {{"description", "开袋即食"}},
       kListingPrefix,
       {{"F", "刊登 · 描述 · 写明供食用或饮用「开袋即食」", "description", "开袋即食"}}},
      {"eating instruction in a long text",
       {{"description", long60}},
       kListingPrefix,
       {{"F", "刊登 · 描述 · 写明供食用或饮用「…" + repeat("甲", 38) + "开袋即食" + repeat("乙", 56) + "」",
         "description", "开袋即食"}}},
      {"eating instruction denied", {{"description", "开袋即食，非食用"}}, kListingPrefix, {}},
      {"repeated ingredient counts twice",
       {{"description", "配料：小麦粉、小麦粉"}},
       kListingPrefix,
       {{"F", "刊登 · 描述 · 配料中列出多种食材「配料：小麦粉、小麦粉」", "description", "小麦粉"}}},
      {"one ingredient", {{"description", "配料：白砂糖"}}, kListingPrefix, {}},
      {"three pending texts in order",
       {{"description", "雾化棉，动物油脂，试用装"}},
       kListingPrefix,
       {{"P", "刊登 · 描述 · 雾化或吸入用品用途未确认，请核对是否用于类烟品「雾化棉，动物油脂，试用装」", "description",
         "雾化棉"},
        {"P", "刊登 · 描述 · 动物原料来源未确认，请核对是否含猪源成分「雾化棉，动物油脂，试用装」", "description",
         "动物油脂"},
        {"P", "刊登 · 描述 · 用途或成分待人工核对「雾化棉，动物油脂，试用装」", "description", "试用装"}}},
      {"gift blade, collected", {{"variation", "赠品：刀片"}, {"model", "刀片"}}, kCollectedPrefix, {}},
      {"gift blade, before edit", {{"variation", "赠品：刀片"}, {"model", "刀片"}}, kBeforeEditPrefix, {}},
      {"gift blade ignored in the listing",
       {{"variation", "赠品：刀片"}, {"model", "刀片"}},
       kListingPrefix,
       {{"P", "刊登 · SKU · 仅凭这处文字无法确定实物，待人工核对「刀片」", "model", "刀片"}}},
      {"ordinary tier with the same text",
       {{"variation", "赠品：刀片"}, {"variation", "刀片"}, {"model", "刀片"}},
       kCollectedPrefix,
       {{"P", "采集原文 · 规格 · 仅凭这处文字无法确定实物，待人工核对「刀片」", "source", "刀片"},
        {"P", "采集原文 · SKU · 仅凭这处文字无法确定实物，待人工核对「刀片」", "source", "刀片"}}},
  };
  for (const Case& c : cases) {
    // No normaliser is passed, so category names are split at "/" exactly as written in the row.
    const std::vector<UploadIssue> got = examineFields(c.fields, c.prefix);
    EXPECT_EQ(dump(got), dump(build(c.want))) << c.name;
  }
}

// Shows that the hook affects matching only: the path is split after normalising, yet the message
// still quotes the name with its original ">".
TEST_F(RiskIssuesTest, CategoryNamesGoThroughTheCatalogHook) {
  const std::vector<RiskField> fields = {{"sourceCategory", "彩瞳>日抛"}};
  // Without the hook the whole name is a single level, and that matches no category rule.
  EXPECT_EQ(dump(examineFields(fields, kCollectedPrefix)), "[]") << "only \"/\" splits the path";
  const CategoryNameNormalizer slashes = [](std::string_view name) {
    std::string out(name);
    // Replacing byte by byte is sound for UTF-8, since the bytes of a multi-byte character are
    // never in the ASCII range and cannot be mistaken for ">".
    for (char& ch : out)
      if (ch == '>') ch = '/';
    return out;
  };
  EXPECT_EQ(dump(examineFields(fields, kCollectedPrefix, slashes)),
            dump(build({{"E", "采集原文 · 来源类目 · 台湾站禁止刊登此类商品「彩瞳>日抛」", "source", "彩瞳"}})));
}

}  // namespace
}  // namespace kelo
