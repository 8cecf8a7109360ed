// Routes that change data while their store file cannot be written: each
// answers the failed write as an error and keeps the change in memory, never
// claims a save that did not happen, and the first change after the fault is
// gone writes everything.
// The fault is a folder in place of the file's ".tmp" (root ignores chmod).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/points.h"
#include "back/accounts/users.h"
#include "back/collect/collect_tasks.h"
#include "back/frame/settings.h"
#include "back/images/gen_tasks.h"
#include "back/library/folders.h"
#include "back/library/store.h"
#include "back/testing/sync_fault.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "common/base/files.h"
#include "common/base/timeparse.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::LogCapture;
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

// Makes every write of a store file fail while it lives: a journal's flush
// through the sync seam, any other file's replace through BrokenFile.
class FailingFile {
 public:
  FailingFile(const TestBackend& b, const std::string& name) {
    if (name.ends_with(".journal"))
      sync_.emplace(name);
    else
      tmp_.emplace(b, name);
  }

 private:
  std::optional<BrokenFile> tmp_;
  std::optional<testing::SyncFault> sync_;
};

std::string fileOf(const TestBackend& b, const std::string& name) {
  Result<std::string> text = readFile(b.dataFile(name));
  return text.ok() ? *text : "";
}

std::string createNamedProduct(TestBackend& b, const std::string& name) {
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
  std::string kept = createNamedProduct(b, "kept-before");
  std::string doomed = createNamedProduct(b, "doomed");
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
  createNamedProduct(b, "after-mend");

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
    EXPECT_EQ(res.status, 500) << "a server fault, never a client error: " << res.body;
    EXPECT_TRUE(parsed(res.body).contains("error")) << res.body;
    EXPECT_TRUE(b.server().users->ByName("bob")) << "kept in memory";
    res = b.call("PUT", "/api/v1/users/alice/concurrency", R"({"maxConc":4})", kAdminToken);
    EXPECT_EQ(res.status, 500) << res.body;
  }
  ASSERT_EQ(b.call("POST", "/api/v1/users", R"({"username":"carol","password":"secret1"})", kAdminToken).status, 200);
  std::string users = fileOf(b, "users.json");
  EXPECT_NE(users.find("\"carol\""), std::string::npos);
  EXPECT_NE(users.find("\"bob\""), std::string::npos) << "carried by the next write";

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
    EXPECT_EQ(res.status, 500) << res.body;
    res = b.call("PUT", "/api/v1/users/alice/points", R"({"add":5})", kAdminToken);
    EXPECT_EQ(res.status, 500) << res.body;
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

// What the stores hold, read alike from the running server and from a copy of
// its data folder opened as a restart would.
struct Holdings {
  Store& store;
  const UserStore& users;
  const UserPointsStore& points;
  const CollectTaskStore& tasks;
  const PairingStore& pairings;
};

// The data folder as a restart would load it, copied at construction.
class Restarted {
 public:
  explicit Restarted(const TestBackend& b) {
    std::filesystem::copy(b.flags().data, dir_.file("copy"), std::filesystem::copy_options::recursive);
  }
  // Opens the copy; call once the fault is mended (opening writes nothing the
  // fault could catch, but the points store rewrites its file when it closes).
  Holdings open() {
    const std::string dir = dir_.file("copy");
    StoreOptions o;
    o.migrations = std::vector<LoadMigration>{};
    store_ = Store::NewStore(dir, o).value();
    users_ = UserStore::Open(dir).value();
    points_ = UserPointsStore::NewUserPointsStore(dir).value();
    tasks_ = CollectTaskStore::NewCollectTaskStore(dir).value();
    pairings_ = PairingStore::NewPairingStore(dir).value();
    return {*store_, *users_, *points_, *tasks_, *pairings_};
  }

 private:
  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<UserStore> users_;
  std::unique_ptr<UserPointsStore> points_;
  std::unique_ptr<CollectTaskStore> tasks_;
  std::unique_ptr<PairingStore> pairings_;
};

Holdings live(TestBackend& b) {
  return {*b.server().store, *b.server().users, *b.server().userPoints, *b.server().collectTasks, *b.server().pairings};
}

