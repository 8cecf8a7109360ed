// Upload runs: the runner's rules under a moved clock, and the run-session,
// run-cmd and progress routes over HTTP with pairings made in the store.
#include <gtest/gtest.h>

#include "back/frame/api.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_routes.h"
#include "back/upload/upload_runner.h"
#include "common/json/json_codec.h"

namespace kelo::upload_runs_test {
namespace {

using namespace std::chrono_literals;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

const SysTime kT0 = fromUnixMillis(1767225600000);  // 2026-01-01T00:00:00Z

constexpr const char* kBusy = "已有上传任务正在执行，请等待完成后再开始";

// The claim instant stays unset, so an item made as "uploading" here is never reclaimed; tests
// that need a claim age go through SetItem.
UploadRunItem item(const std::string& id, const std::string& status = "queued") {
  return {.id = id, .name = "商品" + id, .status = status};
}

// Order and repeated ids are kept as given, which the tests on first matches rely on.
std::vector<UploadRunItem> items(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<UploadRunItem> out;
  for (auto [id, status] : list) out.push_back(item(id, status));
  return out;
}

// Comparing the text checks member order and left-out members as well as the values.
std::string encoded(const UploadRunState& run) { return json::marshalOrEmpty(run); }

// ---- the runner ----

TEST(UploadRunner, SecondStartRefusedOnlyWhileRunHasOpenItems) {
  // Each case gives the items of the run in place, whether it is paused, and whether a second
  // start must then be refused.
  struct Case {
    const char* name;
    std::vector<UploadRunItem> first;
    bool pause;
    bool refused;
  };
  // The cases cover both open statuses, a pause that lifts the refusal, a run with only settled
  // items, and a run with no items at all.
  const std::vector<Case> cases = {
      {"queued item", items({{"a", "uploaded"}, {"b", "queued"}}), false, true},
      {"uploading item", items({{"a", "uploading"}}), false, true},
      {"paused with queued item", items({{"a", "queued"}}), true, false},
      {"all settled", items({{"a", "uploaded"}, {"b", "failed"}, {"c", "removed"}}), false, false},
      {"no items", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kT0);
    UploadRunner runner(&clock);
    ASSERT_TRUE(runner.Start("alice", "p1", "店一", false, c.first).ok());
    if (c.pause) {
      ASSERT_TRUE(runner.SetPaused("alice", true));
    }
    // Five seconds between the starts make a start instant carried over visible: a replacement
    // must show 0 elapsed seconds, not 5.
    clock.advance(5s);
    // Pairing, shop, video flag and items all differ from the first start, so the snapshot tells
    // which of the two runs is stored.
    Status st = runner.Start("alice", "p2", "店二", true, items({{"z", "queued"}}));
    std::optional<UploadRunState> run = runner.Snapshot("alice");
    ASSERT_TRUE(run);
    if (c.refused) {
      EXPECT_EQ(st.code(), Code::kConflict);
      EXPECT_EQ(st.message(), kBusy);
      // A refusal must leave the first run whole, with its pairing and its number of items.
      EXPECT_EQ(run->targetPairingId, "p1");
      EXPECT_EQ(run->items.size(), c.first.size());
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(run->targetPairingId, "p2");
      EXPECT_TRUE(run->uploadVideo);
      // This matters in the paused case: the pause belongs to the old run and must not pass to its
      // replacement.
      EXPECT_FALSE(run->paused);
      EXPECT_EQ(run->total, 1);
      EXPECT_EQ(run->elapsedSeconds, 0);  // the replacement starts its own clock
      ASSERT_EQ(run->items.size(), 1u);
      EXPECT_EQ(run->items[0].id, "z");
    }
  }
}

TEST(UploadRunner, RunsAreKeptPerUserByExactName) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  ASSERT_TRUE(runner.Start("alice", "p1", "店", false, items({{"a", "queued"}})).ok());
  // Another user, also one differing only in letter case, starts freely.
  EXPECT_TRUE(runner.Start("Alice", "p1", "店", false, items({{"b", "queued"}})).ok());
  // Both runs exist at once, and each name sees its own items only, although the pairing id is the
  // same.
  EXPECT_EQ(runner.PendingIDs("alice", "p1"), std::vector<std::string>{"a"});
  EXPECT_EQ(runner.PendingIDs("Alice", "p1"), std::vector<std::string>{"b"});
  // Clearing one spelling must not reach the other, so both are looked up afterwards.
  runner.Clear("Alice");
  EXPECT_FALSE(runner.Snapshot("Alice"));
  EXPECT_TRUE(runner.Snapshot("alice"));
}

TEST(UploadRunner, PendingIDsFollowPairingAndPause) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  // Without a run the three calls answer none, false and false and do not create one.
  EXPECT_TRUE(runner.PendingIDs("alice", "p1").empty());
  EXPECT_FALSE(runner.UploadVideo("alice"));
  EXPECT_FALSE(runner.SetPaused("alice", true));

