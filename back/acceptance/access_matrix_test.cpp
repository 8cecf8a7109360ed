// Who may reach what: every protected route refuses a caller without a token,
// members are kept off administrator routes, and one member cannot see or
// change what belongs to another. The expected access of each route is written
// out below, apart from the route table it checks: a route added, dropped or
// moved to another access level fails here until the list says so too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "back/images/gen_tasks.h"
#include "back/server/routes.h"
#include "back/server/server.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

constexpr const char* kOtherToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

std::string concretePath(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    out += "alice";  // a real account name, so a user route passes its own look-up
    i = pattern.find('}', i);
  }
  return out;
}

// Marks a route that -remote forwards whole to the cloud instance.
constexpr bool kCloud = true;
constexpr Access kPublic = Access::kPublic;
constexpr Access kLogin = Access::kLogin;
constexpr Access kAdmin = Access::kAdmin;

// One row per route of the table: who may call it, and whether -remote
// forwards it.
struct Expected {
  const char* method;
  const char* pattern;
  Access access;
  bool cloud = false;
};

const std::vector<Expected>& expectedRoutes() {
  static const std::vector<Expected> rows = {
      {"POST", "/api/v1/collection/submit", kLogin},
      {"POST", "/api/v1/products", kLogin},
      {"POST", "/api/v1/products/batch-restore", kLogin},
      {"POST", "/api/v1/products/batch", kLogin},
      {"POST", "/api/v1/products/batch-delete-below-price", kLogin},
      {"POST", "/api/v1/products/reviewed-categories", kLogin},
      {"GET", "/api/v1/products", kLogin},
      {"POST", "/api/v1/products/logistics", kLogin},
      {"GET", "/api/v1/products/{id}", kLogin},
      {"PUT", "/api/v1/products/{id}", kLogin},
      {"POST", "/api/v1/products/{id}/restore", kLogin},
      {"POST", "/api/v1/products/{id}/risk-ai", kLogin},
      {"POST", "/api/v1/products/{id}/risk-trash", kLogin},
      {"POST", "/api/v1/products/{id}/risk-confirm", kLogin},
      {"DELETE", "/api/v1/products/{id}", kLogin},
      {"GET", "/api/v1/trash", kLogin},
      {"POST", "/api/v1/trash/{id}/restore", kLogin},
      {"POST", "/api/v1/trash/empty", kLogin},
      {"GET", "/api/v1/folders", kLogin},
      {"POST", "/api/v1/folders", kLogin},
      {"PUT", "/api/v1/folders/{id}", kLogin},
      {"PUT", "/api/v1/folders/{id}/move", kLogin},
      {"DELETE", "/api/v1/folders/{id}", kLogin},
      {"POST", "/api/v1/shopee/session", kLogin},
      {"GET", "/api/v1/shopee/session", kLogin},
      {"GET", "/api/v1/settings/logistics", kLogin},
      {"PUT", "/api/v1/settings/logistics", kAdmin},
      {"GET", "/api/v1/auth/status", kPublic},
      {"POST", "/api/v1/auth/setup", kPublic},
      {"POST", "/api/v1/auth/login", kPublic},
      {"GET", "/api/v1/auth/me", kLogin},
      {"GET", "/api/v1/users", kAdmin},
      {"POST", "/api/v1/users", kAdmin},
      {"DELETE", "/api/v1/users/{username}", kAdmin},
      {"PUT", "/api/v1/users/{username}/password", kAdmin},
      {"PUT", "/api/v1/users/{username}/token", kAdmin},
      {"PUT", "/api/v1/users/{username}/concurrency", kAdmin},
      {"GET", "/api/v1/users/{username}/ai", kAdmin, kCloud},
      {"PUT", "/api/v1/users/{username}/ai", kAdmin, kCloud},
      {"GET", "/api/v1/ai/balance", kLogin},
      {"GET", "/api/v1/users/{username}/points", kAdmin, kCloud},
      {"PUT", "/api/v1/users/{username}/points", kAdmin, kCloud},
      {"POST", "/api/v1/gen/points/check", kLogin},
      {"POST", "/api/v1/gen/points/deduct", kLogin},
      {"GET", "/api/v1/worker/ai-config", kLogin},
      {"POST", "/api/v1/upload/validate", kLogin},
      {"POST", "/api/v1/upload/precheck-report", kLogin, kCloud},
      {"POST", "/api/v1/upload/precheck-action", kLogin},
      {"POST", "/api/v1/upload/run-session", kLogin},
      {"GET", "/api/v1/upload/run-cmd", kLogin},
      {"GET", "/api/v1/upload/progress", kLogin},
      {"POST", "/api/v1/upload/enqueue", kLogin},
      {"POST", "/api/v1/upload/claim", kLogin},
      {"GET", "/api/v1/upload/queue", kLogin},
      {"POST", "/api/v1/upload/report", kLogin},
      {"POST", "/api/v1/upload/sig-dump", kLogin},
      {"POST", "/api/v1/upload/failure-dump", kLogin},
      {"POST", "/api/v1/upload/reset", kLogin},
      {"POST", "/api/v1/upload/remove", kLogin},
      {"POST", "/api/v1/upload/clear", kLogin},
      {"POST", "/api/v1/upload/resume", kLogin},
      {"POST", "/api/v1/upload/pause", kLogin},
      {"POST", "/api/v1/upload/stop", kLogin},
      {"GET", "/api/v1/extension/download", kPublic},
      {"POST", "/api/v1/extension/pair", kLogin},
      {"POST", "/api/v1/extension/claim", kPublic},
      {"POST", "/api/v1/pairing/heartbeat", kLogin},
      {"GET", "/api/v1/pairings", kLogin},
      {"PUT", "/api/v1/pairings/{id}", kLogin},
      {"DELETE", "/api/v1/pairings/{id}", kLogin},
      {"GET", "/api/v1/gen/task/{id}", kLogin},
      {"POST", "/api/v1/products/{id}/optimize", kLogin},
      {"POST", "/api/v1/products/{id}/optimize-suite", kLogin},
      {"GET", "/api/v1/generate/status", kLogin},
      {"GET", "/api/v1/generate/stats", kAdmin},
      {"POST", "/api/v1/products/{id}/watermark", kLogin},
      {"POST", "/api/v1/products/{id}/watermark-url", kLogin},
      {"POST", "/api/v1/worker/register", kLogin},
      {"GET", "/api/v1/worker/tasks", kLogin},
      {"GET", "/api/v1/worker/task/{id}", kLogin},
      {"POST", "/api/v1/worker/task/{id}/claim", kLogin},
      {"POST", "/api/v1/worker/task/{id}/done", kLogin},
      {"GET", "/api/v1/images/generated/{filename}", kLogin},
      {"POST", "/api/v1/images/upload", kLogin},
      {"GET", "/api/v1/images/proxy", kLogin},
      {"GET", "/api/v1/collect/tasks", kLogin},
      {"PUT", "/api/v1/collect/tasks", kLogin},
      {"POST", "/api/v1/collect/log", kLogin, kCloud},
      {"POST", "/api/v1/collect/state", kLogin},
      {"GET", "/api/v1/collect/state", kLogin},
      {"GET", "/api/v1/health", kPublic},
      {"POST", "/api/v1/debug-report", kPublic},
      {"POST", "/api/v1/diagnostics/report", kLogin, kCloud},
      {"GET", "/api/v1/disk/usage", kLogin},
      {"POST", "/api/v1/disk/clean-orphans", kLogin},
      {"POST", "/api/v1/pdd/goods-info", kLogin},
      {"GET", "/api/v1/config", kPublic, kCloud},
      {"PUT", "/api/v1/config", kAdmin, kCloud},
  };
  return rows;
}

