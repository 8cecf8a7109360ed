// Screened fields in listing and source form, and the collected-source record.
#include "back/risk/source_review.h"

#include <gtest/gtest.h>

#include <ostream>

#include "back/risk/riskwords.h"
#include "common/json/json.h"

namespace kelo {

// Checks how products and collection requests become (key, text) lists for screening, by comparing
// whole lists, so a change in wording or order fails a test. The small builders below make
// products whose tiers, models and description go through reviewFields, and textsOf then narrows a
// result to one key. Later tests take the pieces alone: sentence splitting, context cues, bag
// wording, trimming with deduplication, and the collected-source record with its merge. The tests
// share only the word tables, which the fixture loads before the first of them runs. PrintTo lets
// a failed comparison show a field as readable text.
void PrintTo(const RiskField& f, std::ostream* os) { *os << "(" << f.field << ", " << f.text << ")"; }

namespace {

// Tests that use this fixture rely on the one-time load below; the screening calls require it, so
// a new test here should use TEST_F with this class.
class SourceReviewTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The message comes from a second initRiskWords() call, which is
  // evaluated only when the first reports failure.
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
};

using Fields = std::vector<RiskField>;

Variation tier(std::string name, std::vector<std::string> options) {
  return Variation{std::move(name), std::move(options), {}};
}

// An absent tierIndex (nullopt) and an empty one are different inputs, and the tests pass both. An
// empty `sku` leaves no trace in the results, because empty texts are dropped.
Model model(std::string name, std::optional<std::vector<int64_t>> tierIndex = std::nullopt, std::string sku = "") {
  Model m;
  m.name = std::move(name);
  m.sku = std::move(sku);
  m.tierIndex = std::move(tierIndex);
  return m;
}

Product product(std::string name, std::vector<Variation> tiers = {}, std::vector<Model> models = {}) {
  Product p;
  p.name = std::move(name);
  p.variations = std::move(tiers);
  p.models = std::move(models);
  return p;
}

// The fields of one key, in order.
std::vector<std::string> textsOf(const Fields& fields, std::string_view key) {
  // Keeps duplicates and order, so a repeated text in the fields still shows up as a mismatch.
  std::vector<std::string> out;
  for (const RiskField& f : fields)
    if (f.field == key) out.push_back(f.text);
  return out;
}

using Texts = std::vector<std::string>;

// The title names a bag, so the bare colour 咖啡, which could read as the drink, gets the prefix
// 颜色：, while 黑色 stays as it is. The same rule reaches the model name. The empty brand and the
// second model's empty SKU give no field.
TEST_F(SourceReviewTest, BagColourTierIsLabelled) {
  Product p =
      product("旅行包", {tier("颜色", {"咖啡", "黑色"})}, {model("咖啡", std::nullopt, "BAG-1"), model("黑色")});
  // A full copy taken before the call, so that labels written into the caller's product would show
  // in the two comparisons at the end.
  const Product before = p;
  EXPECT_EQ(reviewFields(p, false), (Fields{{"title", "旅行包"},
                                            {"variation", "颜色"},
                                            {"variation", "颜色：咖啡"},
                                            {"variation", "黑色"},
                                            {"model", "颜色：咖啡"},
                                            {"model", "BAG-1"},
                                            {"model", "黑色"}}));
  EXPECT_EQ(p.variations, before.variations) << "reviewFields works on its own copy";
  EXPECT_EQ(p.models, before.models);
}

// Two conditions must hold together: a title that names a bag or shade goods, and a tier whose
// folded, trimmed name is a colour dimension. Option labels use the tier's own name, but model
// labels use the fixed 颜色, as the 颜色分类 row shows.
TEST_F(SourceReviewTest, ColourTierNeedsBagOrShadeTitle) {
  struct Case {
    std::string title;
    std::string tierName;
    Texts wantOptions;
    Texts wantModels;
  };
  // The SKU " 咖啡 " equals the option once trimmed; it keeps its own blanks
  // behind the prefix, and a SKU equal to the name's text folds into one field.
  const Case cases[] = {
      {"保温杯", "颜色", {"颜色", "咖啡", "黑色"}, {"咖啡"}},  // neither bag nor shade goods
      {"男士拖鞋", "颜色", {"颜色", "颜色：咖啡", "黑色"}, {"颜色：咖啡", "颜色： 咖啡"}},  // shade goods
      {"双肩包 大容量", "颜色分类", {"颜色分类", "颜色分类：咖啡", "黑色"}, {"颜色：咖啡", "颜色： 咖啡"}},
      {"旅行包", "款式", {"款式", "咖啡", "黑色"}, {"咖啡"}},  // not a colour dimension
      {"旅行包", "尺码", {"尺码", "咖啡", "黑色"}, {"咖啡"}},
      {"旅行包", " 顏色 ", {"顏色", "顏色 ：咖啡", "黑色"}, {"颜色：咖啡", "颜色： 咖啡"}},  // folded and trimmed
  };
  for (const Case& c : cases) {
    // The prefix goes in front of the untrimmed text and trimming comes last. So " 咖啡 " becomes
    // "颜色： 咖啡", with its inner blank, and differs from the name's "颜色：咖啡". Without a label both
    // trim to 咖啡 and one field remains.
    Product p = product(c.title, {tier(c.tierName, {"咖啡", "黑色"})}, {model("咖啡", std::nullopt, " 咖啡 ")});
    const Fields got = reviewFields(p, false);
    EXPECT_EQ(textsOf(got, "variation"), c.wantOptions) << c.title << " / " << c.tierName;
    EXPECT_EQ(textsOf(got, "model"), c.wantModels) << c.title << " / " << c.tierName;
  }
}

// Unlike a colour tier, a gift tier labels options that are no colours, such as 杯子. Options take
// the tier name as written, while model names take the fixed 赠品 even when the tier is called 贈品 or
// 随附赠品.
TEST_F(SourceReviewTest, GiftTierLabelsEveryOption) {
  struct Case {
    std::string tierName;
    Texts wantOptions;
    Texts wantModels;
  };
  const Case cases[] = {
      {"赠品", {"赠品", "赠品：咖啡", "赠品：杯子"}, {"赠品：咖啡", "赠品：杯子"}},
      {"贈品", {"贈品", "贈品：咖啡", "贈品：杯子"}, {"赠品：咖啡", "赠品：杯子"}},  // traditional, folded
      {"随附赠品", {"随附赠品", "随附赠品：咖啡", "随附赠品：杯子"}, {"赠品：咖啡", "赠品：杯子"}},
      {"加赠", {"加赠", "咖啡", "杯子"}, {"咖啡", "杯子"}},  // not one of the gift names
  };
  for (const Case& c : cases) {
    // No bag in the title: gift tiers do not need one.
    Product p = product("保温杯", {tier(c.tierName, {"咖啡", "杯子"})}, {model("咖啡"), model("杯子")});
    const Fields got = reviewFields(p, false);
    EXPECT_EQ(textsOf(got, "variation"), c.wantOptions) << c.tierName;
    EXPECT_EQ(textsOf(got, "model"), c.wantModels) << c.tierName;
  }
}

TEST_F(SourceReviewTest, SingleTierSelectionByTierIndex) {
  // With one tier a model without tierIndex selects every option; one with a
  // tierIndex selects only its entry.
  Product p = product("旅行包", {tier("颜色", {"奶茶", "咖啡"})},
                      {model("咖啡", std::vector<int64_t>{0}), model("咖啡", std::vector<int64_t>{1}, "X"),
                       model("奶茶", std::vector<int64_t>{})});
  // Index 0 selects 奶茶, so the first model's name 咖啡 matches nothing selected and stays bare.
  // Index 1 selects 咖啡, so the second is labelled. The empty index of the third counts like an
  // absent one, and 奶茶 is found among the options.
  EXPECT_EQ(textsOf(reviewFields(p, false), "model"), (Texts{"咖啡", "颜色：咖啡", "X", "颜色：奶茶"}));
}

// A joined name is rewritten only when tierIndex has a valid entry for both tiers and the selected
// options, joined by a known separator, give back the exact name. The colour part then gains 色 and
// the separator is kept: {0, 0} selects 奶茶 and 大号, and "奶茶-大号" becomes "奶茶色-大号". Otherwise the
// name stays, unless it equals the selected colour option by itself.
TEST_F(SourceReviewTest, JoinedModelNamesOfTwoTiers) {
  struct Case {
    std::string name;
    std::optional<std::vector<int64_t>> tierIndex;
    std::string want;
  };
  const Case cases[] = {
      {"奶茶-大号", std::vector<int64_t>{0, 0}, "奶茶色-大号"},
      {"奶茶/大号", std::vector<int64_t>{0, 0}, "奶茶色/大号"},  // "-" and " / " do not reproduce it
      {"奶茶 / 大号", std::vector<int64_t>{0, 0}, "奶茶色 / 大号"},
      {"奶茶，大号", std::vector<int64_t>{0, 0}, "奶茶色，大号"},
      {"奶茶 大号", std::vector<int64_t>{0, 0}, "奶茶色 大号"},
      {"奶茶-小号", std::vector<int64_t>{0, 1}, "奶茶色-小号"},
      {"奶茶大号", std::vector<int64_t>{0, 0}, "奶茶大号"},    // no separator reproduces it
      {"奶茶-小号", std::vector<int64_t>{0, 0}, "奶茶-小号"},  // tierIndex names 大号
      {"黑色-大号", std::vector<int64_t>{1, 0}, "黑色-大号"},  // not a bare colour
      {"奶茶-大号", std::vector<int64_t>{0, 5}, "奶茶-大号"},  // out of range: skipped
      {"奶茶-大号", std::vector<int64_t>{0, -1}, "奶茶-大号"},
      {"奶茶-大号", std::vector<int64_t>{0}, "奶茶-大号"},  // one entry for two tiers
      {"奶茶-大号", std::nullopt, "奶茶-大号"},
      {"奶茶", std::vector<int64_t>{0, 0}, "颜色：奶茶"},  // plain name equal to the option
  };
  for (const Case& c : cases) {
    Product p = product("旅行包", {tier("颜色", {"奶茶", "黑色"}), tier("尺码", {"大号", "小号"})},
                        {model(c.name, c.tierIndex, "SKU")});
    // The SKU equals neither an option nor a joined name, so it must come through unchanged in
    // each row.
    EXPECT_EQ(textsOf(reviewFields(p, false), "model"), (Texts{c.want, "SKU"})) << c.name;
  }
}

// Inside a joined name a gift option takes the 赠品： prefix where a colour would take 色. The two
// models differ only in their separator: "_" is recognised and "+" is not, so the first name stays
// whole.
TEST_F(SourceReviewTest, GiftTierInJoinedNameUsesPrefix) {
  Product p = product("保温杯", {tier("尺码", {"大号"}), tier("赠品", {"杯刷"})},
                      {model("大号+杯刷", std::vector<int64_t>{0, 0}), model("大号_杯刷", std::vector<int64_t>{0, 0})});
  EXPECT_EQ(textsOf(reviewFields(p, false), "model"), (Texts{"大号+杯刷", "大号_赠品：杯刷"}));
}

// Here an attribute is one "key：value" text, whereas buildRiskFields gives key and value
// separately. The map sorts keys by their bytes, so 产地 comes before 材质 although it is listed
// second.
TEST_F(SourceReviewTest, AttributesSortedAfterModels) {
  Product p = product("围巾", {}, {model("红色")});
  p.attributes.brand = "无";
  p.attributes.attrs = std::map<std::string, std::string>{{"材质", "棉"}, {"产地", "广东"}};
  EXPECT_EQ(
      reviewFields(p, false),
      (Fields{{"title", "围巾"}, {"brand", "无"}, {"model", "红色"}, {"attr", "产地：广东"}, {"attr", "材质：棉"}}));
}

// A sentence that is only a header, such as 配料： or 食用方法, also yields a field joined with the
// sentence after it, so the pair can be screened together. The order is header, joined text, next
// sentence. In the first case the line break ends the header, and 、 does not split the
// ingredients.
TEST_F(SourceReviewTest, DescriptionSentencesAndHeaderJoin) {
  struct Case {
    std::string description;
    Texts want;
  };
  const Case cases[] = {
      {"配料：\n小麦粉、白砂糖", {"配料：", "配料：小麦粉、白砂糖", "小麦粉、白砂糖"}},
      {"<p>食用方法</p><p>冲泡</p>", {"食用方法", "食用方法冲泡", "冲泡"}},
      {"配料：", {"配料："}},                // no next sentence
      {"配料：水。配料：水", {"配料：水"}},  // deduplicated
      {"好看。耐用！", {"好看", "耐用"}},
  };
  for (const Case& c : cases) {
    Product p = product("杯子");
    p.description = c.description;
    EXPECT_EQ(textsOf(reviewFields(p, false), "description"), c.want) << c.description;
  }
}

// Of the four sentences only 外观简约大方 has nothing that makes it a context line, so the source form
// drops it and the listing form keeps it. The category fields stand before the description, the
// path joined with " / ".
TEST_F(SourceReviewTest, SourceFormKeepsOnlyContextSentencesAndAddsCategory) {
  Product p = product("杯子");
  p.description = "外观简约大方。配料：小麦粉。这款啤酒很好喝。开袋即食";
  p.attributes.categoryId = "123";
  p.attributes.categoryPath = std::vector<std::string>{"食品", "零食"};
  p.attributes.categoryName = "零食";
  EXPECT_EQ(reviewFields(p, true), (Fields{{"title", "杯子"},
                                           {"sourceCategoryID", "123"},
                                           {"sourceCategory", "食品 / 零食"},
                                           {"sourceCategory", "零食"},
                                           {"description", "配料：小麦粉"},
                                           {"description", "这款啤酒很好喝"},
                                           {"description", "开袋即食"}}));
  // The listing form has every sentence and no category.
  EXPECT_EQ(textsOf(reviewFields(p, false), "description"),
            (Texts{"外观简约大方", "配料：小麦粉", "这款啤酒很好喝", "开袋即食"}));
  EXPECT_TRUE(textsOf(reviewFields(p, false), "sourceCategory").empty());

  p.attributes.categoryName = "食品 / 零食";  // equals the joined path: one field only
  EXPECT_EQ(textsOf(reviewFields(p, true), "sourceCategory"), (Texts{"食品 / 零食"}));
  // Without a path, the category name alone supplies the field. The cleared id becomes an empty
  // text and is dropped, so its key disappears altogether.
  p.attributes.categoryPath.reset();
  p.attributes.categoryId.clear();
  EXPECT_EQ(textsOf(reviewFields(p, true), "sourceCategory"), (Texts{"食品 / 零食"}));
  EXPECT_TRUE(textsOf(reviewFields(p, true), "sourceCategoryID").empty());
}

// The grounds are alternatives, and one is enough. The result decides which description sentences
// reach the source form, so a ground that stops matching silently shortens the collected record.
TEST_F(SourceReviewTest, ContextLine) {
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"外观简约大方", false},
      {"颜色很好看", false},
      {"配料：水", true},            // context cue
      {"INGREDIENTS: water", true},  // cue in lower case
      {"沖泡即可", true},            // traditional form listed by the cue itself
      {"动物油脂", true},            // uncertain origin
      {"雾化棉", true},              // uncertain vapour use (also a cue)
      {"开袋即食", true},            // eating instruction
      {"随机试吃装", true},          // possible risk
      {"这款啤酒很好喝", true},      // scanner hit only
  };
  for (const Case& c : cases) EXPECT_EQ(contextLine(c.line), c.want) << c.line;
}

