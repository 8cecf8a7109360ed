// Pre-check actions over HTTP: keys handed out by validation, the outcome of
// every group and action, and the request checks.
#include "back/upload/precheck.h"

#include <gtest/gtest.h>

#include "back/library/store.h"
#include "back/risk/risk_review.h"
#include "back/risk/source_review.h"
#include "back/testing/test_backend.h"
#include "common/catalog/tw_catalog.h"

namespace kelo::precheck_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// listing() looks the category name up with at(), so this id has to be a key of twListingNames().
constexpr const char* kLeaf = "102569";

std::string createProduct(TestBackend& b, const json::Value& body, const std::string& token = kMemberToken) {
  return testing::createProduct(b, body.dump(), token);
}

// Image, price, stock and a matching pair of category id and name are filled in, so a test steers
// the validation result through the name and description alone.
json::Value listing(const std::string& name, const std::string& description = "柔软海绵") {
  return {{"name", name},
          {"description", description},
          {"images", {"https://img.example/a.jpg"}},
          {"price", 100},
          {"stock", 5},
          {"attributes", {{"categoryId", kLeaf}, {"categoryName", twListingNames().at(kLeaf)}}}};
}

// Sends a single id, so the first entry of "results" is the one for that product. The status check
// is an EXPECT because gtest's ASSERT macros need a function returning void; the body is parsed
// even after a wrong status.
json::Value validated(TestBackend& b, const std::string& id) {
  net::Response res = b.call("POST", "/api/v1/upload/validate", json::Value{{"ids", {id}}}.dump(), kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body)["results"][0];
}

struct Act {
  int status = 0;
  json::Value body;
};

// Checks nothing itself, so RequestChecks can inspect the 400 answers while outcome() insists on
// 200.
Act act(TestBackend& b, const std::string& group, const std::string& action, json::Value items,
        const std::string& token = kMemberToken) {
  json::Value body = {{"group", group}, {"action", action}, {"items", std::move(items)}};
  net::Response res = b.call("POST", "/api/v1/upload/precheck-action", body.dump(), token);
  return {static_cast<int>(res.status), parsed(res.body)};
}

// Runs one item through act() and returns its outcome word. A status other than 200 comes back as
// text such as "<400>", so the caller's comparison fails readably instead of indexing into results
// that are not there.
std::string outcome(TestBackend& b, const std::string& group, const std::string& action, const std::string& id,
                    const std::string& key, const std::string& token = kMemberToken) {
  Act a = act(b, group, action, {{{"id", id}, {"key", key}}}, token);
  EXPECT_EQ(a.status, 200) << a.body.dump();
  if (a.status != 200) return "<" + std::to_string(a.status) + ">";
  EXPECT_EQ(a.body["results"][0]["id"], id);
  return a.body["results"][0]["outcome"].get<std::string>();
}

TEST(PrecheckAction, ApproveThenChanged) {
  TestBackend b;
  std::string id = createProduct(b, listing("洗车海绵", "洗车海绵试用装"));
  json::Value v = validated(b, id);
  // ASSERT, not EXPECT: without the key the rest of the test has nothing to send.
  ASSERT_TRUE(v.contains("actionKey")) << v.dump();
  const std::string key = v["actionKey"];
  // Keys from any letter case of the members.
  json::Value body = {{"Group", "pending"}, {"ACTION", "approve"}, {"items", {{{"Id", id}, {"KEY", key}}}}};
  // Posted directly because act() writes the member names in lower case.
  net::Response res = b.call("POST", "/api/v1/upload/precheck-action", body.dump(), kMemberToken);
  EXPECT_EQ(res.status, 200);
  // Compares the raw text, not parsed JSON, so the member order and the closing line feed are
  // pinned as well.
  EXPECT_EQ(res.body, R"({"results":[{"id":")" + id +
                          R"(","outcome":"approved"}]})"
                          "\n");
  // The approval has gone through, so the key from before it no longer fits and a repeat is
  // answered "changed".
  EXPECT_EQ(outcome(b, "pending", "approve", id, key), "changed");

  json::Value again = validated(b, id);
  EXPECT_EQ(again["ok"], true) << again.dump();
  // Approval does not remove the issue: the product is ok, yet its first issue is still listed,
  // now with the manual-check prefix on the message.
  EXPECT_TRUE(again["issues"][0]["message"].get<std::string>().starts_with("已人工核对 · ")) << again.dump();
}

