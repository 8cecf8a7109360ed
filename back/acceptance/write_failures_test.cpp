// Routes that change data while their store file cannot be written: each
// answers an error or keeps the change in memory, never claims a save that did
// not happen, and the first change after the fault is gone writes everything.
// The fault is a folder in place of the file's ".tmp" (root ignores chmod).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/points.h"
#include "back/accounts/users.h"
#include "back/frame/settings.h"
#include "back/library/store.h"
#include "back/testing/sync_fault.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "common/base/files.h"
#include "common/base/timeparse.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;

// Makes every write of the file fail until mended.
class BrokenFile {
 public:
  BrokenFile(const TestBackend& b, const std::string& name) : tmp_(b.dataFile(name) + ".tmp") {
    std::filesystem::create_directory(tmp_);
  }
  ~BrokenFile() { mend(); }
  void mend() {
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
  }

 private:
  std::string tmp_;
};

std::string fileOf(const TestBackend& b, const std::string& name) {
  Result<std::string> text = readFile(b.dataFile(name));
  return text.ok() ? *text : "";
}

std::string createProduct(TestBackend& b, const std::string& name) {
  net::Response res = b.call("POST", "/api/v1/products", R"({"name":")" + name + R"("})", kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  if (v.is_object() && v.contains("id") && v["id"].is_string()) return v["id"].get<std::string>();
  if (v.is_object() && v.contains("product") && v["product"].contains("id")) return v["product"]["id"];
  return "";
}

// Each call ("METHOD /path", body) as the member answers 500 with an error
// that names `file`.
void expectEach500Naming(TestBackend& b, const std::vector<std::pair<std::string, std::string>>& calls,
                         const std::string& file) {
  for (const auto& [call, body] : calls) {
    SCOPED_TRACE(call);
    size_t space = call.find(' ');
    net::Response res = b.call(call.substr(0, space), call.substr(space + 1), body, kMemberToken);
    EXPECT_EQ(res.status, 500) << res.body;
    json::Value v = parsed(res.body);
    ASSERT_TRUE(v.contains("error")) << res.body;
    EXPECT_NE(v["error"].get<std::string>().find(file), std::string::npos) << res.body;
  }
}

// While "products.journal" cannot be written, every product route answers the
// failed write as an error and keeps the change in memory; the first change
// after the fault writes all of them, so a restart finds everything.
TEST(WriteFailures, ProductRoutesAnswerTheFailedJournalWriteAndTheNextWriteCarriesThemAll) {
  TestBackend b;
  std::string kept = createProduct(b, "kept-before");
  std::string doomed = createProduct(b, "doomed");
  std::string created;
  {
    testing::SyncFault broken("products.journal");
    net::Response res = b.call("POST", "/api/v1/products", R"({"name":"made-while-broken"})", kMemberToken);
    EXPECT_EQ(res.status, 500) << res.body;
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"PUT /api/v1/products/" + kept, R"({"name":"renamed-while-broken"})"},
        {"DELETE /api/v1/products/" + doomed, ""},
        {"POST /api/v1/products/batch", R"({"ids":[")" + kept + R"("],"description":"batch-while-broken"})"},
    };
    expectEach500Naming(b, calls, "products.journal");
    // Memory has every change.
    EXPECT_EQ(b.server().store->Get(kept)->name, "renamed-while-broken");
    EXPECT_EQ(b.server().store->Get(kept)->description, "batch-while-broken");
    EXPECT_FALSE(b.server().store->Get(doomed));
    for (const Product& p : b.server().store->ListScoped({"", true}))
      if (p.name == "made-while-broken") created = p.id;
    EXPECT_FALSE(created.empty());
  }
  createProduct(b, "after-mend");

  // What a restart would load, taken while the server still runs.
  TempDir crash;
  std::filesystem::copy(b.flags().data, crash.file("copy"), std::filesystem::copy_options::recursive);
  StoreOptions o;
  o.migrations = std::vector<LoadMigration>{};
  Result<std::shared_ptr<Store>> again = Store::NewStore(crash.file("copy"), o);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->Get(kept)->name, "renamed-while-broken");
  EXPECT_EQ((*again)->Get(kept)->description, "batch-while-broken");
  EXPECT_FALSE((*again)->Get(doomed));
  ASSERT_TRUE((*again)->GetAny(doomed));
  EXPECT_TRUE((*again)->Get(created));
}

