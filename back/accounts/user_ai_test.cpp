// Per-member AI settings: the store and its file, the merge over the server's
// configuration, and the administrator's routes.
#include "back/accounts/user_ai.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "back/server/server.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/testing/log_capture.h"

namespace kelo::user_ai_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::LogCapture;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::writeFile;

// Reads the folder's file anew on each call, so a second open on the same folder checks what
// reached the disk and not what the first store has in memory. A failed open is recorded as a test
// failure and gives null.
std::unique_ptr<UserAIStore> open(const TempDir& d) {
  Result<std::unique_ptr<UserAIStore>> s = UserAIStore::NewUserAIStore(d.path());
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(UserAIStore, FileHasSortedUsersTwoSpaceIndentAndNoEmptyKeys) {
  TempDir d;
  auto s = open(d);
  // "zoe" goes in before "amy", so the order in the file shows sorting by name and not the order
  // of the calls.
  ASSERT_TRUE(s->Set("zoe", UserAIConfig{.model = "m2"}).ok());
  ASSERT_TRUE(s->Set("amy", UserAIConfig{.relays = {{"r", "https://r.example/v1", "sk-1"}}}).ok());
  Result<std::string> file = readFile(d.file("user_ai.json"));
  ASSERT_TRUE(file.ok());
  // Compared byte for byte: a changed key order, indent or a newline after the last brace fails
  // here. The members left empty must not appear as keys.
  EXPECT_EQ(*file,
            "{\n"
            "  \"amy\": {\n"
            "    \"relays\": [\n"
            "      {\n"
            "        \"name\": \"r\",\n"
            "        \"baseUrl\": \"https://r.example/v1\",\n"
            "        \"apiKey\": \"sk-1\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"zoe\": {\n"
            "    \"model\": \"m2\"\n"
            "  }\n"
            "}");
  // A successful write leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(d.file("user_ai.json.tmp")));

  auto again = open(d);
  ASSERT_TRUE(again->Get("amy"));
  EXPECT_EQ(again->Get("amy")->relays.at(0).apiKey, "sk-1");
  EXPECT_EQ(again->Get("zoe")->model, "m2");
}

TEST(UserAIStore, EmptyOverrideRemovesTheEntry) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Set("amy", UserAIConfig{.model = "m"}).ok());
  // Blank without being empty: two ASCII spaces and an ideographic space (U+3000). Both must count
  // as nothing after trimming, so this Set acts as a removal and the file shrinks to "{}" instead
  // of being deleted.
  ASSERT_TRUE(s->Set("amy", UserAIConfig{.model = "  ", .ratio = "\u3000"}).ok());
  EXPECT_FALSE(s->Get("amy"));
  EXPECT_EQ(*readFile(d.file("user_ai.json")), "{}");
}

TEST(UserAIStore, DamagedFileIsBackedUpAndWhatDecodesIsKept) {
  TempDir d;
  // Valid JSON as a whole, but bob's model is a number where a string is needed. Only his entry
  // fails to decode, so amy's must survive.
  const std::string damaged = R"({"amy": {"model": "m1"}, "bob": {"model": 5}})";
  writeFile(d.file("user_ai.json"), damaged);
  // Installed before the open, since the damage is logged while the store is being opened.
  LogCapture log;
  auto s = open(d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("amy")->model, "m1");
  EXPECT_FALSE(s->Get("bob"));
  EXPECT_EQ(*readFile(d.file("user_ai.json.bak")), damaged);
  EXPECT_EQ(log.matching("【数据损坏】").size(), 1u);

  // The next write replaces the damaged file; the backup stays.
  ASSERT_TRUE(s->Set("cat", UserAIConfig{.size = "512x512"}).ok());
  auto again = open(d);
  // amy was never set in this test: she was decoded from the damaged file, kept in memory and
  // written out again along with cat.
  EXPECT_EQ(again->Get("amy")->model, "m1");
  EXPECT_EQ(again->Get("cat")->size, "512x512");
  EXPECT_EQ(*readFile(d.file("user_ai.json.bak")), damaged);
}

