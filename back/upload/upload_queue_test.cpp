// The upload queue: enqueue with its all-or-nothing re-check, the extension's
// claims and reports, the queue listing, reset, remove, clear, resume over a
// folder subtree, pause, stop and the diagnostic texts, over HTTP against the
// in-process backend with a moved clock; and the whole road from validation
// to a listed product.
#include "back/upload/upload_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "back/images/gen_services.h"
#include "back/library/folders.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_failures.h"
#include "back/upload/upload_runner.h"
#include "common/base/file_write.h"
#include "common/catalog/tw_catalog.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// Each Fixture's clock starts here, and add() moves it on one second before storing. The first
// product is therefore created at 00:00:01, and a time such as kT0 - 1h is earlier than any record
// a test has added.
const SysTime kT0 = fromUnixMillis(1767225600000);  // 2026-01-01T00:00:00Z
// clean() looks this id up with at(), so it must be a key of twListingNames().
constexpr const char* kLeaf = "102569";
// The tail of the check's message for a price of 0. Tests put "商品「name」未通过检测：" in front of it to
// get the full text.
constexpr const char* kPriceError = "价格无效（须大于 0）";

// A product that passes every listing rule.
Product clean(const std::string& owner, const std::string& status, const std::string& name = "汽车洗车海绵") {
  Product p;
  p.owner = owner;
  p.name = name;
  p.status = status;
  p.description = "柔软海绵，清洁车身";
  p.images = std::vector<std::string>{"https://img.example/a.jpg"};
  // Tests break one rule at a time from this base, for example by setting the price to 0 or
  // resetting the images, so the expected error names just that rule.
  p.price = 100;
  p.stock = 5;
  p.attributes.categoryId = kLeaf;
  // Taken from the catalog rather than typed in, so that the id and the name agree.
  p.attributes.categoryName = twListingNames().at(kLeaf);
  return p;
}

// One backend with its own store and clock for each instance. Helpers either go through HTTP as a
// user would, or reach into the store, pairings and runs to set up states that the routes would
// refuse or take several calls to reach.
struct Fixture {
  // Declared before the backend, which is given its address: members are destroyed in reverse
  // order, so the clock outlives the server that reads it.
  FakeClock clock{kT0};
  std::unique_ptr<TestBackend> b;

  Fixture() {
    testing::TestBackendOptions o;
    o.server.clock = &clock;
    b = std::make_unique<TestBackend>(o);
  }
  Server& s() { return b->server(); }
  Store& store() { return *s().store; }

  // Stores the product directly, past the enqueue check, so a test can begin with any status or
  // with a record that fails its rules. Returns the id under which the store filed it.
  std::string add(Product p) {
    clock.advance(1s);  // distinct createdAt texts
    return store().Add(std::move(p))->id;
  }
  std::string add(const std::string& owner, const std::string& status) { return add(clean(owner, status)); }
  // Changes the stored record as another request would.
  void change(const std::string& id, const std::function<void(Product&)>& f) {
    // Find and put happen under one hold of the lock, so no other write can fall between them. The
    // id must exist, because the result of find is dereferenced unchecked. The record is put back
    // even when f changes nothing, which still counts as a write, and an updatedAt set by f is
    // kept.
    store().WithLock([&](LockedStore& l) {
      Product p = *l.find(id);
      f(p);
      l.put(std::move(p));
    });
  }
  // Looks the product up whatever its owner. The id must still be in the store, since the result
  // is dereferenced unchecked.
  Product get(const std::string& id) { return *store().GetAny(id); }
  std::string status(const std::string& id) { return get(id).status; }
  // A conc of 0 stands for no setting of its own, and the queue then answers with its default of
  // 3. The ASSERT inside ends this helper only, not the test that called it.
  void pairing(const std::string& user, const std::string& id, const std::string& shop, int conc = 0) {
    Pairing p;
    p.id = id;
    p.username = user;
    p.shopName = shop;
    p.uploadConc = conc;
    p.createdAt = formatRFC3339(clock.now());
    p.claimedAt = p.createdAt;
    ASSERT_TRUE(s().pairings->Add(p).ok());
  }
  // The token decides who is acting: the default one is alice, whose products most tests use. The
  // body is sent exactly as given, so this overload serves malformed and empty bodies too.
  net::Response post(const std::string& route, const std::string& body, const std::string& token = kMemberToken) {
    return b->call("POST", "/api/v1/upload/" + route, body, token);
  }
  // Callers wrap raw text in std::string() so that the overload above is chosen and the text is
  // not turned into a JSON string first.
  net::Response post(const std::string& route, const json::Value& body, const std::string& token = kMemberToken) {
    return post(route, body.dump(), token);
  }
  json::Value queue(const std::string& query = "", const std::string& token = kMemberToken) {
    net::Response res = b->call("GET", "/api/v1/upload/queue" + query, "", token);
    EXPECT_EQ(res.status, 200) << res.body;
    return parsed(res.body);
  }
  // The file name follows the fixture clock at the time of the call, so read the log before moving
  // the clock far. A log that was never created gives an empty list, because the stream fails to
  // open and the loop does not run.
  std::vector<std::string> failureLines() {
    std::ifstream in(b->dataFile("upload-failures/" + failureLogFileName(clock.now())));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Starts a run directly, without asking whether a pairing "pa" exists and without touching the
  // products' statuses. Items keep the order of the ids, which is the index that runItem() takes.
  void startRun(const std::string& user, const std::vector<std::string>& ids) {
    std::vector<UploadRunItem> items;
    for (const std::string& id : ids) items.push_back({.id = id, .name = "商品", .status = "queued"});
    ASSERT_TRUE(s().uploadRuns->Start(user, "pa", "店", false, items).ok());
  }
  std::string runItem(const std::string& user, size_t i, const char* member = "status") {
    std::optional<UploadRunState> run = s().uploadRuns->Snapshot(user);
    if (!run || i >= run->items.size()) return "<none>";
    const UploadRunItem& it = run->items[i];
    std::string_view m = member;
    return m == "status" ? it.status : m == "itemId" ? it.itemId : it.error;
  }
};

// Gives "" when the body is not an object or has no error, so a comparison with an expected
// message fails instead of throwing.
std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "";
}

// The explicit vector keeps the value an array at any length: ids({}) sends an empty list, not
// null.
json::Value ids(std::initializer_list<std::string> list) { return {{"ids", std::vector<std::string>(list)}}; }

