// shopee_session.json and the two seller-centre session routes.
#include "back/accounts/shopee_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/timeutil.h"

namespace kelo::shopee_session_test {
namespace {

using std::chrono::seconds;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

// A whole second, so the stored updatedAt text names exactly this instant and the ages expected
// below can be worked out to the millisecond.
const SysTime kStart = fromUnixMillis(1'765'787'309'000);

// Every secret carries "SECRET", so a file or answer can be searched for it.
constexpr const char* kFullBody = R"({"base":" https://seller.example.tw// ","spc":" SECRET-spc ",
  "scFeSession":"SECRET-fe","scFeVer":" 21.3 ","scListingSign":"SECRET-ls","scListingSignT":"SECRET-lst",
  "afAcEncSzToken":"SECRET-af","shopId":" 9001 "})";

// Answers null after recording a failure, so a test that dereferences the result without its own
// check relies on the open having worked.
std::unique_ptr<ShopeeSessionStore> open(const std::string& dir) {
  auto s = ShopeeSessionStore::NewShopeeSessionStore(dir);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// scListingSignT is left empty while the other cookie members are filled, so one record shows both
// outcomes of the reduction: "set" and "".
ShopeeSession withSecrets(std::string shopId) {
  return ShopeeSession{.base = "https://b",
                       .spc = "SECRET-1",
                       .scFeSession = "SECRET-2",
                       .scFeVer = "v",
                       .scListingSign = "SECRET-3",
                       .scListingSignT = "",
                       .afAcEncSzToken = "SECRET-5",
                       .shopId = std::move(shopId),
                       .updatedAt = "2026-01-02T03:04:05Z"};
}

// Follows one record through memory and disk: the markers replace the cookies in both, and the
// directory and file are readable by their owner only.
TEST(ShopeeSessionStore, KeepsOnlyMarkersForTheCookies) {
  TempDir d;
  auto store = open(d.file("nested/data"));
  ASSERT_TRUE(store);
  // Opening creates the nested directories but writes no file, as there was nothing to scrub.
  EXPECT_FALSE(std::filesystem::exists(d.file("nested/data/shopee_session.json")));
  ASSERT_TRUE(store->Put("alice", withSecrets("1")).ok());

  std::optional<ShopeeSession> got = store->Get("alice");
  ASSERT_TRUE(got);
  // Comparing the whole text also pins the key order and shows that the members which are not
  // cookies pass through unchanged.
  EXPECT_EQ(json::marshalOrEmpty(*got),
            R"({"base":"https://b","spc":"set","scFeSession":"set","scFeVer":"v","scListingSign":"set",)"
            R"("scListingSignT":"","afAcEncSzToken":"set","shopId":"1","updatedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_TRUE(got->ready());
  EXPECT_FALSE(store->Get("bob"));

  const std::string path = d.file("nested/data/shopee_session.json");
  Result<std::string> file = readFile(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("SECRET"), std::string::npos) << *file;
  EXPECT_NE(file->find("\"scListingSignT\": \"\""), std::string::npos) << "every key stays in the file: " << *file;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits alone, as st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(d.file("nested/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Users are put in the order zed, amy, yet amy comes first in the file because the store's map is
// sorted by key.
TEST(ShopeeSessionStore, FileIsSortedByUserAndSurvivesAReopen) {
  TempDir d;
  auto store = open(d.path());
  ASSERT_TRUE(store->Put("zed", withSecrets("z")).ok());
  ASSERT_TRUE(store->Put("amy", withSecrets("a")).ok());
  // The second record for zed has no scFeSession, so the "set" left by the first must be gone. Its
  // spc of "set" goes through the reduction unchanged.
  ASSERT_TRUE(store->Put("zed", ShopeeSession{.spc = "set", .shopId = "z2"}).ok());  // replaces the whole record

  Result<std::string> file = readFile(d.file("shopee_session.json"));
  ASSERT_TRUE(file.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the file begins with
  // this text.
  EXPECT_EQ(file->rfind("{\n  \"amy\": {\n    \"base\": \"https://b\",\n", 0), 0u) << *file;
  EXPECT_LT(file->find("\"amy\""), file->find("\"zed\""));

  auto again = open(d.path());
  ASSERT_TRUE(again->Get("zed"));
  EXPECT_EQ(json::marshalOrEmpty(*again->Get("zed")), json::marshalOrEmpty(*store->Get("zed")));
  EXPECT_EQ(again->Get("zed")->scFeSession, "");
  EXPECT_EQ(json::marshalOrEmpty(*again->Get("amy")), json::marshalOrEmpty(*store->Get("amy")));
}

// Deleting an unknown user must not create the file, while deleting a known one must reach the
// disk, which the second store checks by reading it anew.
TEST(ShopeeSessionStore, DeleteRemovesAndWrites) {
  TempDir d;
  auto store = open(d.path());
  store->Delete("nobody");
  EXPECT_FALSE(std::filesystem::exists(d.file("shopee_session.json"))) << "nothing to remove, nothing written";
  ASSERT_TRUE(store->Put("alice", withSecrets("1")).ok());
  ASSERT_TRUE(store->Put("bob", withSecrets("2")).ok());
  store->Delete("alice");
  EXPECT_FALSE(store->Get("alice"));
  auto again = open(d.path());
  EXPECT_FALSE(again->Get("alice"));
  EXPECT_TRUE(again->Get("bob"));
}

// The file is written by hand with real values and lacks several keys. Opening alone must replace
// the values both in memory and on disk, with no Put in between.
TEST(ShopeeSessionStore, CookiesOfAnOlderFileAreScrubbedAtOpen) {
  TempDir d;
  writeFile(d.file("shopee_session.json"),
            R"({"alice":{"base":"b","spc":"SECRET-old","scFeSession":"SECRET-fe","shopId":"7"}})");
  auto store = open(d.path());
  ASSERT_TRUE(store->Get("alice"));
  EXPECT_EQ(store->Get("alice")->spc, "set");
  EXPECT_EQ(store->Get("alice")->shopId, "7");
  Result<std::string> file = readFile(d.file("shopee_session.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("SECRET"), std::string::npos) << *file;
}

TEST(ShopeeSessionStore, ADamagedFileGivesAnEmptyStoreAndABackup) {
  TempDir d;
  // Three kinds of damage: text that is not JSON, a number where a string member is expected, and
  // an array where the object of users is expected.
  for (const char* bytes : {"{ broken", R"({"alice":{"spc":1}})", "[]"}) {
    writeFile(d.file("shopee_session.json"), bytes);
    // Discards the log lines that the damaged file is expected to cause.
    setLogSink([](std::string_view) {});
    auto store = open(d.path());
    setLogSink(nullptr);
    ASSERT_TRUE(store) << bytes;
    EXPECT_FALSE(store->Get("alice")) << bytes;
    Result<std::string> bak = readFile(d.file("shopee_session.json.bak"));
    ASSERT_TRUE(bak.ok()) << bytes;
    // The backup holds the bytes of the current round, so a later damaged file replaces the backup
    // of the earlier one.
    EXPECT_EQ(*bak, bytes);
  }
}

// Covers both ways the store can fail: opening answers an error, and a failed write is answered by
// Put but not by Delete.
TEST(ShopeeSessionStore, FailuresAreValues) {
  TempDir d;
  writeFile(d.file("plain"), "x");
  // "plain" is a regular file, so no directory can be created beneath it.
  auto bad = ShopeeSessionStore::NewShopeeSessionStore(d.file("plain/data"));
  EXPECT_FALSE(bad.ok());

  auto store = open(d.path());
  // The directory is made after the store is open, so loading is not disturbed and only the writes
  // fail.
  std::filesystem::create_directory(d.file("shopee_session.json"));  // the rename over it fails
  setLogSink([](std::string_view) {});
  Status st = store->Put("alice", withSecrets("1"));
  store->Delete("alice");  // the failure is only logged
  setLogSink(nullptr);
  EXPECT_FALSE(st.ok());
  // The record is gone from memory although the write in Delete failed too.
  EXPECT_FALSE(store->Get("alice"));
}

// Put changes the map before it writes, so the new record is answered even though the caller was
// told that saving failed.
TEST(ShopeeSessionStore, AFailedPutKeepsTheRecordInMemory) {
  TempDir d;
  auto store = open(d.path());
  std::filesystem::create_directory(d.file("shopee_session.json"));
  setLogSink([](std::string_view) {});
  EXPECT_FALSE(store->Put("alice", withSecrets("1")).ok());
  setLogSink(nullptr);
  ASSERT_TRUE(store->Get("alice"));
  EXPECT_EQ(store->Get("alice")->shopId, "1");
}

class ShopeeSessionRoutes : public ::testing::Test {
 protected:
  // Must stay declared before the backend, which holds a pointer to it: members are built in this
  // order and destroyed in reverse, so the clock outlives its user.
  FakeClock clock{kStart};
  TestBackend b{TestBackendOptions{.server = {.clock = &clock}}};

  // The default token belongs to the member "alice", under whose name the tests look up what was
  // posted.
  net::Response post(const std::string& body, const std::string& token = kMemberToken) {
    return b.call("POST", "/api/v1/shopee/session", body, token);
  }
  // Expects status 200, so tests of refused requests use b.call directly.
  json::Value get(const std::string& query = "", const std::string& token = kMemberToken) {
    net::Response r = b.call("GET", "/api/v1/shopee/session" + query, "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r.body);
  }
};

// Walks the full path: no session yet, a post with blanks and slashes around its values, then the
// state shown and what the store and the file hold.
TEST_F(ShopeeSessionRoutes, PostStoresTheTrimmedSessionAndGetShowsItWithoutSecrets) {
  EXPECT_EQ(b.call("GET", "/api/v1/shopee/session", "", kMemberToken).body, "{\"ok\":true,\"ready\":false}\n");

  net::Response r = post(kFullBody);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  // 42.999 s have passed, which must show as 42 because the age is cut, not rounded.
  clock.advance(seconds(42) + std::chrono::milliseconds(999));
  net::Response g = b.call("GET", "/api/v1/shopee/session", "", kMemberToken);
  EXPECT_EQ(g.body, R"({"ok":true,"ready":true,"base":"https://seller.example.tw","ver":"21.3","shopId":"9001",)"
                    R"("updatedAt":")" +
                        formatRFC3339(kStart) + R"(","ageSeconds":42,"stale":false})" + "\n");

  std::optional<ShopeeSession> s = b.server().shopeeSessions->Get("alice");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->spc, "set");
  EXPECT_EQ(s->scListingSignT, "set");
  // The record is filed under the caller's own name and no other account gains one.
  EXPECT_FALSE(b.server().shopeeSessions->Get("admin"));
  Result<std::string> file = readFile(b.dataFile("shopee_session.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("SECRET"), std::string::npos) << *file;
}

// Each refusal happens before the store is called, so the session posted first must still be shown
// at the end.
TEST_F(ShopeeSessionRoutes, ARefusedPostLeavesTheEarlierSession) {
  ASSERT_EQ(post(kFullBody).status, 200);
  struct Case {
    const char* body;
    const char* errorPrefix;
  } cases[] = {
      {R"({"spc":" \t\u3000 ","scFeSession":"x"})", "会话缺少 SPC_CDS，请先登录卖家中心"},
      {R"({"base":"https://other"})", "会话缺少 SPC_CDS，请先登录卖家中心"},
      {R"({"spc":"x","shopId":9001})", "请求体 JSON 解析失败："},
      {"{ nope", "请求体 JSON 解析失败："},
  };
  for (const Case& c : cases) {
    net::Response r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Only the start is compared, since the decoding message goes on with details of the error.
    EXPECT_EQ(parsed(r.body)["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << r.body;
  }
  json::Value v = get();
  EXPECT_EQ(v["ready"], true);
  EXPECT_EQ(v["base"], "https://seller.example.tw");
  EXPECT_EQ(v["shopId"], "9001");
}

// The second post names spc alone. The other members become empty instead of keeping their earlier
// values, and ready turns false because scFeSession is now missing.
TEST_F(ShopeeSessionRoutes, APostReplacesTheWholeRecord) {
  ASSERT_EQ(post(kFullBody).status, 200);
  clock.advance(seconds(10));
  ASSERT_EQ(post(R"({"spc":"only"})").status, 200);
  // With a session stored, empty members are still written as "", unlike the answer for no
  // session, which leaves the keys out. The age restarts at 0 from the second post.
  EXPECT_EQ(b.call("GET", "/api/v1/shopee/session", "", kMemberToken).body,
            R"({"ok":true,"ready":false,"base":"","ver":"","shopId":"","updatedAt":")" +
                formatRFC3339(kStart + seconds(10)) + R"(","ageSeconds":0,"stale":false})" + "\n");
  EXPECT_EQ(b.server().shopeeSessions->Get("alice")->scListingSign, "");
}

TEST_F(ShopeeSessionRoutes, BaseLosesEveryTrailingSlash) {
  for (auto [sent, stored] : std::vector<std::pair<const char*, const char*>>{
           {"https://x//", "https://x"}, {" https://x/ ", "https://x"}, {"///", ""}, {"https://x/a", "https://x/a"}}) {
    ASSERT_EQ(post(std::string(R"({"spc":"s","base":")") + sent + "\"}").status, 200);
    EXPECT_EQ(get()["base"], stored) << sent;
  }
}

// The limit is compared in whole seconds and must be exceeded: 300.999 s is cut to 300 and is
// still fresh, 301 s is stale. A clock behind updatedAt gives age 0.
TEST_F(ShopeeSessionRoutes, StaleAfterFiveMinutes) {
  ASSERT_EQ(post(kFullBody).status, 200);
  struct Case {
    std::chrono::milliseconds at;
    int64_t age;
    bool stale;
  } cases[] = {
      {std::chrono::milliseconds(-5000), 0, false},  // the clock went back
      {std::chrono::milliseconds(0), 0, false},        {std::chrono::milliseconds(300'999), 300, false},
      {std::chrono::milliseconds(301'000), 301, true}, {std::chrono::milliseconds(86'400'000), 86'400, true},
  };
  for (const Case& c : cases) {
    // Each time is set from kStart, not added to the last one, so the cases do not depend on their
    // order.
    clock.set(kStart + c.at);
    json::Value v = get();
    EXPECT_EQ(v["ageSeconds"], c.age) << c.at.count();
    EXPECT_EQ(v["stale"], c.stale) << c.at.count();
  }
}

TEST_F(ShopeeSessionRoutes, AnUnreadableUpdatedAtCountsAsFresh) {
  // Goes to the store directly, because the route would overwrite updatedAt with the server's
  // time.
  ASSERT_TRUE(b.server().shopeeSessions->Put("alice", ShopeeSession{.spc = "x", .updatedAt = "yesterday"}).ok());
  clock.advance(std::chrono::hours(1000));
  json::Value v = get();
  EXPECT_EQ(v["updatedAt"], "yesterday");
  // The text cannot be parsed, so the age is 0 however far the clock has moved, and stale follows
  // from that.
  EXPECT_EQ(v["ageSeconds"], 0);
  EXPECT_EQ(v["stale"], false);
}

// The name in the query counts only when an administrator asks and the account exists, after
// trimming. Otherwise the caller's own session is answered, with no error: "ghost" gives the
// administrator admin-shop, and a member asking for "admin" gets alice-shop.
TEST_F(ShopeeSessionRoutes, OnlyAnAdministratorMayLookAtAnotherExistingAccount) {
  ASSERT_EQ(post(R"({"spc":"s","scFeSession":"f","shopId":"alice-shop"})").status, 200);
  ASSERT_EQ(post(R"({"spc":"s","shopId":"admin-shop"})", kAdminToken).status, 200);
  struct Case {
    const char* query;
    const char* token;
    const char* shopId;
  } cases[] = {
      {"?username=alice", kAdminToken, "alice-shop"},  {"?username=%20alice%20", kAdminToken, "alice-shop"},
      {"?username=ghost", kAdminToken, "admin-shop"},  {"", kAdminToken, "admin-shop"},
      {"?username=admin", kMemberToken, "alice-shop"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.query, c.token)["shopId"], c.shopId) << c.query;
  // The two accounts differ in ready because alice posted both login cookies and the administrator
  // only spc, so this too tells whose record was answered.
  EXPECT_EQ(get("?username=alice", kAdminToken)["ready"], true);
  EXPECT_EQ(get("?username=ghost", kAdminToken)["ready"], false);
}

// The body posted without a token is a valid one, so the 401 comes from the missing login, and the
// absent file shows that nothing was stored.
TEST_F(ShopeeSessionRoutes, BothRoutesNeedALogin) {
  EXPECT_EQ(b.call("GET", "/api/v1/shopee/session").status, 401);
  EXPECT_EQ(b.call("POST", "/api/v1/shopee/session", kFullBody).status, 401);
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("shopee_session.json")));
}

}  // namespace
}  // namespace kelo::shopee_session_test
