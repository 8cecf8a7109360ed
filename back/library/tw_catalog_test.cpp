// Taiwan listing catalog: decoding and its rules, the name normalisation, the
// category check on a small catalog with the irregular names, the shipped file.
#include "back/library/tw_catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/log.h"

namespace kelo {
namespace {

// Carries the marketplace's irregular forms: " / " and "/ " inside names, a
// line feed, "／" in a top-level name, plus refused leaves and subtrees and a
// look-alike of a refused subtree that is not one.
constexpr std::string_view kSmallCatalog = R"({"leafCount": 11, "rows": [
  [-1,0,"保健",true], [-2,-1,"保健食品、營養品",true],
  [-3,0,"男鞋",true],
  [-4,0,"家用電器",true], [-5,-4,"居安與家用零件",true],
  [-6,0,"居家生活",true], [-7,-6,"鍋具、餐廚／烘焙／咖啡用具、廚房收納",true],
  [-8,0,"母嬰用品",true],
  [-9,0,"時尚配件",true], [-10,-9,"珠寶 / 貴金屬",true],
  [-11,0,"寵物",true], [-12,-11,"寵物食品",true], [-13,-11,"寵物食品器具",true],
  [-14,0,"美食、伴手禮",true], [-15,-14,"零食",true],
  [-16,0,"汽機車百貨／交通用品",true], [-17,-16,"汽機車美容用品",true],
  [100003,-2,"順暢保養食品",false],
  [100065,-3,"懶人鞋/ 穆勒鞋",false],
  [100155,-10,"黃金 / 鉑金 / K金",false],
  [100213,-5,"電源插座/\n延長線",false],
  [100660,-15,"餅乾",false],
  [100906,-12,"狗飼料",false],
  [100930,-13,"碗",false],
  [101236,-7,"打火機與相關配件",false],
  [101728,-8,"玩具/運動、戶外玩具/聲光玩具槍",false],
  [102612,-17,"輪胎及鋁圈保養用品",false],
  [102612,-17,"輪胎及鋁圈保養用品",false],
  [100007,-2,"其他",false]
]})";

// Parsed once and shared by the tests that need a catalog with known content, so they do not
// depend on the rows of the built-in table.
const TwListingNames& smallCatalog() {
  static const TwListingNames names = [] {
    Result<TwListingNames> r = parseTwCatalog(kSmallCatalog);
    // A failed parse gives an empty map instead of reading a missing value; the category tests
    // then fail with unknown-id findings.
    return r.ok() ? *r : TwListingNames{};
  }();
  return names;
}

// Checks that names are joined with "/" and otherwise kept exactly, including inner blanks and the
// line feed. Normalising belongs to the comparison, not to the stored path.
TEST(TwCatalogParse, BuildsStoredPathsByteForByte) {
  Result<TwListingNames> r = parseTwCatalog(kSmallCatalog);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The document has twelve leaf rows but eleven distinct ids, and leafCount records the latter.
  EXPECT_EQ(r->size(), 11u);  // the repeated 102612 counts once
  const std::pair<std::string, std::string> rows[] = {
      {"100003", "保健/保健食品、營養品/順暢保養食品"},
      {"100065", "男鞋/懶人鞋/ 穆勒鞋"},
      {"100155", "時尚配件/珠寶 / 貴金屬/黃金 / 鉑金 / K金"},
      {"100213", "家用電器/居安與家用零件/電源插座/\n延長線"},
      {"101236", "居家生活/鍋具、餐廚／烘焙／咖啡用具、廚房收納/打火機與相關配件"},
      {"102612", "汽機車百貨／交通用品/汽機車美容用品/輪胎及鋁圈保養用品"},
  };
  for (const auto& [id, path] : rows) {
    auto it = r->find(id);
    // ASSERT leaves the test here, because the next line would otherwise read through the end
    // iterator.
    ASSERT_NE(it, r->end()) << id;
    EXPECT_EQ(it->second, path) << id;
  }
  EXPECT_EQ(r->count("-1"), 0u) << "inner nodes are not listing categories";
}

