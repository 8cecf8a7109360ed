// The accounts store and the account routes.
#include "back/accounts/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "back/accounts/auth.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo::users_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::writeFile;

// The length counts hex digits, not bytes: a 32-byte value such as a password hash is 64 digits.
// An upper-case digit fails too.
bool isLowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Records a failed open with EXPECT, since ASSERT needs a function that returns void. The caller
// then gets null, so use it only where the folder is expected to open.
std::unique_ptr<UserStore> open(const TempDir& d) {
  Result<std::unique_ptr<UserStore>> s = UserStore::Open(d.path());
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// One iteration keeps the vector cheap. Asking for 32 of its 64 bytes is valid because PBKDF2
// builds its output in separate 32-byte blocks, so a shorter request is a prefix of a longer one.
TEST(Pbkdf2, MatchesTheRFC7914Vector) {
  // PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64), first 32 bytes.
  EXPECT_EQ(hexLower(pbkdf2("passwd", "salt", 1, 32)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(UserStore, CreateStoresSaltedHashAndTokenInTheFile) {
  TempDir d;
  auto s = open(d);
  // The six-byte password just meets the minimum of 6, which is therefore counted in bytes and not
  // in characters. The spaces around the name are trimmed before it is stored.
  Result<User> u = s->Create("  王小明  ", "密码", false);  // two CJK characters are six bytes
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->username, "王小明");
  EXPECT_TRUE(isLowerHex(u->salt, 32));
  EXPECT_TRUE(isLowerHex(u->passwordHash, 64));
  EXPECT_TRUE(isLowerHex(u->token, 64));
  // The hash can be recomputed from the returned salt, which goes into the derivation as its hex
  // text.
  EXPECT_EQ(u->passwordHash, hashPassword("密码", u->salt));

  Result<std::string> file = readFile(d.file("users.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->rfind("[\n  {\n    \"username\": \"王小明\",", 0), 0u) << *file;
  // Fields that were never set are left out of the file instead of being written as empty or zero.
  for (const char* key : {"workerBase", "workerSeen", "maxConc"}) EXPECT_EQ(file->find(key), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(d.file("users.json").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. The file holds tokens and hashes, so only its
  // owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store on the same folder knows only what the file holds, so these checks prove that
  // the account was saved and not just kept in memory.
  auto again = open(d);
  ASSERT_TRUE(again->ByToken(u->token));
  EXPECT_TRUE(again->VerifyPassword("王小明", "密码"));
  // Passwords are compared exactly: a trailing space makes a different one. The same goes for
  // lookup by name, as only Create trims.
  EXPECT_FALSE(again->VerifyPassword("王小明", "密码 "));
  EXPECT_FALSE(again->ByName("  王小明  "));
}

TEST(UserStore, CreateRefusals) {
  TempDir d;
  auto s = open(d);
  // This account is what the duplicate cases below collide with.
  ASSERT_TRUE(s->Create("bob", "123456", false).ok());
  struct Case {
    const char* name;
    const char* password;
    const char* error;
  } cases[] = {
      {"   ", "123456", "用户名不能为空"},
      {"x", "12345", "密码至少 6 位"},
      {" bob ", "123456", "用户名已存在"},
      // Letter case makes no other account, in any script.
      {"Bob", "123456", "用户名已存在"},
      {"BOB", "123456", "用户名已存在"},
      {"two\nlines", "123456", kErrBadUserName},
      {"tab\there", "123456", kErrBadUserName},
      {"a/b", "123456", kErrBadUserName},
      {"a\\b", "123456", kErrBadUserName},
      {".", "123456", kErrBadUserName},
      {" .. ", "123456", kErrBadUserName},
      {"evil\u202Egnp.exe", "123456", kErrBadUserName},  // right-to-left override
      {"zero\u200Bwidth", "123456", kErrBadUserName},
      {"bad\xff", "123456", kErrBadUserName},
  };
  for (const Case& c : cases) {
    Result<User> u = s->Create(c.name, c.password, false);
    ASSERT_FALSE(u.ok()) << c.name;
    EXPECT_EQ(u.status().message(), c.error) << c.name;
  }
  // Still only bob: no refused case left an account behind.
  EXPECT_EQ(s->Count(), 1u);
  ASSERT_TRUE(s->Create("Σοφία", "123456", false).ok());
  // Lower-casing ASCII letters alone would see two different Greek names here and create a second
  // account.
  EXPECT_EQ(s->Create("ΣΟΦΊΑ", "123456", false).status().message(), kErrUserExists);
  EXPECT_TRUE(s->Create("a.b", "123456", false).ok());  // dots inside a name are harmless
}

// Accounts from before the name rules load as stored and log in by their exact names.
TEST(UserStore, StoredNamesThatTheRulesRefuseKeepWorking) {
  TempDir d;
  // The file is written by hand because Create would refuse "alice" beside "Alice", and "a/b"
  // altogether. One salt and hash serve all three, as they share a password.
  std::string salt = randomHex(16);
  std::string hash = hashPassword("123456", salt);
  std::string users = "[";
  for (const char* name : {"Alice", "alice", "a/b"}) {
    // The text is longer than "[" only once an object has been added, so three accounts get two
    // commas and none leads.
    if (users.size() > 1) users += ",";
    users += json::Value{{"username", name},
                         {"passwordHash", hash},
                         {"salt", salt},
                         {"isAdmin", false},
                         {"token", std::string(name) + "-token"},
                         {"createdAt", ""}}
                 .dump();
  }
  writeFile(d.file("users.json"), users + "]");
  auto s = open(d);
  ASSERT_EQ(s->Count(), 3u);
  for (const char* name : {"Alice", "alice", "a/b"}) {
    std::optional<User> u = s->VerifyPassword(name, "123456");
    ASSERT_TRUE(u) << name;
    EXPECT_EQ(u->username, name);
  }
  // Two stored names differ only in case, so a login that ignored case could not tell which
  // account is meant.
  EXPECT_FALSE(s->VerifyPassword("ALICE", "123456"));
  EXPECT_TRUE(s->SetMaxConc("a/b", 3).ok());
}

// A login for a name that no account has costs the same derivation as a wrong
// password for one that exists: the answer time tells nothing.
TEST(UserStore, AnUnknownNameCostsOneKeyDerivationLikeAKnownOne) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Create("bob", "123456", false).ok());
  ASSERT_TRUE(s->SetToken("cloudy", "t", false, 0).ok());
  // The three names cover no account, a local account, and one adopted by SetToken without a
  // password. The counter is a running total, so the difference around a single call is that
  // call's cost.
  for (const char* name : {"nobody", "bob", "cloudy"}) {
    uint64_t before = keyDerivations();
    EXPECT_FALSE(s->VerifyPassword(name, "wrong-password")) << name;
    EXPECT_EQ(keyDerivations() - before, 1u) << name;
  }
}

// A change that cannot be written stays in memory and is answered as kept;
// the file is untouched until the next write, which carries every kept change.
TEST(UserStore, AChangeThatCannotBeWrittenIsKeptAndTheNextWriteCarriesIt) {
  TempDir d;
  auto s = open(d);
  Result<User> bob = s->Create("bob", "123456", false);
  ASSERT_TRUE(bob.ok());
  ASSERT_TRUE(s->SetToken("cloudy", "cloud-token", false, 0).ok());
  // A copy of the file before any failure, compared again once all the failing changes have run.
  const std::string file = *readFile(d.file("users.json"));
  // The folder takes the place of the temporary file, so a write fails before users.json is
  // touched.
  std::filesystem::create_directory(d.file("users.json.tmp"));  // every write fails
  setLogSink([](std::string_view) {});
  struct Step {
    const char* what;
    std::function<Status()> run;
  } steps[] = {
      {"SetPassword", [&] { return s->SetPassword("bob", "654321"); }},
      {"RegenerateToken", [&] { return s->RegenerateToken("bob").status(); }},
      {"SetMaxConc", [&] { return s->SetMaxConc("bob", 7); }},
      {"SetWorkerBase", [&] { return s->SetWorkerBase("bob", "http://127.0.0.1:9000"); }},
      {"SetToken adopting", [&] { return s->SetToken("newcomer", "new-token", false, 0); }},
      {"Create", [&] { return s->Create("carl", "123456", false).status(); }},
      {"Delete", [&] { return s->Delete("cloudy"); }},
  };
  // The steps share one store, and each works on the memory left by those before it. Every one
  // must report kNotSaved, which tells the caller that the change holds but is not on disk yet.
  for (const Step& step : steps) {
    Status st = step.run();
    EXPECT_EQ(st.code(), Code::kNotSaved) << step.what;
    // Only the start of the message is compared, so the text after the colon may vary with the
    // cause.
    EXPECT_EQ(st.message().rfind("用户的修改已保留，但写入 users.json 失败，下次修改时会重试：", 0), 0u)
        << st.message();
  }
  // SetAdmin answers whether the account exists, not whether the write worked, so it returns true
  // even while writing fails.
  EXPECT_TRUE(s->SetAdmin("bob", true));
  setLogSink(nullptr);
  // The same checks run on the live store and on one reopened from disk. A failed ASSERT in here
  // leaves only the lambda, and the trace text says which of the two runs failed.
  auto changed = [&](const UserStore& u, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(u.VerifyPassword("bob", "654321"));
    // bob is the copy returned by Create, so this is the token from before RegenerateToken and
    // must no longer work.
    EXPECT_FALSE(u.ByToken(bob->token));
    ASSERT_TRUE(u.ByName("bob"));
    EXPECT_EQ(u.ByName("bob")->maxConc, 7);
    EXPECT_EQ(u.ByName("bob")->workerBase, "http://127.0.0.1:9000");
    EXPECT_TRUE(u.ByName("bob")->isAdmin);
    EXPECT_FALSE(u.ByName("cloudy"));
    EXPECT_FALSE(u.ByToken("cloud-token"));
    ASSERT_TRUE(u.ByToken("new-token"));
    EXPECT_EQ(u.ByToken("new-token")->username, "newcomer");
    EXPECT_TRUE(u.VerifyPassword("carl", "123456"));
  };
  changed(*s, "in memory");
  EXPECT_EQ(*readFile(d.file("users.json")), file);
  std::filesystem::remove(d.file("users.json.tmp"));
  // The limit is already 7 in memory, yet this call still writes, unlike SetAdmin without a
  // change. The write carries the whole store, so the earlier changes reach the disk with it.
  ASSERT_TRUE(s->SetMaxConc("bob", 7).ok());  // the next write
  changed(*open(d), "after a restart");
}

TEST(UserStore, ListHidesSecretsAndAdoptedAccountsNeverPassALocalCheck) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Create("bob", "123456", false).ok());
  // No account is called cloudy, so SetToken adopts one; bob exists, so the next call only updates
  // him.
  s->SetToken("cloudy", "cloud-token", false, 12);
  s->SetToken("bob", "new-token", true, 3);
  // The blanks are in the listed copies only: the store still finds bob by token and checks his
  // password below.
  for (const User& u : s->List()) {
    EXPECT_EQ(u.passwordHash, "");
    EXPECT_EQ(u.salt, "");
    EXPECT_EQ(u.token, "");
  }
  // An adopted account has no local password, and an empty input must not count as matching that.
  EXPECT_FALSE(s->VerifyPassword("cloudy", ""));
  EXPECT_TRUE(s->VerifyPassword("bob", "123456"));  // SetToken keeps the hash
  EXPECT_EQ(s->ByToken("new-token")->username, "bob");
  // The empty token finds nobody, and neither does a token one character short: only the full
  // value matches.
  EXPECT_FALSE(s->ByToken(""));
  EXPECT_FALSE(s->ByToken("new-toke"));
}

TEST(UserStore, SetAdminWritesOnlyOnChange) {
  TempDir d;
  auto s = open(d);
  s->SetToken("m", "t", false, 0);
  // With the file gone, its return shows that a write took place. Setting false on a
  // non-administrator changes nothing and writes nothing, but still answers true because the
  // account exists.
  std::filesystem::remove(d.file("users.json"));
  EXPECT_TRUE(s->SetAdmin("m", false));
  EXPECT_FALSE(std::filesystem::exists(d.file("users.json")));
  EXPECT_TRUE(s->SetAdmin("m", true));
  EXPECT_TRUE(std::filesystem::exists(d.file("users.json")));
  EXPECT_FALSE(s->SetAdmin("nobody", true));
}

TEST(UserStore, ADamagedFileKeepsItsCopyAndSetupClosed) {
  TempDir d;
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the store opens it.
  std::ofstream(d.file("users.json")) << "[{\"username\":";
  setLogSink([](std::string_view) {});
  auto s = open(d);
  setLogSink(nullptr);
  EXPECT_EQ(s->Count(), 0u);
  // No accounts loaded, but the file was damaged rather than missing. If an empty store alone
  // meant a first run, the next caller of setup could become administrator of an installation
  // already in use.
  EXPECT_FALSE(s->NeedsSetup());
  EXPECT_EQ(*readFile(d.file("users.json.bak")), "[{\"username\":");
  // The store itself refuses the first-run creation, so the closed setup does not depend on
  // callers asking NeedsSetup first.
  Result<User> u = s->Create("eve", "123456", true, /*firstRun=*/true);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.status().message(), kErrInitialized);
}

TEST(UserStore, AFileThatCannotBeReadStopsStartUp) {
  TempDir d;
  std::filesystem::create_directories(d.file("users.json"));  // a folder: reading fails
  // Unlike damaged JSON, an unreadable file may be intact, so opening fails instead of going on
  // with no accounts.
  EXPECT_FALSE(UserStore::Open(d.path()).ok());
}

TEST(UserStore, ADamagedFileWithoutRoomForItsCopyStopsStartUp) {
  TempDir d;
  std::ofstream(d.file("users.json")) << "{";
  std::filesystem::create_directories(d.file("users.json.bak/x"));  // the copy cannot be written
  setLogSink([](std::string_view) {});
  // Without the copy, the next write would replace the only remaining bytes of the damaged file,
  // so opening fails.
  EXPECT_FALSE(UserStore::Open(d.path()).ok());
  setLogSink(nullptr);
}

TEST(UserStore, FailedWritesAreReported) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Create("bob", "123456", false).ok());
  // users.json replaced by a non-empty folder: every rename over it fails.
  std::filesystem::remove(d.file("users.json"));
  // A file cannot be renamed over a folder, so here the failure comes at the last step of the
  // write and not at the temporary file.
  std::filesystem::create_directories(d.file("users.json/x"));
  setLogSink([](std::string_view) {});
  EXPECT_EQ(s->Create("carl", "123456", false).status().code(), Code::kNotSaved);
  EXPECT_EQ(s->SetPassword("bob", "654321").code(), Code::kNotSaved);
  EXPECT_EQ(s->RegenerateToken("bob").status().code(), Code::kNotSaved);
  EXPECT_EQ(s->Delete("bob").code(), Code::kNotSaved);
  setLogSink(nullptr);
  // Memory follows the changes although none was saved: carl is there and bob is gone.
  EXPECT_TRUE(s->ByName("carl"));
  EXPECT_FALSE(s->ByName("bob"));
}