// The account, settings, pairing and points routes answer the failed write as
// an error; the next successful write carries what memory kept.
TEST(WriteFailures, AccountSettingsPairingAndPointsRoutesReportTheFailedWrite) {
  TestBackend b;
  {
    BrokenFile broken(b, "users.json");
    net::Response res = b.call("POST", "/api/v1/users", R"({"username":"bob","password":"secret1"})", kAdminToken);
    EXPECT_GE(res.status, 400) << res.body;
    EXPECT_TRUE(parsed(res.body).contains("error")) << res.body;
    EXPECT_FALSE(b.server().users->ByName("bob")) << "a refused account stays out of memory";
    res = b.call("PUT", "/api/v1/users/alice/concurrency", R"({"maxConc":4})", kAdminToken);
    EXPECT_GE(res.status, 400) << res.body;
  }
  ASSERT_EQ(b.call("POST", "/api/v1/users", R"({"username":"carol","password":"secret1"})", kAdminToken).status, 200);
  std::string users = fileOf(b, "users.json");
  EXPECT_NE(users.find("\"carol\""), std::string::npos);
  EXPECT_EQ(users.find("\"bob\""), std::string::npos);

  {
    BrokenFile broken(b, "settings.json");
    net::Response res =
        b.call("PUT", "/api/v1/settings/logistics",
               R"({"defaultLogistics":[{"channelId":7,"name":"kept-in-memory","enabled":true}]})", kAdminToken);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_TRUE(parsed(res.body).contains("error")) << res.body;
    EXPECT_EQ(b.server().settings->DefaultLogisticsCopy().at(0).name, "kept-in-memory");
  }
  EXPECT_EQ(fileOf(b, "settings.json").find("kept-in-memory"), std::string::npos);
  ASSERT_EQ(b.call("PUT", "/api/v1/settings/logistics",
                   R"({"defaultLogistics":[{"channelId":8,"name":"written","enabled":true}]})", kAdminToken)
                .status,
            200);
  EXPECT_NE(fileOf(b, "settings.json").find("written"), std::string::npos);

  Pairing p;
  p.id = "0123456789abcdef";
  p.username = "alice";
  p.shopName = "shop";
  ASSERT_TRUE(b.server().pairings->Add(p).ok());
  {
    BrokenFile broken(b, "pairings.json");
    net::Response res = b.call("PUT", "/api/v1/pairings/" + p.id, R"({"tag":"t-broken"})", kMemberToken);
    EXPECT_EQ(res.status, 500) << "the pairing exists; only its write failed: " << res.body;
    EXPECT_TRUE(parsed(res.body).contains("error")) << res.body;
    res = b.call("DELETE", "/api/v1/pairings/" + p.id, "", kMemberToken);
    EXPECT_EQ(res.status, 500) << res.body;
  }
  EXPECT_NE(fileOf(b, "pairings.json").find("0123456789abcdef"), std::string::npos);
  Pairing q = p;
  q.id = "fedcba9876543210";
  ASSERT_TRUE(b.server().pairings->Add(q).ok());
  std::string pairings = fileOf(b, "pairings.json");
  EXPECT_EQ(pairings.find("0123456789abcdef"), std::string::npos) << "the kept delete is written";
  EXPECT_NE(pairings.find("fedcba9876543210"), std::string::npos);

  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 50, 0).ok());
  {
    testing::SyncFault disk("user_points.journal");
    net::Response res = b.call("POST", "/api/v1/gen/points/deduct", R"({"taskId":"t1","count":1})", kMemberToken);
    EXPECT_EQ(res.status, 503) << res.body;
    res = b.call("PUT", "/api/v1/users/alice/points", R"({"add":5})", kAdminToken);
    EXPECT_GE(res.status, 400) << res.body;
  }
  ASSERT_EQ(b.call("POST", "/api/v1/gen/points/deduct", R"({"taskId":"t2","count":1})", kMemberToken).status, 200);
  Result<std::unique_ptr<UserPointsStore>> reread = UserPointsStore::NewUserPointsStore(b.flags().data);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->Get("alice").points, b.server().userPoints->Get("alice").points);
}