// Each document breaks one rule of the parser, and all must give the same message.
TEST(TwCatalogParse, RefusesBrokenDocuments) {
  // Some cases turn on order or counting. In "parent after child" the row -2 names -1 before that
  // row has been read, so the lookup fails. In "leaf as parent" 100003 is known as a leaf, but
  // leaves are not entered among the inner nodes. "a repeated id counts once" has two leaf rows
  // with one id, which makes 1 against a recorded 2. The count 2089 is one above the full list and
  // is refused before the rows are looked at.
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"not JSON", R"({"leafCount": 1, "rows": [)"},
      {"an array", R"([[-1,0,"a",true],[100003,-1,"b",false]])"},
      {"no count", R"({"rows": [[-1,0,"a",true],[100003,-1,"b",false]]})"},
      {"count as text", R"({"leafCount": "1", "rows": [[-1,0,"a",true],[100003,-1,"b",false]]})"},
      {"no rows", R"({"leafCount": 0})"},
      {"fewer leaves than recorded", R"({"leafCount": 2, "rows": [[-1,0,"a",true],[100003,-1,"b",false]]})"},
      {"more leaves than recorded", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,"b",false],
                                       [100004,-1,"c",false]]})"},
      {"a repeated id counts once", R"({"leafCount": 2, "rows": [[-1,0,"a",true],[100003,-1,"b",false],
                                       [100003,-1,"b",false]]})"},
      {"count above the full list", R"({"leafCount": 2089, "rows": []})"},
      {"negative count", R"({"leafCount": -1, "rows": []})"},
      {"short row", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,"b"]]})"},
      {"long row", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,"b",false,1]]})"},
      {"id as text", R"({"leafCount": 1, "rows": [[-1,0,"a",true],["100003",-1,"b",false]]})"},
      {"flag as number", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,"b",0]]})"},
      {"name as number", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,7,false]]})"},
      {"unknown parent", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-2,"b",false]]})"},
      {"parent after child", R"({"leafCount": 1, "rows": [[-2,-1,"b",true],[-1,0,"a",true],[100003,-2,"c",false]]})"},
      {"leaf as parent", R"({"leafCount": 2, "rows": [[-1,0,"a",true],[100003,-1,"b",false],
                            [100004,100003,"c",false]]})"},
      {"leaf at the root", R"({"leafCount": 1, "rows": [[100003,0,"b",false]]})"},
      {"inner node after a leaf", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100003,-1,"b",false],
                                     [-2,-1,"c",true]]})"},
      {"inner node with a positive id", R"({"leafCount": 1, "rows": [[5,0,"a",true],[100003,5,"b",false]]})"},
      {"repeated inner id", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[-1,0,"b",true],[100003,-1,"c",false]]})"},
      {"leaf id below the range", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[100002,-1,"b",false]]})"},
      {"leaf id above the range", R"({"leafCount": 1, "rows": [[-1,0,"a",true],[102613,-1,"b",false]]})"},
  };
  for (const auto& c : cases) {
    Result<TwListingNames> r = parseTwCatalog(c.doc);
    // The text behind << names the failing case, as all cases share this line.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().message(), kTwCatalogInvalid) << c.what;
  }
  // Counterpart to the cases 100002 and 102613 above: the ids just inside the range must pass.
  const char* boundaries = R"({"leafCount": 2, "rows": [[-1,0,"a",true],[100003,-1,"b",false],[102612,-1,"c",false]]})";
  EXPECT_TRUE(parseTwCatalog(boundaries).ok()) << "both ends of the id range are leaves";
}

// Pins down what counts as a separator and which blanks disappear, since the category check
// compares names in this form.
TEST(TwCatalogNormalize, SeparatorsAndBlanks) {
  // "a->b" gives "a-/b" because every ">" is a separator, even within an arrow. Around "／" the
  // blanks stay, as it is part of a name. The ideographic space and the no-break space are trimmed
  // like ASCII blanks. The literal is split after \x80 because a hex escape takes in all following
  // hex digits, and "a" is one.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"/", "/"},
      {" 保健 > 保健食品、營養品 > 順暢保養食品 ", "保健/保健食品、營養品/順暢保養食品"},
      {"保健＞保健食品、營養品›順暢保養食品", "保健/保健食品、營養品/順暢保養食品"},
      {"男鞋/懶人鞋/ 穆勒鞋", "男鞋/懶人鞋/穆勒鞋"},
      {"汽機車百貨／交通用品", "汽機車百貨／交通用品"},
      {" 汽機車百貨 ／ 交通用品 ", "汽機車百貨 ／ 交通用品"},
      {"a//b", "a//b"},
      {"a / / b", "a//b"},
      {"a->b", "a-/b"},
      {"\xE3\x80\x80"
       "a\xC2\xA0/\tb\n",
       "a/b"},
      {"電源插座/\n延長線", "電源插座/延長線"},
      {"珠寶 / 貴金屬", "珠寶/貴金屬"},
      {"K金 k金", "K金 k金"},
      {"外套, 風衣與背心", "外套, 風衣與背心"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedCategoryName(c.in), c.want) << c.in;
}