  ASSERT_TRUE(
      runner.Start("alice", "p1", "店", true, items({{"a", "queued"}, {"b", "uploading"}, {"c", "queued"}})).ok());
  EXPECT_TRUE(runner.UploadVideo("alice"));
  // "b" is already "uploading" and so is not handed out; "a" and "c" keep their order in the run.
  EXPECT_EQ(runner.PendingIDs("alice", "p1"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(runner.PendingIDs("alice", "p2").empty());
  // An empty pairing id is no wildcard on the caller's side: the run names "p1", so it does not
  // match.
  EXPECT_TRUE(runner.PendingIDs("alice", "").empty());
  EXPECT_TRUE(runner.SetPaused("alice", true));
  EXPECT_TRUE(runner.PendingIDs("alice", "p1").empty());
  // Pausing changes a flag and not the items, so resuming offers the same two ids again.
  EXPECT_TRUE(runner.SetPaused("alice", false));
  EXPECT_EQ(runner.PendingIDs("alice", "p1"), (std::vector<std::string>{"a", "c"}));

  // A run that names no pairing serves every pairing of its user.
  runner.Clear("alice");
  ASSERT_TRUE(runner.Start("alice", "", "", false, items({{"a", "queued"}})).ok());
  EXPECT_EQ(runner.PendingIDs("alice", "any"), std::vector<std::string>{"a"});
  EXPECT_EQ(runner.PendingIDs("alice", ""), std::vector<std::string>{"a"});
}

TEST(UploadRunner, ReclaimTakesBackClaimsOlderThanTheLimitOnly) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  // "d" starts as "uploading" with no claim instant: never reclaimed.
  ASSERT_TRUE(runner
                  .Start("alice", "p1", "店", false,
                         items({{"a", "queued"}, {"b", "queued"}, {"c", "queued"}, {"d", "uploading"}}))
                  .ok());
  // SetItem stamps the claim from the fake clock, so "a" is claimed at 0 s and "b" one second
  // later.
  runner.SetItem("alice", "a", "uploading", "", "");
  clock.advance(1s);
  runner.SetItem("alice", "b", "uploading", "", "");
  runner.SetItem("alice", "c", "uploading", "", "");
  // "c" was claimed too and keeps its instant after it is uploaded, so only its status protects it
  // from being reclaimed.
  runner.SetItem("alice", "c", "uploaded", "item-9", "");

  clock.advance(300s);  // a: 301 s, b: 300 s
  // The limit is exclusive: 301 s is over it, while "b" at exactly 300 s stays claimed.
  EXPECT_EQ(runner.ReclaimStaleUploads("alice", 300s), std::vector<std::string>{"a"});
  // One millisecond takes "b" over the limit, which shows that ages are not rounded to whole
  // seconds before the comparison.
  clock.advance(1ms);
  EXPECT_EQ(runner.ReclaimStaleUploads("alice", 300s), std::vector<std::string>{"b"});
  // Nothing is reported twice: a reclaimed item is "queued" with no instant, and "d" never had
  // one.
  EXPECT_TRUE(runner.ReclaimStaleUploads("alice", 300s).empty());
  EXPECT_TRUE(runner.ReclaimStaleUploads("nobody", 300s).empty());

  std::optional<UploadRunState> run = runner.Snapshot("alice");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->items[0].status, "queued");
  EXPECT_EQ(run->items[2].status, "uploaded");
  EXPECT_EQ(run->items[2].itemId, "item-9");
  EXPECT_EQ(run->items[3].status, "uploading");
  // Both reclaimed items are offered again, while the uploaded "c" and the still "uploading" "d"
  // are not.
  EXPECT_EQ(runner.PendingIDs("alice", "p1"), (std::vector<std::string>{"a", "b"}));

  // A claim set back to "queued" loses its instant; a fresh claim starts over.
  runner.SetItem("alice", "a", "uploading", "", "");
  runner.SetItem("alice", "a", "queued", "", "");
  runner.SetItem("alice", "a", "uploading", "", "");
  // The newest claim of "a" is now exactly 300 s old and stays; the further second below makes it
  // 301 s and stale.
  clock.advance(300s);
  EXPECT_TRUE(runner.ReclaimStaleUploads("alice", 300s).empty());
  clock.advance(1s);
  EXPECT_EQ(runner.ReclaimStaleUploads("alice", 300s), std::vector<std::string>{"a"});
}

