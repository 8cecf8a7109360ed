// The AI verdict, risk trash and confirmation routes and GET ?riskReview=1
// over HTTP: tokens, evidence, the stored verdict, trash and confirmation.
#include "back/risk/risk_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "back/library/store.h"
#include "back/risk/risk_review.h"
#include "back/risk/source_review.h"
#include "back/testing/route_rows.h"
#include "back/testing/test_backend.h"

namespace kelo {
namespace {

using testing::createProduct;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// Gives the message under "error", or a placeholder that matches no expected text, so an answer
// without one shows up as a readable mismatch.
std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

// Reads the product with its review keys. The status check is EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value, so the body is parsed even after a wrong
// status.
json::Value review(TestBackend& b, const std::string& id, const std::string& token = kMemberToken) {
  net::Response res = b.call("GET", "/api/v1/products/" + id + "?riskReview=1", "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body);
}

// The token as the given login sees it, or an empty string when the answer has none. A stored
// verdict makes the token stale, so read it again before each new verdict.
std::string tokenOf(TestBackend& b, const std::string& id, const std::string& token = kMemberToken) {
  json::Value v = review(b, id, token);
  return v.contains("riskToken") ? v["riskToken"].get<std::string>() : "";
}

// Sends the body untouched, token included, so a test can post an old token. Use verdictNow where
// the token is not the point.
net::Response postVerdict(TestBackend& b, const std::string& id, json::Value body,
                          const std::string& token = kMemberToken) {
  return b.call("POST", "/api/v1/products/" + id + "/risk-ai", body.dump(), token);
}

// A verdict with the current token.
net::Response verdictNow(TestBackend& b, const std::string& id, json::Value body,
                         const std::string& token = kMemberToken) {
  // The body is a by-value copy, so the caller's table row stays without a token. Reading and
  // posting use the same login.
  body["token"] = tokenOf(b, id, token);
  return postVerdict(b, id, std::move(body), token);
}

// Looks past the routes at what was really saved, under the store's lock. It also finds trashed
// products and those of other members. Callers dereference the result unchecked, so the id must
// exist.
ProductRef stored(TestBackend& b, const std::string& id) {
  return b.server().store->WithLock([&](LockedStore& l) { return l.find(id); });
}

// Works the findings out afresh from the stored product and returns the first pending one's key,
// or an empty string when nothing is pending. The confirmation test shows that this one key
// settles both findings of its product.
std::string pendingKey(TestBackend& b, const std::string& id) {
  for (const UploadIssue& i : productRiskIssues(*stored(b, id)))
    if (i.pending) return i.reviewKey;
  return "";
}

// Takes the body as raw text, so that empty and oversized bodies can be sent as well as valid
// JSON.
net::Response confirm(TestBackend& b, const std::string& id, const std::string& body,
                      const std::string& token = kMemberToken) {
  return b.call("POST", "/api/v1/products/" + id + "/risk-confirm", body, token);
}

TEST(RiskReviewRead, AnswersTheProductThenContextAndToken) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"水杯","description":"大容量。配料：白砂糖"})");
  net::Response res = b.call("GET", "/api/v1/products/" + id + "?riskReview=1", "", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["id"], id);
  // Only the ingredients sentence of the description is picked out; the leading "大容量" is not part
  // of the context.
  EXPECT_EQ(v["reviewContext"], json::Value::array({"配料：白砂糖"}));
  const std::string token = v["riskToken"].get<std::string>();
  // Exactly 64 lower-case hex digits; the verdict route answers 400 to a token one character
  // shorter.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The extra keys follow the product's own.
  EXPECT_GT(res.body.find("\"reviewContext\""), res.body.find("\"updatedAt\""));
  // Order is checked on the raw text, since a parsed object need not keep it. find gives npos, the
  // largest value, for a missing key, so this comparison relies on the reads above having proved
  // that the key is there.
  EXPECT_GT(res.body.find("\"riskToken\""), res.body.find("\"reviewContext\""));