// All four members are sent as strings even when they do not apply, so a success carries an empty
// error and a failure an empty itemId.
json::Value result(const std::string& id, const std::string& status, const std::string& itemId = "",
                   const std::string& error = "") {
  return {{"id", id}, {"status", status}, {"itemId", itemId}, {"error", error}};
}

class UploadQueueTest : public ::testing::Test {
 protected:
  // The report address is set through a free function and would outlast the test's Fixture, so it
  // is cleared before the next test begins. The wait then lets reports already under way finish.
  void TearDown() override {
    setReportRemote("");
    waitForReports();
  }
};

// ---- enqueue ----

TEST_F(UploadQueueTest, EnqueueMovesEachListedProductOnceAndCountsOnlyThoseThatMoved) {
  Fixture f;
  // Carries all the traces of an earlier attempt. Enqueue clears the reason but keeps the item id
  // and the tag in the name; the tag goes later, at a reset, a resume or a reported success.
  Product failedBefore = clean("alice", "failed", "海绵【上传失败：超时】");
  failedBefore.uploadError = "旧的原因";
  failedBefore.uploadedItemId = "old-item";
  std::string a = f.add(failedBefore);
  std::string edited = f.add("alice", "edited");
  std::string ready = f.add("alice", "ready");
  // Neither checked nor moved: a failing product in these statuses passes.
  Product broken = clean("alice", "uploaded");
  broken.price = 0;
  std::string uploaded = f.add(broken);
  broken.status = "uploading";
  std::string uploading = f.add(broken);

  // The upper-case key shows that member names match without regard to case. Of the five distinct
  // ids only a (failed) and edited move to ready, so the count is 2 although a is listed twice.
  net::Response res = f.post("enqueue", json::Value{{"IDS", {a, edited, a, ready, uploaded, uploading}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body), json::Value({{"enqueued", 2}, {"ok", true}}));
  Product moved = f.get(a);
  EXPECT_EQ(moved.status, "ready");
  EXPECT_EQ(moved.uploadError, "");
  EXPECT_EQ(moved.uploadedItemId, "old-item");
  EXPECT_EQ(moved.name, "海绵【上传失败：超时】");
  // Five adds put the clock at kT0 + 5s, while a was stored at kT0 + 1s, so equality here shows
  // that the move stamped the record.
  EXPECT_EQ(moved.updatedAt, formatRFC3339(f.clock.now()));
  EXPECT_EQ(f.status(edited), "ready");
  EXPECT_EQ(f.status(ready), "ready");
  EXPECT_EQ(f.status(uploaded), "uploaded");
  EXPECT_EQ(f.status(uploading), "uploading");
}

// The good product comes first in each refused batch that has ids. If it is still "edited"
// afterwards, nothing was moved before the bad id was reached.
TEST_F(UploadQueueTest, EnqueueRefusalsChangeNothing) {
  Fixture f;
  std::string good = f.add("alice", "edited");
  Product bad = clean("alice", "edited", "坏海绵");
  bad.price = 0;
  std::string failing = f.add(bad);
  // A ready product would not be moved, yet it goes through the check again and can refuse the
  // whole batch.
  bad.status = "ready";
  std::string readyFailing = f.add(bad);
  std::string foreign = f.add("bob", "edited");
  std::string trashed = f.add("alice", "edited");
  ASSERT_TRUE(f.store().Delete(trashed).ok());
  // Another owner's product, a trashed one and an unknown id share one message, so the answer does
  // not tell a member which of these it was.
  const std::string noProduct = std::string(kEnqueueNoProduct);
  const std::string check = std::string("商品「坏海绵」未通过检测：") + kPriceError;

  struct Case {
    const char* name;
    std::string body;
    std::string wantError;
  } cases[] = {
      {"one failing product", ids({good, failing}).dump(), check},
      {"a ready product is checked again", ids({good, readyFailing}).dump(), check},
      {"another owner's product", ids({good, foreign}).dump(), noProduct},
      {"trashed", ids({good, trashed}).dump(), noProduct},
      {"unknown", ids({good, "nope"}).dump(), noProduct},
      {"no ids", ids({}).dump(), "未选择任何商品"},
      {"ids missing", "{}", "未选择任何商品"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res = f.post("enqueue", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorOf(res), c.wantError);
    EXPECT_EQ(f.status(good), "edited");
  }
  // An empty body is a parse error here, unlike at resume and pause, which accept one.
  net::Response res = f.post("enqueue", std::string());
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(errorOf(res).starts_with("请求体 JSON 解析失败：")) << res.body;

  // The administrator reaches every owner's products.
  res = f.post("enqueue", ids({good, foreign}), kAdminToken);
  // Both products move, which also confirms that good was still waiting as "edited" after all the
  // refusals above.
  EXPECT_EQ(parsed(res.body)["enqueued"], 2);
}

// Calls the two halves of an enqueue directly, since a single HTTP request leaves no point at
// which a test could write between the check and the commit.
TEST_F(UploadQueueTest, ChangeBetweenCheckAndCommitRefusesTheWholeEnqueue) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::string&)> between;
    bool refused;
  } cases[] = {
      {"nothing", [](Fixture&, const std::string&) {}, false},
      {"undo snapshot dropped", [](Fixture& f, const std::string& id) { f.store().PopSnapshot(id); }, false},
      {"name edited", [](Fixture& f, const std::string& id) { f.change(id, [](Product& p) { p.name = "新名字"; }); },
       true},
      {"price edited", [](Fixture& f, const std::string& id) { f.change(id, [](Product& p) { p.price = 0; }); }, true},
      {"trashed", [](Fixture& f, const std::string& id) { f.store().Delete(id); }, true},
      // Written since the check: refused even when nothing shows in its encoding.
      {"written back unchanged",
       [](Fixture& f, const std::string& id) { f.store().WithLock([&](LockedStore& l) { l.put(*l.find(id)); }); },
       true},
      {"removed for good",
       [](Fixture& f, const std::string& id) {
         // Delete moves the record to the trash and the second call empties alice's trash, so the
         // commit finds no record at all, where the "trashed" case still has one.
         f.store().Delete(id);
         f.store().EmptyTrashScoped(Scope{"alice", false});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, because a commit or a change would alter the starting statuses of
    // the next.
    Fixture f;
    std::string other = f.add("alice", "edited");
    std::string id = f.add("alice", "failed");
    f.store().Snapshot(f.get(id));  // checked with hasSnapshot set
    // The untouched product stands first, so a commit that moved records one by one before
    // noticing the change would leave it "ready" and fail the check below.
    Result<std::vector<ProductRef>> checked = checkForEnqueue(f.store(), {other, id}, Scope{"alice", false});
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    c.between(f, id);
    // Dropping the undo snapshot does not count as a write to the product, so that case commits
    // like the undisturbed one and moves both the edited and the failed product.
    Result<int64_t> n = commitEnqueue(f.store(), *checked);
    if (c.refused) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.status().message(), kEnqueueChanged);
      EXPECT_EQ(f.status(other), "edited");
    } else {
      ASSERT_TRUE(n.ok()) << n.status().message();
      EXPECT_EQ(*n, 2);
      EXPECT_EQ(f.status(id), "ready");
    }
  }
}