// Level and field are written as plain text rather than through the constants of the code under
// test, so a changed constant makes these tests fail.
UploadIssue finding(std::string message) {
  UploadIssue i;
  i.level = "error";
  i.message = std::move(message);
  i.field = "category";
  return i;
}
// The helpers from here to food repeat the full messages, so a change of wording in the check has
// to be made here as well.
UploadIssue noId() { return finding("缺少商品类目 ID，请在编辑页选择官方类目"); }
UploadIssue unknownId() { return finding("类目 ID 未收录在台湾站 2026-11-26 官方模板，请核对后重新选择"); }
UploadIssue noName(const std::string& c) { return finding("缺少商品类目名称，可按 ID 补全：" + c); }
// The argument is the stored path, not the normalised one, because the message quotes the catalog
// as it stands.
UploadIssue mismatch(const std::string& c) {
  return finding("类目名称或路径与官方 ID 不匹配，请在编辑页按 ID 补全或重新选类目。本 ID 对应：" + c);
}
UploadIssue refusedLeaf(const std::string& c) { return finding("类目属于本店不售的打火机及配件或玩具枪：" + c); }
UploadIssue food(const std::string& c) {
  return finding("类目属于本店不售的人用或宠物食饮范围：" + c + "。如实际是容器或配件，请核对商品并纠正类目。");
}

// Stored paths as the parser builds them, used for both the small and the built-in catalog. They
// must keep their odd blanks and full-width slashes, or the exact comparisons fail.
const std::string kHealth = "保健/保健食品、營養品/順暢保養食品";
const std::string kLoafer = "男鞋/懶人鞋/ 穆勒鞋";
const std::string kLighter = "居家生活/鍋具、餐廚／烘焙／咖啡用具、廚房收納/打火機與相關配件";
const std::string kToyGun = "母嬰用品/玩具/運動、戶外玩具/聲光玩具槍";
const std::string kGold = "時尚配件/珠寶 / 貴金屬/黃金 / 鉑金 / K金";

