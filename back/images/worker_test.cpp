// The worker protocol against a real backend, the worker's image host, and
// the -worker loop end to end against a fake relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/points.h"
#include "back/images/gen_tasks.h"
#include "back/images/worker_mode.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/testing/background_server.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"

namespace kelo::worker_test {
namespace {

using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;

// The third account exists to own nothing of alice's: the tests use it for another member's task
// and for an empty list. It works only after the Fixture constructor has given it to bob.
constexpr const char* kBobToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

// A missing key and a value of another type both read as "", so a malformed answer fails the
// comparison instead of throwing. An expected "" therefore can't tell an absent field from an
// empty one.
std::string str(const json::Value& v, const std::string& key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The image paths all differ, so a result written to the wrong place shows up in the comparison.
// Slot keys count from 0: "3" is /img/d.jpg, and "var-1-0" is the second group's first image,
// /img/s.jpg.
Product shirt(const std::string& owner) {
  Product p;
  p.owner = owner;
  p.name = "棉质衬衫";
  p.images = std::vector<std::string>{"/img/a.jpg", "/img/b.jpg", "/img/c.jpg", "/img/d.jpg"};
  p.variations = std::vector<Variation>{
      {"颜色", std::vector<std::string>{"红", "蓝"}, {"/img/red.jpg", "/img/blue.jpg"}},
      {"尺码", std::vector<std::string>{"S", "M"}, {"/img/s.jpg", "/img/m.jpg"}},
  };
  return p;
}

// The relay host ends in .invalid, a name reserved never to resolve, so a test that really
// generates must put its own relay's address in first. Every slot refers to /generated/src.png,
// which a worker sends only if its folder holds that file. An empty apiKey makes the task look
// like one read back from disk.
GenTask localTask(const std::string& owner, const std::string& productId, const std::vector<std::string>& slots,
                  const std::string& apiKey = "sk-task-key") {
  GenTask t;
  t.owner = owner;
  t.productId = productId;
  for (const std::string& s : slots) t.slots.push_back({s, "换成白底图 " + s, {"/generated/src.png"}});
  t.model = "gpt-image-2";
  t.size = "1024x1024";
  t.relays = std::vector<RelayConfig>{{"主站", "http://relay.invalid", apiKey}};
  t.concurrency = 3;
  return t;
}

// A backend with alice (1000 points, 10 per image) and a third account bob.
struct Fixture {
  explicit Fixture(TestBackendOptions o = {}) : b(std::move(o)) {
    b.server().users->SetToken("bob", kBobToken, false, 0);
    EXPECT_TRUE(b.server().userPoints->Adjust("alice", 1000, 10).ok());
    productId = b.server().store->Add(shirt("alice"))->id;
  }
  Server& s() { return b.server(); }
  std::string enqueue(GenTask t) { return s().genTasks->Enqueue(std::move(t)); }
  // Reads the store directly, without the routes. "missing" covers a wrong owner, an unknown id
  // and a pruned task alike, so a test can compare one string in each case.
  std::string status(const std::string& owner, const std::string& id) {
    std::optional<GenTask> t = s().genTasks->Get(owner, id);
    return t ? t->status : "missing";
  }
  net::Response done(const std::string& id, const std::string& body, const std::string& token = kMemberToken) {
    return b.call("POST", "/api/v1/worker/task/" + id + "/done", body, token);
  }
  // Returns a copy as the store has it now; a Product taken before a report doesn't show what that
  // report changed. The product must exist, since the lookup is dereferenced unchecked.
  Product product() { return *s().store->Get(productId); }

  TestBackend b;
  std::string productId;
};

// One key of each kind: the cover, suite positions, a variation image and the unknown "_x". Five
// results count towards the charge, "_x" included; slot "2" is an error and costs nothing.
const char* kFiveResults =
    R"({"results":{"cover":"/generated/p_cover.png","0":"/generated/p_0.png","3":"/generated/p_3.png",)"
    R"("var-1-0":"/generated/p_var-1-0.png","_x":"/generated/p_x.png"},"errors":{"2":"生图额度已用完，请联系管理员充值。"}})";

// The three tasks differ in owner or in having a key, so one listing shows the owner filter, the
// order and the filling in of relays.
TEST(WorkerRoutes, TasksListOnlyTheCallersOwnWithRelayKeys) {
  Fixture f;
  {
    // The config is shared with the running server, so it is changed under its mutex, and the
    // block lets go before the first call is made.
    std::lock_guard<std::mutex> lock(f.s().cfgMu);
    f.s().cfg.relays = std::vector<RelayConfig>{{"当前", "http://relay.now", "sk-current"}};
  }
  // This task keeps its own key. If the backend filled in relays for every task instead of just
  // those without a key, it would come back with "sk-current".
  std::string first = f.enqueue(localTask("alice", f.productId, {"cover"}));
  f.enqueue(localTask("admin", "", {"0"}));
  // A record read back after a restart holds no keys.
  std::string keyless = f.enqueue(localTask("alice", f.productId, {"1"}, ""));

  json::Value mine = parsed(f.b.call("GET", "/api/v1/worker/tasks", "", kMemberToken).body);
  const json::Value& tasks = mine["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(str(tasks[0], "id"), first) << "oldest first";
  EXPECT_EQ(str(tasks[0]["relays"][0], "apiKey"), "sk-task-key");
  EXPECT_EQ(str(tasks[1], "id"), keyless);
  EXPECT_EQ(str(tasks[1]["relays"][0], "apiKey"), "sk-current") << "the caller's relays as they stand";

  json::Value admins = parsed(f.b.call("GET", "/api/v1/worker/tasks", "", kAdminToken).body);
  EXPECT_EQ(admins["tasks"].size(), 1u) << "the administrator sees only his own";
  // Compared byte for byte: a member without tasks gets an empty array, not null or a missing
  // field.
  EXPECT_EQ(f.b.call("GET", "/api/v1/worker/tasks", "", kBobToken).body, "{\"tasks\":[]}\n");

  net::Response one = f.b.call("GET", "/api/v1/worker/task/" + first, "", kMemberToken);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(str(parsed(one.body)["task"], "id"), first);
  // Someone else's task answers exactly like an unknown one, even to the administrator.
  net::Response other = f.b.call("GET", "/api/v1/worker/task/" + first, "", kAdminToken);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(str(parsed(other.body), "error"), "任务不存在");
  EXPECT_EQ(f.b.call("GET", "/api/v1/worker/tasks").status, 401);
}

TEST(WorkerRoutes, ClaimAnswersTrueOnlyForThePendingOwnersFirstClaim) {
  Fixture f;
  std::string id = f.enqueue(localTask("alice", f.productId, {"cover"}));
  struct Case {
    const char* who;
    std::string id;
    bool ok;
  } cases[] = {
      {kBobToken, id, false},  // another member's task stays untouched
      {kMemberToken, id, true},
      {kMemberToken, id, false},
      {kMemberToken, "no-such-task", false},
  };
  // The cases share one task, so their order matters. Bob's refused try comes first and must leave
  // the task pending, or alice's claim after it would fail. A refusal is still status 200; only
  // the ok field tells the worker not to run the task.
  for (const Case& c : cases) {
    net::Response r = f.b.call("POST", "/api/v1/worker/task/" + c.id + "/claim", "", c.who);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n") << c.who << " " << c.id;
  }
  EXPECT_EQ(f.status("alice", id), "running");
}

TEST(WorkerRoutes, DoneAppliesResultsOnceAndChargesOnce) {
  Fixture f;
  std::string id = f.enqueue(localTask("alice", f.productId, {"cover", "0", "2", "3", "var-1-0"}));
  ASSERT_EQ(f.b.call("POST", "/api/v1/worker/task/" + id + "/claim", "", kMemberToken).body, "{\"ok\":true}\n");

  // The body leaves out none of the task's slots: four come back as results and "2" as an error,
  // with "_x" added on top.
  net::Response r = f.done(id, kFiveResults);
  ASSERT_EQ(r.status, 200) << r.body;
  Product p = f.product();
  ASSERT_TRUE(p.images);
  EXPECT_EQ(p.optimized.cover, "/generated/p_cover.png");
  EXPECT_EQ((*p.images)[0], "/generated/p_0.png") << "suite position 0 is written after the cover";
  EXPECT_EQ((*p.images)[1], "/img/b.jpg");
  EXPECT_EQ((*p.images)[3], "/generated/p_3.png");
  EXPECT_EQ((*p.variations)[1].images[0], "/generated/p_var-1-0.png");
  EXPECT_EQ((*p.variations)[0].images[0], "/img/red.jpg");
  EXPECT_EQ(p.originalImages.size(), 4u);

  std::optional<GenTask> t = f.s().genTasks->Get("alice", id);
  ASSERT_TRUE(t && t->results);
  EXPECT_EQ(t->status, "done");
  // The write-back to the product skips a key it doesn't know, but the task record stores the
  // report's map whole.
  EXPECT_EQ(t->results->count("_x"), 1u) << "unknown keys stay in the task";
  EXPECT_EQ(t->errors->at("2"), "生图额度已用完，请联系管理员充值。");
  UserPoints pts = f.s().userPoints->Get("alice");
  // The charge is the number of entries in results times alice's price: 5 * 10 = 50, so 1000
  // becomes 950.
  EXPECT_EQ(pts.points, 1000 - 5 * 10);
  EXPECT_EQ(pts.totalImages, 5);

  // Repeats, even unreadable ones, change nothing.
  for (const char* again : {kFiveResults, "{not json", R"({"results":{"cover":"/generated/other.png"}})"}) {
    // The handler looks at the task's state before it decodes the body, which is why "{not json"
    // gets 200 here and not 400. With the two steps swapped, a worker repeating a damaged report
    // would see an error for a settled task.
    net::Response rep = f.done(id, again);
    EXPECT_EQ(rep.status, 200) << again;
    EXPECT_EQ(rep.body, "{\"ok\":true}\n");
  }
  // The third repeat was readable and named other.png, so an unchanged cover shows that a finished
  // task ignores even a valid new result.
  EXPECT_EQ(f.product().optimized.cover, "/generated/p_cover.png");
  EXPECT_EQ(f.s().userPoints->Get("alice").points, 950);
}

TEST(WorkerRoutes, DoneRefusals) {
  Fixture f;
  std::string alices = f.enqueue(localTask("alice", f.productId, {"cover"}));
  struct Case {
    const char* name;
    std::string id;
    const char* token;
    const char* body;
    int status;
    std::string error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"another member's task", alices, kBobToken, R"({"results":{}})", 404, "任务不存在"},
      {"unknown task", "missing", kMemberToken, R"({"results":{}})", 404, "任务不存在"},
      {"unreadable body", alices, kMemberToken, "{\"results\":", 400, "请求体 JSON 解析失败：…"},
      {"wrong shape", alices, kMemberToken, R"({"results":[1]})", 400, "请求体 JSON 解析失败：…"},
  };
  // All cases but the unknown id aim at the same pending task, so none of them may settle it. The
  // task is looked up before the body is read: a wrong owner gets 404 whatever was sent.
  for (const Case& c : cases) {
    net::Response r = f.done(c.id, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    std::string err = str(parsed(r.body), "error");
    // "…" takes three bytes in UTF-8, hence size() - 3. What remains, "请求体 JSON 解析失败：", must open
    // the answer; the parser's own words after it are left open.
    if (hasSuffix(c.error, "…"))
      EXPECT_TRUE(hasPrefix(err, c.error.substr(0, c.error.size() - 3))) << c.name << ": " << err;
    else
      EXPECT_EQ(err, c.error) << c.name;
  }
  EXPECT_EQ(f.status("alice", alices), "pending") << "refusals leave the task alone";

  // Reported without a claim; no results means no charge and a failed task.
  net::Response r = f.done(alices, R"({"errors":{"cover":"生成失败，请稍后再试。"}})");
  // The done route asks only that the task is not finished, so a pending task settles without a
  // claim. Its charge is worked out for 0 images.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f.status("alice", alices), "failed");
  EXPECT_EQ(f.s().userPoints->Get("alice").points, 1000);
}

TEST(WorkerRoutes, ARefusedCloudChargeLeavesTheTaskForTheSameReport) {
  // The peer is made before the backend because its URL goes into the options, and it is destroyed
  // after it, so the backend never outlives the cloud it calls.
  FakePeer cloud;
  cloud.on("POST", "/api/v1/gen/points/deduct", FakePeer::json(500, R"({"error":"账本维护中"})"));
  TestBackendOptions o;
  o.flags.remote = cloud.url();
  Fixture f(o);
  std::string id = f.enqueue(localTask("alice", f.productId, {"cover"}));
  ASSERT_EQ(f.b.call("POST", "/api/v1/worker/task/" + id + "/claim", "", kMemberToken).body, "{\"ok\":true}\n");
  const char* report = R"({"results":{"cover":"/generated/p_cover.png"}})";

  net::Response refused = f.done(id, report);
  EXPECT_EQ(refused.status, 503);
  // The worker gets this fixed text, not the cloud's own message, and the 503 tells it to send the
  // same report again.
  EXPECT_EQ(str(parsed(refused.body), "error"), "积分结算未确认，请重试同一任务");
  EXPECT_EQ(f.status("alice", id), "running");
  EXPECT_EQ(f.product().optimized.cover, "") << "nothing applied before the charge";

  // Setting the route again replaces the refusal with a success. The first report after it is
  // charged and applied; the second finds the task done and is answered before any charge.
  cloud.on("POST", "/api/v1/gen/points/deduct", FakePeer::json(200, R"({"ok":true})"));
  EXPECT_EQ(f.done(id, report).status, 200);
  EXPECT_EQ(f.done(id, report).status, 200);
  EXPECT_EQ(f.status("alice", id), "done");
  EXPECT_EQ(f.product().optimized.cover, "/generated/p_cover.png");

  std::vector<FakePeer::Received> deducts;
  // Filtering by path keeps other calls the backend may make to the peer out of the count.
  for (const FakePeer::Received& q : cloud.requests())
    if (q.path == "/api/v1/gen/points/deduct") deducts.push_back(q);
  ASSERT_EQ(deducts.size(), 2u) << "the refused try and the one charge; the repeat asks nothing";
  // The charge goes out under the caller's own token, so the cloud bills the member whose worker
  // reported. The count is the size of the results map, here 1.
  EXPECT_EQ(deducts[1].headers.get("Authorization"), std::string("Bearer ") + kMemberToken);
  json::Value body = parsed(deducts[1].body);
  EXPECT_EQ(str(body, "taskId"), id);
  EXPECT_EQ(body["count"].get<int>(), 1);
}

// A slow cloud charge holds up only its own task: another task's report, even
// one whose id falls on the same completion lock, settles meanwhile.
TEST(WorkerRoutes, ASlowCloudChargeDoesNotHoldUpAnotherTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // GUARDED_BY(mu)
  FakePeer cloud;
  // The peer holds back just the charge of "slow-task" and answers others at once. The handler
  // refers to locals of this test, so it must be released before they go.
  cloud.on("POST", "/api/v1/gen/points/deduct", [&](http::Request& r, http::ResponseWriter& w) {
    if (parsed(std::string(r.body()))["taskId"] == "slow-task") {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate makes the order harmless: if released is already true when the handler gets
      // here, it doesn't wait at all, so no notification can be missed.
      cv.wait(lock, [&] { return released; });
    }
    FakePeer::json(200, R"({"ok":true})")(r, w);
  });
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  // Long enough that the slow charge is never cut by its client while the
  // other task settles.
  TestBackendOptions o;
  o.flags.remote = cloud.url();
  // The limit must be well above the time the quick report needs; it also bounds how long a broken
  // version of this test can hang on the charge.
  o.server.cloudShortTimeout = std::chrono::seconds(30);
  Fixture f(o);

  GenTask slow = localTask("alice", f.productId, {"cover"});
  slow.id = "slow-task";
  std::string quickId;
  // Completion locks are shared between ids, so the loop tries quick-0, quick-1 and so on until
  // one yields the very same mutex object as slow-task, compared by address. This is the hard
  // case: a charge made while holding the completion lock would block exactly this id.
  for (int i = 0; quickId.empty(); ++i) {
    std::string id = "quick-" + std::to_string(i);
    if (&GenTaskStore::completionLock("alice", id) == &GenTaskStore::completionLock("alice", slow.id)) quickId = id;
  }
  GenTask quick = localTask("alice", f.productId, {"1"});
  quick.id = quickId;
  f.enqueue(slow);
  f.enqueue(quick);

  // The thread writes slowAnswer, and the test reads it only after join(), so it needs no lock.
  net::Response slowAnswer;
  std::thread first([&] { slowAnswer = f.done("slow-task", R"({"results":{"cover":"/generated/p_cover.png"}})"); });
  // Once the request has reached the cloud, the slow report holds its settle claim and has given
  // the completion lock back. Sending the quick report earlier would not prove that the two
  // overlap.
  ASSERT_TRUE(cloud.waitForRequests(1));
  net::Response quickAnswer = f.done(quickId, R"({"results":{"1":"/generated/p_1.png"}})");
  // Must come before join(), since the first thread can't finish until its charge is answered.
  release();
  first.join();

  EXPECT_EQ(quickAnswer.status, 200) << quickAnswer.body;
  // Had the quick report waited for the slow one, the slow charge would have
  // run into its time-out before the release.
  EXPECT_EQ(slowAnswer.status, 200) << slowAnswer.body;
  EXPECT_EQ(f.status("alice", quickId), "done");
  EXPECT_EQ(f.status("alice", "slow-task"), "done");
}

// Two reports of one task: the second waits for the first's charge and then
// finds the task settled, so the cloud is asked once.
TEST(WorkerRoutes, ASecondReportOfATaskInChargeWaitsAndChargesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // GUARDED_BY(mu)
  FakePeer cloud;
  cloud.on("POST", "/api/v1/gen/points/deduct", [&](http::Request& r, http::ResponseWriter& w) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    FakePeer::json(200, R"({"ok":true})")(r, w);
  });
  TestBackendOptions o;
  o.flags.remote = cloud.url();
  o.server.cloudShortTimeout = std::chrono::seconds(30);
  Fixture f(o);
  std::string id = f.enqueue(localTask("alice", f.productId, {"cover"}));
  const char* report = R"({"results":{"cover":"/generated/p_cover.png"}})";

  net::Response one, two;
  std::thread first([&] { one = f.done(id, report); });
  // Makes sure the first report owns the settle claim and is in its charge before the second is
  // sent; otherwise either could be the one that pays.
  ASSERT_TRUE(cloud.waitForRequests(1));
  // The second report may reach the claim before or after the release. Both orders end alike: the
  // state is checked again once the claim is held, the task is done by then, and the answer is 200
  // without a charge.
  std::thread second([&] { two = f.done(id, report); });
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(f.status("alice", id), "done");
  // Counts every request to the peer, so it also shows that settling asked the cloud for nothing
  // besides the one charge.
  EXPECT_EQ(cloud.requestCount(), 1u);
}

TEST(WorkerRoutes, RegisterStoresTheTrimmedBase) {
  Fixture f;
  EXPECT_EQ(
      f.b.call("POST", "/api/v1/worker/register", R"({"workerBase":"  http://localhost:9000 "})", kMemberToken).body,
      "{\"ok\":true}\n");
  std::optional<User> u = f.s().users->ByName("alice");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->workerBase, "http://localhost:9000");
  EXPECT_GT(u->workerSeen, 0);

  // Blank after trimming, the address is skipped but the call still succeeds, so the address
  // stored before stays in use.
  EXPECT_EQ(f.b.call("POST", "/api/v1/worker/register", R"({"workerBase":"   "})", kMemberToken).status, 200);
  EXPECT_EQ(f.s().users->ByName("alice")->workerBase, "http://localhost:9000") << "an empty base stores nothing";

  net::Response bad = f.b.call("POST", "/api/v1/worker/register", "{", kMemberToken);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(hasPrefix(str(parsed(bad.body), "error"), "请求体 JSON 解析失败："));
}

// A worker slower than the hour in which unclaimed tasks are forgotten must
// still be able to report: its images would otherwise be lost.
TEST(WorkerRoutes, ARunningTaskOutlivesPruningAndStillSettles) {
  FakeClock clock{fromUnixMillis(1'765'787'309'000)};
  // The options keep a pointer to the clock, so it is declared before the Fixture and outlives the
  // backend.
  TestBackendOptions o;
  o.server.clock = &clock;
  Fixture f(o);
  std::string slow = f.enqueue(localTask("alice", f.productId, {"cover"}));
  std::string idle = f.enqueue(localTask("alice", f.productId, {"1"}));
  ASSERT_EQ(f.b.call("POST", "/api/v1/worker/task/" + slow + "/claim", "", kMemberToken).body, "{\"ok\":true}\n");
  // Both tasks are now 90 minutes old, past the hour. They differ only in that slow was claimed
  // and is running, which is what must save it.
  clock.advance(std::chrono::minutes(90));

  // Another task finishing prunes the owner's list.
  std::string quick = f.enqueue(localTask("alice", f.productId, {"2"}));
  // This task was added after the clock moved, so it is fresh itself; completing it sets off the
  // pruning that the next line checks.
  ASSERT_EQ(f.done(quick, R"({"results":{"2":"/generated/p_2.png"}})").status, 200);
  EXPECT_EQ(f.status("alice", idle), "missing") << "an unclaimed task still goes after an hour";

  net::Response late = f.done(slow, R"({"results":{"cover":"/generated/p_cover.png"}})");
  EXPECT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(f.status("alice", slow), "done");
  EXPECT_EQ(f.product().optimized.cover, "/generated/p_cover.png");
}

// --- the worker's image host ---

const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0", 4) + "fake jpeg body";

// The payload is the base64 form of kJpegBytes; change one and the other must follow, because the
// tests compare the written file with those bytes.
std::string jpegDataURL() { return "data:image/jpeg;base64,/9j/4GZha2UganBlZyBib2R5"; }

// The member order matters: the folder path comes from dir and the server takes the folder. On
// destruction the server stops first, and the directory is removed after it.
struct Host {
  Host() : folder(workerFolder(dir.path())), server(newWorkerImageMux(folder)) { EXPECT_TRUE(makeDirs(folder).ok()); }
  // A failed transfer is recorded and gives an empty Response, so the test runs on to its own
  // checks. An empty origin sends no Origin header at all, as a caller outside a browser would.
  net::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& origin = "") {
    net::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    r.body = body;
    if (!origin.empty()) r.headers.set("Origin", origin);
    Result<net::Response> res = net::Client().send(r);
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? *res : net::Response{};
  }
  // The JSON is pasted together without escaping, so no argument may contain a quote or a
  // backslash.
  net::Response watermark(const std::string& id, const std::string& slot, const std::string& dataUrl,
                          const std::string& origin = "") {
    std::string body = R"({"id":")" + id + R"(","slot":")" + slot + R"(","dataUrl":")" + dataUrl + R"("})";
    return call("POST", "/watermark", body, origin);
  }

  TempDir dir;
  std::string folder;
  testing::BackgroundServer server;
};

TEST(WorkerImageHost, WatermarkRefusesUnsafeParameters) {
  Host h;
  // Each row spoils a single parameter and keeps the others valid. The file name joins id and slot
  // with "_", and an id with an underscore is refused. "var-x" fails because it lacks the numbers
  // of a slot such as "var-1-0".
  struct Case {
    const char* id;
    const char* slot;
    std::string dataUrl;
  } cases[] = {
      {"abc", "../x", jpegDataURL()},        {"abc_1", "cover", jpegDataURL()},
      {"", "cover", jpegDataURL()},          {"abc", "", jpegDataURL()},
      {"abc", "cover", "http://x/a.jpg"},    {"abc", "var-x", jpegDataURL()},
      {"../../etc", "cover", jpegDataURL()}, {"abc", "cover/../../x", jpegDataURL()},
  };
  for (const Case& c : cases) {
    net::Response r = h.watermark(c.id, c.slot, c.dataUrl);
    EXPECT_EQ(r.status, 400) << c.id << " " << c.slot;
    EXPECT_EQ(str(parsed(r.body), "error"), "参数非法") << c.id << " " << c.slot;
  }
  net::Response bad = h.call("POST", "/watermark", "{\"id\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(hasPrefix(str(parsed(bad.body), "error"), "请求体 JSON 解析失败："));
  // Looked at after all the refusals, so none of them left even a partial file behind.
  EXPECT_TRUE(std::filesystem::is_empty(h.folder));
}

TEST(WorkerImageHost, WatermarkWritesAJpegAndServesIt) {
  Host h;
  net::Response r = h.watermark("0a1b-2c3d", "cover", jpegDataURL(), "http://localhost:5173");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parsed(r.body), "url"), "/generated/0a1b-2c3d_cover.wm.jpg");
  EXPECT_EQ(*readFile(h.folder + "/0a1b-2c3d_cover.wm.jpg"), kJpegBytes);