std::string routeKey(const char* method, const char* pattern) { return std::string(method) + " " + pattern; }

// A body that decodes for every route that may read one, so only the token
// decides.
std::string bodyFor(const Expected& e, const std::string& body) { return std::string(e.method) == "GET" ? "" : body; }

std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
}

TEST(AccessMatrix, TheRouteTableHasExactlyTheListedRoutesWithTheirAccess) {
  std::map<std::string, const Expected*> listed;
  for (const Expected& e : expectedRoutes())
    EXPECT_TRUE(listed.emplace(routeKey(e.method, e.pattern), &e).second)
        << "listed twice: " << e.method << " " << e.pattern;
  std::map<std::string, const Route*> table;
  for (const Route& r : routeTable())
    EXPECT_TRUE(table.emplace(routeKey(r.method, r.pattern), &r).second)
        << "in the table twice: " << r.method << " " << r.pattern;

  for (const auto& [key, r] : table) {
    auto it = listed.find(key);
    if (it == listed.end()) {
      ADD_FAILURE() << "the table has a route the list lacks: " << key;
      continue;
    }
    EXPECT_EQ(static_cast<int>(r->access), static_cast<int>(it->second->access)) << "access of " << key;
    EXPECT_EQ(r->cloud, it->second->cloud) << "cloud forwarding of " << key;
  }
  for (const auto& [key, e] : listed) EXPECT_TRUE(table.count(key)) << "the list has a route the table lacks: " << key;
}