  std::string plain = createProduct(b, R"({"name":"水杯"})");
  json::Value bare = review(b, plain);
  // Without context the key is left out altogether rather than sent as an empty list; the token
  // comes either way.
  EXPECT_FALSE(bare.contains("reviewContext"));
  EXPECT_TRUE(bare.contains("riskToken"));

  // The review keys appear for riskReview=1 alone: a second review parameter or another value
  // gives an answer without the token.
  for (const char* q : {"?riskReview=1&categoryReview=1", "?riskReview=2", "?riskReview=true"}) {
    json::Value other = parsed(b.call("GET", "/api/v1/products/" + id + q, "", kMemberToken).body);
    EXPECT_FALSE(other.contains("riskToken")) << q;
  }
}

TEST(RiskVerdict, PassIsStoredOnceForItsToken) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"不锈钢水杯"})");
  // Kept to show that a verdict leaves the product's own update time alone.
  const std::string before = stored(b, id)->updatedAt;
  // Read before the request, so that any later growth of the counter includes this verdict's
  // write.
  const int64_t writes = b.server().store->writes().productsJournal;
  std::string token = tokenOf(b, id);
  net::Response res = postVerdict(b, id, {{"token", token}, {"state", "pass"}, {"reason", "看起来没问题"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // A pass keeps no reason: "看起来没问题" was sent and an empty string comes back.
  EXPECT_EQ(res.body, "{\"ok\":true,\"state\":\"pass\",\"reason\":\"\"}\n");

  ProductRef p = stored(b, id);
  ASSERT_TRUE(p->cloudRisk);
  EXPECT_EQ(p->cloudRisk->state, "pass");
  EXPECT_EQ(p->cloudRisk->revision, 1u);
  // The verdict carries a key computed from the reviewed content, which is how a later edit makes
  // it out of date.
  EXPECT_EQ(p->cloudRisk->key, aiContentKey(reviewFields(*p, false), *p));
  EXPECT_EQ(p->updatedAt, before);

  net::Response again = postVerdict(b, id, {{"token", token}, {"state", "pass"}});
  // Storing the first verdict used up the token. The repeat is refused and the revision stays at
  // 1.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "商品或复核结果已改变，请重新复核");
  EXPECT_EQ(stored(b, id)->cloudRisk->revision, 1u);

  // The change was written.
  for (int i = 0; i < 250 && b.server().store->writes().productsJournal == writes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above polls up to 250 times at 20 ms, about 5 seconds, because the journal may be
  // written after the answer has gone out.
  EXPECT_GT(b.server().store->writes().productsJournal, writes);
}

TEST(RiskVerdict, RefusedBodiesChangeNothing) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"不锈钢水杯"})");
  // A product the member may not touch gets the same 404 and message as an unknown id, so the
  // answer does not reveal that it exists.
  std::string admins = createProduct(b, R"({"name":"不锈钢水杯"})", kAdminToken);
  // Read once for all cases. This works because a refused body stores nothing and the token stays
  // current, so the 400 in the two evidence cases is about the evidence and not about a stale
  // token.
  const std::string token = tokenOf(b, id);
  struct Case {
    const char* name;
    std::string product;
    // Raw text rather than a JSON value, so that a case can send something that does not parse.
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"63-character token", id, json::Value({{"token", token.substr(1)}, {"state", "pass"}}).dump(), 400,
       "复核资料不完整，请重试"},
      {"not JSON", id, "{token", 400, "复核资料不完整，请重试"},
      {"state of the wrong type", id, json::Value({{"token", token}, {"state", 1}}).dump(), 400,
       "复核资料不完整，请重试"},
      {"unknown state", id, json::Value({{"token", token}, {"state", "Pass"}}).dump(), 400, "复核状态无效"},
      {"another member's product", admins, json::Value({{"token", token}, {"state", "pass"}}).dump(), 404,
       "商品不存在"},
      {"unknown product", "nope", json::Value({{"token", token}, {"state", "pass"}}).dump(), 404, "商品不存在"},
      {"stale token", id, json::Value({{"token", std::string(64, 'a')}, {"state", "pass"}}).dump(), 409,
       "商品或复核结果已改变，请重新复核"},
      {"human without a reason", id,
       json::Value({{"token", token}, {"state", "human"}, {"word", "水杯"}, {"reason", " "}}).dump(), 400,
       "缺少本商品原文证据"},
      {"word not in the texts", id,
       json::Value({{"token", token}, {"state", "blocked"}, {"word", "酒"}, {"reason", "r"}}).dump(), 400,
       "缺少本商品原文证据"},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", "/api/v1/products/" + c.product + "/risk-ai", c.body, kMemberToken);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
  EXPECT_FALSE(stored(b, id)->cloudRisk);
  EXPECT_FALSE(stored(b, admins)->cloudRisk);
}