TEST(UploadRunner, SetItemAndRemoveTouchTheFirstMatchingItemOnly) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  runner.SetItem("alice", "a", "failed", "", "x");  // no run: dropped
  runner.RemoveItem("alice", "a");
  EXPECT_FALSE(runner.Snapshot("alice"));

  ASSERT_TRUE(
      runner.Start("alice", "p1", "店", false, items({{"a", "queued"}, {"a", "queued"}, {"b", "queued"}})).ok());
  // With two items named "a", the index points to position 0, so the one at position 1 must still
  // read "queued" below.
  runner.SetItem("alice", "a", "failed", "", "类目缺失");
  runner.SetItem("alice", "zz", "failed", "", "x");  // not in the run: dropped
  std::optional<UploadRunState> run = runner.Snapshot("alice");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->items[0].status, "failed");
  EXPECT_EQ(run->items[0].error, "类目缺失");
  EXPECT_EQ(run->items[1].status, "queued");

  // Empty texts clear what an earlier update wrote.
  runner.SetItem("alice", "a", "queued", "", "");
  // The removed item stays in the list with its new status, so the size checked below is still 3.
  runner.RemoveItem("alice", "b");
  run = runner.Snapshot("alice");
  EXPECT_EQ(run->items[0].status, "queued");
  EXPECT_EQ(run->items[0].error, "");
  EXPECT_EQ(run->items[2].status, "removed");
  EXPECT_EQ(run->items.size(), 3u);
}

// Items are found by id through positions kept per run: a run started over
// the old one must be the one updated, at its own first item of that id.
TEST(UploadRunner, ARunStartedAgainIsUpdatedAtItsOwnPositions) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  ASSERT_TRUE(runner.Start("alice", "p1", "店", false, items({{"a", "queued"}, {"b", "queued"}})).ok());
  // The old run has open items, so without this pause the next start would be refused and the old
  // run would stay.
  ASSERT_TRUE(runner.SetPaused("alice", true));
  ASSERT_TRUE(
      runner.Start("alice", "p1", "店", false, items({{"c", "queued"}, {"b", "queued"}, {"b", "queued"}})).ok());
  // In the old run "b" stood at 1 and had no double; in the new one it stands at 1 and 2, and only
  // the one at 1 may change.
  runner.SetItem("alice", "b", "uploaded", "item-1", "");
  runner.SetItem("alice", "a", "failed", "", "x");  // only in the old run: dropped
  runner.RemoveItem("alice", "c");
  std::optional<UploadRunState> run = runner.Snapshot("alice");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->items.size(), 3u);
  EXPECT_EQ(run->items[0].status, "removed");
  EXPECT_EQ(run->items[1].status, "uploaded");
  EXPECT_EQ(run->items[1].itemId, "item-1");
  // The second "b" stays untouched, so the update went through the index and not to every match.
  EXPECT_EQ(run->items[2].status, "queued");

  runner.Clear("alice");
  runner.SetItem("alice", "b", "failed", "", "x");  // no run: dropped
  EXPECT_FALSE(runner.Snapshot("alice"));
}