TEST(UserAIStore, NotJSONStartsEmptyAndKeepsTheBytes) {
  TempDir d;
  // Unlike the case above, this is cut off and not JSON at all, so there is no member to rescue;
  // the bytes must still reach the backup.
  writeFile(d.file("user_ai.json"), "{");
  LogCapture log;
  auto s = open(d);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Get("amy"));
  EXPECT_EQ(*readFile(d.file("user_ai.json.bak")), "{");
}

TEST(UserAIStore, FailedWriteIsReportedAndTheChangeStaysInMemory) {
  TempDir d;
  auto s = open(d);
  // A folder where the temporary file goes makes the write fail, also for root.
  std::filesystem::create_directory(d.file("user_ai.json.tmp"));
  LogCapture log;
  EXPECT_FALSE(s->Set("amy", UserAIConfig{.model = "m"}).ok());
  // Get answers from memory, so the failed write does not put the member back on the server's
  // settings.
  EXPECT_EQ(s->Get("amy")->model, "m");
}

// Calls the merge directly, without a store or backend. The server side has only the legacy key
// and address, so the test can tell when they are kept and when they are cleared.
TEST(UserAIMerge, OverrideReplacesRelaysAndNonBlankValues) {
  ServerConfig c;
  c.openaiKey = "sk-legacy";
  c.baseUrl = "https://legacy.example/v1";
  c.model = "server-model";
  c.size = "1024x1024";
  c.quality = "auto";
  c.ratio = "1:1";

  // The model is trimmed to "mine"; the size is three spaces, counts as blank and leaves the
  // server's 1024x1024 in place.
  ServerConfig onlyValues = withUserAI(c, UserAIConfig{.model = "  mine  ", .size = "   "});
  EXPECT_EQ(onlyValues.model, "mine");
  EXPECT_EQ(onlyValues.size, "1024x1024");
  EXPECT_EQ(onlyValues.openaiKey, "sk-legacy");  // no relays of its own: the legacy relay stays
  // With no relay list set, the legacy key and address resolve to a single relay named "默认".
  ASSERT_EQ(onlyValues.resolvedRelays().size(), 1u);
  EXPECT_EQ(onlyValues.resolvedRelays()[0].name, "默认");

  ServerConfig own = withUserAI(c, UserAIConfig{.relays = {{"own", "https://own.example", "sk-own"}}});
  // The legacy pair is cleared along with the list, so the member's own relay is the only one that
  // resolves and the server's key takes no part.
  EXPECT_TRUE(own.openaiKey.empty());
  EXPECT_TRUE(own.baseUrl.empty());
  ASSERT_EQ(own.resolvedRelays().size(), 1u);
  EXPECT_EQ(own.resolvedRelays()[0].apiKey, "sk-own");
}