// The token is read as the member and posted by the administrator, so it is not tied to the login
// that fetched it. Key names match in any case, while state values do not: "Pass" is refused in
// the test above.
TEST(RiskVerdict, KeysMatchRegardlessOfCaseAndTheAdministratorActsForMembers) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"不锈钢水杯"})");
  net::Response res = postVerdict(
      b, id, {{"TOKEN", tokenOf(b, id)}, {"State", "human"}, {"WORD", " 水杯 "}, {"Reason", "核对材质"}}, kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"ok\":true,\"state\":\"human\",\"reason\":\"核对材质\"}\n");
  const CloudRisk& v = *stored(b, id)->cloudRisk;
  // Spaces around the word are trimmed before it is searched for and stored.
  EXPECT_EQ(v.word, "水杯");
  // The evidence is built by the server: a label for the field, then the text in which the word
  // was found.
  EXPECT_EQ(v.evidence, "刊登 · 标题「不锈钢水杯」");
}

// The word must occur literally in the product's texts, and its surroundings decide the state. A
// block on 啤酒 stands for "德国进口啤酒", but for "啤酒开瓶器" it is lowered to human and the sent reason is
// replaced by a fixed one. With field set to description, 杯 is quoted from "附赠杯刷" although the
// title "水杯" has it too.
TEST(RiskVerdict, EvidenceDecidesTheStoredState) {
  TestBackend b;
  struct Case {
    const char* name;
    std::string product;
    // Holds no token; verdictNow adds the current one.
    json::Value body;
    int status;
    // The first three apply to accepted verdicts and error to refused ones; the unused ones stay
    // empty.
    std::string state, reason, evidence, error;
  } cases[] = {
      {"masked merchandise word is handed to a person",
       R"({"name":"啤酒开瓶器"})",
       {{"state", "blocked"}, {"word", "啤酒"}, {"reason", "酒类"}},
       200,
       "human",
       "这处原文只说明款式、材质或用途，请核对该规格是否另含禁售实物",
       "刊登 · 标题「啤酒开瓶器」",
       ""},
      {"independent word stays blocked",
       R"({"name":"德国进口啤酒"})",
       {{"state", "blocked"}, {"word", "啤酒"}, {"reason", "酒类"}},
       200,
       "blocked",
       "酒类",
       "刊登 · 标题「德国进口啤酒」",
       ""},
      {"no folding: 香烟 is not 香菸",
       R"({"name":"香菸盒"})",
       {{"state", "blocked"}, {"word", "香烟"}, {"reason", "烟草"}},
       400,
       "",
       "",
       "",
       "缺少本商品原文证据"},
      {"category name only",
       R"({"name":"水杯","attributes":{"categoryName":"酒具"}})",
       {{"state", "human"}, {"word", "酒"}, {"reason", "酒具"}},
       200,
       "human",
       "酒具",
       "刊登类目「酒具」",
       ""},
      {"field restricts the search",
       R"({"name":"水杯","description":"附赠杯刷"})",
       {{"state", "human"}, {"word", "杯"}, {"reason", "r"}, {"field", "description"}},
       200,
       "human",
       "r",
       "刊登 · 描述「附赠杯刷」",
       ""},
  };
  for (const Case& c : cases) {
    // A new product for each case, so no earlier verdict can affect the result.
    std::string id = createProduct(b, c.product);
    net::Response res = verdictNow(b, id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(res), c.error) << c.name;
      EXPECT_FALSE(stored(b, id)->cloudRisk) << c.name;
      continue;
    }
    json::Value a = parsed(res.body);
    EXPECT_EQ(a["state"], c.state) << c.name;
    EXPECT_EQ(a["reason"], c.reason) << c.name;
    ProductRef p = stored(b, id);
    ASSERT_TRUE(p->cloudRisk) << c.name;
    // The stored verdict must agree with the answer, since the server may have changed both state
    // and reason from what was sent.
    EXPECT_EQ(p->cloudRisk->state, c.state) << c.name;
    EXPECT_EQ(p->cloudRisk->reason, c.reason) << c.name;
    EXPECT_EQ(p->cloudRisk->evidence, c.evidence) << c.name;
  }
}