TEST(UploadRunner, SnapshotComputesCountsStatusAndElapsed) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  ASSERT_TRUE(runner
                  .Start("alice", "p1", "店一", false,
                         items({{"a", "queued"}, {"b", "queued"}, {"c", "queued"}, {"d", "queued"}, {"e", "queued"}}))
                  .ok());
  // Taken before the clock moves, as the base for the exact text below.
  std::optional<UploadRunState> fresh = runner.Snapshot("alice");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->startedAt, formatRFC3339(kT0));
  // Right after the start the elapsed time is 0 and left out.
  EXPECT_EQ(encoded(*fresh),
            R"({"username":"alice","targetPairingId":"p1","targetShopName":"店一","status":"running",)"
            R"("total":5,"done":0,"failed":0,"items":[{"id":"a","name":"商品a","status":"queued"},)"
            R"({"id":"b","name":"商品b","status":"queued"},{"id":"c","name":"商品c","status":"queued"},)"
            R"({"id":"d","name":"商品d","status":"queued"},{"id":"e","name":"商品e","status":"queued"}],)"
            R"("startedAt":")" +
                formatRFC3339(kT0) + R"("})");

  // From here the five items cover five statuses: "a" uploaded, "b" failed, "c" removed, "d"
  // uploading and "e" queued.
  runner.SetItem("alice", "a", "uploaded", "i1", "");
  runner.SetItem("alice", "b", "failed", "", "超时");
  runner.RemoveItem("alice", "c");
  runner.SetItem("alice", "d", "uploading", "", "");
  // 61.9 s must show as 61, because the elapsed time is cut to whole seconds and not rounded.
  clock.advance(61900ms);
  std::optional<UploadRunState> run = runner.Snapshot("alice");
  ASSERT_TRUE(run);
  // "a" and "b" are finished, so done is 2 and failed is 1; the removed "c" counts in neither.
  EXPECT_EQ(run->done, 2);
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->total, 5);
  EXPECT_EQ(run->elapsedSeconds, 61);
  // "d" and "e" are still open, so the run is not done.
  EXPECT_EQ(run->status, "running");

  ASSERT_TRUE(runner.SetPaused("alice", true));
  run = runner.Snapshot("alice");
  EXPECT_EQ(run->status, "paused");
  EXPECT_TRUE(run->paused);
  // Counts are not accumulated in the stored run.
  EXPECT_EQ(run->done, 2);

  // Once nothing is open the run is done, paused or not.
  runner.SetItem("alice", "d", "uploaded", "i4", "");
  runner.RemoveItem("alice", "e");
  run = runner.Snapshot("alice");
  // The pause flag is still set here, but with no open item "done" takes precedence over "paused".
  EXPECT_EQ(run->status, "done");
  // The uploaded "a" and "d" and the failed "b" make three.
  EXPECT_EQ(run->done, 3);
}

TEST(UploadRunner, RunWithEveryItemRemovedIsDoneWithNothingDone) {
  FakeClock clock(kT0);
  UploadRunner runner(&clock);
  ASSERT_TRUE(runner.Start("alice", "p1", "店", false, items({{"a", "queued"}, {"b", "uploading"}})).ok());
  // One queued and one uploading item are removed, since either alone would keep the run open.
  runner.RemoveItem("alice", "a");
  runner.RemoveItem("alice", "b");
  std::optional<UploadRunState> run = runner.Snapshot("alice");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "done");
  EXPECT_EQ(run->done, 0);
  EXPECT_EQ(run->failed, 0);
  // Total is fixed at the start, so a done run may show 0 of 2: done need not reach total once
  // items are removed.
  EXPECT_EQ(run->total, 2);
}

// ---- the routes ----

struct Fixture {
  // Declared before the backend so that it is built first and destroyed last; the server keeps a
  // pointer to it.
  FakeClock clock{kT0};
  std::unique_ptr<TestBackend> b;

  Fixture() {
    testing::TestBackendOptions o;
    o.server.clock = &clock;
    b = std::make_unique<TestBackend>(o);
  }
  Server& s() { return b->server(); }

  // Each call moves the clock by one second. Tests that check exact claim ages make their products
  // first and claim afterwards.
  std::string product(const std::string& owner, const std::string& status, const std::string& name = "商品") {
    Product p;
    p.owner = owner;
    p.name = name;
    p.status = status;
    clock.advance(1s);  // distinct createdAt texts
    return s().store->Add(p)->id;
  }
  // Writes straight to the store and leaves the run alone, so a test can set product and run item
  // separately. The product must exist, as the result of find is dereferenced unchecked.
  void setStatus(const std::string& id, const std::string& status, const std::string& error = "") {
    s().store->WithLock([&](LockedStore& l) {
      Product p = *l.find(id);
      p.status = status;
      p.uploadError = error;
      l.put(std::move(p));
    });
  }
  // GetAny also finds trashed products, which Get would not serve here.
  std::string status(const std::string& id) { return s().store->GetAny(id)->status; }
  // An empty claimedAt is what marks a pairing as unclaimed. A failed ASSERT in here leaves this
  // helper and not the test that called it.
  void pairing(const std::string& user, const std::string& id, const std::string& shop, bool claimed) {
    Pairing p;
    p.id = id;
    p.username = user;
    p.shopName = shop;
    p.createdAt = formatRFC3339(clock.now());
    if (claimed) p.claimedAt = p.createdAt;
    ASSERT_TRUE(s().pairings->Add(p).ok());
  }