std::string joined(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// alice's live products whose names start with `prefix`, as "name:status".
std::string productsNamed(Store& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (const Product& p : s.ListScoped({"alice", false}))
    if (p.name.starts_with(prefix)) out.push_back(p.name + ":" + p.status);
  return joined(out);
}

std::string addProduct(TestBackend& b, const std::string& name, const std::string& status) {
  Product p;
  p.owner = "alice";
  p.name = name;
  p.status = status;
  p.images = std::vector<std::string>{"/img/g0.jpg"};
  return b.server().store->Add(std::move(p))->id;
}

net::Response submit(TestBackend& b, const std::string& itemId, const std::string& name) {
  return b.call("POST", "/api/v1/collection/submit",
                R"({"source":{"platform":"shopee","itemId":")" + itemId + R"("},"name":")" + name + R"("})",
                kMemberToken);
}

// Every route that changes stored data, its store file failing under it:
// the answer is 500 with the kept-change text naming the file, memory keeps
// the change, a restart right after it still has everything answered 200
// before, and the next good write (the second run) carries both changes
// across a restart.
TEST(WriteFailures, EveryChangingRouteAnswersAFailedWriteAndTheNextWriteCarriesIt) {
  struct Case {
    const char* route;
    const char* file;  // the store file whose write fails
    const char* what;  // how the answer names the change
    std::function<void(TestBackend& b, std::string& id)> arrange;
    // Run 0 meets the broken file, run 1 the mended one.
    std::function<net::Response(TestBackend& b, const std::string& id, int run)> call;
    std::function<std::string(Holdings h, const std::string& id)> observe;
    std::string before, kept, both;
    // What a restart right after the failed run finds, when not `before`.
    std::optional<std::string> between = std::nullopt;
  };
  auto nothing = [](TestBackend&, std::string&) {};
  // The second run of the product cases: any product write carries the kept one.
  auto orNext = [](TestBackend& b, int run, const std::function<net::Response()>& first) {
    return run == 0 ? first() : b.call("POST", "/api/v1/products", R"({"name":"next"})", kMemberToken);
  };
  auto statusOf = [](Holdings h, const std::string& id) {
    std::optional<Product> p = h.store.GetAny(id);
    return (p ? p->status : "missing") + "|" + productsNamed(h.store, "next");
  };
  const Case cases[] = {
      {"intake, a new product", "products.journal", "商品", nothing,
       [](TestBackend& b, const std::string&, int run) {
         return submit(b, "n" + std::to_string(run), "new-" + std::to_string(run));
       },
       [](Holdings h, const std::string&) { return productsNamed(h.store, "new-"); }, "", "new-0:collected",
       "new-0:collected,new-1:collected"},
      {"intake, a refresh", "products.journal", "商品",
       [](TestBackend& b, std::string&) { ASSERT_EQ(submit(b, "r", "old").status, 200); },
       [](TestBackend& b, const std::string&, int run) {
         return run == 0 ? submit(b, "r", "refreshed") : submit(b, "r2", "second");
       },
       [](Holdings h, const std::string&) {
         return productsNamed(h.store, "old") + productsNamed(h.store, "refreshed") + "|" +
                productsNamed(h.store, "second");
       },
       "old:collected|", "refreshed:collected|", "refreshed:collected|second:collected"},
      {"POST /api/v1/upload/reset", "products.journal", "商品",
       [](TestBackend& b, std::string& id) { id = addProduct(b, "queued", "failed"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/upload/reset", R"({"ids":[")" + id + R"("]})", kMemberToken);
         });
       },
       statusOf, "failed|", "ready|", "ready|next:collected"},
      {"POST /api/v1/upload/report", "products.journal", "商品",
       [](TestBackend& b, std::string& id) { id = addProduct(b, "listing", "uploading"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/upload/report",
                         R"({"results":[{"id":")" + id + R"(","status":"uploaded","itemId":"9"}]})", kMemberToken);
         });
       },
       statusOf, "uploading|", "uploaded|", "uploaded|next:collected"},
      {"POST /api/v1/products/{id}/risk-ai", "products.journal", "商品",
       [](TestBackend& b, std::string& id) { id = addProduct(b, "screened", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] {
           json::Value review =
               parsed(b.call("GET", "/api/v1/products/" + id + "?riskReview=1", "", kMemberToken).body);
           json::Value body = {{"token", review["riskToken"]}, {"state", "pass"}};
           return b.call("POST", "/api/v1/products/" + id + "/risk-ai", body.dump(), kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return std::string(p && p->cloudRisk ? p->cloudRisk->state : "none") + "|" + productsNamed(h.store, "next");
       },
       "none|", "pass|", "pass|next:collected"},
      {"POST /api/v1/products/{id}/watermark-url", "products.journal", "商品",
       [](TestBackend& b, std::string& id) { id = addProduct(b, "marked", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/products/" + id + "/watermark-url",
                         R"({"items":[{"slot":"cover","url":"/generated/x.wm.jpg"}]})", kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return (p ? (*p->images)[0] : "missing") + "|" + productsNamed(h.store, "next");
       },
       "/img/g0.jpg|", "/generated/x.wm.jpg|", "/generated/x.wm.jpg|next:collected"},
      {"POST /api/v1/worker/task/{id}/done", "products.journal", "商品",
       [](TestBackend& b, std::string& id) {
         ASSERT_TRUE(b.server().userPoints->Adjust("alice", 1000, 10).ok());
         GenTask t;
         t.owner = "alice";
         t.productId = addProduct(b, "optimised", "collected");
         t.slots.push_back({"cover", "白底图", {"/generated/src.png"}});
         t.model = "gpt-image-2";
         t.size = "1024x1024";
         t.concurrency = 1;
         const std::string task = b.server().genTasks->Enqueue(std::move(t));
         ASSERT_EQ(b.call("POST", "/api/v1/worker/task/" + task + "/claim", "", kMemberToken).status, 200);
         id = task;
       },
       // The report again: the task stayed open, and it is charged once.
       [](TestBackend& b, const std::string& id, int) {
         return b.call("POST", "/api/v1/worker/task/" + id + "/done",
                       R"({"results":{"cover":"/generated/p_cover.png"}})", kMemberToken);
       },
       [](Holdings h, const std::string&) {
         for (const Product& p : h.store.ListScoped({"alice", false}))
           if (p.name == "optimised")
             return (p.optimized.cover.empty() ? "none" : p.optimized.cover) + "|" +
                    std::to_string(h.points.Get("alice").points);
         return std::string("missing");
       },
       "none|1000", "/generated/p_cover.png|990", "/generated/p_cover.png|990",
       // The charge was written before the write-back failed.
       "none|990"},
      {"POST /api/v1/folders", "folders.json", "文件夹", nothing,
       [](TestBackend& b, const std::string&, int run) {
         return b.call("POST", "/api/v1/folders", R"({"name":"folder-)" + std::to_string(run) + R"("})", kMemberToken);
       },
       [](Holdings h, const std::string&) {
         std::vector<std::string> names;
         for (const Folder& f : ListFoldersScoped(h.store, {"alice", false})) names.push_back(f.name);
         return joined(names);
       },
       "", "folder-0", "folder-0,folder-1"},
      {"POST /api/v1/users", "users.json", "用户", nothing,
       [](TestBackend& b, const std::string&, int run) {
         return b.call("POST", "/api/v1/users",
                       R"({"username":"user)" + std::to_string(run) + R"(","password":"secret1"})", kAdminToken);
       },
       [](Holdings h, const std::string&) {
         return std::string(h.users.ByName("user0") ? "user0" : "") + "|" + (h.users.ByName("user1") ? "user1" : "");
       },
       "|", "user0|", "user0|user1"},
      {"PUT /api/v1/users/{name}/points", "user_points.journal", "积分", nothing,
       [](TestBackend& b, const std::string&, int run) {
         return b.call("PUT", "/api/v1/users/alice/points", run == 0 ? R"({"add":5})" : R"({"add":7})", kAdminToken);
       },
       [](Holdings h, const std::string&) { return std::to_string(h.points.Get("alice").points); }, "0", "5", "12"},
      // The retry charges nothing more, so only waiting for the kept line makes
      // its answer true.
      {"POST /api/v1/gen/points/deduct", "user_points.journal", "积分",
       [](TestBackend& b, std::string&) { ASSERT_TRUE(b.server().userPoints->Adjust("alice", 50, 0).ok()); },
       [](TestBackend& b, const std::string&, int) {
         return b.call("POST", "/api/v1/gen/points/deduct", R"({"taskId":"t1","count":1})", kMemberToken);
       },
       [](Holdings h, const std::string&) { return std::to_string(h.points.Get("alice").points); }, "50", "40", "40"},
      {"PUT /api/v1/collect/tasks", "collect_tasks.json", "采集任务", nothing,
       [](TestBackend& b, const std::string&, int run) {
         return b.call("PUT", "/api/v1/collect/tasks",
                       run == 0 ? R"({"platform":"shopee","tasks":[{"id":"kept"}]})"
                                : R"({"platform":"pdd","tasks":[{"id":"next"}]})",
                       kMemberToken);
       },
       [](Holdings h, const std::string&) {
         std::vector<std::string> ids;
         for (const char* platform : {"shopee", "pdd"})
           for (const CollectTask& t : h.tasks.Get("alice", platform)) ids.push_back(t.id);
         return joined(ids);
       },
       "", "kept", "kept,next"},
      // A server fault, never "no such pairing".
      {"POST /api/v1/pairing/heartbeat", "pairings.json", "店铺绑定",
       [](TestBackend& b, std::string& id) {
         id = "0123456789abcdef";
         ASSERT_TRUE(b.server().pairings->Add({.id = id, .username = "alice", .shopName = "shop"}).ok());
       },
       [](TestBackend& b, const std::string& id, int run) {
         return b.call("POST", "/api/v1/pairing/heartbeat",
                       R"({"pairingId":")" + id + (run == 0 ? R"(","shopName":"beat"})" : R"(","account":"acct"})"),
                       kMemberToken);
       },
       [](Holdings h, const std::string& id) {
         std::optional<Pairing> p = h.pairings.Get("alice", id);
         return p ? p->shopName + "|" + p->account : "missing";
       },
       "shop|", "beat|", "beat|acct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    LogCapture log;
    TestBackend b;
    std::string id;
    c.arrange(b, id);
    ASSERT_EQ(c.observe(live(b), id), c.before);
    std::optional<Restarted> between;
    {
      const std::string name = c.file;
      FailingFile failing(b, name);
      net::Response res = c.call(b, id, 0);
      EXPECT_EQ(res.status, 500) << res.body;
      const std::string text = std::string(c.what) + "的修改已保留，但写入 " + name + " 失败，下次修改时会重试：";
      json::Value v = parsed(res.body);
      EXPECT_TRUE(v.contains("error") && v["error"].get<std::string>().starts_with(text)) << res.body;
      EXPECT_EQ(c.observe(live(b), id), c.kept) << "memory keeps the change";
      between.emplace(b);
    }
    EXPECT_EQ(c.observe(between->open(), id), c.between.value_or(c.before)) << "a restart right after it";
    net::Response res = c.call(b, id, 1);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(c.observe(live(b), id), c.both);
    Restarted after(b);
    EXPECT_EQ(c.observe(after.open(), id), c.both) << "a restart after the good write";
  }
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
  std::string id = createNamedProduct(b, "first");

  struct Case {
    const char* file;
    std::function<void()> change;
  } cases[] = {
      {"products.journal", [&] { b.call("POST", "/api/v1/products", R"({"name":"while-broken"})", kMemberToken); }},
      // An edit and its undo snapshot go to the journal together.
      {"products.journal", [&] { b.call("PUT", "/api/v1/products/" + id, R"({"name":"edited"})", kMemberToken); }},
      // The rewrite of the snapshot file.
      {"products.json", [&] { (void)b.server().store->persist(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      FailingFile broken(b, c.file);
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