  // Both address forms lead to the same file, so a stored reference works in either spelling.
  for (const char* path : {"/generated/0a1b-2c3d_cover.wm.jpg", "/api/v1/images/generated/0a1b-2c3d_cover.wm.jpg"}) {
    net::Response got = h.call("GET", path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, kJpegBytes) << path;
    EXPECT_EQ(got.contentType(), "image/jpeg") << path;
  }
  net::Response list = h.call("GET", "/generated/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("0a1b-2c3d_cover.wm.jpg"), std::string::npos);

  // The file lies one level above the image folder and really exists, so a 404 comes from the name
  // being refused. Decoded, the first two paths are "../secret.txt" and "..\secret.txt"; they get
  // the same answer as a missing image.
  testing::writeFile(h.dir.file("secret.txt"), "not for pages");
  for (const char* path : {"/generated/%2e%2e%2fsecret.txt", "/generated/..%5csecret.txt", "/generated/missing.png"})
    EXPECT_EQ(h.call("GET", path).status, 404) << path;
}

TEST(WorkerImageHost, OnlyLocalOriginsGetCorsOrMayWrite) {
  Host h;
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost:5173", true},     {"http://127.0.0.1:8099", true},     {"http://kelo-desktop.localhost", true},
      {"http://app.localhost:3000", true}, {"https://shop.example.com", false}, {"http://localhost.example.com", false},
  };
  // The host is judged as a whole: localhost.example.com merely starts like a local name and must
  // fail, while app.localhost passes on any port. An accepted origin is echoed back; a refused one
  // gets no header, which reads as "".
  for (const Case& c : cases) {
    net::Response get = h.call("GET", "/generated/", "", c.origin);
    EXPECT_EQ(get.headers.get("Access-Control-Allow-Origin"), c.local ? c.origin : "") << c.origin;
    net::Response post = h.watermark("abcd", "cover", jpegDataURL(), c.origin);
    EXPECT_EQ(post.status, c.local ? 200 : 403) << c.origin;
  }
  EXPECT_EQ(h.watermark("abcd", "cover", jpegDataURL()).status, 200) << "no Origin: the desktop itself";
  // The accepted posts above wrote this file. Without removing it, the check after the refused
  // post would find the old copy.
  std::filesystem::remove(h.folder + "/abcd_cover.wm.jpg");
  EXPECT_EQ(h.watermark("abcd", "cover", jpegDataURL(), "https://shop.example.com").status, 403);
  EXPECT_FALSE(std::filesystem::exists(h.folder + "/abcd_cover.wm.jpg"));