  // The default token is that of the member "alice", so these helpers act as her unless a test
  // passes the administrator's.
  net::Response runSession(const json::Value& body, const std::string& token = kMemberToken) {
    return b->call("POST", "/api/v1/upload/run-session", body.dump(), token);
  }
  net::Response runCmd(const std::string& query, const std::string& token = kMemberToken) {
    return b->call("GET", "/api/v1/upload/run-cmd" + query, "", token);
  }
  net::Response progress(const std::string& query = "", const std::string& token = kMemberToken) {
    return b->call("GET", "/api/v1/upload/progress" + query, "", token);
  }
};

// Gives an empty text when the body is no object or has no "error", so a surprising answer fails
// as a plain text mismatch.
std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "";
}

TEST(UploadRuns, RunSessionKeepsOnlyTheTargetsReadyProductsOnce) {
  Fixture f;
  f.pairing("alice", "pa", "阿丽小店", true);
  // Each product made here except the last stands for one reason to drop an id: another owner, the
  // trash, and a status other than "ready".
  std::string foreign = f.product("bob", "ready");
  std::string trashed = f.product("alice", "ready");
  ASSERT_TRUE(f.s().store->Delete(trashed).ok());
  std::string failed = f.product("alice", "failed");
  std::string ready = f.product("alice", "ready", "抱枕");

  // Six ids go in and one item comes out: the ready product is named twice, and "missing" does not
  // exist at all.
  net::Response res = f.runSession({{"ids", {foreign, trashed, failed, ready, ready, "missing"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ok":true,"shopName":"阿丽小店","total":1})"
                      "\n");
  std::optional<UploadRunState> run = f.s().uploadRuns->Snapshot("alice");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->items.size(), 1u);
  EXPECT_EQ(run->items[0].id, ready);
  // The name is copied into the item when the run starts, so it comes from the product and not
  // from the request.
  EXPECT_EQ(run->items[0].name, "抱枕");
  EXPECT_EQ(run->targetPairingId, "pa");
  EXPECT_EQ(run->targetShopName, "阿丽小店");

  // The same run as the extension sees it, with the members in key order and the id that survived.
  res = f.runCmd("?pairingId=pa");
  EXPECT_EQ(res.body, R"({"ids":[")" + ready +
                          R"("],"ok":true,"start":true,"total":1,"uploadVideo":false})"
                          "\n");
}

TEST(UploadRuns, RunSessionWithoutIdsTakesReadyProductsInCreationOrder) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  // Added out of createdAt order: the list is sorted by the stored text.
  std::string late = f.product("alice", "ready");
  std::string early = f.product("alice", "ready");
  f.s().store->WithLock([&](LockedStore& l) {
    // The product added second gets the older date, so creation order and order of insertion
    // disagree and the result shows which one counts.
    Product p = *l.find(early);
    p.createdAt = "2020-01-01T00:00:00Z";
    l.put(std::move(p));
  });
  // This product has the wrong status and the next one the wrong owner; a total of 2 proves that
  // both stay out.
  f.product("alice", "uploaded");
  f.product("admin", "ready");

  // An empty body is allowed and means every member empty.
  net::Response res = f.b->call("POST", "/api/v1/upload/run-session", "", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["total"], 2);
  EXPECT_EQ(f.s().uploadRuns->PendingIDs("alice", "pa"), (std::vector<std::string>{early, late}));
  EXPECT_FALSE(f.s().uploadRuns->UploadVideo("alice"));
}

TEST(UploadRuns, RunSessionRefusals) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  f.pairing("alice", "pu", "未配对", false);
  f.pairing("admin", "pz", "管理员店", true);
  // Two ids that each fail for one reason: alice's own product has the wrong status, and the ready
  // one belongs to bob.
  std::string failed = f.product("alice", "failed");
  std::string bobs = f.product("bob", "ready");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The bodies fail at successive checks: decoding, the pairing, its claim, the search for ready
  // products and the filter on named ids. The unclaimed case also has blanks around its id, so it
  // shows the trimming too.
  const std::vector<Case> cases = {
      {"bad body", "{\"ids\":", 400, ""},
      {"another user's pairing", R"({"pairingId":"pz"})", 400, "所选店铺不属于该账户或已删除，请重新选择"},
      {"unknown pairing", R"({"pairingId":"nope"})", 400, "所选店铺不属于该账户或已删除，请重新选择"},
      {"unclaimed pairing", R"({"pairingId":" pu "})", 400, "所选店铺尚未完成配对，请先在「店铺绑定」里完成配对"},
      {"no ready product", R"({"pairingId":"pa"})", 400, "该账户没有待刊登（ready）的商品，请先「加入上传队列」"},
      {"no usable id", R"({"pairingId":"pa","ids":[")" + failed + R"(",")" + bobs + R"("]})", 400,
       "所选商品均不在待上传（ready）状态或不属于该账户"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res = f.b->call("POST", "/api/v1/upload/run-session", c.body, kMemberToken);
    EXPECT_EQ(res.status, c.status) << res.body;
    // An empty expected text means that only the start of the message is checked, since the rest
    // depends on the decoder. rfind from position 0 gives 0 exactly when the message begins with
    // the prefix.
    if (c.error.empty()) {
      EXPECT_EQ(errorOf(res).rfind(kBadBodyPrefix, 0), 0u) << res.body;
    } else {
      EXPECT_EQ(errorOf(res), c.error);
    }
  }
  // None of the refusals may have left a run behind.
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("alice"));
}