// ---- claim ----

TEST_F(UploadQueueTest, ClaimTakesAReadyProductOnceAndMarksTheRunItem) {
  Fixture f;
  std::string a = f.add("alice", "ready");
  std::string edited = f.add("alice", "edited");
  std::string foreign = f.add("bob", "ready");
  f.startRun("alice", {a});

  // Ids that cannot be claimed are skipped without an error, in contrast to enqueue, which refuses
  // the batch. Here a counts once though sent twice, and the edited, foreign and unknown ids add
  // nothing.
  net::Response res = f.post("claim", ids({a, a, edited, foreign, "nope"}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body), json::Value({{"claimed", 1}, {"ok", true}}));
  EXPECT_EQ(f.status(a), "uploading");
  EXPECT_EQ(f.runItem("alice", 0), "uploading");
  EXPECT_EQ(f.status(edited), "edited");
  EXPECT_EQ(f.status(foreign), "ready");

  // The product is "uploading" by now, so a second claim gets 0. This is what keeps two claimants
  // from listing the same product.
  EXPECT_EQ(parsed(f.post("claim", ids({a})).body)["claimed"], 0);
  EXPECT_EQ(errorOf(f.post("claim", ids({}))), "未选择任何商品");
}

TEST_F(UploadQueueTest, ClaimOfAProductThatNowFailsItsCheckLeavesItFailedWithOneRecord) {
  Fixture f;
  // The failure reason quotes the product's name, so a token in the name would end up in the
  // stored error, the run item and the log unless it is masked.
  std::string a = f.add(clean("alice", "ready", "洗车海绵 token=abc123"));
  f.change(a, [](Product& p) { p.price = 0; });
  f.startRun("alice", {a});

  net::Response res = f.post("claim", ids({a}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["claimed"], 0);
  Product p = f.get(a);
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.uploadError, uploadFailureReason(std::string("商品「洗车海绵 token=abc123」未通过检测：") + kPriceError));
  // The comparison above builds its expected text with the same masking function and would pass
  // even if that masked nothing, so the token is also looked for by itself.
  EXPECT_EQ(p.uploadError.find("abc123"), std::string::npos) << p.uploadError;
  EXPECT_EQ(f.runItem("alice", 0), "failed");
  EXPECT_EQ(f.runItem("alice", 0, "error"), p.uploadError);

  std::vector<std::string> lines = f.failureLines();
  ASSERT_EQ(lines.size(), 1u);
  json::Value rec = parsed(lines[0]);
  EXPECT_EQ(rec["stage"], "claim-check");
  EXPECT_EQ(rec["productId"], a);
  EXPECT_EQ(rec["reason"], p.uploadError);

  // Failed now: a second claim neither claims nor writes another record.
  EXPECT_EQ(parsed(f.post("claim", ids({a})).body)["claimed"], 0);
  EXPECT_EQ(f.failureLines().size(), 1u);
}

// The verdict of the enqueue's check stays with the record it was made for:
// any write since gives a record that is checked afresh at its claim.
TEST_F(UploadQueueTest, ClaimAfterEnqueueChecksAgainARecordWrittenSince) {
  const std::string priceCheck = std::string("商品「汽车洗车海绵」未通过检测：") + kPriceError;
  struct Case {
    const char* name;
    std::function<void(Product&)> edit;  // null: no write between
    std::string wantError;               // empty: claimed
  } cases[] = {
      {"nothing", nullptr, ""},
      {"written back unchanged", [](Product&) {}, ""},
      {"price edited", [](Product& p) { p.price = 0; }, priceCheck},
      {"images removed", [](Product& p) { p.images.reset(); },
       "商品「汽车洗车海绵」未通过检测：无商品图片（虾皮主图必填）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string a = f.add("alice", "edited");
    ASSERT_EQ(parsed(f.post("enqueue", ids({a})).body)["enqueued"], 1);
    // An unset function tests as false, so the first case makes no write at all, while "written
    // back unchanged" does put the record again.
    if (c.edit) f.change(a, c.edit);

    net::Response res = f.post("claim", ids({a}));
    ASSERT_EQ(res.status, 200) << res.body;
    // Writing the record back unchanged refuses a commit but not a claim: the claim checks the new
    // record afresh, and it passes. Only edits that break a rule give 0 and "failed".
    EXPECT_EQ(parsed(res.body)["claimed"], c.wantError.empty() ? 1 : 0);
    Product p = f.get(a);
    EXPECT_EQ(p.status, c.wantError.empty() ? "uploading" : "failed");
    // The stored reason has been through uploadFailureReason, so the expected text goes through it
    // as well.
    EXPECT_EQ(p.uploadError, c.wantError.empty() ? "" : uploadFailureReason(c.wantError));
  }
}

// ---- report ----

TEST_F(UploadQueueTest, ReportSettlesOnlyUploadingProducts) {
  testing::FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", testing::FakePeer::json(200, "{\"ok\":true}"));
  Fixture f;  // start-up sets the report address, so it is set again after
  setReportRemote(cloud.url(), 2s);
  std::string ok = f.add(clean("alice", "uploading", "海绵【上传失败：超时】"));
  std::string noItem = f.add("alice", "uploading");
  std::string wrongCase = f.add("alice", "uploading");
  std::string failed = f.add("alice", "uploading");
  std::string ready = f.add("alice", "ready");
  f.startRun("alice", {ok, noItem, wrongCase, failed});

  // One result for each outcome. Uploaded is 2, from ok and noItem, as a success without an item
  // id still counts. Failed is 2, from failed and wrongCase, because "Uploaded" is not exactly
  // "uploaded". The ready product is in neither count, since it was not uploading.
  json::Value body = {
      {"results",
       {result(ok, "uploaded", "778899"), result(noItem, "uploaded"), result(wrongCase, "Uploaded", "1"),
        result(failed, "failed", "", "图片上传失败 token=s3cr3t"), result(ready, "uploaded", "5")}}};
  net::Response res = f.post("report", body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body), json::Value({{"failed", 2}, {"ok", true}, {"uploaded", 2}}));

  Product p = f.get(ok);
  EXPECT_EQ(p.status, "uploaded");
  EXPECT_EQ(p.uploadedItemId, "778899");
  EXPECT_EQ(p.name, "海绵");
  EXPECT_EQ(f.runItem("alice", 0), "uploaded");
  EXPECT_EQ(f.runItem("alice", 0, "itemId"), "778899");
  EXPECT_EQ(f.status(noItem), "uploaded");
  EXPECT_EQ(f.get(noItem).uploadedItemId, "");
  EXPECT_EQ(f.status(wrongCase), "failed");
  EXPECT_EQ(f.status(ready), "ready");
  Product bad = f.get(failed);
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.uploadError, uploadFailureReason("图片上传失败 token=s3cr3t"));
  EXPECT_EQ(bad.uploadError.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(f.runItem("alice", 3, "error"), bad.uploadError);

  std::vector<std::string> lines = f.failureLines();
  // Results are handled in the order sent, so the first record belongs to wrongCase and the second
  // to failed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parsed(lines[1])["stage"], "listing");
  EXPECT_EQ(parsed(lines[1])["productId"], failed);

  waitForReports();
  // The messages are searched rather than compared by position, so the test does not depend on the
  // order in which the two reports arrive.
  std::vector<std::string> sent;
  for (const auto& r : cloud.requests()) sent.push_back(parsed(r.body)["msg"]);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "【上传失败】商品 " + failed + "：" + bad.uploadError), sent.end());

  // Already settled: the same report again counts nowhere.
  res = f.post("report", body);
  // None of the five products is "uploading" any more, so a client that repeats a report after
  // losing the answer changes nothing.
  EXPECT_EQ(parsed(res.body), json::Value({{"failed", 0}, {"ok", true}, {"uploaded", 0}}));
}

