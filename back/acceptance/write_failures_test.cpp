// Routes that change data while their store file cannot be written: each
// answers an error or keeps the change in memory, never claims a save that did
// not happen, and the first change after the fault is gone writes everything.
// The fault is a folder in place of the file's ".tmp" (root ignores chmod).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "back/accounts/points.h"
#include "back/accounts/users.h"
#include "back/frame/settings.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "common/base/files.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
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

// Waits for the delayed writer to put `text` into the file (or not).
bool eventuallyContains(const TestBackend& b, const std::string& name, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (fileOf(b, name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string createProduct(TestBackend& b, const std::string& name) {
  net::Response res = b.call("POST", "/api/v1/products", R"({"name":")" + name + R"("})", kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  if (v.is_object() && v.contains("id") && v["id"].is_string()) return v["id"].get<std::string>();
  if (v.is_object() && v.contains("product") && v["product"].contains("id")) return v["product"]["id"];
  return "";
}

// The product library keeps every change in memory while "products.json"
// cannot be written; the next change after the fault writes all of them.
TEST(WriteFailures, ProductRoutesKeepChangesInMemoryAndTheNextWriteCarriesThemAll) {
  TestBackend b;
  std::string kept = createProduct(b, "kept-before");
  std::string doomed = createProduct(b, "doomed");
  ASSERT_TRUE(eventuallyContains(b, "products.json", "kept-before"));
  std::string before = fileOf(b, "products.json");

  BrokenFile broken(b, "products.json");
  std::string created = createProduct(b, "made-while-broken");
  EXPECT_EQ(b.call("PUT", "/api/v1/products/" + kept, R"({"name":"renamed-while-broken"})", kMemberToken).status, 200);
  EXPECT_EQ(b.call("DELETE", "/api/v1/products/" + doomed, "", kMemberToken).status, 200);
  net::Response batch = b.call("POST", "/api/v1/products/batch",
                               R"({"ids":[")" + created + R"("],"description":"batch-while-broken"})", kMemberToken);
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(parsed(batch.body)["updated"], 1) << batch.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three flush delays
  EXPECT_EQ(fileOf(b, "products.json"), before) << "the old file must stay whole";
  // Memory has every change.
  EXPECT_EQ(b.server().store->Get(kept)->name, "renamed-while-broken");
  EXPECT_EQ(b.server().store->Get(created)->name, "made-while-broken");

  broken.mend();
  createProduct(b, "after-mend");
  ASSERT_TRUE(eventuallyContains(b, "products.json", "after-mend"));
  std::string after = fileOf(b, "products.json");
  for (const char* text : {"renamed-while-broken", "made-while-broken", "batch-while-broken", "\"deletedAt\""})
    EXPECT_NE(after.find(text), std::string::npos) << text;
  EXPECT_EQ(after.find("\"kept-before\""), std::string::npos);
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
    BrokenFile broken(b, "user_points.json");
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

}  // namespace
}  // namespace kelo