  net::Response pre = h.call("OPTIONS", "/watermark", "", "http://localhost:5173");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
}

TEST(WorkerRefs, LocalReferencesStayInsideTheFolder) {
  TempDir dir;
  std::string folder = workerFolder(dir.path());
  ASSERT_TRUE(makeDirs(folder).ok());
  testing::writeFile(folder + "/p_cover.png", "png");
  // outside.png exists just above the folder, so the two references aimed at it are dropped for
  // their names and not because the file is missing.
  testing::writeFile(dir.file("outside.png"), "png");
  struct Case {
    std::string ref;
    bool kept;
  } cases[] = {
      {"/generated/p_cover.png", true},
      {"/api/v1/images/generated/p_cover.png", true},
      {"/generated/missing.png", false},
      {"/generated/..", false},
      {"/generated/../outside.png", false},
      {"/api/v1/images/generated/..\\outside.png", false},
      {"/generated/", false},
      {"https://img.example.com/a.jpg", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out = workerRefs({c.ref}, folder);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.ref;
  }
}

// --- the worker loop ---

TEST(WorkerClientCalls, FailuresCarryTheStatusAndTheAnswersStart) {
  FakePeer peer;
  std::string longText(1000, 'x');
  peer.on("GET", "/long", FakePeer::text(500, "text/plain", longText));
  peer.on("GET", "/ok", FakePeer::json(200, R"({"ok":true})"));
  // The extra slashes are on purpose: if they were kept, the requests would go to "///ok" and
  // match no route of the peer.
  WorkerClient c(peer.url() + "//", "tok-1", std::chrono::seconds(5));

  std::string answer;
  Status st = c.send("GET", "/long", nullptr, &answer);
  // Of the 1000 bytes in the answer, just the first 300 follow the status in the message.
  EXPECT_EQ(st.message(), "HTTP 500：" + longText.substr(0, 300));
  EXPECT_TRUE(c.send("GET", "/ok", nullptr, &answer).ok());
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_TRUE(hasPrefix(c.send("GET", "/missing", nullptr, nullptr).message(), "HTTP 404："));

  std::vector<FakePeer::Received> got = peer.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].path, "/ok") << "the server URL loses its trailing slashes";
  EXPECT_EQ(got[1].headers.get("Authorization"), "Bearer tok-1");
}