TEST_F(UploadQueueTest, RefusedSuccessReportIsLoggedWithTheItemId) {
  Fixture f;
  std::string a = f.add("alice", "ready");  // its claim was reclaimed
  // The client says the item was listed but the store does not accept it, so the log line has to
  // tie the item id to the product and to the status that blocked it.
  testing::LogCapture log;
  net::Response res = f.post("report", json::Value{{"results", {result(a, "uploaded", "99887766")}}});
  EXPECT_EQ(parsed(res.body)["uploaded"], 0);
  std::vector<std::string> lines = log.matching("99887766");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(a), std::string::npos);
  EXPECT_NE(lines[0].find("ready"), std::string::npos);
}

TEST_F(UploadQueueTest, UnwritableFailureLogAppliesTheResultsBeforeItAndAnswers500) {
  Fixture f;
  std::string a = f.add("alice", "uploading");
  std::string b = f.add("alice", "uploading");
  std::string c = f.add("alice", "uploading");
  const std::string dir = f.b->dataFile("upload-failures");
  // A plain file in place of the folder makes it impossible to open a log below it. Unlike taking
  // away permissions, this also works when the tests run as root.
  std::filesystem::remove_all(dir);
  testing::writeFile(dir, "not a folder");
  testing::LogCapture log;

  net::Response res = f.post(
      "report",
      json::Value{{"results", {result(a, "uploaded", "1"), result(b, "failed", "", "x"), result(c, "uploaded", "3")}}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(errorOf(res), "上传失败原因存档未完成，请重试回报");
  // Results are applied one by one. The first is stored, the second stops the batch because its
  // record cannot be written, and the third is not reached. Both of those stay "uploading", so the
  // same report can be sent again.
  EXPECT_EQ(f.status(a), "uploaded");
  EXPECT_EQ(f.status(b), "uploading");
  EXPECT_EQ(f.status(c), "uploading");
  EXPECT_TRUE(log.contains("上传失败记录写入失败："));
  // The report's batch ended before the answer: the first result is on disk.
  StoreOptions o;
  o.migrations = std::vector<LoadMigration>{};
  // A second store opened on the same data folder reads what is on disk, so this does not depend
  // on the memory of the running one.
  Result<std::shared_ptr<Store>> again = Store::NewStore(f.b->flags().data, o);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->GetAny(a)->uploadedItemId, "1");
}

// Holds every write to a failure log (a ".jsonl" file) until released, as a
// slow disk would; other files are written at once. One instance at a time.
class HeldFailureLog {
 public:
  HeldFailureLog() {
    {
      // The gate is static and keeps its flags from the previous instance. Without this reset a
      // leftover released would let the next log write straight through. It is done before the
      // hook goes in, so no write can meet the old flags.
      std::lock_guard<std::mutex> lock(gate().mu);
      gate().held = gate().released = false;
    }
    // The hook that was in place is returned and kept, so that the destructor can put it back.
    old_ = file_write_seam::exchangeWrite(&HeldFailureLog::write);
  }
  // Releases first, so a writer still waiting at the gate wakes up even when the test did not call
  // release() itself.
  ~HeldFailureLog() {
    release();
    file_write_seam::exchangeWrite(old_);
  }
  HeldFailureLog(const HeldFailureLog&) = delete;
  HeldFailureLog& operator=(const HeldFailureLog&) = delete;

  // True once a write to the log is waiting.
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(gate().mu);
    // Waits on the flag and not just on the signal, so a write that arrived before this call is
    // seen too. Returns false if none arrives within ten seconds.
    return gate().cv.wait_for(lock, 10s, [] { return gate().held; });
  }
  // The flag is set under the mutex, so a writer between testing it and going to sleep cannot miss
  // the wake-up. Calling it twice does no harm, which the destructor relies on.
  void release() {
    std::lock_guard<std::mutex> lock(gate().mu);
    gate().released = true;
    gate().cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;      // GUARDED_BY(mu)
    bool released = false;  // GUARDED_BY(mu)
  };
  // The write hook is a static function with no instance to reach, so its state lives in this one
  // shared object, created at first use.
  static Gate& gate() {
    static Gate g;
    return g;
  }
  static ssize_t write(int fd, const void* buf, size_t n) {
    char target[4096];
    // The hook is given only a descriptor, so the file's name is read from its link under /proc.
    // readlink adds no terminating zero and returns -1 on failure, hence the length test below; a
    // descriptor that cannot be resolved is written at once.
    ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)).ends_with(".jsonl")) {
      std::unique_lock<std::mutex> lock(gate().mu);
      // Announces itself before sleeping, as waitHeld() waits for this flag. The wait gives up the
      // mutex meanwhile, so release() can take it. Once released, later log writes by the same
      // instance pass without stopping.
      gate().held = true;
      gate().cv.notify_all();
      gate().cv.wait(lock, [] { return gate().released; });
    }
    return ::write(fd, buf, n);
  }

  file_write_seam::WriteFn old_;
};