// Inline tags vanish without a gap, so 粗 and 体 join, while block tags and <br/> break the line. In
// the mixed case, "\t\t " shrinks to one blank and "。。" counts as one break. The ideographic space
// is trimmed too, so a text of blanks and a full stop yields nothing.
TEST_F(SourceReviewTest, ReviewLines) {
  struct Case {
    std::string description;
    Texts want;
  };
  const Case cases[] = {
      {"", {}},
      {"<p>第一句</p><div>第二句&amp;三</div>", {"第一句", "第二句&三"}},
      {"<span>粗</span>体<br/>下一行<li>项</li>", {"粗体", "下一行", "项"}},
      {"a\t\t b。。c！d?e;f；g\r\nh", {"a b", "c", "d", "e", "f", "g", "h"}},
      {"&lt;p&gt;x", {"<p>x"}},  // references decoded after the markup is gone
      {"a&#10;b", {"a", "b"}},   // and before the split
      {"  \u3000 。 ", {}},
      {"<P CLASS=\"x\">大写</P>", {"大写"}},
  };
  for (const Case& c : cases) EXPECT_EQ(reviewLines(c.description), c.want) << c.description;
}

// Nothing is trimmed, dropped or labelled here, so the empty brand and the empty option stay. Each
// of the four tags turns into one space, inline ones included, which gives " 粗 &体 段 " with blanks
// at both ends.
TEST_F(SourceReviewTest, BuildRiskFieldsRawOrder) {
  Product p = product("T", {tier("V", {"a", ""})}, {model("M", std::nullopt, "S")});
  p.description = "<b>粗</b>&amp;体<p>段</p>";
  p.attributes.brand = "";
  p.attributes.attrs = std::map<std::string, std::string>{{"k", "v"}};
  EXPECT_EQ(buildRiskFields(p), (Fields{{"title", "T"},
                                        {"description", " 粗 &体 段 "},
                                        {"brand", ""},
                                        {"variation", "V"},
                                        {"variation", "a"},
                                        {"variation", ""},
                                        {"model", "M"},
                                        {"model", "S"},
                                        {"attr", "k"},
                                        {"attr", "v"}}));
}