// Folder changes stay in memory when "folders.json" cannot be written, and the
// answer says so; the next folder change writes all of them.
TEST(WriteFailures, FolderRoutesAnswerTheFailedWriteAndTheNextChangeWritesWhatWasKept) {
  TestBackend b;
  net::Response res = b.call("POST", "/api/v1/folders", R"({"name":"moved"})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string moved = parsed(res.body)["id"];
  res = b.call("POST", "/api/v1/folders", R"({"name":"doomed"})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string doomed = parsed(res.body)["id"];
  {
    BrokenFile broken(b, "folders.json");
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"POST /api/v1/folders", R"({"name":"made-while-broken"})"},
        {"PUT /api/v1/folders/" + moved, R"({"name":"renamed-while-broken"})"},
        {"PUT /api/v1/folders/" + moved + "/move", R"({"parentId":""})"},
        {"DELETE /api/v1/folders/" + doomed, ""},
    };
    expectEach500Naming(b, calls, "folders.json");
    std::string listed = b.call("GET", "/api/v1/folders", "", kMemberToken).body;
    EXPECT_NE(listed.find("made-while-broken"), std::string::npos) << listed;
    EXPECT_NE(listed.find("renamed-while-broken"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("doomed"), std::string::npos) << listed;
  }
  ASSERT_EQ(b.call("POST", "/api/v1/folders", R"({"name":"after-mend"})", kMemberToken).status, 200);
  std::string file = fileOf(b, "folders.json");
  for (const char* text : {"made-while-broken", "renamed-while-broken", "after-mend"})
    EXPECT_NE(file.find(text), std::string::npos) << text;
  EXPECT_EQ(file.find("doomed"), std::string::npos);
}

// The health answer stays {"ok":true}; a store write that failed shows beside
// it until the next good write of that file.
TEST(WriteFailures, HealthShowsTheLastFailedStoreWriteUntilTheNextGoodOne) {
  TestBackend b;
  auto health = [&] {
    net::Response res = b.call("GET", "/api/v1/health");
    EXPECT_EQ(res.status, 200);
    return parsed(res.body);
  };
  auto eventually = [&](const std::function<bool(const json::Value&)>& pred) {
    for (int i = 0; i < 250; ++i) {
      if (pred(health())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto failing = [](const json::Value& h) { return h.contains("lastWriteError"); };
  auto good = [](const json::Value& h) { return h == json::Value({{"ok", true}}); };
  EXPECT_TRUE(good(health())) << json::marshalOrEmpty(health());
  std::string id = createProduct(b, "first");

  struct Case {
    const char* file;
    std::function<void()> change;
  } cases[] = {
      {"products.journal", [&] { b.call("POST", "/api/v1/products", R"({"name":"while-broken"})", kMemberToken); }},
      // The undo snapshot of an edit goes to "history.journal".
      {"history.journal", [&] { b.call("PUT", "/api/v1/products/" + id, R"({"name":"edited"})", kMemberToken); }},
      // The rewrite of the snapshot file.
      {"products.json", [&] { (void)b.server().store->persist(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      std::string name = c.file;
      std::optional<BrokenFile> tmp;
      std::optional<testing::SyncFault> sync;
      if (name.ends_with(".journal"))
        sync.emplace(name);
      else
        tmp.emplace(b, name);
      c.change();
      ASSERT_TRUE(eventually(failing)) << json::marshalOrEmpty(health());
      json::Value h = health();
      EXPECT_EQ(h["ok"], true);
      const json::Value& e = h["lastWriteError"];
      ASSERT_TRUE(e["message"].is_string()) << json::marshalOrEmpty(h);
      EXPECT_NE(e["message"].get<std::string>().find(c.file), std::string::npos) << json::marshalOrEmpty(h);
      ASSERT_TRUE(e["at"].is_string()) << json::marshalOrEmpty(h);
      EXPECT_TRUE(parseRFC3339(e["at"].get<std::string>()).has_value()) << json::marshalOrEmpty(h);
    }
    c.change();
    EXPECT_TRUE(eventually(good)) << json::marshalOrEmpty(health());
  }
}

}  // namespace
}  // namespace kelo