// The failure record of a claim check and of a reported listing is appended
// and flushed outside the store lock: while its disk write waits, the store
// answers other requests, and the record still lands.
TEST_F(UploadQueueTest, FailureRecordsAreWrittenWithoutHoldingTheStoreLock) {
  Fixture f;
  Product bad = clean("alice", "ready");
  bad.price = 0;
  const std::string claimed = f.add(bad);
  const std::string reported = f.add("alice", "uploading");
  const std::string other = f.add("alice", "edited");
  struct Case {
    const char* stage;
    std::string id;
    std::function<void()> move;
  } cases[] = {
      {"claim-check", claimed, [&] { (void)claimIfReady(f.store(), claimed, "alice", false); }},
      {"listing", reported,
       [&] {
         Result<bool> r = saveUploadOutcome(f.store(), {reported, "failed", "", "HTTP 500"}, "alice", false);
         EXPECT_TRUE(r.ok() && *r) << r.status().message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    bool otherAnswered = false;
    {
      HeldFailureLog held;
      // Runs on its own thread because it stays blocked inside the disk write until release().
      std::thread mover(c.move);
      ASSERT_TRUE(held.waitHeld());
      // The read also gets a thread of its own and a time limit. If the store lock were held, the
      // test would record a failed expectation instead of hanging.
      std::future<bool> read = std::async(std::launch::async, [&] { return f.store().GetAny(other).has_value(); });
      otherAnswered = read.wait_for(10s) == std::future_status::ready;
      // Must come before the join: the mover cannot finish while its write is held. It also comes
      // before the future goes out of scope, since the destructor of a std::async future waits for
      // its task.
      held.release();
      mover.join();
    }
    // Checked only after the hook is gone and the threads have ended, so a failure here leaves
    // nothing blocked.
    EXPECT_TRUE(otherAnswered) << "the store lock was held while the record was written";
    EXPECT_EQ(f.status(c.id), "failed");
    std::vector<std::string> lines = f.failureLines();
    ASSERT_FALSE(lines.empty());
    // Both cases share one fixture and so one log, which is why the newest line is the one to look
    // at.
    EXPECT_EQ(parsed(lines.back())["stage"], c.stage);
    EXPECT_EQ(parsed(lines.back())["productId"], c.id);
  }
}

TEST_F(UploadQueueTest, ReportBodyRefusals) {
  Fixture f;
  // A product that could be settled, so its unchanged status at the end shows that one member of
  // the wrong type refuses the body as a whole.
  std::string a = f.add("alice", "uploading");
  struct Case {
    const char* name;
    std::string body;
    std::string wantPrefix;
  } cases[] = {
      {"no results", R"({"results":[]})", "没有要回报的结果"},
      {"item id as a number", R"({"results":[{"id":")" + a + R"(","status":"uploaded","itemId":123}]})",
       "请求体 JSON 解析失败："},
      {"empty body", "", "请求体 JSON 解析失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res = f.post("report", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(errorOf(res).starts_with(c.wantPrefix)) << res.body;
  }
  EXPECT_EQ(f.status(a), "uploading");
}

// ---- queue ----

TEST_F(UploadQueueTest, QueueListsTheTargetsQueuedProductsByPriorityThenUpdatedAt) {
  Fixture f;
  std::string uploaded = f.add("alice", "uploaded");
  std::string failed = f.add("alice", "failed");
  std::string uploadingLate = f.add("alice", "uploading");
  std::string ready1 = f.add("alice", "ready");
  std::string ready2 = f.add("alice", "ready");
  std::string uploadingEarly = f.add("alice", "uploading");
  f.add("alice", "edited");
  f.add("bob", "ready");
  std::string mine = f.add("admin", "ready");
  const std::string same = formatRFC3339(kT0);
  f.change(ready1, [&](Product& p) { p.updatedAt = same; });
  // The two ready products get the same updatedAt, and the one added first is expected first.
  f.change(ready2, [&](Product& p) { p.updatedAt = same; });
  // An hour older than the ready products and yet listed after them and after the uploading ones,
  // so status is compared before time.
  f.change(failed, [&](Product& p) { p.updatedAt = formatRFC3339(kT0 - 1h); });
  // Added last but dated earliest, so its place before uploadingLate comes from updatedAt and not
  // from the order of adding.
  f.change(uploadingEarly, [&](Product& p) { p.updatedAt = formatRFC3339(kT0 - 2h); });
  f.store().Snapshot(f.get(ready2));

  json::Value v = f.queue();
  std::vector<std::string> order;
  for (const json::Value& p : v["queue"]) order.push_back(p["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{ready1, ready2, uploadingEarly, uploadingLate, failed, uploaded}));
  // The edited product and bob's ready one appear neither in the list nor in these counts.
  EXPECT_EQ(v["counts"], json::Value({{"failed", 1}, {"ready", 2}, {"uploaded", 1}, {"uploading", 2}}));
  // The default when the request names no pairing.
  EXPECT_EQ(v["conc"], 3);
  EXPECT_EQ(v["queue"][1]["hasSnapshot"], true);
  // The member is left out when there is no snapshot, rather than sent as false.
  EXPECT_FALSE(v["queue"][0].contains("hasSnapshot"));
  EXPECT_EQ(v["queue"][0]["description"], "柔软海绵，清洁车身");  // full records

  json::Value admin = f.queue("", kAdminToken);
  // Without a username the administrator sees their own queue, not everybody's.
  ASSERT_EQ(admin["queue"].size(), 1u);
  EXPECT_EQ(admin["queue"][0]["id"], mine);
  EXPECT_EQ(f.queue("?username=alice", kAdminToken)["queue"].size(), 6u);
}

TEST_F(UploadQueueTest, QueuePageFormCarriesOnlyWhatTheQueueColumnShows) {
  Fixture f;
  std::string failed = f.add("alice", "failed");
  std::string ready = f.add("alice", "ready");
  f.change(failed, [&](Product& p) {
    p.uploadError = "类目属性缺失";
    p.uploadedItemId = "";
    p.updatedAt = formatRFC3339(kT0 - 1h);
  });
  json::Value full = f.queue();
  json::Value page = f.queue("?view=page");
  EXPECT_EQ(page["counts"], full["counts"]);
  ASSERT_EQ(page["queue"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& whole = full["queue"][i];
    const json::Value& slim = page["queue"][i];
    std::vector<std::string> keys;
    for (auto it = slim.begin(); it != slim.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // The ready product is held to the same keys, so uploadError and uploadedItemId are sent even
    // when they are empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"attributes", "currency", "id", "name", "price", "source", "status",
                                              "updatedAt", "uploadError", "uploadedItemId"}));
    for (const char* k : {"id", "name", "price", "currency", "status", "updatedAt"}) EXPECT_EQ(slim[k], whole[k]) << k;
    EXPECT_EQ(slim["source"]["platform"], whole["source"]["platform"]);
    EXPECT_EQ(slim["attributes"]["categoryId"], whole["attributes"]["categoryId"]);
    EXPECT_EQ(slim["attributes"]["categoryName"], whole["attributes"]["categoryName"]);
  }
  EXPECT_EQ(page["queue"][0]["id"], ready);  // the same order as the full form
  EXPECT_EQ(page["queue"][1]["uploadError"], "类目属性缺失");
  // The short form has to stay under half the size of the full one, which guards against heavy
  // fields creeping back in.
  EXPECT_LT(page.dump().size() * 2, full.dump().size());
}

TEST_F(UploadQueueTest, QueueConcComesFromTheTargetsPairing) {
  Fixture f;
  f.pairing("alice", "zero", "店0", 0);
  f.pairing("alice", "nine", "店9", 9);
  f.pairing("alice", "four", "店4", 4);
  f.pairing("admin", "theirs", "管理员店", 4);
  // A stored 0 falls back to 3, 9 is cut to 5, and 4 is taken as it is. Spaces around the id are
  // trimmed. The administrator's pairing is not one of alice's, so it is treated like no pairing
  // and gives 3, not 4.
  struct Case {
    const char* query;
    int conc;
  } cases[] = {
      {"", 3}, {"?pairingId=zero", 3}, {"?pairingId=nine", 5}, {"?pairingId=%20four%20", 4}, {"?pairingId=theirs", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(f.queue(c.query)["conc"], c.conc);
  }
}

// ---- reset, remove, clear ----

TEST_F(UploadQueueTest, ResetAndRemoveMoveOnlyTheirStatuses) {
  Fixture f;
  Product tagged = clean("alice", "failed", "海绵【上传失败：超时】");
  tagged.uploadError = "超时";
  std::string failed = f.add(tagged);
  std::string uploading = f.add("alice", "uploading");
  std::string ready = f.add("alice", "ready");
  std::string uploaded = f.add("alice", "uploaded");
  std::string foreign = f.add("bob", "failed");
  f.startRun("alice", {failed, uploading, ready, uploaded});
  // Gives the run item an error of its own, so that the reset has something to clear there as well
  // as on the product.
  f.s().uploadRuns->SetItem("alice", failed, "failed", "", "超时");

  net::Response res = f.post("reset", ids({failed, uploading, ready, uploaded, foreign}));
  ASSERT_EQ(res.status, 200) << res.body;
  // Only the failed and the uploading product move. The ready one is already there, the uploaded
  // one is finished, and bob's is out of a member's reach.
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}, {"reset", 2}}));
  Product p = f.get(failed);
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(p.name, "海绵");
  EXPECT_EQ(p.uploadError, "");
  EXPECT_EQ(f.runItem("alice", 0), "queued");
  EXPECT_EQ(f.runItem("alice", 0, "error"), "");
  EXPECT_EQ(f.status(uploading), "ready");
  EXPECT_EQ(f.status(uploaded), "uploaded");
  EXPECT_EQ(f.status(foreign), "failed");

  // The reset left both products "ready". Turning one back to "failed" lets the remove below cover
  // both statuses in one call.
  f.change(uploading, [](Product& q) { q.status = "failed"; });
  res = f.post("remove", ids({failed, uploading, uploaded, foreign}));
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}, {"removed", 2}}));
  EXPECT_EQ(f.status(failed), "edited");
  EXPECT_EQ(f.status(uploading), "edited");
  EXPECT_EQ(f.runItem("alice", 0), "removed");
  EXPECT_EQ(f.runItem("alice", 1), "removed");
  EXPECT_EQ(f.status(uploaded), "uploaded");
  EXPECT_EQ(f.status(foreign), "failed");
  EXPECT_EQ(errorOf(f.post("remove", ids({}))), "未选择任何商品");

  // The administrator resets another owner's product and that owner's run item.
  f.startRun("bob", {foreign});
  f.s().uploadRuns->SetItem("bob", foreign, "failed", "", "x");
  EXPECT_EQ(parsed(f.post("reset", ids({foreign}), kAdminToken).body)["reset"], 1);
  // The run that is updated belongs to the product's owner, not to the administrator who made the
  // call.
  EXPECT_EQ(f.runItem("bob", 0), "queued");
}