// The pauses keep their defaults because these tests call runPass() themselves and never loop().
// With generate left empty, the worker calls the task's relays for real.
WorkerOptions quick() {
  WorkerOptions o;
  o.httpTimeout = std::chrono::seconds(10);
  return o;
}

TEST(WorkerMode, ClaimsGeneratesReportsAndServesTheResult) {
  Fixture f;
  TempDir workerData;
  std::string folder = workerFolder(workerData.path());
  ASSERT_TRUE(makeDirs(folder).ok());
  // The file is what the "/generated/src.png" of localTask resolves to. The word "source" after
  // the PNG signature is the mark searched for later in the relay's request.
  testing::writeFile(folder + "/src.png", std::string("\x89PNG\r\n\x1a\n", 8) + "source");

  FakePeer relay;
  // "result png" in base64; a slot whose prompt asks for it fails with 429.
  relay.on("POST", "/images/edits", [](http::Request& r, http::ResponseWriter& w) {
    // The relay picks its answer from the prompt inside the request body, so the outcome doesn't
    // depend on which slot's thread arrives first.
    bool fail = r.body().find("fail-me") != std::string::npos;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(fail ? 429 : 200);
    w.write(fail ? R"({"error":{"message":"Insufficient balance"}})" : R"({"data":[{"b64_json":"cmVzdWx0IHBuZw=="}]})");
  });
  GenTask t = localTask("alice", f.productId, {"cover", "2"}, "sk-secret-relay-key");
  t.slots[1].prompt = "fail-me";
  (*t.relays)[0].baseUrl = relay.url() + "/";
  std::string id = f.enqueue(t);
  std::string bobs = f.enqueue(localTask("bob", "", {"cover"}));

  // Port 9123 is used only to form the registered address; nothing listens there in this test. The
  // image host is started separately below, on a port of its own.
  Worker worker(f.b.url(), kMemberToken, workerData.path(), 9123, quick());
  testing::LogCapture logs;
  EXPECT_TRUE(worker.registerOnce().ok());
  EXPECT_EQ(f.s().users->ByName("alice")->workerBase, "http://localhost:9123");
  // runPass() returns after the report has been sent, so the checks below can read the backend's
  // state at once without polling.
  ASSERT_TRUE(worker.runPass().ok());

  std::optional<GenTask> after = f.s().genTasks->Get("alice", id);
  ASSERT_TRUE(after && after->results);
  EXPECT_EQ(after->status, "done");
  std::string url = "/generated/" + f.productId + "_cover.png";
  EXPECT_EQ(after->results->at("cover"), url);
  // The relay's 429 and its English message are turned into this text for the member; the relay's
  // wording isn't passed on.
  EXPECT_EQ(after->errors->at("2"), "生图额度已用完，请联系管理员充值。");
  EXPECT_EQ(f.product().optimized.cover, url);
  EXPECT_EQ(f.s().userPoints->Get("alice").points, 990) << "one image charged";
  EXPECT_EQ(f.status("bob", bobs), "pending") << "only the token's own tasks";

  std::vector<FakePeer::Received> sent = relay.requests();
  // One call per slot: the failed one is not tried again at the same relay. The two may arrive in
  // either order, but they share key and reference, so checking sent[0] holds for both.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer sk-secret-relay-key");
  EXPECT_NE(sent[0].body.find("source"), std::string::npos) << "the local reference was read from the folder";
  EXPECT_TRUE(logs.contains("任务 " + id + " 完成：成功 1 / 失败 1"));
  EXPECT_FALSE(logs.contains("sk-secret-relay-key"));

  // A fresh host over the worker's folder shows that the reported address really leads to the
  // saved image.
  testing::BackgroundServer host(newWorkerImageMux(worker.folder()));
  Result<net::Response> served = net::Client().get("http://127.0.0.1:" + std::to_string(host.port()) + url);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->body, "result png");

  // Nothing left: the next pass neither claims nor calls a relay.
  ASSERT_TRUE(worker.runPass().ok());
  EXPECT_EQ(relay.requestCount(), 2u);
}