TEST(UploadRuns, ResolveUploadShopPicksTheOnlyClaimedPairing) {
  Fixture f;
  // The pairings are read anew on each call, so shops added between the checks below are seen.
  auto shop = [&](const std::string& user, const std::string& id) {
    return resolveUploadShop(*f.s().pairings, user, id);
  };
  // Having no claimed shop is answered with the same text as having several, with 0 in it.
  EXPECT_EQ(shop("alice", "").error, "该账户绑定了 0 家店铺，请先在上传页选择要上传到的店铺");
  f.pairing("alice", "p1", "一号店", true);
  f.pairing("alice", "p0", "未配对店", false);
  // A blank id counts as none. The unclaimed "p0" is passed over, so "p1" is the only choice.
  UploadShop one = shop("alice", " ");
  EXPECT_EQ(one.error, "");
  EXPECT_EQ(one.pairingId, "p1");
  EXPECT_EQ(one.shopName, "一号店");
  f.pairing("alice", "p2", "二号店", true);
  // The count is 2 and not 3, because the unclaimed shop is not one the user could pick.
  EXPECT_EQ(shop("alice", "").error, "该账户绑定了 2 家店铺，请先在上传页选择要上传到的店铺");
  // Naming a shop settles the choice even with two claimed ones, and the tab and blank around the
  // id are trimmed.
  UploadShop named = shop("alice", "\tp2 ");
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(named.pairingId, "p2");
  EXPECT_EQ(named.shopName, "二号店");
  // "p2" exists, but under alice, so for another user it reads as not owned.
  EXPECT_EQ(shop("admin", "p2").error, "所选店铺不属于该账户或已删除，请重新选择");

  // An empty object names no shop, so the route passes on the same refusal as a 400.
  net::Response res = f.runSession(json::Value::object());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "该账户绑定了 2 家店铺，请先在上传页选择要上传到的店铺");
}

TEST(UploadRuns, AdministratorStartsRunForMember) {
  Fixture f;
  f.pairing("alice", "pa", "阿丽小店", true);
  f.pairing("admin", "pz", "管理员店", true);
  std::string id = f.product("alice", "ready");

  // The administrator acts for alice: the name is accepted with blanks around it, and "pa" is
  // looked up among her pairings, not the administrator's.
  net::Response res = f.runSession({{"username", " alice "}, {"pairingId", "pa"}, {"uploadVideo", true}}, kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["shopName"], "阿丽小店");
  // The run is stored under the target's name and not under the name of the caller who started it.
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("admin"));

  // Polled with alice's own token, which finds the run that the administrator started for her.
  res = f.runCmd("?pairingId=pa");
  EXPECT_EQ(res.body, R"({"ids":[")" + id +
                          R"("],"ok":true,"start":true,"total":1,"uploadVideo":true})"
                          "\n");
  // run-cmd reads only the caller's own run.
  EXPECT_EQ(f.runCmd("?pairingId=pa&username=alice", kAdminToken).body, R"({"ok":true,"start":false})"
                                                                        "\n");
  // Unlike run-cmd, progress lets an administrator name the account to look at.
  EXPECT_EQ(parsed(f.progress("?username=alice", kAdminToken).body)["run"]["username"], "alice");
  // Without a name the administrator's own run is meant, and there is none.
  EXPECT_EQ(f.progress("", kAdminToken).body, R"({"ok":true,"running":false})"
                                              "\n");
  // A member's username is ignored.
  EXPECT_EQ(f.progress("?username=admin").status, 200);
  EXPECT_EQ(parsed(f.progress("?username=admin").body)["run"]["username"], "alice");
}

