// Candidate ranking: grams, replacers, the index weights, the query's weights
// and rule boosts, the accessory rules, the order of the answer and the saved
// candidate.
#include "desk/listing/category/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desk/tests/listing/category/fixture.h"

namespace kelo::desk {
namespace {

using testing::fixtureCatalog;
using testing::fixtureDocument;

// Keeps the order of the answer, so a comparison with a list checks the ranking and not just which
// leaves came back.
std::vector<int64_t> idsOf(const std::vector<catalogSuggestion>& s) {
  std::vector<int64_t> out;
  for (const catalogSuggestion& c : s) out.push_back(c.id);
  return out;
}

// Ignores the rank, for tests that ask whether a rule left a leaf out and not where it came.
bool holds(const std::vector<catalogSuggestion>& s, int64_t id) {
  return std::any_of(s.begin(), s.end(), [&](const catalogSuggestion& c) { return c.id == id; });
}

// The other fields keep their defaults, so hints, attributes, an object name or a saved id take
// part just where a test sets them.
ClassifyCategoryReq titled(std::string title) {
  ClassifyCategoryReq r;
  r.title = std::move(title);
  return r;
}

// The fixture with a plain glove leaf whose id sorts before the kitchen one.
const leafCatalog& withGloves() {
  // Leaf 100150 hangs under a root of its own, so it shares the glove word with leaf 101225 but
  // not the path. The catalog is static because callers hold a reference to it.
  static const std::vector<TwCatalogRow> extra = {{-41, 0, "機車類", true}, {100150, -41, "手套", false}};
  static const leafCatalog cat = leafCatalog::fromDocument(fixtureDocument(extra));
  return cat;
}

// A gram that is absent reads as 0, so an expected 0 below means that the query does not hold the
// gram.
double weightOf(const std::vector<std::pair<std::string, double>>& q, std::string_view gram) {
  for (const auto& [g, w] : q)
    if (g == gram) return w;
  return 0;
}

TEST(CategoryGrams, LettersAndDigitsOnly) {
  const struct {
    const char* text;
    // Grams are runs of two and three characters inside one word, sorted and without duplicates.
    // "usb3" gives us, sb, b3, usb and sb3; the "0" behind the dot is a word of one character and
    // gives nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"usb3.0 充电线", {"b3", "sb", "sb3", "us", "usb", "充电", "充电线", "电线"}},
      {"猫 狗、鱼/&虾", {}},
      {"垃圾袋＞支架", {"圾袋", "垃圾", "垃圾袋", "支架"}},  // byte order
      {"ab-ab ab", {"ab"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogGrams(c.text), c.want) << c.text;
  EXPECT_EQ(catalogGrams(searchCatText("ÉCRAN")), catalogGrams("écran")) << "lower case per code point";
  // Five characters give four pairs and three triples, 7 in all. Counting the six bytes would give
  // 5 + 4 = 9.
  EXPECT_EQ(catalogGrams("écran").size(), 7u);
  // The lone first byte of 线 stands between 充电 and 头. Were it skipped instead of ending the word,
  // 电头 and 充电头 would turn up as grams.
  const std::string cut = std::string("充电") + std::string("线").substr(0, 1) + "头";
  EXPECT_EQ(catalogGrams(cut), (std::vector<std::string>{"充电"})) << "an invalid byte ends a word";
}

TEST(CategoryReplacers, LeftToRightFirstListedWins) {
  const struct {
    const char* in;
    const char* gifts;
    const char* fillers;
  } cases[] = {
      {"旅游纪念品杯", " 杯", "旅游纪念品杯"},
      {"旅游纪念杯", " 杯", "旅游纪念杯"},
      {"景区纪念品", " ", "景区纪念品"},
      {"礼品物", " 物", "礼品物"},
      {"礼物品", " 品", "礼物品"},
      {"一次性多功能家用拖把", "一次性多功能家用拖把", "   拖把"},
      {"生日礼物加厚", " 加厚", "生日礼物 "},
      {"", "", ""},
  };
  // A matched word becomes one space, so its neighbours do not fuse into new grams. 旅游纪念品杯 leaves
  // a single space before 杯: taking the shorter 旅游纪念 first would leave 品 behind. Three filler
  // words in a row leave three spaces.
  for (const auto& c : cases) {
    EXPECT_EQ(replaceGiftWords(c.in), c.gifts) << c.in;
    EXPECT_EQ(replaceFillerWords(c.in), c.fillers) << c.in;
  }
  // Pins the table sizes, so adding or dropping an entry fails here even when no case touches it.
  EXPECT_EQ(giftWords().size(), 12u);
  EXPECT_EQ(fillerWords().size(), 10u);
  EXPECT_EQ(titleBoostRules().size(), 12u);
  EXPECT_EQ(wrongObjectRules().size(), 21u);
}

TEST(CategoryIndex, WeightsAndLeftOutLeaves) {
  const leafCatalog& cat = fixtureCatalog();
  // Counts the whole leaf table, including the catch-all and ambiguous leaves that have no
  // postings.
  const double n = static_cast<double>(cat.leaves().size());
  const GramIndex& index = cat.gramIndex();
  // Gives nullopt for a leaf that is not listed under the gram, which keeps "not indexed" apart
  // from a weight of 0.
  auto posting = [&](std::string_view gram, int64_t id) -> std::optional<double> {
    auto it = index.find(std::string(gram));
    if (it == index.end()) return std::nullopt;
    for (const candidatePosting& p : it->second)
      if (p.id == id) return p.weight;
    return std::nullopt;
  };
  // The number of leaves listed under the gram. at() throws for an unknown gram, so a missing one
  // fails the test instead of dividing by zero.
  auto df = [&](std::string_view gram) { return static_cast<double>(index.at(std::string(gram)).size()); };
  ASSERT_TRUE(posting("垃圾", 101208));
  // A gram of the leaf's name counts 1.0, scaled up the rarer it is. With 30 leaves, for example,
  // and 2 of them holding 垃圾, the weight would be log(1 + 30 / 2), about 2.77.
  EXPECT_DOUBLE_EQ(*posting("垃圾", 101208), 1.0 * std::log(1 + n / df("垃圾")));
  EXPECT_EQ(df("垃圾"), 2);
  ASSERT_TRUE(posting("清洁", 101208));
  // A gram found just in the path counts 0.22 instead of 1.0, so with the same 30 leaves and 2
  // holders it would weigh about 0.61.
  EXPECT_DOUBLE_EQ(*posting("清洁", 101208), 0.22 * std::log(1 + n / df("清洁")));
  // 保健 stands twice in this leaf's path, in the root and in the group name, yet it is weighed
  // once.
  EXPECT_DOUBLE_EQ(*posting("保健", 100005), 0.22 * std::log(1 + n / df("保健")));
  EXPECT_FALSE(posting("保健", 100007)) << "a catch-all leaf is not indexed";
  EXPECT_FALSE(posting("重复", 102600)) << "ambiguous leaves are not indexed";
  EXPECT_FALSE(posting("重复", 102601));
  // The check compares the pointers that leaf() returns, which follow table order because the
  // leaves lie in one table. Ids would not do, since table order need not be id order.
  for (const auto& [gram, postings] : index) {
    EXPECT_TRUE(std::is_sorted(
        postings.begin(), postings.end(),
        [&](const candidatePosting& a, const candidatePosting& b) { return cat.leaf(a.id) < cat.leaf(b.id); }))
        << gram << " postings in table order";
  }
}

TEST(CategoryQuery, WeightsOfEachStepAreNeverLowered) {
  const leafCatalog& cat = fixtureCatalog();
  {
    // Several steps reach the same grams here: title 1.0, boost 2.5, hints and attributes 0.35. A
    // gram ends with the largest weight offered, neither the sum nor the last one.
    ClassifyCategoryReq r = titled("纸巾盒 生日礼物");
    r.hints = {"纸巾=抽取式"};
    r.attrs = {{"材质", "塑料收纳"}};
    const auto q = candidateQuery(cat, r);
    EXPECT_DOUBLE_EQ(weightOf(q, "纸巾"), 1.0) << "a title gram keeps 1.0 though a hint has it";
    // 卫生 is not in the title, so a boost adds grams of its own besides raising those already
    // there.
    EXPECT_DOUBLE_EQ(weightOf(q, "卫生"), 2.5) << "the tissue-box boost";
    EXPECT_DOUBLE_EQ(weightOf(q, "纸收纳"), 2.5);
    EXPECT_DOUBLE_EQ(weightOf(q, "收纳"), 2.5) << "the boost outweighs the attribute";
    EXPECT_DOUBLE_EQ(weightOf(q, "抽取"), 0.35);
    EXPECT_DOUBLE_EQ(weightOf(q, "塑料"), 0.35);
    EXPECT_DOUBLE_EQ(weightOf(q, "材质"), 0) << "attribute keys are not read";
    EXPECT_DOUBLE_EQ(weightOf(q, "礼物"), 0) << "gift words are stripped from the title grams";
    // The pairs are ordered by gram, so the query does not depend on the order in which the steps
    // added them.
    EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
  }
  {
    ClassifyCategoryReq r = titled("花洒支架 浴室");
    // 浴室 is offered three weights: 1.0 as a title word, 2.5 by the boost and 4.0 as the object
    // name.
    r.identity.name = "浴室";
    const auto q = candidateQuery(cat, r);
    EXPECT_DOUBLE_EQ(weightOf(q, "浴室"), 4.0) << "an object-name gram keeps 4.0 against the 2.5 boost";
    // Neither the title nor the name holds 水料, so its weight comes from the boost alone.
    EXPECT_DOUBLE_EQ(weightOf(q, "水料"), 2.5);
  }
  {
    ClassifyCategoryReq r = titled("好用 收纳");
    r.identity.name = "垃圾袋";  // indexed under one leaf: its name grams join at 4.0
    EXPECT_DOUBLE_EQ(weightOf(candidateQuery(cat, r), "圾袋"), 4.0);
    r.identity.name = "座椅及座椅套";  // two leaves: only the name's own grams
    EXPECT_DOUBLE_EQ(weightOf(candidateQuery(cat, r), "座椅"), 4.0);
  }
  {
    // The rule needs both a glove word and a housework word such as 洗碗 or 家务. Either one alone
    // adds no 厨房 gram.
    const struct {
      const char* title;
      double kitchen;
    } gloves[] = {{"洗碗手套", 0.85}, {"手套 家务", 0.85}, {"手套", 0}, {"洗碗 抹布", 0}};
    for (const auto& g : gloves)
      EXPECT_DOUBLE_EQ(weightOf(candidateQuery(cat, titled(g.title)), "厨房"), g.kitchen) << g.title;
  }
}

TEST(CategoryRanking, KitchenGloveRuleRaisesTheKitchenLeaf) {
  const leafCatalog& cat = withGloves();
  // On 手套 alone the two leaves tie, as the next check shows. The 厨房 gram at 0.85 breaks the tie
  // for 101225 against the id order.
  EXPECT_EQ(idsOf(rankedSuggestions(cat, titled("洗碗 手套"), 2)), (std::vector<int64_t>{101225, 100150}));
  EXPECT_EQ(idsOf(rankedSuggestions(cat, titled("手套"), 2)), (std::vector<int64_t>{100150, 101225}))
      << "equal scores: lower id first";
}

TEST(CategoryRanking, AccessoryRulesRuleLeavesOut) {
  const leafCatalog& cat = fixtureCatalog();
  // Several leaves come in pairs of titles sharing the leaf's word: 垃圾袋, 厕所用纸 or 长夹 suggests the
  // leaf until 支架, 纸巾盒 or 垃圾夹 joins it. A rule drops the leaf from the answer instead of lowering
  // its score.
  const struct {
    const char* title;
    int64_t leaf;
    bool suggested;
  } cases[] = {
      {"垃圾袋 加厚 大号", 101208, true},    {"垃圾袋支架 垃圾袋 免打孔", 101208, false},
      {"婴儿 围兜 口水巾", 101010, true},    {"成人 围兜 口水巾", 101010, false},
      {"老年人 围嘴 口水巾", 101010, false}, {"婴儿 围兜 围裙", 101225, true},
      {"成人围兜 围裙", 101225, false},      {"纸巾盒 厕所用纸", 101212, false},
      {"厕所用纸 卷纸", 101212, true},       {"垃圾夹 长夹", 100342, false},
      {"长夹 钱包", 100342, true},           {"键帽 键盘", 101999, false},
  };
  // Up to 12 suggestions are asked for, so a leaf that merely ranks second or third still shows.
  // With a limit of 1 its absence would prove nothing about the rules.
  for (const auto& c : cases)
    EXPECT_EQ(holds(rankedSuggestions(cat, titled(c.title), 12), c.leaf), c.suggested) << c.title;
}

// Asks the rule check directly, without scores or a limit, so a verdict here cannot be hidden by a
// leaf that shares no gram with the title.
TEST(CategoryRanking, WrongObjectTable) {
  const leafCatalog& cat = fixtureCatalog();
  // A rule can need two words together. 围兜 alone and 成人 with 口水巾 leave 101010 untouched, while 成人
  // with 围兜 rules it out in the ranking test above.
  const struct {
    const char* title;
    int64_t leaf;
    bool wrong;
  } cases[] = {
      {"餐椅套 弹力", 101171, true},  {"餐椅套 弹力", 101423, true},    {"餐椅套 弹力", 102519, true},
      {"椅子", 101171, false},        {"拾物器", 101207, true},         {"捡垃圾 工具", 101798, true},
      {"垃圾钳", 101798, false},      {"面膜硅胶罩", 100898, true},     {"干湿温度表", 100423, true},
      {"吹风机收纳架", 101665, true}, {"喷头莲蓬头支架", 101137, true}, {"纸巾架", 101211, true},
      {"香水抽取器", 100661, true},   {"香水取液器", 100332, true},     {"桶膜", 101135, true},
      {"足浴袋", 101205, true},       {"泡脚袋", 100171, true},         {"马桶隔脏垫", 101131, true},
      {"一次性马桶垫", 101140, true}, {"马桶隔脏垫", 101002, true},     {"成人 围兜", 101002, true},
      {"成人 口水巾", 101010, false}, {"围兜", 101010, false},
  };
  for (const auto& c : cases) {
    const catalogLeaf* l = cat.leaf(c.leaf);
    ASSERT_TRUE(l) << c.leaf;
    // The title is folded first because the check takes text in its matching form, the same form
    // as the leaf's search fields.
    EXPECT_EQ(wrongCategoryObject(searchCatText(c.title), *l), c.wrong) << c.title << " / " << c.leaf;
  }
  catalogLeaf none;
  // Title and name pair up like the 垃圾袋 rack case of the ranking test, so a match on the name
  // alone would give true.
  none.searchName = "垃圾袋";
  EXPECT_FALSE(wrongCategoryObject("垃圾袋支架", none)) << "a leaf with id 0";
}

TEST(CategoryRanking, OrderCountsAndEmptyQueries) {
  const leafCatalog& cat = fixtureCatalog();
  EXPECT_TRUE(rankedSuggestions(cat, titled("猫 狗 鱼 A B"), 6).empty()) << "one-character words give no grams";
  EXPECT_TRUE(rankedSuggestions(cat, titled(""), 6).empty());
  EXPECT_EQ(idsOf(rankedSuggestions(cat, titled("马桶"), 6)), (std::vector<int64_t>{101002, 101131, 101140}))
      << "only three leaves score; equal scores by id";
  // A limit of 0 means no suggestions, not an unlimited number.
  EXPECT_TRUE(rankedSuggestions(cat, titled("马桶"), 0).empty());
  // These two leaves share a name but differ in path, so they are not ambiguous and both are
  // suggested.
  EXPECT_EQ(idsOf(rankedSuggestions(cat, titled("座椅及座椅套"), 6)), (std::vector<int64_t>{101423, 102519}));
  EXPECT_TRUE(rankedSuggestions(cat, titled("重复品项"), 6).empty()) << "ambiguous leaves are never suggested";
  EXPECT_TRUE(rankedSuggestions(cat, titled("营养品 其他"), 6).size() == 2) << "the catch-all sibling is not";

  const std::vector<catalogSuggestion> s = rankedSuggestions(cat, titled("乳清蛋白粉 运动"), 1);
  ASSERT_EQ(s.size(), 1u);
  // The path goes out as stored, in Traditional characters joined by ＞, not in the folded form
  // used for matching.
  EXPECT_EQ(json::marshalOrEmpty(s[0]),
            R"({"group":2,"id":100005,"path":"保健＞保健食品、營養品＞乳清蛋白、運動能量補給品"})");

  ClassifyCategoryReq hinted = titled("好物");
  // The hint's grams weigh just 0.35, which is enough when no title gram points elsewhere.
  hinted.hints = {"用途=垃圾袋"};
  EXPECT_EQ(rankedSuggestions(cat, hinted, 1).front().id, 101208) << "a hint alone can point to a leaf";
  ClassifyCategoryReq byName = titled("好物 推荐");
  byName.identity.name = "垃圾袋";
  // 101208 matches 垃圾, 圾袋 and 垃圾袋 at 4.0 each. 101207 shares 垃圾 alone and so comes second.
  EXPECT_EQ(idsOf(rankedSuggestions(cat, byName, 6)), (std::vector<int64_t>{101208, 101207}));
}

// The leaf pointer and ok answer two questions: whether the saved id is a leaf of the catalog, and
// whether that leaf may stand for this title. A rule against the title, a catch-all leaf or an
// ambiguous one keeps the pointer but clears ok.
TEST(CategorySavedCandidate, Verdicts) {
  const leafCatalog& cat = fixtureCatalog();
  const struct {
    int64_t saved;
    const char* title;
    bool found;
    bool ok;
  } cases[] = {
      {100342, "长夹 钱包", true, true}, {100342, "垃圾夹 不锈钢", true, false},
      {100007, "乳清蛋白", true, false}, {102600, "重复品项", true, false},
      {0, "长夹", false, false},         {999999, "长夹", false, false},
      {-2, "营养品", false, false},
  };
  for (const auto& c : cases) {
    ClassifyCategoryReq r = titled(c.title);
    r.savedID = c.saved;
    const SavedCandidate got = savedCandidate(cat, r);
    EXPECT_EQ(got.leaf != nullptr, c.found) << c.saved << " " << c.title;
    if (got.leaf) {
      EXPECT_EQ(got.leaf->id(), c.saved);
    }
    EXPECT_EQ(got.ok, c.ok) << c.saved << " " << c.title;
  }
}

TEST(CategoryRecords, JsonForms) {
  ClassifyCategoryReq r = titled("");
  // The saved id and the object name are set on purpose: neither may appear in the JSON below. The
  // title is written even when it is empty.
  r.savedID = 5;
  r.identity.name = "x";
  EXPECT_EQ(json::marshalOrEmpty(r), R"({"title":""})") << "only the title when the rest is empty";
  // Given as b, a and written as a, b, so the JSON does not depend on the order of insertion.
  r.attrs = {{"b", "2"}, {"a", "1"}};
  r.hints = {"品牌=无"};
  r.objectSummary = "s";
  EXPECT_EQ(json::marshalOrEmpty(r),
            R"({"objectSummary":"s","title":"","attrs":{"a":"1","b":"2"},"hints":["品牌=无"]})");

  ClassifyCategoryResp resp;
  // The decision is filled in but must stay out of the JSON. An empty path is written as null,
  // while an absent suggestion and a false needsReview are left out.
  resp.decision = "trace";
  EXPECT_EQ(json::marshalOrEmpty(resp), R"({"path":null,"name":"","raw":"","categoryId":0})");
  resp.suggestion = CategoryNode{100005, {"保健"}};
  resp.needsReview = true;
  EXPECT_EQ(
      json::marshalOrEmpty(resp),
      R"({"suggestion":{"id":100005,"path":["保健"]},"needsReview":true,"path":null,"name":"","raw":"","categoryId":0})");
  // Keys match without regard to case, so TITLE and Attrs reach their fields. The savedID key is
  // skipped without an error.
  json::Value back = json::Value::parse(R"({"TITLE":"t","Attrs":{"k":"v"},"savedID":9})");
  ClassifyCategoryReq decoded;
  ASSERT_TRUE(json::decode(back, decoded).ok());
  EXPECT_EQ(decoded.title, "t");
  EXPECT_EQ(decoded.attrs.at("k"), "v");
  EXPECT_EQ(decoded.savedID, 0) << "savedID has no JSON form";
}

}  // namespace
}  // namespace kelo::desk