// The handler itself may refuse (a wrong password, setup done already); the
// gates in front of it must not.
TEST(AccessMatrix, EveryPublicRoutePassesTheGatesWithoutAToken) {
  TestBackend b;
  for (const Expected& e : expectedRoutes()) {
    if (e.access != kPublic) continue;
    net::Response res = b.call(e.method, concretePath(e.pattern), bodyFor(e, "{}"));
    EXPECT_GT(res.status, 0) << e.method << " " << e.pattern;
    // Not every public answer is JSON (the extension download is a file).
    Result<json::Value> v = json::parse(res.body);
    std::string error = v.ok() && v->is_object() && v->contains("error") && (*v)["error"].is_string()
                            ? (*v)["error"].get<std::string>()
                            : "";
    EXPECT_NE(error, "未登录或登录已失效") << e.method << " " << e.pattern;
    EXPECT_NE(error, "仅管理员可操作") << e.method << " " << e.pattern;
  }
}

TEST(AccessMatrix, EveryProtectedRouteWithoutATokenIs401) {
  TestBackend b;
  for (const Expected& r : expectedRoutes()) {
    if (r.access == kPublic) continue;
    net::Response res = b.call(r.method, concretePath(r.pattern), bodyFor(r, "{}"));
    EXPECT_EQ(res.status, 401) << r.method << " " << r.pattern << " " << res.body;
    EXPECT_EQ(errorOf(res), "未登录或登录已失效") << r.method << " " << r.pattern;
  }
}

TEST(AccessMatrix, AdministratorRoutesAre403ForMembersAndChangeNothing) {
  TestBackend b;
  std::string usersBefore = b.call("GET", "/api/v1/users", "", kAdminToken).body;
  for (const Expected& r : expectedRoutes()) {
    if (r.access != kAdmin) continue;
    net::Response res =
        b.call(r.method, concretePath(r.pattern), bodyFor(r, R"({"password":"zzzzzzzz","maxConc":1})"), kMemberToken);
    EXPECT_EQ(res.status, 403) << r.method << " " << r.pattern << " " << res.body;
    EXPECT_EQ(errorOf(res), "仅管理员可操作") << r.method << " " << r.pattern;
  }
  EXPECT_EQ(b.call("GET", "/api/v1/users", "", kAdminToken).body, usersBefore);
  // The member's own token survived the token and delete routes.
  EXPECT_EQ(b.call("GET", "/api/v1/auth/me", "", kMemberToken).status, 200);
}

class AccessBetweenMembers : public ::testing::Test {
 protected:
  void SetUp() override { b.server().users->SetToken("bob", kOtherToken, false, 0); }

  // Alice's new product, by id.
  std::string aliceProduct() {
    net::Response res = b.call("POST", "/api/v1/products", R"({"name":"alice's"})", kMemberToken);
    EXPECT_EQ(res.status, 200) << res.body;
    json::Value v = parsed(res.body);
    if (v.contains("id") && v["id"].is_string()) return v["id"].get<std::string>();
    if (v.contains("product") && v["product"].contains("id")) return v["product"]["id"].get<std::string>();
    ADD_FAILURE() << "no id in " << res.body;
    return "";
  }

  TestBackend b;
};

TEST_F(AccessBetweenMembers, AnotherMembersProductIsNotFound) {
  std::string id = aliceProduct();
  ASSERT_FALSE(id.empty());
  const std::string p = "/api/v1/products/" + id;
  struct Case {
    const char* method;
    std::string path;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"GET", p, ""},
      {"PUT", p, R"({"name":"bob's now"})"},
      {"POST", p + "/restore", ""},
      {"POST", p + "/optimize", R"({})"},
      {"POST", p + "/watermark-url", R"({"urls":["http://127.0.0.1:1/a.png"]})"},
      {"DELETE", p, ""},
  };
  for (const Case& c : cases) {
    net::Response res = b.call(c.method, c.path, c.body, kOtherToken);
    EXPECT_TRUE(res.status == 404 || res.status == 403) << c.method << " " << c.path << " " << res.status << res.body;
    EXPECT_FALSE(errorOf(res).empty()) << c.method << " " << c.path << " " << res.body;
  }
  // Bob's list does not show it; Alice still has it unchanged.
  EXPECT_EQ(b.call("GET", "/api/v1/products", "", kOtherToken).body.find(id), std::string::npos);
  net::Response mine = b.call("GET", p, "", kMemberToken);
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(mine.body.find("alice's"), std::string::npos) << mine.body;
  EXPECT_EQ(mine.body.find("bob's now"), std::string::npos) << mine.body;
}

TEST_F(AccessBetweenMembers, AnotherMembersFolderIsNotFound) {
  net::Response made = b.call("POST", "/api/v1/folders", R"({"name":"alice-folder"})", kMemberToken);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = parsed(made.body)["id"].get<std::string>();
  const std::string p = "/api/v1/folders/" + id;
  for (auto [method, path, body] : std::vector<std::tuple<const char*, std::string, const char*>>{
           {"PUT", p, R"({"name":"taken"})"},
           {"PUT", p + "/move", R"({"parentId":""})"},
           {"DELETE", p, ""},
       }) {
    net::Response res = b.call(method, path, body, kOtherToken);
    EXPECT_EQ(res.status, 404) << method << " " << path << " " << res.body;
    EXPECT_EQ(errorOf(res), "文件夹不存在") << method << " " << path;
  }
  // Nor can Bob hang a folder of his own under hers.
  net::Response under =
      b.call("POST", "/api/v1/folders", R"({"name":"bob-child","parentId":")" + id + "\"}", kOtherToken);
  EXPECT_EQ(under.status, 400) << under.body;
  EXPECT_EQ(b.call("GET", "/api/v1/folders", "", kOtherToken).body.find(id), std::string::npos);
  net::Response hers = b.call("GET", "/api/v1/folders", "", kMemberToken);
  EXPECT_NE(hers.body.find("alice-folder"), std::string::npos) << hers.body;
}

TEST_F(AccessBetweenMembers, AnotherMembersPairingCannotBeRenamedOrDeleted) {
  Pairing p;
  p.id = "0123456789abcdef";
  p.username = "alice";
  p.shopName = "alice-shop";
  ASSERT_TRUE(b.server().pairings->Add(p).ok());
  for (auto [method, body] :
       std::vector<std::pair<const char*, const char*>>{{"PUT", R"({"note":"bob was here"})"}, {"DELETE", ""}}) {
    net::Response res = b.call(method, "/api/v1/pairings/" + p.id, body, kOtherToken);
    EXPECT_TRUE(res.status == 403 || res.status == 404) << method << " " << res.status << res.body;
    EXPECT_FALSE(errorOf(res).empty()) << res.body;
  }
  net::Response beat = b.call("POST", "/api/v1/pairing/heartbeat", R"({"pairingId":")" + p.id + "\"}", kOtherToken);
  EXPECT_GE(beat.status, 400) << beat.body;
  EXPECT_EQ(b.call("GET", "/api/v1/pairings", "", kOtherToken).body.find(p.id), std::string::npos);
  std::optional<Pairing> kept = b.server().pairings->Get("alice", p.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->note, "");
}