TEST(UploadRuns, RunningRunRefusesSecondStartUntilPaused) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  std::string a = f.product("alice", "ready");
  std::string b = f.product("alice", "ready");
  ASSERT_EQ(f.runSession({{"ids", {a}}}).status, 200);

  // The first run still has a queued item and is not paused, so a second start is a conflict even
  // for a different product.
  net::Response res = f.runSession({{"ids", {b}}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), kBusy);
  // The refused request must not have changed what the extension is told to list.
  EXPECT_EQ(f.s().uploadRuns->PendingIDs("alice", "pa"), std::vector<std::string>{a});

  ASSERT_TRUE(f.s().uploadRuns->SetPaused("alice", true));
  res = f.runSession({{"ids", {b}}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The new run takes the place of the old one and is not merged with it: "a" is gone from the
  // list although it was never uploaded.
  EXPECT_EQ(f.s().uploadRuns->PendingIDs("alice", "pa"), std::vector<std::string>{b});
}

TEST(UploadRuns, RunCmdAnswersStartOnlyForTheRunsPairingWhileNotPaused) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  std::string a = f.product("alice", "ready");
  ASSERT_EQ(f.runSession({{"ids", {a}}}).status, 200);
  // One answer serves every reason not to start, so the checks below compare against the same
  // text.
  const std::string idle = R"({"ok":true,"start":false})"
                           "\n";
  EXPECT_EQ(f.runCmd("?pairingId=other").body, idle);
  // A missing parameter reads as an empty pairing id, which does not match a run that names "pa".
  EXPECT_EQ(f.runCmd("").body, idle);
  // The encoded blanks are decoded and then trimmed, so the id still matches.
  EXPECT_EQ(parsed(f.runCmd("?pairingId=%20pa%20").body)["start"], true);

  ASSERT_TRUE(f.s().uploadRuns->SetPaused("alice", true));
  EXPECT_EQ(f.runCmd("?pairingId=pa").body, idle);
  ASSERT_TRUE(f.s().uploadRuns->SetPaused("alice", false));
  // Resuming offers the item again, since the pause did not touch its status.
  EXPECT_EQ(parsed(f.runCmd("?pairingId=pa").body)["ids"], json::Value({a}));

  // A claimed item is no longer handed out.
  f.s().uploadRuns->SetItem("alice", a, "uploading", "", "");
  EXPECT_EQ(f.runCmd("?pairingId=pa").body, idle);
}

TEST(UploadRuns, ProgressShowsTheComputedRun) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  std::string a = f.product("alice", "ready", "甲");
  std::string b = f.product("alice", "ready", "乙");
  // Before any run the short answer is given, without a "run" member.
  EXPECT_EQ(f.progress().body, R"({"ok":true,"running":false})"
                               "\n");
  ASSERT_EQ(f.runSession({{"ids", {a, b}}}).status, 200);

  net::Response res = f.progress();
  ASSERT_EQ(res.status, 200);
  // The outer members are in key order, while those of the run keep their own. uploadVideo,
  // elapsedSeconds and the run's paused flag are at their empty values and left out; the clock has
  // not moved since the start, so its present time is also startedAt.
  EXPECT_EQ(res.body, R"({"ok":true,"paused":false,"run":{"username":"alice","targetPairingId":"pa",)"
                      R"("targetShopName":"店","status":"running","total":2,"done":0,"failed":0,"items":[)"
                      R"({"id":")" +
                          a + R"(","name":"甲","status":"queued"},{"id":")" + b +
                          R"(","name":"乙","status":"queued"}],"startedAt":")" + formatRFC3339(f.clock.now()) +
                          R"("},"running":true})"
                          "\n");

  // Two and a half seconds must show as 2.
  f.clock.advance(2500ms);
  f.s().uploadRuns->SetPaused("alice", true);
  json::Value v = parsed(f.progress().body);
  EXPECT_EQ(v["paused"], true);
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["run"]["elapsedSeconds"], 2);
  // This is the stored flag of the run, while the outer "paused" follows the computed status; the
  // two part ways once the run is done.
  EXPECT_EQ(v["run"]["paused"], true);

  // Removing both items leaves nothing open, which ends the run without a single upload.
  f.s().uploadRuns->RemoveItem("alice", a);
  f.s().uploadRuns->RemoveItem("alice", b);
  v = parsed(f.progress().body);
  EXPECT_EQ(v["run"]["status"], "done");
  EXPECT_EQ(v["run"]["done"], 0);
  // The run is still flagged as paused, but its status is "done", so neither outer flag is set.
  EXPECT_EQ(v["paused"], false);
  EXPECT_EQ(v["running"], false);
}