TEST(AuthRoutes, FirstRunSetupCreatesExactlyOneAdministrator) {
  TestBackend b({.withAccounts = false});
  EXPECT_EQ(b.call("GET", "/api/v1/auth/status").body, "{\"needsSetup\":true}\n");
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<net::Response> answers(4);
  std::vector<std::thread> ts;
  // The index is captured by value; by reference, a thread could read it after the loop had moved
  // on.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      answers[i] = b.call("POST", "/api/v1/auth/setup",
                          R"({"username":"boss)" + std::to_string(i) + R"(","password":"123456"})");
    });
  for (auto& t : ts) t.join();
  int created = 0;
  for (const net::Response& r : answers) {
    if (r.status == 200) {
      ++created;
      json::Value v = parsed(r.body);
      EXPECT_EQ(v["isAdmin"], true);
      EXPECT_TRUE(isLowerHex(v["token"].get<std::string>(), 64));
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"error\":\"系统已初始化，请直接登录\"}\n");
    }
  }
  // Four setups race, so the check for a first run and the insertion must act as one step.
  // Otherwise two requests could both see an empty store and both succeed.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(b.server().users->Count(), 1u);
  EXPECT_EQ(b.call("GET", "/api/v1/auth/status").body, "{\"needsSetup\":false}\n");
}