TEST(WorkerMode, AnImageThatCannotBeSavedIsReportedAsTheSlotsError) {
  Fixture f;
  TempDir workerData;
  std::string folder = workerFolder(workerData.path());
  // The atomic write cannot create its temporary file.
  ASSERT_TRUE(std::filesystem::create_directories(folder + "/" + f.productId + "_cover.png.tmp"));
  std::string id = f.enqueue(localTask("alice", f.productId, {"cover"}));
  WorkerOptions o = quick();
  // Generation always succeeds here, so the slot's error can come from nothing but the failed
  // save.
  o.generate = [](const GenTask&, const std::vector<std::string>&, std::string_view, const std::string&) {
    return Result<std::string>(std::string("data:image/png;base64,cmVzdWx0IHBuZw=="));
  };
  Worker worker(f.b.url(), kMemberToken, workerData.path(), 9000, o);
  ASSERT_TRUE(worker.runPass().ok());

  std::optional<GenTask> after = f.s().genTasks->Get("alice", id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "failed");
  EXPECT_TRUE(!after->results || after->results->empty());
  ASSERT_TRUE(after->errors);
  EXPECT_EQ(after->errors->at("cover"), "生成图保存失败，请稍后重试");
  EXPECT_EQ(f.product().optimized.cover, "");
  EXPECT_EQ(f.s().userPoints->Get("alice").points, 1000) << "nothing charged";
}