TEST(RiskVerdict, RetryKeepsOnlyKnownReasonsAndNeverReplacesABlockOfTheSameContent) {
  TestBackend b;
  // What is sent and what should remain of it. A retry keeps its reason only when it is one of the
  // known messages, so "网络错误" is dropped, and a pass drops even a known one.
  struct Reason {
    const char* state;
    const char* sent;
    const char* kept;
  } reasons[] = {
      {"pass", "AI 服务响应超时", ""},
      {"retry", "AI 服务响应超时", "AI 服务响应超时"},
      {"retry", "AI 服务未给出完整结果，请稍后重试", "AI 服务未给出完整结果，请稍后重试"},
      {"retry", "网络错误", ""},
  };
  std::string id = createProduct(b, R"({"name":"德国进口啤酒"})");
  // Every stored verdict adds one, whether pass or retry, so the four rows end at revision 4.
  uint64_t revision = 0;
  for (const Reason& r : reasons) {
    // The word is sent with every row, though neither state keeps it, to prove that it is dropped.
    net::Response res = verdictNow(b, id, {{"state", r.state}, {"reason", r.sent}, {"word", "啤酒"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(parsed(res.body)["reason"], r.kept) << r.state << " " << r.sent;
    const CloudRisk& v = *stored(b, id)->cloudRisk;
    EXPECT_EQ(v.reason, r.kept);
    EXPECT_TRUE(v.word.empty()) << "only human and blocked keep the word";
    EXPECT_EQ(v.revision, ++revision);
  }

  ASSERT_EQ(verdictNow(b, id, {{"state", "blocked"}, {"word", "啤酒"}, {"reason", "酒类"}}).status, 200);
  // Held for two later comparisons: that the retry left this verdict in place, and that the next
  // stored one follows its revision. The block is revision 5 after the four rows above, so the
  // retry after the edit becomes 6.
  const CloudRiskRef block = stored(b, id)->cloudRisk;
  net::Response retry = verdictNow(b, id, {{"state", "retry"}, {"reason", "AI 服务响应超时"}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  // The answer is still a success, but it names no state or reason because nothing was saved.
  EXPECT_EQ(retry.body, "{\"ok\":true}\n");
  EXPECT_EQ(stored(b, id)->cloudRisk, block) << "nothing stored";

  // Over a block of older content the retry is stored.
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + id, R"({"name":"德国进口啤酒 500ml"})", kMemberToken).status, 200);
  // The new title changes the content, so the block no longer covers it and the retry may take its
  // place.
  net::Response later = verdictNow(b, id, {{"state", "retry"}});
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(stored(b, id)->cloudRisk->state, "retry");
  EXPECT_EQ(stored(b, id)->cloudRisk->revision, block->revision + 1);
}

// Created products keep [] for images, category path, options and tier
// indexes; the token comes from the deep copy, which writes null.
TEST(RiskVerdict, ProductWithEmptyListsAcceptsItsToken) {
  TestBackend b;
  for (const char* body : {R"({"name":"不锈钢水杯"})",
                           R"({"name":"水杯","images":[],"attributes":{"categoryPath":[]},
            "variations":[{"name":"颜色","options":[]}],"models":[{"name":"默认","tierIndex":[]}]})"}) {
    std::string id = createProduct(b, body);
    // A token that told an empty list from null would differ between the stored product and its
    // copy, and this fresh token would then be refused.
    net::Response res = verdictNow(b, id, {{"state", "pass"}});
    EXPECT_EQ(res.status, 200) << body << ": " << res.body;
    // The stored verdict is current for the copy the validation reads.
    std::optional<Product> copy = b.server().store->Get(id);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(productRiskIssues(*copy).empty()) << body;
  }
}

TEST(RiskTrash, OnlyConfirmedForbiddenGoodsAreTrashed) {
  TestBackend b;
  std::string forbidden = createProduct(b, R"({"name":"电子烟"})");
  std::string pending = createProduct(b, R"({"name":"水杯","attributes":{"brand":"双喜刀具店"}})");
  std::string aiBlocked = createProduct(b, R"({"name":"不锈钢水杯"})");
  std::string admins = createProduct(b, R"({"name":"电子烟"})", kAdminToken);
  // Proves that the product has no finding of its own, so that only the AI block below can make it
  // eligible for the trash.
  ASSERT_TRUE(productRiskIssues(*stored(b, aiBlocked)).empty());
  ASSERT_EQ(verdictNow(b, aiBlocked, {{"state", "blocked"}, {"word", "水杯"}, {"reason", "禁售"}}).status, 200);

  auto trash = [&](const std::string& id) {
    return b.call("POST", "/api/v1/products/" + id + "/risk-trash", "", kMemberToken);
  };
  net::Response kept = trash(pending);
  // A finding that still waits for a person is not enough to trash a product.
  EXPECT_EQ(kept.status, 409);
  EXPECT_EQ(errorOf(kept), "商品当前没有已确认的禁售实物，已保留");
  EXPECT_TRUE(stored(b, pending)->deletedAt.empty());

  net::Response other = trash(admins);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(errorOf(other), "商品不存在");
  EXPECT_TRUE(stored(b, admins)->deletedAt.empty());

  for (const std::string& id : {forbidden, aiBlocked}) {
    const std::string updated = stored(b, id)->updatedAt;
    net::Response res = trash(id);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    ProductRef p = stored(b, id);
    EXPECT_FALSE(p->deletedAt.empty());
    // Trashing sets deletedAt but leaves updatedAt as it was.
    EXPECT_EQ(p->updatedAt, updated);
    // The store still finds the product, but the route treats a trashed one as missing, so a
    // repeated request cannot trash it twice.
    EXPECT_EQ(trash(id).status, 404) << "already in the trash";
  }
}

TEST(RiskConfirm, ConfirmedFindingsBecomeWarningsUntilTheKeyGoesStale) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"不锈钢杯 刀片","attributes":{"brand":"双喜刀具店"}})");
  const std::string key = pendingKey(b, id);
  ASSERT_EQ(key.size(), 64u);
  const std::string updated = stored(b, id)->updatedAt;

  // The extra "note" member is ignored; only the key counts.
  net::Response res = confirm(b, id, json::Value({{"key", key}, {"note", "ok"}}).dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  ProductRef p = stored(b, id);
  // The approval is the key itself rather than a flag, so it holds only as long as the findings
  // still produce that key.
  EXPECT_EQ(p->riskApproval, key);
  EXPECT_EQ(p->updatedAt, updated);
  const std::vector<UploadIssue> issues = productRiskIssues(*p);
  ASSERT_EQ(issues.size(), 2u);
  for (const UploadIssue& i : issues) {
    EXPECT_EQ(i.level, "warn");
    // rfind with position 0 can match only at the start, so this checks for a prefix.
    EXPECT_EQ(i.message.rfind("已人工核对 · ", 0), 0u) << i.message;
  }
  // Nothing is pending any more, so the same key no longer matches.
  EXPECT_EQ(confirm(b, id, json::Value({{"key", key}}).dump()).status, 409);

  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + id, R"({"name":"不锈钢杯 刀片 2"})", kMemberToken).status, 200);
  net::Response stale = confirm(b, id, json::Value({{"key", key}}).dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), "商品或复核结论已变动，请重新检测");
  // The edit gives the findings a new key, so the saved approval no longer covers them and they
  // need confirming again.
  EXPECT_FALSE(pendingKey(b, id).empty()) << "the edit reopened the findings";
}