TEST(UploadRuns, ProgressPutsBackAClaimOlderThanFiveMinutes) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  std::string a = f.product("alice", "ready");
  std::string b = f.product("alice", "ready");
  ASSERT_EQ(f.runSession({{"ids", {a, b}}}).status, 200);
  // The claims as the queue makes them: product first, then the run item.
  f.setStatus(a, "uploading", "旧的原因");
  f.s().uploadRuns->SetItem("alice", a, "uploading", "", "");
  // With the claims one second apart, a single poll can find one stale and the other not.
  f.clock.advance(1s);
  f.setStatus(b, "uploading");
  f.s().uploadRuns->SetItem("alice", b, "uploading", "", "");
  // Kept to show later that the reset writes the product anew with a fresh time.
  const std::string stampedBefore = f.s().store->GetAny(a)->updatedAt;

  // Exactly 300 s is not yet over the limit, so this poll must change neither the run nor the
  // products.
  f.clock.advance(299s);  // a: 300 s, b: 299 s
  json::Value v = parsed(f.progress().body);
  EXPECT_EQ(v["run"]["items"][0]["status"], "uploading");
  EXPECT_EQ(f.status(a), "uploading");

  f.clock.advance(1s);  // a: 301 s
  // The poll itself does the work: it puts the item back and then resets the product, with no
  // timer involved.
  v = parsed(f.progress().body);
  EXPECT_EQ(v["run"]["items"][0]["status"], "queued");
  EXPECT_EQ(v["run"]["items"][1]["status"], "uploading");
  std::optional<Product> back = f.s().store->Get(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "ready");
  // The reason written before the claim is cleared along with the status, so the product does not
  // return to "ready" with an old error.
  EXPECT_EQ(back->uploadError, "");
  EXPECT_NE(back->updatedAt, stampedBefore);
  // "b" is at 300 s now and keeps its claim in the store as well as in the run.
  EXPECT_EQ(f.status(b), "uploading");
  // The run is open to the extension again, but for the reclaimed item alone.
  EXPECT_EQ(parsed(f.runCmd("?pairingId=pa").body)["ids"], json::Value({a}));
}

TEST(UploadRuns, ResetIfUploadingTouchesOnlyLiveUploadingProducts) {
  Fixture f;
  // Each case gives the status before, whether the product is in the trash, whether a change is
  // reported, and the status after.
  struct Case {
    const char* status;
    bool trashed;
    bool changed;
    const char* after;
  };
  // Only the live "uploading" product changes. The trashed one keeps that status, and the others
  // show that a result already recorded is not overwritten.
  const std::vector<Case> cases = {
      {"uploading", false, true, "ready"}, {"uploading", true, false, "uploading"}, {"ready", false, false, "ready"},
      {"failed", false, false, "failed"},  {"uploaded", false, false, "uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.trashed ? " trashed" : ""));
    std::string id = f.product("alice", "ready");
    // A reason is stored in each case, so the last check can tell a cleared text from one left
    // alone.
    f.setStatus(id, c.status, "原因");
    if (c.trashed) {
      // Trashed after the status is set, so that the product goes to the trash while "uploading".
      ASSERT_TRUE(f.s().store->Delete(id).ok());
    }
    // The value says whether the product was changed; a failed save would be reported through the
    // status instead.
    EXPECT_EQ(*resetIfUploading(*f.s().store, id), c.changed);
    std::optional<Product> p = f.s().store->GetAny(id);
    EXPECT_EQ(p->status, c.after);
    EXPECT_EQ(p->uploadError, c.changed ? "" : "原因");
  }
  // An unknown id is no error but simply nothing to reset, so a product that is gone does not make
  // the poll fail.
  EXPECT_FALSE(*resetIfUploading(*f.s().store, "missing"));
}

TEST(UploadRuns, DeletingAnAccountDropsItsRun) {
  Fixture f;
  f.pairing("alice", "pa", "店", true);
  std::string a = f.product("alice", "ready");
  // The item is still queued, so the run is open when the account goes.
  ASSERT_EQ(f.runSession({{"ids", {a}}}).status, 200);
  net::Response res = f.b->call("DELETE", "/api/v1/users/alice", "", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // Runs are kept by user name, so one left behind would show up for a later account of the same
  // name.
  EXPECT_FALSE(f.s().uploadRuns->Snapshot("alice"));
}

}  // namespace
}  // namespace kelo::upload_runs_test