// Either a colour label or a bag word allows the rewrite, and the colour must be the whole option:
// 咖啡豆 stays. Folding serves the match only, so 顏色分類 keeps its traditional spelling in the result.
TEST_F(SourceReviewTest, LuggageOptionRewrite) {
  struct Case {
    std::string key;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"attr", "颜色：巧克力", "颜色：颜色款"},
      {"variation", "奶茶【行李袋】", "颜色款【行李袋】"},
      {"model", "咖啡 (背包)", "颜色款 (背包)"},
      {"model", " 配色: 奶茶 ", "配色: 颜色款"},               // trimmed first
      {"variation", "顏色分類：咖啡", "顏色分類：颜色款"},     // traditional label matches after folding
      {"attr", "款式：咖啡", "款式：咖啡"},                    // label is not a colour dimension
      {"attr", "款式：咖啡【背包】", "款式：颜色款【背包】"},  // the bag word suffices
      {"attr", "咖啡", "咖啡"},                                // neither label nor bag
      {"attr", "颜色：咖啡豆", "颜色：咖啡豆"},
      {"title", "颜色：咖啡", "颜色：咖啡"},  // other keys untouched
      {"description", "颜色：咖啡", "颜色：咖啡"},
  };
  for (const Case& c : cases) {
    const RiskField got = scanLuggageOption({c.key, c.text});
    EXPECT_EQ(got, (RiskField{c.key, c.want})) << c.key << " " << c.text;
  }
}