// Every field of the base is filled, and each case alters one thing. "m " against "m" shows that
// the comparison does not trim, unlike the merge; the count case appends a copy of the first
// relay, so only the length differs.
TEST(UserAIMerge, SameAIConfigComparesEveryMember) {
  const UserAIConfig base{.relays = {{"a", "https://a", "k"}}, .model = "m", .size = "s", .quality = "q", .ratio = "r"};
  EXPECT_TRUE(sameAIConfig(base, base));
  struct Case {
    const char* what;
    void (*change)(UserAIConfig&);
  } cases[] = {
      {"model", [](UserAIConfig& c) { c.model = "m "; }},
      {"ratio", [](UserAIConfig& c) { c.ratio = ""; }},
      {"key", [](UserAIConfig& c) { c.relays[0].apiKey = "k2"; }},
      {"name", [](UserAIConfig& c) { c.relays[0].name = "b"; }},
      {"count", [](UserAIConfig& c) { c.relays.push_back(c.relays[0]); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change cannot hide behind an earlier one.
    UserAIConfig other = base;
    c.change(other);
    EXPECT_FALSE(sameAIConfig(base, other)) << c.what;
  }
}

// The server's configuration of a test backend, replaced under its lock.
void setServerAI(Server& s, std::optional<std::vector<RelayConfig>> relays, std::string key, std::string base) {
  // Released on return, before the test makes its request: the handler takes cfgMu itself to copy
  // the configuration.
  std::lock_guard<std::mutex> lock(s.cfgMu);
  s.cfg.relays = std::move(relays);
  s.cfg.openaiKey = std::move(key);
  s.cfg.baseUrl = std::move(base);
}

// Covers the three sources of the server's relays: the legacy pair, nothing at all, and a list in
// which one relay has no key. hasKey must follow each relay's own key.
TEST(UserAIRoutes, MemberWithoutOverrideSeesTheServerSettingsMasked) {
  TestBackend b;
  struct Case {
    const char* what;
    std::optional<std::vector<RelayConfig>> relays;
    const char* key;
    const char* base;
    const char* relaysJSON;
  } cases[] = {
      {"legacy only", std::nullopt, "sk-legacy", "https://legacy.example/v1",
       R"([{"name":"默认","baseUrl":"https://legacy.example/v1","hasKey":true}])"},
      {"neither", std::nullopt, "", "", "[]"},
      {"relays", std::vector<RelayConfig>{{"r1", "https://r1", ""}, {"r2", "https://r2", "sk-2"}}, "", "",
       R"([{"name":"r1","baseUrl":"https://r1","hasKey":false},{"name":"r2","baseUrl":"https://r2","hasKey":true}])"},
  };
  for (const Case& c : cases) {
    // One backend serves all cases; this overwrites the relays, key and address together, so
    // nothing is left over from the case before.
    setServerAI(b.server(), c.relays, c.key, c.base);
    net::Response res = b.call("GET", "/api/v1/users/alice/ai", "", kAdminToken);
    ASSERT_EQ(res.status, 200) << c.what;
    json::Value v = parsed(res.body);
    // Stays false although relays are shown, because they are the server's and alice has no
    // override.
    EXPECT_EQ(v["configured"], false) << c.what;
    EXPECT_EQ(v["ai"]["model"], "gpt-image-2") << c.what;
    EXPECT_EQ(v["ai"]["relays"], parsed(c.relaysJSON)) << c.what;
    // The non-empty keys in the cases start with "sk-", so a search of the raw body finds a leaked
    // key under whatever field it appears.
    EXPECT_EQ(res.body.find("sk-"), std::string::npos) << c.what;
  }
}

TEST(UserAIRoutes, PutKeepsKeysByAddressAndDropsBlankAddresses) {
  TestBackend b;
  setServerAI(b.server(), std::vector<RelayConfig>{{"srv", "https://srv.example/v1", "sk-server"}}, "", "");
  // The first relay matches the server's address once trimmed and takes over "sk-server"; the
  // second has an unknown address and a blank key, so it stays without one; the third has no
  // address and is dropped, key included.
  net::Response res = b.call("PUT", "/api/v1/users/alice/ai", R"({"relays":[
      {"name":"  mine  ","baseUrl":"  https://srv.example/v1  ","apiKey":""},
      {"name":"new","baseUrl":"https://new.example","apiKey":" "},
      {"name":"blank","baseUrl":"   ","apiKey":"sk-lost"}]})",
                             kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["configured"], true);
  EXPECT_EQ(v["ai"]["relays"], parsed(R"([{"name":"mine","baseUrl":"https://srv.example/v1","hasKey":true},
                                          {"name":"new","baseUrl":"https://new.example","hasKey":false}])"));
  // The answer only says hasKey, so which key was kept has to be read from the store.
  std::optional<UserAIConfig> stored = b.server().userAI->Get("alice");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->relays.size(), 2u);
  EXPECT_EQ(stored->relays[0].apiKey, "sk-server");
  EXPECT_EQ(stored->relays[1].apiKey, "");

  // The member's own keys are kept the same way when the page sends back what it was shown.
  ASSERT_EQ(b.call("PUT", "/api/v1/users/alice/ai",
                   R"({"relays":[{"name":"renamed","baseUrl":"https://srv.example/v1","apiKey":""}]})", kAdminToken)
                .status,
            200);
  EXPECT_EQ(b.server().userAI->Get("alice")->relays.at(0).apiKey, "sk-server");
}

TEST(UserAIRoutes, PutOfOnlyModelTrimsItAndKeepsTheRelays) {
  TestBackend b;
  ASSERT_TRUE(b.server().userAI->Set("alice", UserAIConfig{.relays = {{"r", "https://r", "sk-r"}}}).ok());
  // null must act like an absent key here; taken as an empty list, it would wipe the relay stored
  // above.
  net::Response res = b.call("PUT", "/api/v1/users/alice/ai", R"({"model":"  gpt-x  ","relays":null})", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["ai"]["model"], "gpt-x");
  std::optional<UserAIConfig> stored = b.server().userAI->Get("alice");
  EXPECT_EQ(stored->model, "gpt-x");
  ASSERT_EQ(stored->relays.size(), 1u);
  EXPECT_EQ(stored->relays[0].apiKey, "sk-r");
}

// The relays are all this override holds, so clearing them leaves it empty and the entry goes, in
// memory and in the file. With a model set as well, the entry would stay.
TEST(UserAIRoutes, EmptyRelaysAloneRemovesTheEntry) {
  TestBackend b;
  ASSERT_TRUE(b.server().userAI->Set("alice", UserAIConfig{.relays = {{"r", "https://r", "sk-r"}}}).ok());
  net::Response res = b.call("PUT", "/api/v1/users/alice/ai", R"({"relays":[]})", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["configured"], false);
  EXPECT_FALSE(b.server().userAI->Get("alice"));
  EXPECT_EQ(*readFile(b.dataFile("user_ai.json")), "{}");
}

// Two refusals by role, two for an unknown name and one for a body of the wrong type.
TEST(UserAIRoutes, Refusals) {
  TestBackend b;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* token;
    int status;
    const char* error;  // prefix
  } cases[] = {
      {"GET", "/api/v1/users/alice/ai", "", kMemberToken, 403, "仅管理员可操作"},
      {"PUT", "/api/v1/users/alice/ai", R"({"model":"m"})", kMemberToken, 403, "仅管理员可操作"},
      {"GET", "/api/v1/users/nobody/ai", "", kAdminToken, 404, "用户不存在"},
      {"PUT", "/api/v1/users/nobody/ai", R"({"model":"m"})", kAdminToken, 404, "用户不存在"},
      {"PUT", "/api/v1/users/alice/ai", R"({"model":5})", kAdminToken, 400, "请求体 JSON 解析失败："},
  };
  for (const Case& c : cases) {
    net::Response res = b.call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    std::string error = parsed(res.body)["error"].get<std::string>();
    // rfind with position 0 tests for a prefix. That is enough, as the decoding error carries
    // further detail after its colon.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  // The refused PUTs for alice must have stored nothing.
  EXPECT_FALSE(b.server().userAI->Get("alice"));
}

// Overrides are keyed by name alone, so one left behind would apply to a later account that is
// also called alice.
TEST(UserAIRoutes, DeletingTheUserRemovesTheOverride) {
  TestBackend b;
  ASSERT_TRUE(b.server().userAI->Set("alice", UserAIConfig{.model = "m"}).ok());
  ASSERT_EQ(b.call("DELETE", "/api/v1/users/alice", "", kAdminToken).status, 200);
  EXPECT_FALSE(b.server().userAI->Get("alice"));
}

}  // namespace
}  // namespace kelo::user_ai_test
