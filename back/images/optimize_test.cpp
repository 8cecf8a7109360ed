/*
 * Runs the image routes end to end against a real backend and a fake relay that stands in for the
 * image service. A posted request becomes a task, the task calls the relay, and the result lands
 * as a file, in the product and in the user's points. Because runs go on in the background, the
 * tests poll the task or hold the relay's answer until they have looked. Shared setup gives alice
 * points, one relay and a source image on disk. The last two tests leave the routes out and drive
 * generateImage and GenPool directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "back/accounts/points.h"
#include "back/images/gen_runner.h"
#include "back/images/gen_tasks.h"
#include "back/library/store.h"
#include "back/server/wiring.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// Content of the source image. The tests search the relay's request for these bytes to prove that
// the file itself was sent, not just its path.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes";
// The relay returns the image inside the JSON as base64, so no second download is involved.
const std::string kOkReply = R"({"data":[{"b64_json":"aGVsbG8="}]})";

class Optimize : public ::testing::Test {
 protected:
  // Every test starts able to succeed: the relay answers 200, alice has points and the default
  // product image exists. Tests about refusals take one of these away again.
  void SetUp() override {
    relay_.on("POST", "/images/edits", FakePeer::json(200, kOkReply));
    Server& s = server();
    {
      // The server's own threads may read the configuration, so changes to it are made under its
      // mutex.
      std::lock_guard<std::mutex> lock(s.cfgMu);
      s.cfg.relays = {RelayConfig{"r1", relay_.url(), "sk-relay-key"}};
    }
    ASSERT_TRUE(s.userPoints->Adjust("alice", 1000, 0).ok());
    ASSERT_TRUE(makeDirs(s.generatedDir).ok());
    testing::writeFile(s.generatedDir + "/src.jpg", kJpeg);
  }

  Server& server() { return backend_.server(); }

  // Adds the product straight to the store, without a request. The default image path refers to
  // the file written in SetUp; an empty list gives a product without references.
  std::string addProduct(const std::string& owner, std::vector<std::string> images = {"/generated/src.jpg"}) {
    Product p;
    p.owner = owner;
    p.name = "p";
    p.images = std::move(images);
    return server().store->Add(p)->id;
  }

  // The status is optional, for tests that judge by the body alone.
  json::Value post(const std::string& path, const std::string& body, const std::string& token, long* status = nullptr) {
    net::Response r = backend_.call("POST", path, body, token);
    if (status) *status = r.status;
    return parsed(r.body);
  }

  // Polls the task until it has finished; its last answer.
  json::Value waitTask(const std::string& id, const std::string& token = kMemberToken) {
    // Gives up after 400 polls of 50 ms, about 20 s. It then marks the test as failed but still
    // returns the last answer, so later checks can print it.
    json::Value t;
    for (int i = 0; i < 400; ++i) {
      t = parsed(backend_.call("GET", "/api/v1/gen/task/" + id, "", token).body);
      if (t.value("status", "") == "done" || t.value("status", "") == "failed") return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task did not finish: " << t.dump();
    return t;
  }

  // Read afresh on each call. Tests take the value before posting, since a run may already be
  // charged by the time the post returns.
  int64_t points() { return server().userPoints->Get("alice").points; }
  int64_t price() { return server().userPoints->Get("alice").price(); }

  // Image requests the relay received (the administrator's balance check also asks it).
  size_t edits() const {
    // Adds one for each matching path, as the comparison yields 0 or 1.
    size_t n = 0;
    for (const FakePeer::Received& r : relay_.requests()) n += r.path == "/images/edits";
    return n;
  }

  // Declared before the backend and so destroyed after it: a run that is still going while the
  // backend shuts down finds the relay alive.
  FakePeer relay_;
  TestBackend backend_;
};

TEST_F(Optimize, ACoverRunWritesTheFileIntoTheProductAndChargesOnce) {
  std::string pid = addProduct("alice");
  int64_t before = points();
  long status = 0;
  json::Value a = post("/api/v1/products/" + pid + "/optimize", R"({"prompt":"white background","slot":"cover"})",
                       kMemberToken, &status);
  ASSERT_EQ(status, 200) << a.dump();
  EXPECT_EQ(a.value("ok", false), true);
  EXPECT_EQ(a.value("slot", ""), "cover");
  // From here on the run has ended, and what follows is read without further waiting. The file,
  // the write-back and the charge must therefore be finished before the task reports "done".
  json::Value t = waitTask(a.value("taskId", ""));
  EXPECT_EQ(t.value("status", ""), "done") << t.dump();
  // The file name is made of the product id and the slot key, which is why a later run for the
  // same slot uses the same name.
  const std::string url = "/api/v1/images/generated/" + pid + "_cover.png";
  EXPECT_EQ(t["results"].value("cover", ""), url);
  EXPECT_TRUE(std::filesystem::exists(server().generatedDir + "/" + pid + "_cover.png"));

  std::optional<Product> p = server().store->Get(pid);
  ASSERT_TRUE(p && p->images);
  EXPECT_EQ(p->images->at(0), url);
  EXPECT_EQ(p->optimized.cover, url);
  EXPECT_TRUE(p->status == "partial" || p->status == "optimized") << p->status;
  EXPECT_EQ(points(), before - price());

  // An assertion, because the next line takes the first request and needs it to exist.
  ASSERT_EQ(edits(), 1u);
  FakePeer::Received req = relay_.requests()[0];
  // The key is the one configured in SetUp, so the relay's own credentials were used.
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer sk-relay-key");
  EXPECT_NE(req.body.find("white background"), std::string::npos);
  EXPECT_NE(req.body.find(kJpeg), std::string::npos);
}

TEST_F(Optimize, AnImageThatCannotBeWrittenFailsItsSlotInsteadOfStoringItsData) {
  std::string pid = addProduct("alice");
  // The atomic write cannot create its temporary file.
  ASSERT_TRUE(std::filesystem::create_directories(server().generatedDir + "/" + pid + "_cover.png.tmp"));
  // Taken after the obstacle is in place and before the post, so any charge for the failed save
  // would show.
  int64_t before = points();
  json::Value a = post("/api/v1/products/" + pid + "/optimize", R"({"prompt":"x","slot":"cover"})", kMemberToken);
  json::Value t = waitTask(a.value("taskId", ""));
  // The only slot failed, so the task as a whole is "failed". Compare the suite test below, where
  // three good slots out of four still make it "done".
  EXPECT_EQ(t.value("status", ""), "failed") << t.dump();
  EXPECT_EQ(t["errors"].value("cover", ""), "生成图保存失败，请稍后重试") << t.dump();
  // The image did arrive from the relay, so its data could have been put into the answer in place
  // of a link. Neither the task nor the product may carry it.
  EXPECT_EQ(t.dump().find("data:"), std::string::npos) << t.dump();
  std::optional<Product> p = server().store->Get(pid);
  ASSERT_TRUE(p && p->images);
  EXPECT_EQ(p->images->at(0), "/generated/src.jpg");
  EXPECT_EQ(p->optimized.cover, "");
  EXPECT_EQ(points(), before) << "nothing made, nothing charged";
}

TEST_F(Optimize, AnAdministratorRunIsNotCharged) {
  std::string pid = addProduct("alice");
  json::Value a = post("/api/v1/products/" + pid + "/optimize", R"({"prompt":"x","slot":"cover"})", kAdminToken);
  // The administrator started the run and owns the task, so it is polled with that token although
  // the product is alice's.
  EXPECT_EQ(waitTask(a.value("taskId", ""), kAdminToken).value("status", ""), "done");
  // Neither the account that ran the task nor the owner of the product has an image counted.
  EXPECT_EQ(server().userPoints->Get("admin").totalImages, 0);
  EXPECT_EQ(server().userPoints->Get("alice").totalImages, 0);
  std::optional<Product> p = server().store->Get(pid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->optimized.cover, "/api/v1/images/generated/" + pid + "_cover.png");
}

TEST_F(Optimize, ASuiteKeepsWhatSucceededAndMapsTheFailedSlot) {
  // Replaces the handler from SetUp. It picks the failing slot by its prompt and not by arrival
  // order, because the slots run side by side.
  relay_.on("POST", "/images/edits", [](http::Request& r, http::ResponseWriter& w) {
    bool fail = r.body().find("prompt-2") != std::string::npos;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(fail ? 429 : 200);
    w.write(fail ? R"({"error":{"message":"Insufficient balance"}})" : kOkReply);
  });
  std::string pid = addProduct("alice");
  int64_t before = points();
  json::Value a = post("/api/v1/products/" + pid + "/optimize-suite",
                       R"({"slots":[{"slot":0,"prompt":"prompt-0"},{"slot":1,"prompt":"prompt-1"},)"
                       R"({"slot":2,"prompt":"prompt-2"},{"slot":3,"prompt":"prompt-3"}],"concurrency":2})",
                       kMemberToken);
  json::Value t = waitTask(a.value("taskId", ""));
  EXPECT_EQ(t.value("status", ""), "done");
  // The relay's own wording doesn't reach the user. Its 429 about the balance is turned into a
  // fixed message, stored under the key of the slot that failed.
  EXPECT_EQ(t["errors"], json::Value::parse(R"({"2":"生图额度已用完，请联系管理员充值。"})"));
  EXPECT_EQ(t["results"].size(), 3u);
  EXPECT_EQ(t["results"].value("3", ""), "/api/v1/images/generated/" + pid + "_3.png");
  std::optional<Product> p = server().store->Get(pid);
  // The product began with one image. Writing slot 3 stretches the gallery to four entries,
  // although slot 2 brought nothing.
  ASSERT_TRUE(p && p->images && p->images->size() == 4);
  EXPECT_EQ(p->images->at(3), "/api/v1/images/generated/" + pid + "_3.png");
  // Four images were asked for, but only the three that were made are paid for.
  EXPECT_EQ(points(), before - 3 * price());
}

TEST_F(Optimize, BadRequestsAreRefusedBeforeAnythingIsStored) {
  // Three products for the cases: one that works, one without images, and one that belongs to
  // another user.
  std::string own = addProduct("alice");
  std::string bare = addProduct("alice", {});
  std::string other = addProduct("admin");
  struct Case {
    std::string product, route, body;
    long status;
    std::string error;
  };
  // The order of the checks matters here. Another user's product answers 404 just like an unknown
  // id. Slot 21 is one past the last allowed. In the final case both slots are bad, and the empty
  // prompt of the first decides the message before the -1 of the second is looked at.
  const Case cases[] = {
      {other, "optimize", R"({"prompt":"x","slot":"cover"})", 404, "商品不存在"},
      {"nope", "optimize-suite", R"({"slots":[{"slot":0,"prompt":"x"}]})", 404, "商品不存在"},
      {own, "optimize", "{", 400, "请求体 JSON 解析失败："},
      {own, "optimize", R"({"prompt":"","slot":"cover"})", 400, "提示词不能为空"},
      {own, "optimize", R"({"prompt":"x","slot":"21"})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":"-1"})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":"abc"})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":""})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":"var-x"})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":"sku-"})", 400, "套图槽位非法"},
      {own, "optimize", R"({"prompt":"x","slot":"sizechart"})", 400, "商品没有规格图片（尺碼表）"},
      {own, "optimize", R"({"prompt":"x","slot":"var-0-1"})", 400, "商品没有对应的 SKU 图"},
      {bare, "optimize", R"({"prompt":"x","slot":"cover"})", 400, "商品没有参考图片"},
      {own, "optimize-suite", R"({"slots":[]})", 400, "没有要生成的槽位"},
      {own, "optimize-suite", R"({"slots":[{"slot":21,"prompt":"x"}]})", 400, "套图槽位非法"},
      {own, "optimize-suite", R"({"slots":[{"slot":0,"prompt":""},{"slot":-1,"prompt":"x"}]})", 400, "提示词不能为空"},
  };
  for (const Case& c : cases) {
    long status = 0;
    json::Value a = post("/api/v1/products/" + c.product + "/" + c.route, c.body, kMemberToken, &status);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(status, c.status);
    // Compares only the beginning of the message, since a parse error may be followed by details.
    EXPECT_EQ(a.value("error", "").rfind(c.error, 0), 0u) << a.dump();
  }
  // Refused requests leave no waiting task behind, and none of them reached the relay.
  EXPECT_TRUE(server().genTasks->PendingByOwner("alice").empty());
  EXPECT_EQ(edits(), 0u);
}

TEST_F(Optimize, RefusesWithoutPointsOrRelays) {
  std::string pid = addProduct("alice");
  // Takes far more than the 1000 points from SetUp, so not even one image can be paid for.
  ASSERT_TRUE(server().userPoints->Adjust("alice", -1'000'000, 0).ok());
  long status = 0;
  json::Value a =
      post("/api/v1/products/" + pid + "/optimize", R"({"prompt":"x","slot":"cover"})", kMemberToken, &status);
  EXPECT_EQ(status, 402);
  EXPECT_EQ(a.value("error", "").rfind("积分不足", 0), 0u) << a.dump();

  // The balance check comes before the relay check. Without points put back, the next request
  // would stop at 402 again and never reach the answer being tested.
  ASSERT_TRUE(server().userPoints->Adjust("alice", 1000, 0).ok());
  {
    std::lock_guard<std::mutex> lock(server().cfgMu);
    // The single address and key are cleared along with the list, so that no relay can be resolved
    // from them either.
    server().cfg.relays.reset();
    server().cfg.baseUrl.clear();
    server().cfg.openaiKey.clear();
  }
  a = post("/api/v1/products/" + pid + "/optimize-suite", R"({"slots":[{"slot":0,"prompt":"x"}]})", kMemberToken,
           &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(a.value("error", ""), "生图服务未开通，请联系管理员。");
  EXPECT_TRUE(server().genTasks->PendingByOwner("alice").empty());
}

TEST_F(Optimize, LocalTasksWaitWithTheirSlotKeyAndConcurrency) {
  std::string mine = addProduct("alice");
  std::string admins = addProduct("admin");
  struct Case {
    std::string product, token, owner, body;
    std::string wantSlot, wantKey;
    int wantConc;
  };
  // The first two cases show the stored key losing its leading zero or plus sign while the answer
  // keeps the spelling sent. A missing concurrency gives 20, 50 is cut to the member's 30 and 100
  // to the administrator's 80. The var- and sku- cases pass on a product without such images
  // because they bring their own references.
  const Case cases[] = {
      {mine, kMemberToken, "alice", R"({"prompt":"x","slot":"05","local":true})", "05", "5", 20},
      {mine, kMemberToken, "alice", R"({"prompt":"x","slot":"+7","concurrency":50,"local":true})", "+7", "7", 30},
      {mine, kMemberToken, "alice", R"({"prompt":"x","slot":"var-0-1","refs":["/generated/src.jpg"],"local":true})",
       "var-0-1", "var-0-1", 20},
      {mine, kMemberToken, "alice",
       R"({"prompt":"x","slot":"sku-2","refs":["/generated/src.jpg"],"concurrency":2,)"
       R"("local":true})",
       "sku-2", "sku-2", 2},
      // The administrator acting on anyone's product owns the task itself.
      {admins, kAdminToken, "admin", R"({"prompt":"x","slot":"cover","concurrency":100,"local":true})", "cover",
       "cover", 80},
  };
  for (const Case& c : cases) {
    long status = 0;
    json::Value a = post("/api/v1/products/" + c.product + "/optimize", c.body, c.token, &status);
    SCOPED_TRACE(c.body);
    ASSERT_EQ(status, 200) << a.dump();
    EXPECT_EQ(a.value("slot", ""), c.wantSlot);
    // Looked up under the acting user, so a task filed under the wrong owner would not be found.
    std::optional<GenTask> t = server().genTasks->Get(c.owner, a.value("taskId", ""));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "pending");
    ASSERT_EQ(t->slots.size(), 1u);
    EXPECT_EQ(t->slots[0].slot, c.wantKey);
    EXPECT_EQ(t->concurrency, c.wantConc);
  }
  // Leaves time for a run that was started by mistake to reach the relay before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(edits(), 0u);
}

TEST_F(Optimize, DuplicateSuiteSlotsMakeTwoImagesAndKeepOne) {
  std::string pid = addProduct("alice");
  // Both entries are valid, so the repeated slot isn't merged or refused.
  json::Value a = post("/api/v1/products/" + pid + "/optimize-suite",
                       R"({"slots":[{"slot":1,"prompt":"a"},{"slot":1,"prompt":"b"}],"coverOnly":true})", kMemberToken);
  json::Value t = waitTask(a.value("taskId", ""));
  // Two requests go out, but both results belong to slot 1 and share one key and one file name, so
  // one result remains.
  EXPECT_EQ(edits(), 2u);
  EXPECT_EQ(t["results"].size(), 1u);
  EXPECT_EQ(t["results"].value("1", ""), "/api/v1/images/generated/" + pid + "_1.png");
  std::optional<Product> p = server().store->Get(pid);
  ASSERT_TRUE(p);
  // The flag has travelled from the request through the task into the product.
  EXPECT_TRUE(p->optimized.coverOnly);
}

TEST_F(Optimize, AServerRunFindingTheTaskClaimedDoesNothing) {
  // Queued by hand and not through the route, because the route would launch the run itself before
  // the test could claim the task.
  GenTask t;
  t.owner = "alice";
  t.productId = addProduct("alice");
  t.slots = {GenSlot{"cover", "x", {"/generated/src.jpg"}}};
  t.relays = std::vector<RelayConfig>{{"r1", relay_.url(), "sk"}};
  std::string id = server().genTasks->Enqueue(t);
  // Plays the part of a worker that got there first. The claim moves the task to "running", and
  // the launch that follows has to leave it alone.
  ASSERT_TRUE(server().genTasks->Claim("alice", id));
  launchServerGen(server().contexts().images, "alice", id);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(edits(), 0u);
  // Still "running": the second run neither finished nor failed a task that someone else holds.
  EXPECT_EQ(server().genTasks->Get("alice", id)->status, "running");
}

TEST_F(Optimize, TheGateHoldsAMemberToTheTaskConcurrency) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Each request blocks until the test opens the gate, so the counts stay still while they are
  // read. The handler refers to local variables, so the test has to see both tasks finish before
  // it returns.
  relay_.on("POST", "/images/edits", [&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(kOkReply);
  });
  std::string pid = addProduct("alice");
  // Two tasks of two slots make four images, and each task allows three at a time.
  const std::string body = R"({"slots":[{"slot":0,"prompt":"x"},{"slot":1,"prompt":"y"}],"concurrency":3})";
  std::string t1 = post("/api/v1/products/" + pid + "/optimize-suite", body, kMemberToken).value("taskId", "");
  std::string t2 = post("/api/v1/products/" + pid + "/optimize-suite", body, kMemberToken).value("taskId", "");
  // Three requests at the relay mean that the member's places are full and the fourth slot has to
  // wait.
  ASSERT_TRUE(relay_.waitForRequests(3));
  json::Value st = parsed(backend_.call("GET", "/api/v1/generate/status", "", kMemberToken).body);
  // The limit holds across both tasks of the user. Counted for each task alone, all four would be
  // active.
  EXPECT_EQ(st, json::Value::parse(R"({"active":3,"waiting":1})"));

  net::Response denied = backend_.call("GET", "/api/v1/generate/stats", "", kMemberToken);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(parsed(denied.body).value("error", ""), "仅管理员可操作");
  json::Value stats = parsed(backend_.call("GET", "/api/v1/generate/stats", "", kAdminToken).body);
  EXPECT_EQ(stats.value("active", 0), 3);
  EXPECT_EQ(stats.value("waiting", 0), 1);
  bool sawAlice = false;
  // The list covers other accounts as well, so alice's row is picked by name, and the flag makes
  // sure that it was there at all.
  for (const json::Value& u : stats["users"]) {
    if (u.value("user", "") != "alice") continue;
    sawAlice = true;
    EXPECT_EQ(u, json::Value::parse(R"({"user":"alice","active":3,"waiting":1,"isAdmin":false})"));
  }
  EXPECT_TRUE(sawAlice);

  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the mutex the handlers wait on, so none of them can check the old value and then
    // miss the wake-up.
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(waitTask(t1).value("status", ""), "done");
  EXPECT_EQ(waitTask(t2).value("status", ""), "done");
  // The slot that waited got its turn once a place was free.
  EXPECT_EQ(edits(), 4u);
}

TEST_F(Optimize, ATaskForgottenWhileRunningStillSettles) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds the only request open, so that the task can be removed while its image is still being
  // made.
  relay_.on("POST", "/images/edits", [&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(kOkReply);
  });
  std::string pid = addProduct("alice");
  int64_t before = points();
  std::string id = post("/api/v1/products/" + pid + "/optimize", R"({"prompt":"x","slot":"cover"})", kMemberToken)
                       .value("taskId", "");
  // The removal must hit a running task. Without this wait it could come before the run has picked
  // the task up.
  ASSERT_TRUE(relay_.waitForRequests(1));
  // What pruning does to a task that runs past its hour.
  server().genTasks->Delete("alice");
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  const std::string url = "/api/v1/images/generated/" + pid + "_cover.png";
  // The write-back and the charge are two steps of the settling; wait for both.
  std::optional<Product> p;
  // Checks for up to 200 rounds of 50 ms, about 10 s. The task can't be polled as in the other
  // tests, because it no longer exists. p starts empty, so the first round loads the product.
  for (int i = 0; i < 200 && !(p && p->optimized.cover == url && points() == before - price()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p = server().store->Get(pid);
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(p->optimized.cover, url);
  EXPECT_EQ(points(), before - price());
  // Settling saved the image and the charge but did not bring the task back.
  EXPECT_FALSE(server().genTasks->Get("alice", id));
}

TEST(GenerateImageTest, TriesEveryRelayOnceFromARotatingStart) {
  testing::TempDir dir;
  testing::writeFile(dir.file("a_1.jpg"), kJpeg);
  FakePeer bad, good;
  // The failing relay answers 401, which must send the image on to the next relay instead of
  // ending it.
  bad.on("POST", "/images/edits", FakePeer::json(401, "{}"));
  good.on("POST", "/images/edits", FakePeer::json(200, kOkReply));
  GenSettings g;
  g.relays = {RelayConfig{"bad", bad.url(), "k1"}, RelayConfig{"good", good.url(), "k2"}};
  // With two relays and a start that moves on by one, four images begin twice at each relay. The
  // good one serves all four, and the bad one is asked only in the two runs that start with it.
  for (int i = 0; i < 4; ++i) {
    Result<std::string> r = generateImage({"/generated/a_1.jpg"}, "p", dir.path(), "alice", g);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  EXPECT_EQ(good.requestCount(), 4u);
  // Every other image starts at the failing relay and moves on.
  EXPECT_EQ(bad.requestCount(), 2u);
  // One request body serves every relay tried.
  EXPECT_EQ(bad.requests()[0].body.size(), good.requests()[0].body.size());

  // Both entries point at the same failing server, so its count shows how many relays were tried:
  // from 2 to 4, each entry once. After that the call gives up with a message for the user.
  g.relays = {RelayConfig{"bad", bad.url(), "k1"}, RelayConfig{"bad2", bad.url(), "k3"}};
  Result<std::string> r = generateImage({"/generated/a_1.jpg"}, "p", dir.path(), "alice", g);
  EXPECT_EQ(r.status().message(), "生图服务已关闭，请联系管理员开通。");
  EXPECT_EQ(bad.requestCount(), 4u);
}

TEST(GenPoolTest, ThousandsOfQueuedSlotsRunOnTheBoundedThreads) {
  // Four threads for 2000 jobs, so almost all of them have to wait in the queue without a thread
  // of their own.
  GenPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::atomic<int> running{0}, peakB{0}, runningB{0};
  for (int i = 0; i < 2000; ++i) {
    // Even jobs belong to "b", which may run one at a time, and odd ones to "a", whose limit of 80
    // lies far above the thread count. The narrow limit of "b" must not hold up the jobs of "a".
    bool b = i % 2 == 0;
    pool.submit(b ? "b" : "a", b ? 1 : 80, [&, b] {
      // The increment gives the number of "b" jobs running, this one included. Any overlap would
      // raise the peak to 2.
      if (b) peakB = std::max(peakB.load(), ++runningB);
      ++running;
      std::this_thread::yield();
      --running;
      if (b) --runningB;
      // Counting and notifying happen under the mutex. The waiting test can't go on, and so can't
      // destroy the condition variable, while a job is still using it.
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  // The limit of 60 s turns a stuck queue into a failure instead of a test that hangs.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 2000; }));
  // Every place is used, none beyond.
  EXPECT_EQ(pool.threads(), 4);
  // Exactly 1 shows that the jobs of "b" did run and that no two of them overlapped.
  EXPECT_EQ(peakB.load(), 1);
  // The last job's own code has ended, but the pool lowers its count only afterwards, so the
  // counts are polled and not read at once.
  lock.unlock();
  // The gate's counts return to zero and the owners stay listed.
  for (int i = 0; i < 100 && pool.status("a").active + pool.status("b").active > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.snapshot().size(), 2u);
  EXPECT_EQ(pool.status("b").waiting, 0);
  // Asking for an owner the pool has not seen gives zeros, not an error.
  EXPECT_EQ(pool.status("nobody").active, 0);
}

}  // namespace
}  // namespace kelo