// The first two cases guard the rule that a title must exist; otherwise "every title names a bag"
// would hold for a list without titles. One title that names no bag, 水杯, is enough to refuse.
TEST_F(SourceReviewTest, DescribesLuggage) {
  EXPECT_FALSE(describesLuggage(Fields{}));
  EXPECT_FALSE(describesLuggage(Fields{{"variation", "旅行包"}}));
  EXPECT_TRUE(describesLuggage(Fields{{"title", "大容量旅行袋"}, {"model", "x"}}));
  EXPECT_TRUE(describesLuggage(Fields{{"title", "旅行包"}, {"title", "運動包"}}));  // folded
  EXPECT_FALSE(describesLuggage(Fields{{"title", "旅行包"}, {"title", "水杯"}}));
}

TEST_F(SourceReviewTest, UniqueRiskFields) {
  // Trimming comes before the comparison, so "  包 " and "包" are one title. The model 包 survives
  // because its key differs.
  EXPECT_EQ(uniqueRiskFields(Fields{{"title", "  包 "}, {"title", "包"}, {"brand", ""}, {"model", "包"}}),
            (Fields{{"title", "包"}, {"model", "包"}}));
  // The ideographic space and the no-break space are trimmed as well, which makes the second entry
  // equal to the first. The later repeat of x goes too, although y stands between them.
  EXPECT_EQ(uniqueRiskFields(Fields{{"a", "x"}, {"a", "\u3000x\u00A0"}, {"a", "y"}, {"a", "x"}}),
            (Fields{{"a", "x"}, {"a", "y"}}));
  // Pairs are told apart exactly: key and text never run into one another.
  EXPECT_EQ(uniqueRiskFields(Fields{{"ab", "c"}, {"a", "bc"}}), (Fields{{"ab", "c"}, {"a", "bc"}}));

  // Texts made only of blanks trim to empty and are dropped, which leaves the empty list whose
  // encoding is checked next: null, with the empty `beforeEdit` left out.
  const Fields none = uniqueRiskFields(Fields{{"title", " "}, {"brand", ""}, {"model", "\t\n"}});
  EXPECT_TRUE(none.empty());
  SourceReview r;
  r.fields = none;
  EXPECT_EQ(json::marshalOrEmpty(r), R"({"fields":null})");
  EXPECT_TRUE(reviewFields(Product{}, true).empty());
}