TEST_F(AccessBetweenMembers, AnotherMembersGenerationTaskIsNotFound) {
  GenTask t;
  t.owner = "alice";
  t.productId = "p1";
  std::string id = b.server().genTasks->Enqueue(t);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.call("GET", "/api/v1/gen/task/" + id, "", kMemberToken).status, 200);
  for (const char* token : {kOtherToken, kAdminToken}) {
    net::Response res = b.call("GET", "/api/v1/gen/task/" + id, "", token);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(errorOf(res), "任务不存在");
  }
  net::Response claim = b.call("POST", "/api/v1/worker/task/" + id + "/claim", "", kOtherToken);
  EXPECT_LT(claim.status, 500) << claim.body;
  EXPECT_NE(parsed(claim.body).value("ok", false), true) << claim.body;
  std::optional<GenTask> still = b.server().genTasks->Get("alice", id);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->status, "pending");
}

TEST_F(AccessBetweenMembers, APrecheckReportForAnotherAccountIs403) {
  const std::string report =
      R"({"account":"alice","run":"0123456789abcdef0123456789abcdef","snapshot":"fedcba9876543210fedcba9876543210",)"
      R"("phase":"rules","version":"","at":"","part":1,"parts":1,"total":1,)"
      R"("counts":{"pass":1,"blocked":0,"pending":0,"repair":0,"missing":0},"rows":[]})";
  net::Response res = b.call("POST", "/api/v1/upload/precheck-report", report, kOtherToken);
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(errorOf(res), "检测记录所属账号已切换");
  EXPECT_EQ(b.call("POST", "/api/v1/upload/precheck-report", report, kMemberToken).status, 200);
}

TEST_F(AccessBetweenMembers, CollectStateNamingAnotherAccountStaysWithTheCaller) {
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"state":{"who":"alice"}})", kMemberToken).status, 200);
  // Bob names Alice's account: a member's choice is ignored, so he writes and
  // reads only his own.
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"account":"alice","state":{"who":"bob"}})", kOtherToken).status,
            200);
  net::Response bobs = b.call("GET", "/api/v1/collect/state?account=alice", "", kOtherToken);
  EXPECT_EQ(parsed(bobs.body)["state"]["who"], "bob") << bobs.body;
  net::Response hers = b.call("GET", "/api/v1/collect/state", "", kMemberToken);
  EXPECT_EQ(parsed(hers.body)["state"]["who"], "alice") << hers.body;
}

}  // namespace
}  // namespace kelo