// Compares whole lists of findings, so their order counts too: the name or path finding comes
// first, then the refusal.
TEST(TwCatalogIssues, Table) {
  using Path = std::optional<std::vector<std::string>>;
  // The leaf name "順暢保養食品" passes with its full path but is a mismatch without one. The food
  // finding appears in both cases, because it depends on the id alone. "男鞋//懶人鞋/ 穆勒鞋" fails since
  // the empty part is kept when normalising. The two look-alike cases 100906 and 100930 differ in
  // their subtree: the first lies under "寵物/寵物食品/", the second under "寵物/寵物食品器具/", so only the
  // first is refused. A want of {} means that no finding is expected.
  const struct {
    const char* what;
    std::string id, name;
    Path path;
    std::vector<UploadIssue> want;
  } cases[] = {
      {"blanks around the id",
       " \xE3\x80\x80"
       "100003\t",
       kHealth,
       std::nullopt,
       {food(kHealth)}},
      {"id with a letter", "100003a", kHealth, std::nullopt, {unknownId()}},
      {"id not in the catalog", "100004", "", std::nullopt, {unknownId()}},
      {"inner node id", "-1", "保健", std::nullopt, {unknownId()}},
      {"empty id whatever the name", "", kHealth, Path({"保健", "保健食品、營養品", "順暢保養食品"}), {noId()}},
      {"blank id", "  ", "", std::nullopt, {noId()}},
      {"path written with > and blanks",
       "100003",
       " 保健 > 保健食品、營養品 > 順暢保養食品 ",
       Path({}),
       {food(kHealth)}},
      {"path written with ＞ and ›", "100003", "保健＞保健食品、營養品›順暢保養食品", std::nullopt, {food(kHealth)}},
      {"leaf name with matching path",
       "100003",
       "順暢保養食品",
       Path({"保健", "保健食品、營養品", "順暢保養食品"}),
       {food(kHealth)}},
      {"leaf name with padded path",
       "100003",
       " 順暢保養食品 ",
       Path({" 保健 ", "保健食品、營養品", " 順暢保養食品 "}),
       {food(kHealth)}},
      {"leaf name without path", "100003", "順暢保養食品", Path({}), {mismatch(kHealth), food(kHealth)}},
      {"leaf name, missing path", "100003", "順暢保養食品", std::nullopt, {mismatch(kHealth), food(kHealth)}},
      {"name other than the path's leaf",
       "100003",
       "其他",
       Path({"保健", "保健食品、營養品", "順暢保養食品"}),
       {mismatch(kHealth), food(kHealth)}},
      {"empty name",
       "100003",
       "",
       Path({"保健", "保健食品、營養品", "順暢保養食品"}),
       {noName(kHealth), food(kHealth)}},
      {"stored path as written", "100065", kLoafer, std::nullopt, {}},
      {"without the blank after the slash", "100065", "男鞋/懶人鞋/穆勒鞋", std::nullopt, {}},
      {"full path, path of another category",
       "100065",
       kLoafer,
       Path({"家用電器", "居安與家用零件"}),
       {mismatch(kLoafer)}},
      {"one level short", "100065", "男鞋/懶人鞋", std::nullopt, {mismatch(kLoafer)}},
      {"empty part between slashes", "100065", "男鞋//懶人鞋/ 穆勒鞋", std::nullopt, {mismatch(kLoafer)}},
      {"one blank path element is no path", "100065", kLoafer, Path({" "}), {}},
      {"two blank path elements", "100065", kLoafer, Path({" ", " "}), {mismatch(kLoafer)}},
      {"line feed left out", "100213", "家用電器/居安與家用零件/電源插座/延長線", std::nullopt, {}},
      {"blanks around every slash", "100155", "時尚配件 / 珠寶 / 貴金屬 / 黃金 / 鉑金 / K金", std::nullopt, {}},
      {"letter case counts", "100155", "時尚配件/珠寶/貴金屬/黃金/鉑金/k金", std::nullopt, {mismatch(kGold)}},
      {"refused leaf, correct name", "101236", kLighter, std::nullopt, {refusedLeaf(kLighter)}},
      {"refused leaf, empty name", "101236", "", std::nullopt, {noName(kLighter), refusedLeaf(kLighter)}},
      {"／ is not a separator",
       "101236",
       "居家生活/鍋具、餐廚/烘焙/咖啡用具、廚房收納/打火機與相關配件",
       std::nullopt,
       {mismatch(kLighter), refusedLeaf(kLighter)}},
      {"toy gun", "101728", kToyGun, std::nullopt, {refusedLeaf(kToyGun)}},
      {"pet food", "100906", "寵物/寵物食品/狗飼料", std::nullopt, {food("寵物/寵物食品/狗飼料")}},
      {"food category", "100660", "美食、伴手禮/零食/餅乾", std::nullopt, {food("美食、伴手禮/零食/餅乾")}},
      {"pet food look-alike", "100930", "寵物/寵物食品器具/碗", std::nullopt, {}},
      {"other health food", "100007", "保健/保健食品、營養品/其他", std::nullopt, {food("保健/保健食品、營養品/其他")}},
      {"plain leaf", "102612", "汽機車百貨／交通用品 > 汽機車美容用品 > 輪胎及鋁圈保養用品", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A fresh object per case, so no field carries over from the case before.
    Attributes a;
    a.categoryId = c.id;
    a.categoryName = c.name;
    a.categoryPath = c.path;
    // Set in every case although no expected finding mentions it: the brand must have no
    // influence.
    a.brand = "ignored";
    EXPECT_EQ(listingCategoryIssues(smallCatalog(), a), c.want) << c.what;
  }
}

// Accepts a complete or a partial built-in table, but demands a log line exactly when leaves are
// missing.
TEST(TwCatalogShipped, PassesStartUpCheckAndReportsItsSize) {
  std::vector<std::string> lines;
  // The sink writes into the local vector, so it must be removed before the test ends.
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // The check logs on each call, not just on the first parse, so it does not matter whether
  // another test has already loaded the table.
  Status st = checkTwListingCatalog();
  // Done ahead of the assertions: a failing ASSERT returns at once and would leave a sink that
  // refers to a destroyed vector.
  setLogSink(nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  const TwListingNames& names = twListingNames();
  // A table with no leaves would pass the start-up check with a log line, so emptiness is tested
  // separately.
  ASSERT_FALSE(names.empty());
  if (names.size() < static_cast<std::size_t>(kTwOfficialLeafCount)) {
    ASSERT_EQ(lines.size(), 1u);
    // The total is spelled out as 2088, which also ties the constant to the message.
    EXPECT_EQ(lines[0], "【启动】台湾站类目表不完整：收录 " + std::to_string(names.size()) + " / 2088 个叶子类目");
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// Looks up selected rows with irregular names in the built-in table, where blanks, commas and line
// feeds must survive unchanged.
TEST(TwCatalogShipped, HoldsTheQuotedRowsAsStored) {
  const TwListingNames& names = twListingNames();
  // The last row ends in "後箱/收納箱/後箱": a name that occurs twice in a path must not be merged.
  const std::pair<std::string, std::string> rows[] = {
      {"100003", kHealth},
      {"102612", "汽機車百貨／交通用品/汽機車美容用品/輪胎及鋁圈保養用品"},
      {"101236", kLighter},
      {"101728", kToyGun},
      {"100155", kGold},
      {"100229", "男生衣著/外套, 風衣與背心/冬季外套 / 大衣"},
      {"100065", kLoafer},
      {"100213", "家用電器/居安與家用零件/電源插座/\n延長線"},
      {"101799", "居家生活/五金修繕、電動工具/手工具組/釘子，螺絲和緊固件"},
      {"100005", "保健/保健食品、營養品/乳清蛋白、運動能量補給品"},
      {"102497", "汽機車百貨／交通用品/機車配件/機車百貨/後箱/收納箱/後箱"},
  };
  for (const auto& [id, path] : rows) {
    auto it = names.find(id);
    ASSERT_NE(it, names.end()) << id;
    EXPECT_EQ(it->second, path) << id;
  }
  for (const auto& [id, path] : names) {
    // With six digits in each id, the text comparisons below order the ids as numbers would be
    // ordered.
    EXPECT_EQ(id.size(), 6u) << id;
    EXPECT_GE(id, "100003");
    EXPECT_LE(id, "102612");
  }
}

// Uses the overload without a catalog argument, and so covers its link to the built-in table.
TEST(TwCatalogShipped, ChecksProductsAgainstTheCompiledCatalog) {
  // Name and path stay unset, so the missing name is reported along with the refusal.
  Attributes lighter;
  lighter.categoryId = "101236";
  EXPECT_EQ(listingCategoryIssues(lighter), (std::vector<UploadIssue>{noName(kLighter), refusedLeaf(kLighter)}));

  Attributes health;
  health.categoryId = "100003";
  health.categoryName = "保健 > 保健食品、營養品 > 順暢保養食品";
  // The product's " > " form and the stored "/" form must meet in the same normalised text;
  // otherwise a mismatch would be added below.
  EXPECT_EQ(normalizedCategoryName(health.categoryName), normalizedCategoryName(twListingNames().at("100003")));
  std::vector<UploadIssue> got = listingCategoryIssues(health);
  // Exactly one finding shows that the name was accepted and just the food refusal remains. ASSERT
  // guards the access to got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field, "category");
  EXPECT_NE(got[0].message.find("本店不售的人用或宠物食饮"), std::string::npos) << got[0].message;

  // The full-width "／" in the top-level name must come through normalising unchanged.
  EXPECT_EQ(normalizedCategoryName(twListingNames().at("102612")),
            "汽機車百貨／交通用品/汽機車美容用品/輪胎及鋁圈保養用品");
}

}  // namespace
}  // namespace kelo
