// Taiwan listing catalog: decoding and its rules, the name normalisation, the
// shipped file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/catalog/tw_catalog.h"
#include "common/testing/tw_catalog_fixture.h"

namespace kelo {
namespace {

using namespace kelo::testing;

// Paths are compared exactly as stored. The blank after a slash in 100065, the blanks around
// slashes in 100155 and the line break in 100213 must survive parsing, because cleaning up is left
// to normalizedCategoryName().
TEST(TwCatalogParse, BuildsStoredPathsByteForByte) {
  Result<TwListingNames> r = parseTwCatalog(kSmallCatalog);
  ASSERT_TRUE(r.ok()) << r.status().message();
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
    // ASSERT and not EXPECT: the next line dereferences the iterator, which is undefined for
    // end().
    ASSERT_NE(it, r->end()) << id;
    EXPECT_EQ(it->second, path) << id;
  }
  EXPECT_EQ(r->count("-1"), 0u) << "inner nodes are not listing categories";
}

// A row reads id, parent id, name, inner flag. Parent 0 is the root, inner nodes have negative
// ids, and a parent must be an inner node that stands earlier in the list. The repeated-id case
// shows how leaves are counted: two rows share 100003, so there is one distinct leaf against a
// leafCount of 2, and the document is refused.
TEST(TwCatalogParse, RefusesBrokenDocuments) {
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
    ASSERT_FALSE(r.ok()) << c.what;
    // Every refusal carries the same message, so only the label in c.what tells which rule failed
    // to hold.
    EXPECT_EQ(r.status().message(), kTwCatalogInvalid) << c.what;
  }
  // Together with the refused 100002 and 102613 this fixes the id range as inclusive at both ends.
  // It spans 2610 ids, more than the 2088 leaves of the full list, so gaps between ids are normal.
  const char* boundaries = R"({"leafCount": 2, "rows": [[-1,0,"a",true],[100003,-1,"b",false],[102612,-1,"c",false]]})";
  EXPECT_TRUE(parseTwCatalog(boundaries).ok()) << "both ends of the id range are leaves";
}

// The signs >, ＞ and › turn into a slash, and blanks beside a slash or at either end are dropped.
// The fullwidth ／ belongs to a name, so it stays and keeps the blanks around it. Empty levels stay
// too: "a / / b" gives "a//b". Only the > of "a->b" is replaced, which leaves "a-/b".
TEST(TwCatalogNormalize, SeparatorsAndBlanks) {
  // The row with the ideographic space is split into two literals because a hex escape takes in as
  // many hex digits as follow: "\x80a" would be read as one oversized escape. That row also counts
  // the no-break space, tab and newline as blanks.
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

// A catalog with fewer leaves than the official count still passes the check, but must announce
// itself with one log line. With 2000 names that line would end in "2000 / 2088" and the unit; a
// full catalog logs nothing.
TEST(TwCatalogShipped, PassesStartUpCheckAndReportsItsSize) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Status st = checkTwListingCatalog();
  // The sink refers to the local vector, so it is removed before the first ASSERT that could leave
  // the test early. Otherwise a later log line would write into a destroyed object.
  setLogSink(nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  const TwListingNames& names = twListingNames();
  ASSERT_FALSE(names.empty());
  if (names.size() < static_cast<std::size_t>(kTwOfficialLeafCount)) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "【启动】台湾站类目表不完整：收录 " + std::to_string(names.size()) + " / 2088 个叶子类目");
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// Looks up rows of the compiled-in catalog and compares them without normalisation, so the line
// break in 100213 and the blanks in 100229 are part of the expected value.
TEST(TwCatalogShipped, HoldsTheQuotedRowsAsStored) {
  const TwListingNames& names = twListingNames();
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
    // The length check is what makes the two text comparisons below mean a numeric range. A
    // shorter id such as "1001" would sort between "100003" and "102612" and pass both of them.
    EXPECT_EQ(id.size(), 6u) << id;
    EXPECT_GE(id, "100003");
    EXPECT_LE(id, "102612");
  }
}

}  // namespace
}  // namespace kelo