TEST_F(UploadQueueTest, ClearEmptiesTheTargetsQueueAndDeletesItsRun) {
  Fixture f;
  Product done = clean("alice", "uploaded");
  done.uploadedItemId = "123";
  std::string uploaded = f.add(done);
  std::string failed = f.add("alice", "failed");
  std::string edited = f.add("alice", "edited");
  std::string collected = f.add("alice", "");
  std::string adminReady = f.add("admin", "ready");
  f.startRun("alice", {failed});

  // A body that does not parse is tolerated here and the caller's own queue is cleared, where
  // enqueue and report would answer 400.
  net::Response res = f.post("clear", std::string("not json"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The uploaded and the failed product are cleared. The edited one and the one with an empty
  // status were not in the queue and keep their status.
  EXPECT_EQ(parsed(res.body), json::Value({{"cleared", 2}, {"ok", true}}));
  Product p = f.get(uploaded);
  EXPECT_EQ(p.status, "edited");
  // Clearing forgets the item id, which an enqueue keeps.
  EXPECT_EQ(p.uploadedItemId, "");
  EXPECT_EQ(f.status(failed), "edited");
  EXPECT_EQ(f.status(edited), "edited");
  EXPECT_EQ(f.status(collected), "");
  EXPECT_EQ(f.status(adminReady), "ready");
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("alice"));

  // An administrator without a name clears only their own products.
  std::string again = f.add("alice", "ready");
  EXPECT_EQ(parsed(f.post("clear", json::Value::object(), kAdminToken).body)["cleared"], 1);
  EXPECT_EQ(f.status(adminReady), "edited");
  EXPECT_EQ(f.status(again), "ready");
  EXPECT_EQ(parsed(f.post("clear", json::Value{{"username", "alice"}}, kAdminToken).body)["cleared"], 1);
  EXPECT_EQ(f.status(again), "edited");
}

// ---- resume, pause, stop ----

TEST_F(UploadQueueTest, ResumeResetsAndRunsTheFolderSubtree) {
  Fixture f;
  f.pairing("alice", "pa", "阿丽小店");
  std::optional<Folder> root = AddFolder(f.store(), "根", "", "alice");
  std::optional<Folder> child = AddFolder(f.store(), "子", root->id, "alice");
  std::optional<Folder> grand = AddFolder(f.store(), "孙", child->id, "alice");
  std::optional<Folder> other = AddFolder(f.store(), "别处", "", "alice");
  auto filed = [&](const std::string& status, const std::string& folder, const std::string& name = "海绵") {
    Product p = clean("alice", status, name);
    p.folderId = folder;
    return f.add(p);
  };
  std::string inRoot = filed("failed", root->id, "海绵【上传失败：超时】");
  std::string inGrand = filed("uploading", grand->id);
  std::string readyChild = filed("ready", child->id);
  std::string uploadedChild = filed("uploaded", child->id);
  std::string elsewhere = filed("failed", other->id);
  std::string unfiled = filed("failed", "");

  net::Response res = f.post("resume", json::Value{{"FolderId", root->id}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The subtree reaches down to the grandchild. Total is 3: the failed, the uploading and the
  // ready product. Reset is 2, because the ready one needs no change, and the uploaded one is left
  // out of both.
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}, {"reset", 2}, {"shopName", "阿丽小店"}, {"total", 3}}));
  EXPECT_EQ(f.get(inRoot).name, "海绵");
  EXPECT_EQ(f.status(inRoot), "ready");
  EXPECT_EQ(f.status(inGrand), "ready");
  EXPECT_EQ(f.status(uploadedChild), "uploaded");
  EXPECT_EQ(f.status(elsewhere), "failed");
  EXPECT_EQ(f.status(unfiled), "failed");
  std::optional<UploadRunState> run = f.s().uploadRuns->Snapshot("alice");
  ASSERT_TRUE(run);
  std::vector<std::string> runIDs;
  for (const UploadRunItem& it : run->items) runIDs.push_back(it.id);
  // The run lists its items in the order the products were added, across the three folders.
  EXPECT_EQ(runIDs, (std::vector<std::string>{inRoot, inGrand, readyChild}));
  // The request named no shop; alice's single pairing was used.
  EXPECT_EQ(run->targetPairingId, "pa");

  // While that run has queued items nothing is reset: the products being
  // listed would be listed twice.
  f.change(inRoot, [](Product& p) { p.status = "uploading"; });
  res = f.post("resume", std::string());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "已有上传任务正在执行，请等待完成后再开始");
  EXPECT_EQ(f.status(inRoot), "uploading");
  EXPECT_EQ(f.status(unfiled), "failed");

  // Paused, it is replaced; without a folder every folder counts.
  ASSERT_EQ(f.post("pause", json::Value{{"paused", true}}).status, 200);
  res = f.post("resume", std::string());
  ASSERT_EQ(res.status, 200) << res.body;
  // Now 5: the three of the first run plus the two failed products outside that subtree. The
  // uploaded one still does not count.
  EXPECT_EQ(parsed(res.body)["total"], 5);
  EXPECT_EQ(f.status(unfiled), "ready");
}