// The comparison covers the whole string: the shortened "pd" and "pinduo" fail, and so does a name
// with a blank before or after it.
TEST_F(SourceReviewTest, IsPDD) {
  struct Case {
    std::string platform;
    bool want;
  };
  const Case cases[] = {
      {"pdd", true},   {"PDD", true}, {"Pinduoduo", true}, {"PINDUODUO", true}, {"拼多多", true}, {" pdd", false},
      {"pdd ", false}, {"", false},   {"shopee", false},   {"拼多多 ", false},  {"pd", false},    {"pinduo", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPDD(c.platform), c.want) << "'" << c.platform << "'";
}

// The members of a collection submit that the collected-source review reads.
struct FakeRequest {
  // Present only when the marketplace sent its own attributes; a value here adds a second group of
  // fields after those of the request itself. The template reads members by name, so their order
  // in this struct is free.
  std::optional<Attributes> sourceAttributes;
  SourceInfo source;
  std::string name;
  std::string description;
  std::optional<std::vector<Variation>> variations;
  std::optional<std::vector<Model>> models;
  std::string categoryId;
  std::string categoryName;
  std::optional<std::vector<std::string>> categoryPath;
  std::string brand;
  std::optional<std::map<std::string, std::string>> attrs;
};

TEST_F(SourceReviewTest, SourceFromCollection) {
  FakeRequest r;
  r.source.platform = "shopee";
  r.name = "旅行包";
  r.description = "外观大方。内含赠品";
  r.variations = std::vector<Variation>{tier("颜色", {"咖啡"})};
  r.models = std::vector<Model>{model("咖啡")};
  r.categoryId = "9";
  r.brand = "无";
  r.attrs = std::map<std::string, std::string>{{"材质", "尼龙"}};
  // A full listing makes no difference: the platform alone decides whether there is a record.
  EXPECT_EQ(sourceFromCollection(r), std::nullopt);

  r.source.platform = "pdd";
  Attributes source;
  source.categoryId = "9";  // repeats the request's: deduplicated
  source.categoryPath = std::vector<std::string>{"箱包", "旅行包"};
  source.brand = "牌子";
  // Has no entry in the expected list, since the condition is not among the screened fields.
  source.condition = "used";
  source.attrs = std::map<std::string, std::string>{{"材质", "尼龙"}, {"产地", "浙江"}};
  r.sourceAttributes = source;
  std::optional<SourceReview> got = sourceFromCollection(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->beforeEdit.empty());
  // The request's own source form comes first and the source attributes follow, with duplicates
  // removed across both. The second 材质：尼龙 and the second category id 9 therefore vanish, while the
  // differing brand 牌子 is kept beside 无. 外观大方 is missing because it is no context sentence.
  EXPECT_EQ(got->fields, (Fields{{"title", "旅行包"},
                                 {"brand", "无"},
                                 {"variation", "颜色"},
                                 {"variation", "颜色：咖啡"},
                                 {"model", "颜色：咖啡"},
                                 {"attr", "材质：尼龙"},
                                 {"sourceCategoryID", "9"},
                                 {"description", "内含赠品"},
                                 {"brand", "牌子"},
                                 {"attr", "产地：浙江"},
                                 {"sourceCategory", "箱包 / 旅行包"}}));

  // An empty request from the right platform still gives a record, which differs from the nullopt
  // of another platform.
  FakeRequest empty;
  empty.source.platform = "拼多多";
  got = sourceFromCollection(empty);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::marshalOrEmpty(*got), R"({"fields":null})");
}

TEST_F(SourceReviewTest, MergeSource) {
  SourceReview old;
  old.beforeEdit = {{"title", "旧标题"}};
  old.fields = {{"title", "包"}, {"model", "A"}};
  SourceReview fresh;
  fresh.beforeEdit = {{"title", "不会保留"}};
  fresh.fields = {{"model", "A"}, {"model", "B"}, {"title", "包 "}};

  EXPECT_EQ(mergeSource(std::nullopt, std::nullopt), std::nullopt);
  // A record that stands alone is returned untouched, not passed through uniqueRiskFields: `fresh`
  // keeps the trailing blank of "包 " in the next check.
  EXPECT_EQ(mergeSource(old, std::nullopt), old);
  EXPECT_EQ(mergeSource(std::nullopt, fresh), fresh);

  // Old fields go first, so their order is stable when a product is collected again. From `fresh`
  // only model B is new: A repeats, and "包 " trims to the stored title. The old `beforeEdit` wins
  // over the fresh one.
  std::optional<SourceReview> merged = mergeSource(old, fresh);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->beforeEdit, old.beforeEdit);
  EXPECT_EQ(merged->fields, (Fields{{"title", "包"}, {"model", "A"}, {"model", "B"}}));
}

}  // namespace
}  // namespace kelo