TEST(RiskConfirm, RefusedConfirmations) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"水杯","attributes":{"brand":"双喜刀具店"}})");
  std::string admins = createProduct(b, R"({"name":"水杯","attributes":{"brand":"双喜刀具店"}})", kAdminToken);
  std::string clean = createProduct(b, R"({"name":"不锈钢水杯"})");
  const std::string key = pendingKey(b, id);
  // The key is valid, so size is the only ground for refusal: key and padding alone make 64 + 1000
  // = 1064 characters, above the limit of 1024.
  const std::string padded = json::Value({{"key", key}, {"pad", std::string(1000, 'x')}}).dump();
  ASSERT_GT(padded.size(), 1024u);
  struct Case {
    const char* name;
    std::string product;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"object over 1024 bytes", id, padded, 400, "请重新检测后核对"},
      {"key of 63 bytes", id, json::Value({{"key", key.substr(1)}}).dump(), 400, "请重新检测后核对"},
      {"no body", id, "", 400, "请重新检测后核对"},
      {"another member's product", admins, json::Value({{"key", pendingKey(b, admins)}}).dump(), 404,
       "商品不存在或无权读取"},
      {"unknown key", id, json::Value({{"key", std::string(64, 'f')}}).dump(), 409, "商品或复核结论已变动，请重新检测"},
      {"no pending finding", clean, json::Value({{"key", key}}).dump(), 409, "商品或复核结论已变动，请重新检测"},
  };
  // The foreign product is sent with its own valid key, so its 404 comes from ownership. The
  // product without findings gets a key that is valid elsewhere, which shows that a key counts
  // only for the product it was made for.
  for (const Case& c : cases) {
    net::Response res = confirm(b, c.product, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
  // No refused confirmation may leave an approval behind. This also keeps the key pending for the
  // administrator's confirmation below.
  EXPECT_TRUE(stored(b, id)->riskApproval.empty());
  EXPECT_TRUE(stored(b, admins)->riskApproval.empty());
  // The administrator confirms for a member.
  EXPECT_EQ(confirm(b, id, json::Value({{"key", key}}).dump(), kAdminToken).status, 200);
}

// The columns the router, the authentication step and the body cap read, as
// the table held them before the rows moved here.
TEST(RiskRoutes, EveryRowKeepsItsColumnsAndHasNoHandlerWithoutAContext) {
  // The 1 KiB for risk-confirm is the 1024-byte limit that the oversized case in
  // RefusedConfirmations goes past.
  const std::vector<ExpectedRow> want = {
      {"POST", "/api/v1/products/{id}/risk-ai", Access::kLogin, 96 * KiB},
      {"POST", "/api/v1/products/{id}/risk-trash", Access::kLogin, 0},
      {"POST", "/api/v1/products/{id}/risk-confirm", Access::kLogin, 1 * KiB},
  };
  // A null context is enough here because only the columns are compared; no request is made and no
  // store is needed.
  expectRows(riskRoutes(nullptr), want);
}

}  // namespace
}  // namespace kelo