TEST(PrecheckAction, QueueIssueTrashIsIdempotentAndSparesQueuedProducts) {
  TestBackend b;
  // No images and no category path: the key of a copy must match the stored record.
  std::string id = createProduct(b, {{"name", "无图商品"}, {"price", 10}, {"stock", 1}});
  const std::string key = validated(b, id)["queueKey"];
  EXPECT_EQ(outcome(b, "queueIssue", "trash", id, key), "trashed");
  // GetAny still finds the product once it is in the trash; a filled deletedAt is what marks it.
  EXPECT_FALSE(b.server().store->GetAny(id)->deletedAt.empty());
  // The same request again, with the same key, answers "trashed" and not "changed", so a client
  // may repeat it after a lost reply.
  EXPECT_EQ(outcome(b, "queueIssue", "trash", id, key), "trashed");

  std::string ready = createProduct(b, {{"name", "排队中"}, {"price", 10}, {"stock", 1}});
  std::string readyKey = preActionKey("queueIssue", *b.server().store->Get(ready));
  ASSERT_TRUE(b.server()
                  .store
                  ->Edit(ready, EditSpec{.scope = {"", true}},
                         [](Product& p) {
                           p.status = "ready";
                           return Status::OK();
                         })
                  .ok());
  // Taken after the edit, so the key fits the record in its "ready" state. The "changed" below
  // therefore comes from the product being queued, not from a stale key.
  readyKey = preActionKey("queueIssue", *b.server().store->Get(ready));
  EXPECT_EQ(outcome(b, "queueIssue", "trash", ready, readyKey), "changed");
  EXPECT_TRUE(b.server().store->Get(ready).has_value());
}

TEST(PrecheckAction, EditedAfterValidationAndOtherOwners) {
  TestBackend b;
  std::string id = createProduct(b, {{"name", "无图商品"}, {"price", 10}, {"stock", 1}});
  const std::string key = validated(b, id)["queueKey"];
  // Renaming the product makes the key from the earlier validation stale, so the trash request
  // must not go through.
  net::Response put = b.call("PUT", "/api/v1/products/" + id, R"({"name":"改过的"})", kMemberToken);
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(outcome(b, "queueIssue", "trash", id, key), "changed");

  std::string admins = createProduct(b, {{"name", "管理员的"}}, kAdminToken);
  // The key is computed from the stored record and so is correct; what stands in the way is that
  // the member does not own the product.
  std::string adminKey = preActionKey("queueIssue", *b.server().store->Get(admins));
  EXPECT_EQ(outcome(b, "queueIssue", "trash", admins, adminKey), "unavailable");
  // A key of 64 characters gets past the length check, which leaves the unknown id as the reason.
  // The answer equals the one for another owner's product, so a caller can't tell the two apart.
  EXPECT_EQ(outcome(b, "queueIssue", "trash", "no-such-id", std::string(64, 'a')), "unavailable");
}