TEST(AuthRoutes, SetupRefusalsAnswer400WithTheStoresText) {
  TestBackend b({.withAccounts = false});
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{", "参数错误"},
      {R"({"username":1})", "参数错误"},
      {R"({"username":" ","password":"123456"})", "用户名不能为空"},
      {R"({"username":"a","password":"12345"})", "密码至少 6 位"},
  };
  // The cases share one backend, which works only because none of them creates an account. After a
  // success, the later ones would get 403 for a finished setup instead of 400.
  for (const Case& c : cases) {
    net::Response r = b.call("POST", "/api/v1/auth/setup", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
}

TEST(AuthRoutes, LoginAndTheCurrentUser) {
  TestBackend b({.withAccounts = false});
  net::Response setup = b.call("POST", "/api/v1/auth/setup", R"({"username":"boss","password":"secret1"})");
  ASSERT_EQ(setup.status, 200);
  std::string admin = parsed(setup.body)["token"];

  net::Response bad = b.call("POST", "/api/v1/auth/login", R"({"username":"boss","password":"secret1 "})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"用户名或密码错误\"}\n");
  // Login trims the name but not the password, which is why the trailing space above was refused.
  net::Response ok = b.call("POST", "/api/v1/auth/login", R"({"username":"  boss ","password":"secret1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The token is the one setup gave out, so logging in does not replace it. maxConc is the limit
  // in effect, 80 for an administrator, while concLimit is the stored value, where 0 means the
  // default.
  EXPECT_EQ(ok.body,
            "{\"username\":\"boss\",\"isAdmin\":true,\"token\":\"" + admin + "\",\"maxConc\":80,\"concLimit\":0}\n");
  EXPECT_EQ(b.call("POST", "/api/v1/auth/login", "nope").body, "{\"error\":\"参数错误\"}\n");

  net::Response created = b.call("POST", "/api/v1/users", R"({"username":"m1","password":"123456"})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value c = parsed(created.body);
  EXPECT_EQ(c["isAdmin"], false);
  EXPECT_FALSE(c["createdAt"].get<std::string>().empty());
  std::string member = c["token"];
  // A member without a limit of his own gets 30. Once 12 is stored, both numbers become 12.
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/auth/me", "", member).body)["maxConc"], 30);
  ASSERT_EQ(b.call("PUT", "/api/v1/users/m1/concurrency", R"({"maxConc":12})", admin).status, 200);
  json::Value me = parsed(b.call("GET", "/api/v1/auth/me", "", member).body);
  EXPECT_EQ(me["maxConc"], 12);
  EXPECT_EQ(me["concLimit"], 12);
  EXPECT_EQ(me["username"], "m1");
}

TEST(AuthRoutes, AdministrationOfAccounts) {
  TestBackend b;
  ASSERT_EQ(b.call("POST", "/api/v1/users", R"({"username":"m1","password":"123456"})", kAdminToken).status, 200);
  EXPECT_EQ(b.call("POST", "/api/v1/users", R"({"username":"m1","password":"123456"})", kAdminToken).body,
            "{\"error\":\"用户名已存在\"}\n");
  EXPECT_EQ(b.call("GET", "/api/v1/users", "", kMemberToken).status, 403);

  json::Value list = parsed(b.call("GET", "/api/v1/users", "", kAdminToken).body);
  // The backend starts with admin and alice, and m1 makes three.
  ASSERT_EQ(list["users"].size(), 3u);
  for (const json::Value& u : list["users"]) {
    EXPECT_EQ(u["token"], "");
    EXPECT_EQ(u["passwordHash"], "");
    EXPECT_EQ(u["salt"], "");
  }

  EXPECT_EQ(b.call("DELETE", "/api/v1/users/admin", "", kAdminToken).body, "{\"error\":\"不能删除自己\"}\n");
  EXPECT_EQ(b.call("DELETE", "/api/v1/users/ghost", "", kAdminToken).status, 404);
  EXPECT_EQ(b.call("PUT", "/api/v1/users/m1/password", R"({"password":"12345"})", kAdminToken).body,
            "{\"error\":\"密码至少 6 位或用户不存在\"}\n");
  // The password route has one answer for a short password and for an unknown account, so ghost
  // gets 400 here but 404 from the delete and token routes.
  EXPECT_EQ(b.call("PUT", "/api/v1/users/ghost/password", R"({"password":"123456"})", kAdminToken).status, 400);
  ASSERT_EQ(b.call("PUT", "/api/v1/users/m1/password", R"({"password":"abcdef"})", kAdminToken).status, 200);
  EXPECT_EQ(b.call("POST", "/api/v1/auth/login", R"({"username":"m1","password":"abcdef"})").status, 200);

  // A token reset locks the old token out at once.
  net::Response t = b.call("PUT", "/api/v1/users/alice/token", "", kAdminToken);
  ASSERT_EQ(t.status, 200);
  std::string fresh = parsed(t.body)["token"];
  EXPECT_TRUE(isLowerHex(fresh, 64));
  // kMemberToken is alice's old token, so the reset just made must refuse it.
  EXPECT_EQ(b.call("GET", "/api/v1/auth/me", "", kMemberToken).body, "{\"error\":\"未登录或登录已失效\"}\n");
  EXPECT_EQ(b.call("GET", "/api/v1/auth/me", "", fresh).status, 200);
  EXPECT_EQ(b.call("PUT", "/api/v1/users/ghost/token", "", kAdminToken).status, 404);

  ASSERT_EQ(b.call("DELETE", "/api/v1/users/m1", "", kAdminToken).body, "{\"ok\":true}\n");
  EXPECT_EQ(b.call("POST", "/api/v1/auth/login", R"({"username":"m1","password":"abcdef"})").status, 401);
}

TEST(AuthRoutes, ConcurrencyLimits) {
  TestBackend b;
  struct Case {
    const char* user;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"alice", R"({"maxConc":-1})", 400, "{\"error\":\"并发上限需在 0~500 之间（0=默认）\"}\n"},
      {"alice", R"({"maxConc":501})", 400, "{\"error\":\"并发上限需在 0~500 之间（0=默认）\"}\n"},
      {"alice", R"({"maxConc":1.5})", 400, "{\"error\":\"参数错误\"}\n"},
      {"alice", R"({"maxConc":500})", 200, "{\"ok\":true,\"maxConc\":500}\n"},
      {"alice", R"({"maxConc":0})", 200, "{\"ok\":true,\"maxConc\":0}\n"},
      {"admin", R"({"maxConc":5})", 400, "{\"error\":\"管理员账号无需设置并发上限\"}\n"},
      {"ghost", R"({"maxConc":5})", 404, "{\"error\":\"用户不存在\"}\n"},
  };
  // The order matters: alice's last accepted limit is 0, which takes back the 500 before it. Both
  // ends of the range, 0 and 500, are allowed.
  for (const Case& c : cases) {
    net::Response r = b.call("PUT", std::string("/api/v1/users/") + c.user + "/concurrency", c.body, kAdminToken);
    EXPECT_EQ(r.status, c.status) << c.user << " " << c.body;
    EXPECT_EQ(r.body, c.answer);
  }
  // The administrator gets 80, alice is back at the default of 30, and an unknown name gets that
  // same default.
  EXPECT_EQ(effectiveMaxConc(*b.server().users, "admin"), 80);
  EXPECT_EQ(effectiveMaxConc(*b.server().users, "alice"), 30);
  EXPECT_EQ(effectiveMaxConc(*b.server().users, "nobody"), 30);
}

TEST(AuthRoutes, DeletionRunsEveryStoresStepInOrder) {
  TestBackend b;
  std::vector<std::string> ran;
  // The steps are set in the reverse of the order expected below, so the order must come from
  // their keys and not from when they were added.
  b.server().userDeleteSteps[kDeletePairings] = [&](const std::string& n) { ran.push_back("pairings " + n); };
  b.server().userDeleteSteps[kDeleteUserAI] = [&](const std::string& n) { ran.push_back("ai " + n); };
  ASSERT_EQ(b.call("DELETE", "/api/v1/users/alice", "", kAdminToken).status, 200);
  EXPECT_EQ(ran, (std::vector<std::string>{"ai alice", "pairings alice"}));
  EXPECT_EQ(b.call("GET", "/api/v1/auth/me", "", kMemberToken).status, 401);
}

TEST(AuthRoutes, UploadTargetLetsOnlyAnAdministratorActForAnExistingMember) {
  TestBackend b;
  // Builds a request with its user already attached, so uploadTarget is tested without going
  // through a route.
  auto as = [&](const char* token) {
    http::Request r;
    attachUser(r, *b.server().users->ByToken(token));
    return r;
  };
  http::Request admin = as(kAdminToken), member = as(kMemberToken);
  // The name a member asks for is ignored and he stays himself. An administrator gets the trimmed
  // name if that account exists, and otherwise acts as himself.
  EXPECT_EQ(uploadTarget(*b.server().users, member, "admin"), "alice");
  EXPECT_EQ(uploadTarget(*b.server().users, admin, "  alice "), "alice");
  EXPECT_EQ(uploadTarget(*b.server().users, admin, "ghost"), "admin");
  EXPECT_EQ(uploadTarget(*b.server().users, admin, ""), "admin");
}

TEST(AuthRoutes, TheBannerCountsRealAccountsAfterARestart) {
  TempDir d;
  {
    // The inner scope destroys the first server before the second opens the same folder, so the
    // second can know the account only from disk.
    Flags f;
    f.data = d.path();
    auto s = buildServer(f);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->users->Create("boss", "123456", true, true).ok());
  }
  Flags f;
  f.data = d.path();
  auto s = buildServer(f);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be taken out again before the test returns.
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logBanner(**s, f);
  setLogSink(nullptr);
  // The account line is the sixth of the banner, so a line added before it shifts this index.
  EXPECT_EQ(lines[5], "  账号    : 已启用登录（1 个账号）");
}

}  // namespace
}  // namespace kelo::users_test