TEST_F(UploadQueueTest, ResumeRefusals) {
  Fixture f;
  f.pairing("alice", "pa", "店");
  Product p = clean("alice", "failed");
  p.folderId = "ghost";
  std::string ghost = f.add(p);
  std::string unfiled = f.add("alice", "failed");
  f.add("alice", "uploaded");

  // A folder id that names no folder takes only what is filed under it directly.
  net::Response res = f.post("resume", json::Value{{"folderId", "ghost"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["total"], 1);
  EXPECT_EQ(f.status(ghost), "ready");
  EXPECT_EQ(f.status(unfiled), "failed");
  // The run just started still has a queued item and could answer the following resumes with 409,
  // hiding the refusals under test.
  ASSERT_EQ(f.post("stop", std::string()).status, 200);

  res = f.post("resume", json::Value{{"folderId", "empty"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "该账户当前文件夹没有可续传的商品（可能都已上传成功）");
  res = f.post("resume", json::Value{{"pairingId", "nope"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "所选店铺不属于该账户或已删除，请重新选择");
  res = f.post("resume", std::string("{\"folderId\":1}"));
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(errorOf(res).starts_with("请求体 JSON 解析失败：")) << res.body;
  // Still "failed" after the three refused requests, so none of them reset anything before giving
  // up.
  EXPECT_EQ(f.status(unfiled), "failed");
}

TEST_F(UploadQueueTest, PauseAndStopActOnTheTargetsRun) {
  Fixture f;
  std::string a = f.add("alice", "ready");
  net::Response res = f.post("pause", json::Value{{"paused", true}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "没有进行中的上传任务");

  f.startRun("alice", {a});
  res = f.post("pause", json::Value{{"Paused", true}});
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}, {"paused", true}}));
  EXPECT_TRUE(f.s().uploadRuns->Snapshot("alice")->paused);
  // An empty body is accepted and means paused = false, so it sets the run going again. A body
  // that is present but malformed is still refused, as below.
  res = f.post("pause", std::string());
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}, {"paused", false}}));
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("alice")->paused);
  EXPECT_EQ(f.post("pause", std::string("[")).status, 400);

  // The administrator stops the member's run; product statuses stay.
  res = f.post("stop", json::Value{{"username", "alice"}}, kAdminToken);
  EXPECT_EQ(parsed(res.body), json::Value({{"ok", true}}));
  // Stopping deletes the run altogether, where pausing keeps it with a flag.
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("alice"));
  EXPECT_EQ(f.status(a), "ready");
}