TEST(PrecheckAction, ReviewOfBlockedProducts) {
  TestBackend b;
  // A title word blocks on its own.
  std::string word = createProduct(b, listing("电子烟"));
  json::Value v = validated(b, word);
  ASSERT_TRUE(v.contains("actionKey")) << v.dump();
  // Reviewing does not lift a block that comes from the title word: the outcome repeats "blocked".
  EXPECT_EQ(outcome(b, "blocked", "review", word, v["actionKey"]), "blocked");

  // An AI block whose word sits only inside a masked phrase is released.
  std::string opener = createProduct(b, listing("啤酒开瓶器", "不锈钢开瓶器"));
  // Plants a finished AI verdict directly in the store. Its key is computed from the product's
  // present content, which ties the verdict to this text, and revision starts at 1 so that the
  // release can be seen to raise it.
  ASSERT_TRUE(b.server()
                  .store
                  ->Edit(opener, EditSpec{.scope = {"", true}},
                         [](Product& p) {
                           auto r = std::make_shared<CloudRisk>();
                           r->key = aiContentKey(reviewFields(p, false), p);
                           r->state = "blocked";
                           r->word = "啤酒";
                           r->reason = "酒类";
                           r->evidence = "刊登 · 标题「啤酒开瓶器」";
                           r->revision = 1;
                           p.cloudRisk = r;
                           return Status::OK();
                         })
                  .ok());
  json::Value blocked = validated(b, opener);
  ASSERT_TRUE(blocked.contains("actionKey")) << blocked.dump();
  EXPECT_EQ(blocked["aiReviewed"], true);
  EXPECT_EQ(outcome(b, "blocked", "review", opener, blocked["actionKey"]), "released");
  // The release rewrites the stored verdict: state goes from "blocked" to "pass", the word is
  // cleared, the reason becomes the manual-review text and revision goes from 1 to 2.
  std::optional<Product> p = b.server().store->Get(opener);
  ASSERT_TRUE(p && p->cloudRisk);
  EXPECT_EQ(p->cloudRisk->state, "pass");
  EXPECT_EQ(p->cloudRisk->reason, "人工复核：原引文只说明商品款式、材质或用途");
  EXPECT_EQ(p->cloudRisk->revision, 2u);
  EXPECT_TRUE(p->cloudRisk->word.empty());
  // A fresh validation shows that the release lasts beyond the reply to the action.
  json::Value after = validated(b, opener);
  EXPECT_EQ(after["ok"], true) << after.dump();

  // A key for "blocked" over a product that no longer is.
  std::string fine = createProduct(b, listing("洗车海绵"));
  // The key is computed here because this product was not blocked. A review then answers
  // "revalidated", while trash answers "changed" and leaves the product alone. The key is built
  // anew for each call, so nothing the first call stores can make the second one stale.
  EXPECT_EQ(outcome(b, "blocked", "review", fine, preActionKey("blocked", *b.server().store->Get(fine))),
            "revalidated");
  EXPECT_EQ(outcome(b, "blocked", "trash", fine, preActionKey("blocked", *b.server().store->Get(fine))), "changed");
}

TEST(PrecheckAction, RequestChecks) {
  TestBackend b;
  // 64 characters is the full length; the "short key" row drops one to get 63.
  const std::string key(64, 'k');
  json::Value many = json::Value::array();
  // The ids are distinct and the keys have full length, so the count is the only thing wrong with
  // this list.
  for (int i = 0; i < 51; ++i) many.push_back({{"id", "p" + std::to_string(i)}, {"key", key}});
  // Each row breaks one rule. A bad group, action or item count gives the first message; a bad
  // item (empty or repeated id, short key) gives the second.
  struct {
    const char* what;
    std::string group, action;
    json::Value items;
    std::string want;
  } cases[] = {
      {"51 items", "queueIssue", "trash", many, "检测操作或商品范围无效"},
      {"no items", "queueIssue", "trash", json::Value::array(), "检测操作或商品范围无效"},
      {"review is not a pending action", "pending", "review", {{{"id", "a"}, {"key", key}}}, "检测操作或商品范围无效"},
      {"unknown group", "other", "trash", {{{"id", "a"}, {"key", key}}}, "检测操作或商品范围无效"},
      {"repeated id",
       "queueIssue",
       "trash",
       {{{"id", "a"}, {"key", key}}, {{"id", "a"}, {"key", key}}},
       "商品缺少检测记录或编号重复"},
      {"empty id", "queueIssue", "trash", {{{"id", ""}, {"key", key}}}, "商品缺少检测记录或编号重复"},
      {"short key", "queueIssue", "trash", {{{"id", "a"}, {"key", key.substr(1)}}}, "商品缺少检测记录或编号重复"},
  };
  for (const auto& c : cases) {
    Act a = act(b, c.group, c.action, c.items);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.body["error"], c.want) << c.what;
  }
  // The padding takes the body past 70,000 bytes; the reply carries the same message as a bad
  // group or item count.
  std::string over(70000, ' ');
  net::Response big =
      b.call("POST", "/api/v1/upload/precheck-action", R"({"group":"queueIssue",)" + over + "}", kMemberToken);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(parsed(big.body)["error"], "检测操作或商品范围无效");
}

}  // namespace
}  // namespace kelo::precheck_test
