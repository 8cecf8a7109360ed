// The category check of products: on a small catalog with the irregular
// names, and against the shipped catalog.
#include "back/risk/catalog_findings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/tw_catalog_fixture.h"

namespace kelo {
namespace {

using namespace kelo::testing;

// Level and field are literals here, not the constants of the checker, so a changed constant value
// fails the tests. The message helpers below repeat the wording for the same reason.
UploadIssue finding(std::string message) {
  UploadIssue i;
  i.level = "error";
  i.message = std::move(message);
  i.field = "category";
  return i;
}
UploadIssue noId() { return finding("缺少商品类目 ID，请在编辑页选择官方类目"); }
UploadIssue unknownId() { return finding("类目 ID 未收录在台湾站 2026-11-26 官方模板，请核对后重新选择"); }
UploadIssue noName(const std::string& c) { return finding("缺少商品类目名称，可按 ID 补全：" + c); }
// A wrong name and a wrong path share this message, and a product with both still gets it once.
UploadIssue mismatch(const std::string& c) {
  return finding("类目名称或路径与官方 ID 不匹配，请在编辑页按 ID 补全或重新选类目。本 ID 对应：" + c);
}
UploadIssue refusedLeaf(const std::string& c) { return finding("类目属于本店不售的打火机及配件或玩具枪：" + c); }
UploadIssue food(const std::string& c) {
  return finding("类目属于本店不售的人用或宠物食饮范围：" + c + "。如实际是容器或配件，请核对商品并纠正类目。");
}

// Runs the check on the small catalog. The first rows vary the ID, where a miss must give exactly
// one finding even if name and path look right. The later rows vary the spelling of names and
// paths, then the refused leaves and subtrees.
TEST(TwCatalogIssues, Table) {
  using Path = std::optional<std::vector<std::string>>;
  const struct {
    const char* what;
    std::string id, name;
    // A single blank element normalizes to nothing and counts as no path. Two blank elements join
    // to " / ", which still holds a separator, so they count as a path and mismatch.
    Path path;
    // Vectors compare by position, so this also fixes the order: 100003 with a bare leaf name and
    // no path expects the mismatch first and the food refusal second.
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
    Attributes a;
    a.categoryId = c.id;
    a.categoryName = c.name;
    a.categoryPath = c.path;
    // A filled field outside the category must not change the result.
    a.brand = "ignored";
    EXPECT_EQ(listingCategoryIssues(smallCatalog(), a), c.want) << c.what;
  }
}

// Uses the overload without a catalog argument, so these expectations depend on the entries of
// twListingNames().
TEST(TwCatalogShipped, ChecksProductsAgainstTheCompiledCatalog) {
  Attributes lighter;
  lighter.categoryId = "101236";
  // The name is left empty on purpose: a missing name does not end the check, so the refusal of
  // leaf 101236 must follow it.
  EXPECT_EQ(listingCategoryIssues(lighter), (std::vector<UploadIssue>{noName(kLighter), refusedLeaf(kLighter)}));

  Attributes health;
  health.categoryId = "100003";
  health.categoryName = "保健 > 保健食品、營養品 > 順暢保養食品";
  // Both sides are normalized because the stored spelling may differ from this one in separators
  // and blanks. at() throws if the ID is gone from the catalog, which fails the test.
  EXPECT_EQ(normalizedCategoryName(health.categoryName), normalizedCategoryName(twListingNames().at("100003")));
  std::vector<UploadIssue> got = listingCategoryIssues(health);
  // ASSERT stops the test here when the count is wrong, so got[0] below is not read from an empty
  // vector.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field, "category");
  EXPECT_NE(got[0].message.find("本店不售的人用或宠物食饮"), std::string::npos) << got[0].message;

  // The full-width ／ belongs to the first level's name and must survive normalization. Only the
  // real level separators come out as a plain slash without blanks.
  EXPECT_EQ(normalizedCategoryName(twListingNames().at("102612")),
            "汽機車百貨／交通用品/汽機車美容用品/輪胎及鋁圈保養用品");
}

}  // namespace
}  // namespace kelo
