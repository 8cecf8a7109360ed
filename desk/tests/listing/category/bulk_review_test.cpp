// Bulk category choices over the fixture catalog plus the leaves the bulk
// rules name, with a scripted library and chat: nothing written, stale
// products stopped, risk before rules, one review request for every open row.
#include "desk/listing/category/bulk_review.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desk/listing/category/guidance.h"
#include "desk/tests/listing/category/fixture.h"

namespace kelo::desk::category_bulk_review_test {
namespace {

// Given to every product by add; an input with a different key counts as chosen from older data.
const std::string kKey(64, 'k');

// Built once on first use and kept, so references to it stay valid across tests. The new groups
// -40 and -41 hang under the fixture's -27 and -7, and their leaves point back at them: 102429 and
// 101435 belong to -40.
const leafCatalog& bulkCatalog() {
  static const leafCatalog catalog = [] {
    std::vector<TwCatalogRow> rows = testing::fixtureRows();
    std::vector<TwCatalogRow> extra = {
        {-40, -27, "汽車外觀裝飾", true}, {102429, -40, "汽車貼紙", false},   {101435, -40, "車身拉花", false},
        {-41, -7, "桌面收納", true},      {101258, -41, "桌上收納盒", false}, {101259, -41, "筆筒", false},
    };
    rows.insert(rows.end(), extra.begin(), extra.end());
    return leafCatalog::fromRows(std::move(rows));
  }();
  return catalog;
}

// Products by id as the backend answers "?categoryReview=2"; records paths.
struct Library {
  std::map<std::string, json::Value> products;
  std::vector<std::string> calls;
  // Saves an id without a name, so a test can say which category the product holds before the
  // rules look at it.
  void add(const std::string& id, const std::string& name, const std::string& savedID = "",
           json::Value variations = nullptr) {
    products[id] = {{"id", id},
                    {"name", name},
                    {"description", ""},
                    {"categoryReviewKey", kKey},
                    {"variations", variations},
                    {"attributes", {{"categoryId", savedID}, {"categoryName", ""}}}};
  }
  // Does not tell methods apart: a write would be answered like a read and change nothing. That no
  // write happened is therefore checked through calls.
  BackendCall call() {
    return [this](const std::string& method, const std::string& path, const std::string*, std::string& out) {
      calls.push_back(method + " " + path);
      std::string id = path.substr(std::string("/api/v1/products/").size());
      id = id.substr(0, id.find('?'));
      auto it = products.find(id);
      if (it == products.end()) return ApiStatus{404, Status(Code::kNotFound, "商品不存在")};
      out = it->second.dump();
      return ApiStatus{};
    };
  }
};

struct Chat {
  // Given to every question alike; the default proposes nothing.
  std::string answer = "[]";
  std::vector<std::string> users;
  ChatFunction fn() {
    return [this](const std::string&, const std::string& user) -> Result<std::string> {
      users.push_back(user);
      return answer;
    };
  }
};

std::vector<bulkCategoryChoice> prepare(Library& lib, Chat& chat, std::vector<bulkCategoryInput> inputs) {
  return prepareBulkCategoryChoices(bulkCatalog(), inputs, chat.fn(), lib.call());
}

TEST(BulkReview, TooManyInputsOrOddIdsAskNobody) {
  Library lib;
  Chat chat;
  // An oversized list is turned away whole, yet still gives one blank choice per input so that
  // positions hold.
  std::vector<bulkCategoryChoice> got = prepare(lib, chat, std::vector<bulkCategoryInput>(21, {"a", ""}));
  ASSERT_EQ(got.size(), 21u);
  // Fields that were not set are left out of the json; only id and reason appear even when empty.
  for (const bulkCategoryChoice& c : got) EXPECT_EQ(json::marshalOrEmpty(c), R"({"id":"","reason":""})");
  // These characters would change the meaning of the request path, so such ids are stopped before
  // any read.
  got = prepare(lib, chat, {{"a/b", ""}, {"a?b", ""}, {"a#b", ""}, {"", ""}});
  for (const bulkCategoryChoice& c : got) EXPECT_EQ(c.reason, "商品编号无效") << c.id;
  EXPECT_TRUE(lib.calls.empty());
  EXPECT_TRUE(chat.users.empty());
}

TEST(BulkReview, AChangedProductIsStaleAndAMissingKeyTakesTheCurrentOne) {
  Library lib;
  lib.add("a", "汽车贴纸 划痕遮挡");
  // The json still says "a", so the answer does not belong to the id asked for and is treated as
  // stale.
  lib.products["other"] = lib.products["a"];
  lib.add("nokey", "汽车贴纸 划痕遮挡");
  // Without a current key there is nothing to tie a choice to, so this is stale even though the
  // input named no key.
  lib.products["nokey"]["categoryReviewKey"] = "";
  Chat chat;
  std::vector<bulkCategoryChoice> got =
      prepare(lib, chat, {{"a", std::string(64, 'x')}, {"a", ""}, {"other", ""}, {"nokey", ""}, {"gone", ""}});
  EXPECT_TRUE(got[0].stale);
  EXPECT_EQ(got[0].reason, "商品资料已更改，请重新分类");
  // A stale choice carries no key, so it cannot be passed on as if it were current.
  EXPECT_EQ(got[0].reviewKey, "");
  EXPECT_FALSE(got[1].stale);
  EXPECT_EQ(got[1].reviewKey, kKey);
  EXPECT_TRUE(got[2].stale);
  EXPECT_TRUE(got[3].stale);
  EXPECT_EQ(got[4].reason, "读取商品失败：商品不存在");
  EXPECT_EQ(lib.calls[0], "GET /api/v1/products/a?categoryReview=2");
}

TEST(BulkReview, RiskComesBeforeRulesAndRulesSettleClearCases) {
  Library lib;
  // Contains the same sticker words that settle "moved" below, so getting no node here shows that
  // the risk check runs first.
  lib.add("vape", "雾化棒 汽车贴纸 划痕遮挡");
  lib.add("mouth", "一次性烟嘴 过滤器");
  // Same rule as the next product. Its saved 101435 is a category the rule also accepts, so it is
  // kept; 101259 is a pen holder leaf, so that one moves to 102429.
  lib.add("kept", "汽车贴纸 划痕遮挡 车身装饰", "101435");
  lib.add("moved", "汽车贴纸 划痕遮挡 车身装饰", "101259");
  // Six options are too many to be shown in full, so the product is held for a person instead of
  // being matched on part of its specs.
  lib.add("partial", "收纳盒 多款", "",
          json::Value::array({{{"name", "款式"}, {"options", {"1", "2", "3", "4", "5", "6"}}}}));
  Chat chat;
  std::vector<bulkCategoryChoice> got =
      prepare(lib, chat, {{"vape", ""}, {"mouth", ""}, {"kept", ""}, {"moved", ""}, {"partial", ""}});
  EXPECT_EQ(got[0].reason, "命中店铺风险词，请先做商品上传前检测");
  EXPECT_FALSE(got[0].node.has_value());
  EXPECT_EQ(got[1].reason, kRiskMouthpiece);
  ASSERT_TRUE(got[2].node.has_value());
  EXPECT_EQ(got[2].node->id, 101435);
  EXPECT_EQ(got[2].reason, "实物及用途支持保留原类目");
  ASSERT_TRUE(got[3].node.has_value());
  EXPECT_EQ(got[3].node->id, 102429);
  EXPECT_EQ(got[3].reason, "实物及用途与官方类目相符");
  EXPECT_EQ(got[4].reason, "规格未能完整确认，请按实物核对");
  EXPECT_TRUE(chat.users.empty());
  for (const std::string& c : lib.calls) EXPECT_TRUE(c.starts_with("GET ")) << c;
}

TEST(BulkReview, OpenRowsShareOneReviewWhoseCatchAllOrWrongPicksGiveNoNode) {
  Library lib;
  lib.add("pen", "笔筒 桌面 蓝牙 音箱");  // the exclusion keeps the rule out
  lib.add("chair", "实木椅子 餐椅");
  Chat chat;
  // Rows follow the open products in input order from 1, so "pen" gets 101259 and "chair" gets
  // 101175. The second pick is refused although the answer is well formed.
  chat.answer = "[{\"row\":1,\"id\":101259,\"manual_id\":0},{\"row\":2,\"id\":101175,\"manual_id\":0}]";
  std::vector<bulkCategoryChoice> got = prepare(lib, chat, {{"pen", ""}, {"chair", ""}});
  // Both products must share one prompt.
  ASSERT_EQ(chat.users.size(), 1u);
  EXPECT_NE(chat.users[0].find("笔筒 桌面 蓝牙 音箱"), std::string::npos);
  EXPECT_NE(chat.users[0].find("实木椅子"), std::string::npos);
  ASSERT_TRUE(got[0].node.has_value()) << got[0].reason;
  EXPECT_EQ(got[0].node->id, 101259);
  EXPECT_EQ(got[0].reason, "复核已匹配官方候选");
  EXPECT_FALSE(got[1].node.has_value());
  EXPECT_FALSE(got[1].reason.empty());
  // The wording of the refusal is left open, as long as it does not claim a match.
  EXPECT_NE(got[1].reason, "复核已匹配官方候选");
}

TEST(BulkReview, ShopRiskWordsAreFoldedTitleTerms) {
  // The first title is in traditional characters and the next two in simplified, so terms have to
  // match after folding. An empty reason means no risk word was found.
  const std::pair<const char*, const char*> cases[] = {
      {"電子煙 套裝", "命中店铺风险词，请先做商品上传前检测"},
      {"仿真枪 模型", "命中店铺风险词，请先做商品上传前检测"},
      {"烟嘴 过滤", kRiskMouthpiece.data()},
      {"陶瓷花瓶", ""},
  };
  for (const auto& [title, reason] : cases) EXPECT_EQ(bulkRiskReason(title), reason) << title;
}

}  // namespace
}  // namespace kelo::desk::category_bulk_review_test