TEST(WorkerMode, AListingFailureIsReturnedAndLogged) {
  Fixture f;
  TempDir workerData;
  Worker worker(f.b.url(), "wrong-token", workerData.path(), 9000, quick());
  testing::LogCapture logs;
  // Registration and listing are independent: the failed registration doesn't stop the pass from
  // asking for tasks, and each failure gets its own log line.
  EXPECT_FALSE(worker.registerOnce().ok());
  Status st = worker.runPass();
  EXPECT_TRUE(hasPrefix(st.message(), "HTTP 401：")) << st.message();
  EXPECT_TRUE(logs.contains("拉取任务失败：HTTP 401："));
  EXPECT_TRUE(logs.contains("注册 worker 失败（服务器可能不可达）："));
}

TEST(WorkerMode, ManySlotsShareABoundedPool) {
  Fixture f;
  TempDir workerData;
  std::vector<std::string> keys;
  // The keys repeat, since i % 21 gives only 0 to 20, yet 2000 calls are expected: the worker must
  // run once per slot, not once per key.
  for (int i = 0; i < 2000; ++i) keys.push_back(std::to_string(i % 21));
  std::string id = f.enqueue(localTask("alice", f.productId, keys));

  // Pool threads change these through references, so they are atomic and must outlive the pass;
  // runPass() waits for the slots before the totals are read.
  std::atomic<int> running{0}, peak{0}, calls{0};
  WorkerOptions o = quick();
  o.places = 8;
  o.generate = [&](const GenTask&, const std::vector<std::string>&, std::string_view, const std::string&) {
    int now = ++running;
    // Raises peak to now unless another thread has set it higher. A failed exchange reloads seen:
    // with now 5 and peak 3, if another thread stores 6 first, seen becomes 6 and the loop ends.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Keeps each slot busy long enough for slots to overlap; if they returned at once, the peak
    // might stay low even without a limit.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
    ++calls;
    return Result<std::string>(Status(Code::kInvalid, "生成失败，请稍后再试。"));
  };
  Worker worker(f.b.url(), kMemberToken, workerData.path(), 9000, o);
  ASSERT_TRUE(worker.runPass().ok());
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_LE(peak.load(), 8);
  EXPECT_LE(worker.poolThreads(), 8);
  EXPECT_EQ(f.status("alice", id), "failed");
}