// ---- diagnostics ----

TEST_F(UploadQueueTest, DiagnosticTextsAreForwardedMaskedWithTheirPrefix) {
  testing::FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", testing::FakePeer::json(200, "{\"ok\":true}"));
  Fixture f;  // start-up sets the report address, so it is set again after
  setReportRemote(cloud.url(), 2s);
  // Holds one thing of each kind: outer spaces that are trimmed, line breaks that stay, and an
  // Authorization value that must be hidden while the lines around it survive.
  const std::string probe = "  GET /api/v3/x\nAuthorization: Bearer abcdef\nreqCount=3  ";
  ASSERT_EQ(f.post("sig-dump", json::Value{{"MSG", probe}}).status, 200);
  // Reports are sent in the background, so the peer's requests may be read only after this wait.
  waitForReports();
  ASSERT_EQ(cloud.requestCount(), 1u);
  json::Value sent = parsed(cloud.requests()[0].body);
  EXPECT_EQ(sent["account"], "alice");
  EXPECT_EQ(sent["msg"], "【签名探测】GET /api/v3/x\nAuthorization: [已隐藏]\nreqCount=3");

  ASSERT_EQ(f.post("failure-dump", json::Value{{"msg", "listOneProduct 失败"}}).status, 200);
  waitForReports();
  ASSERT_EQ(cloud.requestCount(), 2u);
  EXPECT_EQ(parsed(cloud.requests()[1].body)["msg"], "【上传诊断】listOneProduct 失败");

  struct Case {
    std::string body;
    const char* want;
  } cases[] = {{"nope", "bad body"}, {R"({"msg":5})", "bad body"}, {R"({"msg":" \u3000 "})", "empty msg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    net::Response res = f.post("failure-dump", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorOf(res), c.want);
  }
  waitForReports();
  // The count stands at 2 after another wait, so the refused texts were not forwarded late either.
  EXPECT_EQ(cloud.requestCount(), 2u);
}

// ---- the whole road ----

TEST_F(UploadQueueTest, ProductTravelsFromValidationToListed) {
  testing::FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", testing::FakePeer::json(200, "{\"ok\":true}"));
  Fixture f;  // start-up sets the report address, so it is set again after
  setReportRemote(cloud.url(), 2s);
  f.pairing("alice", "pa", "阿丽小店", 2);
  // The tag of an earlier failure stays in the name through validation and enqueue, and is gone
  // once the success is reported.
  std::string a = f.add(clean("alice", "edited", "汽车洗车海绵【上传失败：旧】"));
  std::string b = f.add(clean("alice", "edited", "车用擦车巾"));

  json::Value v = parsed(f.post("validate", ids({a, b})).body);
  ASSERT_EQ(v["results"][0]["ok"], true) << v.dump();
  ASSERT_EQ(v["results"][1]["ok"], true) << v.dump();
  EXPECT_EQ(parsed(f.post("enqueue", ids({a, b})).body), json::Value({{"enqueued", 2}, {"ok", true}}));

  v = parsed(f.post("run-session", json::Value::object()).body);
  EXPECT_EQ(v, json::Value({{"ok", true}, {"shopName", "阿丽小店"}, {"total", 2}}));
  v = parsed(f.b->call("GET", "/api/v1/upload/run-cmd?pairingId=pa", "", kMemberToken).body);
  // The extension is told to start while the run has queued items. Once both products are claimed,
  // the same question is answered with false.
  EXPECT_EQ(v["start"], true);
  EXPECT_EQ(v["ids"], json::Value({a, b}));

  v = f.queue("?pairingId=pa");
  EXPECT_EQ(v["conc"], 2);
  EXPECT_EQ(v["counts"]["ready"], 2);

  for (const std::string& id : {a, b}) {
    f.clock.advance(5s);
    v = parsed(f.post("claim", ids({id})).body);
    EXPECT_EQ(v["claimed"], 1);
  }
  v = parsed(f.b->call("GET", "/api/v1/upload/run-cmd?pairingId=pa", "", kMemberToken).body);
  EXPECT_EQ(v["start"], false);

  v = parsed(f.post("report", json::Value{{"results", {result(a, "uploaded", "24680")}}}).body);
  EXPECT_EQ(v["uploaded"], 1);
  v = parsed(f.post("report", json::Value{{"results", {result(b, "failed", "", "类目属性缺失")}}}).body);
  EXPECT_EQ(v["failed"], 1);

  v = f.queue("?pairingId=pa");
  EXPECT_EQ(v["counts"], json::Value({{"failed", 1}, {"ready", 0}, {"uploaded", 1}, {"uploading", 0}}));
  // Failed products are listed before uploaded ones, so b comes first although a was added and
  // settled earlier.
  EXPECT_EQ(v["queue"][0]["id"], b);
  EXPECT_EQ(v["queue"][0]["uploadError"], "类目属性缺失");
  EXPECT_EQ(v["queue"][1]["status"], "uploaded");
  EXPECT_EQ(v["queue"][1]["uploadedItemId"], "24680");
  EXPECT_EQ(v["queue"][1]["name"], "汽车洗车海绵");

  v = parsed(f.b->call("GET", "/api/v1/upload/progress", "", kMemberToken).body);
  // Done counts the settled items whatever their outcome, so the failed one is part of the 2 and
  // the run ends as "done".
  EXPECT_EQ(v["run"]["done"], 2);
  EXPECT_EQ(v["run"]["failed"], 1);
  EXPECT_EQ(v["run"]["status"], "done");

  waitForReports();
  // Only the failure is reported to the peer; the successful listing sends nothing.
  ASSERT_EQ(cloud.requestCount(), 1u);
  EXPECT_EQ(parsed(cloud.requests()[0].body)["msg"], "【上传失败】商品 " + b + "：类目属性缺失");
  EXPECT_EQ(parsed(f.failureLines().back())["stage"], "listing");
}

}  // namespace
}  // namespace kelo