// The real program in -worker mode, killed at the end (it never stops itself).
TEST(WorkerMode, TheProgramServesAndReportsALocalTask) {
  Fixture f;
  TempDir workerData;
  ASSERT_TRUE(makeDirs(workerFolder(workerData.path())).ok());
  testing::writeFile(workerFolder(workerData.path()) + "/src.png", std::string("\x89PNG\r\n\x1a\n", 8) + "src");
  FakePeer relay;
  relay.on("POST", "/images/edits", FakePeer::json(200, R"({"data":[{"b64_json":"cmVzdWx0IHBuZw=="}]})"));
  GenTask t = localTask("alice", f.productId, {"cover"}, "sk-process-key");
  (*t.relays)[0].baseUrl = relay.url();
  std::string id = f.enqueue(t);

  testing::ReservedPort reserved;  // until the program is gone
  ASSERT_NE(reserved.port(), 0);
  int port = reserved.port();
  std::string logPath = workerData.file("worker.log");
  // The blanks and the slash around the server address test the program's tidying: its ready line
  // in the log must show the plain URL.
  std::vector<std::string> args = {KELO_ERP_PATH,  "-worker",           "-server", " " + f.b.url() + "/ ",
                                   "-token",       kMemberToken,        "-data",   workerData.path(),
                                   "-worker-port", std::to_string(port)};
  // The pointers lead into the strings of args, so args must not change before the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  // The order matters: stdout is opened on the log file first, then stderr is made a copy of it,
  // so both streams land in one file.
  posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&io, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and 0 on success, so the result is compared with 0
  // and errno is not used.
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &io, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&io);

  bool settled = false;
  // Polls because the program is a separate process: at most 300 * 50 ms, about 15 s, and it stops
  // as soon as the task is done.
  for (int i = 0; i < 300 && !settled; ++i) {
    settled = f.status("alice", id) == "done";
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string url = "/generated/" + f.productId + "_cover.png";
  // Fetched before the kill, since the image host lives inside that process.
  Result<net::Response> served = net::Client().get("http://127.0.0.1:" + std::to_string(port) + url);
  kill(pid, SIGKILL);
  // Reaps the child, so no zombie is left and the log is complete when it is read below. The
  // assertions wait until here because a failing ASSERT returns at once and would leave the
  // program running.
  waitpid(pid, nullptr, 0);

  ASSERT_TRUE(settled) << *readFile(logPath);
  EXPECT_EQ(f.product().optimized.cover, url);
  EXPECT_EQ(f.s().users->ByName("alice")->workerBase, "http://localhost:" + std::to_string(port));
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->body, "result png");
  std::string log = *readFile(logPath);
  EXPECT_NE(log.find("本地图床已启动：http://localhost:" + std::to_string(port) + "/generated/"), std::string::npos);
  EXPECT_NE(log.find("生图 worker 已就绪：server=" + f.b.url() + " "), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-process-key"), std::string::npos);
  EXPECT_EQ(log.find(kMemberToken), std::string::npos);
}

}  // namespace
}  // namespace kelo::worker_test
