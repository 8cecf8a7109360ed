// The generation task store ("gen_tasks.json") and GET /api/v1/gen/task/{id}.
#include "back/images/gen_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::writeFile;

// Each fixture clock starts at this instant, so an expected time can be written as this value plus
// what the test advanced.
const SysTime kStart = fromUnixMillis(1'765'787'309'000);

// A store on a fake clock whose flusher waits an hour, so only Close and
// explicit persists write unless a test asks for a short delay.
struct Fixture {
  // Order matters: members are destroyed in reverse, so the store goes first, while the clock it
  // points to and the folder it writes into still exist.
  TempDir dir;
  FakeClock clock{kStart};
  std::shared_ptr<GenTaskStore> store;

  explicit Fixture(milliseconds flushDelay = hours(1)) { open(flushDelay); }
  // Drops the old store before a new one reads the same folder. Dropping does not write, so a test
  // that wants its tasks back must call Close() first. The clock carries on, which lets a test age
  // the file between two stores.
  void open(milliseconds flushDelay = hours(1)) {
    store.reset();
    GenTaskStoreOptions o;
    o.clock = &clock;
    o.flushDelay = flushDelay;
    auto s = GenTaskStore::NewGenTaskStore(dir.path(), o);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (s.ok()) store = *s;
  }
  std::string file() const { return dir.file("gen_tasks.json"); }
};

// A task ready for Enqueue: the empty status becomes "pending" and an empty id gets a fresh one.
// The relay key is a recognisable text so that a test can search the file for it.
GenTask task(std::string owner, std::string id = "") {
  GenTask t;
  t.id = std::move(id);
  t.owner = std::move(owner);
  t.productId = "p-1";
  t.slots = {{"cover", "白底主图", {"https://img.example/1.jpg"}}};
  t.model = "gpt-image-2";
  t.relays = std::vector<RelayConfig>{{"主", "https://relay.example/v1", "SECRET-key"}};
  t.concurrency = 3;
  return t;
}

// "missing" is no status of the store, so one string comparison covers both a dropped task and a
// live one.
std::string statusOf(GenTaskStore& s, const std::string& owner, const std::string& id) {
  std::optional<GenTask> t = s.GetWorkerTask(owner, id);
  return t ? t->status : "missing";
}

// Polls in real time for up to 5 s (500 waits of 10 ms), because the flusher does not follow the
// fake clock. `n` is a total since the store opened, not an increment.
bool waitForWrites(GenTaskStore& s, int64_t n) {
  for (int i = 0; i < 500 && s.writes() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
  return s.writes() >= n;
}

TEST(GenTaskStore, EnqueueFillsIdStatusAndTimes) {
  Fixture f;
  GenTask t = task("alice");
  t.status = "";
  t.createdAt = t.updatedAt = 42;  // the caller's values are overwritten
  std::string id = f.store->Enqueue(t);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  std::optional<GenTask> got = f.store->GetWorkerTask("alice", id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "pending");
  EXPECT_EQ(got->createdAt, unixMillis(kStart));
  EXPECT_EQ(got->updatedAt, unixMillis(kStart));
  EXPECT_FALSE(got->results);
  EXPECT_FALSE(f.store->GetWorkerTask("bob", id)) << "lookups are per owner";
  EXPECT_EQ(f.store->Enqueue(task("alice", "given")), "given");
}

TEST(GenTaskStore, The501stPendingTaskDropsOnlyTheOldestPendingOne) {
  Fixture f;
  // The running and the finished task are older than every pending one, so a cap that went by age
  // or list position alone would drop them first.
  std::string running = f.store->Enqueue(task("alice"));
  ASSERT_TRUE(f.store->Claim("alice", running));
  std::string done = f.store->Enqueue(task("alice"));
  ASSERT_TRUE(f.store->Complete("alice", done, {{"cover", "/u.png"}}, {}));
  std::vector<std::string> pending;
  for (int i = 0; i < 501; ++i) {
    // Gives every task its own createdAt, so the oldest-first order of PendingByOwner has just one
    // right answer.
    f.clock.advance(milliseconds(1));
    pending.push_back(f.store->Enqueue(task("alice")));
  }
  // The 501st Enqueue leaves one too many, so pending[0] goes and pending[1] to pending[500] make
  // up the 500.
  EXPECT_EQ(statusOf(*f.store, "alice", pending[0]), "missing");
  EXPECT_EQ(statusOf(*f.store, "alice", pending[1]), "pending");
  EXPECT_EQ(statusOf(*f.store, "alice", pending[500]), "pending");
  EXPECT_EQ(statusOf(*f.store, "alice", running), "running");
  EXPECT_EQ(statusOf(*f.store, "alice", done), "done");
  std::vector<GenTask> out = f.store->PendingByOwner("alice");
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.front().id, pending[1]);
  EXPECT_EQ(out.back().id, pending[500]);
}

// The limit is 3,600,000 ms, or 60 minutes; the cases sit one minute to either side of it.
TEST(GenTaskStore, ARunningTaskSilentForOverAnHourIsHandedOutAgain) {
  struct Case {
    minutes silent;
    bool retaken;
  } cases[] = {{minutes(59), false}, {minutes(61), true}};
  for (const Case& c : cases) {
    Fixture f;
    std::string id = f.store->Enqueue(task("alice"));
    ASSERT_TRUE(f.store->Claim("alice", id));
    f.clock.advance(c.silent);
    // This call changes state: it is what turns the silent task back to pending, not a timer.
    std::vector<GenTask> out = f.store->PendingByOwner("alice");
    ASSERT_EQ(out.size(), c.retaken ? 1u : 0u) << c.silent.count();
    if (c.retaken) {
      EXPECT_EQ(out[0].status, "pending");
      // The fresh updatedAt restarts the hour. With the old one the task would already count as
      // stale and the next pruning would forget it.
      EXPECT_EQ(out[0].updatedAt, unixMillis(f.clock.now()));
      EXPECT_TRUE(f.store->Claim("alice", id)) << "claimable again";
    } else {
      EXPECT_EQ(statusOf(*f.store, "alice", id), "running");
    }
  }
}

TEST(GenTaskStore, StaleUnfinishedTasksGoAtTheNextCompletionOfTheOwner) {
  Fixture f;
  std::string old = f.store->Enqueue(task("alice"));
  std::string other = f.store->Enqueue(task("bob"));
  f.clock.advance(minutes(30));
  std::string young = f.store->Enqueue(task("alice"));
  f.clock.advance(minutes(31));  // old: 61 minutes, young: 31
  // By now the first task is over the hour, yet Enqueue only applies the cap on pending tasks and
  // does not look at age.
  std::string now = f.store->Enqueue(task("alice"));
  EXPECT_EQ(statusOf(*f.store, "alice", old), "pending") << "nothing prunes before a completion";
  ASSERT_TRUE(f.store->Complete("alice", now, {{"cover", "/c.png"}}, {}));
  EXPECT_EQ(statusOf(*f.store, "alice", old), "missing");
  EXPECT_EQ(statusOf(*f.store, "alice", young), "pending");
  EXPECT_EQ(statusOf(*f.store, "bob", other), "pending") << "only the completing owner is pruned";
}

TEST(GenTaskStore, LoadingPrunesAndRewritesOnlyWhenSomethingWent) {
  struct Case {
    minutes age;
    bool kept;
  } cases[] = {{minutes(59), true}, {minutes(61), false}};
  for (const Case& c : cases) {
    Fixture f;
    std::string id = f.store->Enqueue(task("alice"));
    // With the flusher waiting an hour, this is the write that puts the task into the file;
    // without it the reopened store would start empty.
    f.store->Close();
    f.clock.advance(c.age);
    f.open();
    EXPECT_EQ(statusOf(*f.store, "alice", id), c.kept ? "pending" : "missing") << c.age.count();
    // The count belongs to the reopened store, so the write by Close() above is not in it. The
    // rewrite after pruning happens before the factory returns, hence no waiting here.
    EXPECT_EQ(f.store->writes(), c.kept ? 0 : 1) << c.age.count();
    if (!c.kept) {
      Result<std::string> file = readFile(f.file());
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(*file, R"({"alice":[]})") << "an owner whose tasks all went keeps an empty list";
    }
  }
}

TEST(GenTaskStore, CompletionKeepsTheLatest200FinishedTasks) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    f.clock.advance(milliseconds(1));
    ids.push_back(f.store->Enqueue(task("alice")));
  }
  std::string live = f.store->Enqueue(task("alice"));
  // Completes straight from pending, without Claim, since Complete does not check the previous
  // state. The 201st completion makes 201 finished tasks, so ids[0] goes; the live task does not
  // count towards the 200.
  for (const std::string& id : ids) ASSERT_TRUE(f.store->Complete("alice", id, {{"cover", "/x.png"}}, {}));
  EXPECT_EQ(statusOf(*f.store, "alice", ids[0]), "missing");
  EXPECT_EQ(statusOf(*f.store, "alice", ids[1]), "done");
  EXPECT_EQ(statusOf(*f.store, "alice", ids[200]), "done");
  EXPECT_EQ(statusOf(*f.store, "alice", live), "pending");
}

// Tells list order from creation order. t0 is first in the list but the newest, t249 last but the
// oldest. Keeping the last 200 positions leaves t50 to t249, although t0 to t49 were created
// later; sorting the rest by createdAt then puts t249 first and t50 last.
TEST(GenTaskStore, AFileWith250FinishedTasksKeepsTheLast200InListOrderSortedByCreation) {
  Fixture f;
  f.store.reset();
  // List order and creation order differ: createdAt runs backwards.
  std::string doc = R"({"alice":[)";
  for (int i = 0; i < 250; ++i) {
    if (i) doc += ",";
    // Only the fields this test needs are written; a record that lacks the others still loads.
    doc += R"({"id":"t)" + std::to_string(i) + R"(","owner":"alice","status":"done","createdAt":)" +
           std::to_string(unixMillis(kStart) - i) + "}";
  }
  doc += "]}";
  writeFile(f.file(), doc);
  f.open();
  EXPECT_FALSE(f.store->GetWorkerTask("alice", "t49"));
  EXPECT_TRUE(f.store->GetWorkerTask("alice", "t50"));
  Result<std::string> file = readFile(f.file());
  ASSERT_TRUE(file.ok());
  size_t first = file->find(R"("id":"t249")"), last = file->find(R"("id":"t50")");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last) << "re-sorted by createdAt ascending";
  // The quotes are part of the search, so "t49" cannot match inside "t249".
  EXPECT_EQ(file->find(R"("id":"t49")"), std::string::npos);
}

TEST(GenTaskStore, CompleteSetsTheStatusByTheMaps) {
  // An expected "earlier" means that Complete left the error text alone. SlotMap is sorted by key,
  // so in the third case the empty text of "0" comes before the one of "1" and has to be passed
  // over.
  struct Case {
    const char* name;
    SlotMap results, errors;
    const char* status;
    const char* error;
  } cases[] = {
      {"two empty errors", {}, {{"cover", ""}, {"0", ""}}, "failed", "生成失败"},
      {"one error text", {}, {{"cover", "额度不足"}}, "failed", "额度不足"},
      {"the non-empty text is chosen", {}, {{"0", ""}, {"1", "超时"}}, "failed", "超时"},
      {"a result and an error", {{"cover", "/c.png"}}, {{"0", "超时"}}, "done", "earlier"},
      {"both empty", {}, {}, "done", "earlier"},
  };
  for (const Case& c : cases) {
    Fixture f;
    GenTask t = task("alice");
    t.error = "earlier";
    std::string id = f.store->Enqueue(t);
    // Moves the clock off the creation time, so the updatedAt check proves that Complete set it.
    f.clock.advance(milliseconds(5));
    ASSERT_TRUE(f.store->Complete("alice", id, c.results, c.errors)) << c.name;
    std::optional<GenTask> got = f.store->Get("alice", id);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->error, c.error) << c.name;
    EXPECT_EQ(got->results, c.results) << c.name;
    EXPECT_EQ(got->errors, c.errors) << c.name;
    EXPECT_EQ(got->updatedAt, unixMillis(kStart) + 5) << c.name;
    EXPECT_FALSE(got->relays) << "client copies carry no relays";
  }
  Fixture f;
  EXPECT_FALSE(f.store->Complete("alice", "nope", {{"cover", "/c.png"}}, {}));
}

TEST(GenTaskStore, ClaimTakesOnlyPendingTasks) {
  Fixture f;
  std::string running = f.store->Enqueue(task("alice"));
  ASSERT_TRUE(f.store->Claim("alice", running));
  std::string done = f.store->Enqueue(task("alice"));
  ASSERT_TRUE(f.store->Complete("alice", done, {{"cover", "/c.png"}}, {}));
  // Without this step a refused Claim that still touched updatedAt would write the same value and
  // go unnoticed.
  f.clock.advance(minutes(1));
  for (const std::string& id : {running, done, std::string("missing")}) {
    std::optional<GenTask> before = f.store->GetWorkerTask("alice", id);
    EXPECT_FALSE(f.store->Claim("alice", id)) << id;
    std::optional<GenTask> after = f.store->GetWorkerTask("alice", id);
    // Compares the whole record, so a change to any serialized field shows. For the missing id
    // both sides are empty.
    EXPECT_EQ(json::marshalOrEmpty(before), json::marshalOrEmpty(after)) << id;
  }
  EXPECT_FALSE(f.store->Claim("bob", running)) << "another owner's task";
}

TEST(GenTaskStore, TheFileIsCompactSortedByOwnerAndHoldsNoRelayKey) {
  Fixture f(milliseconds(20));
  // Enqueued in reverse order, so "amy" coming first in the file is due to sorting by owner.
  std::string z = f.store->Enqueue(task("zed"));
  std::string a = f.store->Enqueue(task("amy"));
  ASSERT_TRUE(waitForWrites(*f.store, 1));
  Result<std::string> file = readFile(f.file());
  ASSERT_TRUE(file.ok());
  // rfind with position 0 can only match at the start, which makes this a prefix check. It also
  // pins the order of the first keys.
  EXPECT_EQ(file->rfind(R"({"amy":[{"id":")" + a + R"(","owner":"amy","productId":"p-1","slots":[)", 0), 0u) << *file;
  EXPECT_LT(file->find("\"amy\""), file->find("\"zed\""));
  EXPECT_EQ(file->find('\n'), std::string::npos) << "compact";
  EXPECT_EQ(file->find("SECRET"), std::string::npos) << *file;
  // Only the key's value is blanked; the field itself, the relay's name and its address stay.
  EXPECT_NE(file->find(R"("relays":[{"name":"主","baseUrl":"https://relay.example/v1","apiKey":""}])"),
            std::string::npos)
      << *file;
  EXPECT_EQ(f.store->GetWorkerTask("zed", z)->relays->at(0).apiKey, "SECRET-key") << "memory keeps the key";

  f.store->Close();
  f.open();
  std::optional<GenTask> back = f.store->GetWorkerTask("zed", z);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slots.at(0).prompt, "白底主图");
  EXPECT_EQ(back->relays->at(0).baseUrl, "https://relay.example/v1");
  // Keys do not survive a restart: a reloaded task still lists its relays, but with empty keys.
  EXPECT_EQ(back->relays->at(0).apiKey, "");
  EXPECT_EQ(back->createdAt, unixMillis(kStart));
}

// While the flusher sleeps, at most one further signal can wait, so 50 changes need one write,
// plus a second if some came after the first was taken up.
TEST(GenTaskStore, ABurstOfChangesIsWrittenOnceOrTwice) {
  Fixture f(milliseconds(100));
  for (int i = 0; i < 50; ++i) f.store->Enqueue(task("alice"));
  ASSERT_TRUE(waitForWrites(*f.store, 1));
  // Three flush delays, long enough for a trailing write to be counted before the check.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LE(f.store->writes(), 2);
}

TEST(GenTaskStore, ADoubleCloseWritesOnce) {
  Fixture f;
  std::string id = f.store->Enqueue(task("alice"));
  f.store->Close();
  f.store->Close();
  EXPECT_EQ(f.store->writes(), 1);
  Result<std::string> file = readFile(f.file());
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find(id), std::string::npos);
}

TEST(GenTaskStore, DeleteRemovesTheOwnersList) {
  Fixture f(milliseconds(10));
  f.store->Delete("nobody");
  // Six flush delays: a signal sent by mistake would have led to a write by now.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(f.store->writes(), 0) << "nothing removed, nothing written";
  std::string id = f.store->Enqueue(task("alice"));
  std::string kept = f.store->Enqueue(task("bob"));
  ASSERT_TRUE(waitForWrites(*f.store, 1));
  int64_t before = f.store->writes();
  f.store->Delete("alice");
  ASSERT_TRUE(waitForWrites(*f.store, before + 1));
  EXPECT_FALSE(f.store->GetWorkerTask("alice", id));
  Result<std::string> file = readFile(f.file());
  ASSERT_TRUE(file.ok());
  // Delete takes the owner's key out of the file, whereas pruning every task of an owner leaves
  // the key with an empty list.
  EXPECT_EQ(file->find("\"alice\""), std::string::npos) << *file;
  EXPECT_NE(file->find(kept), std::string::npos);
}

TEST(GenTaskStore, ADamagedFileIsBackedUpAndTheStoreStartsEmpty) {
  // Broken syntax, a valid but empty document, and valid JSON whose id has the wrong type. The
  // first and third count as damage and leave a ".bak"; "null" simply loads as no tasks.
  for (const char* bytes : {"{ broken", "null", R"({"alice":[{"id":7}]})"}) {
    Fixture f;
    f.store.reset();
    writeFile(f.file(), bytes);
    setLogSink([](std::string_view) {});
    f.open();
    // Reset before the ASSERT below, which leaves the test on failure and would otherwise keep the
    // log muted for later tests.
    setLogSink(nullptr);
    ASSERT_TRUE(f.store) << bytes;
    EXPECT_TRUE(f.store->PendingByOwner("alice").empty()) << bytes;
    bool isNull = std::string_view(bytes) == "null";
    EXPECT_EQ(std::filesystem::exists(f.file() + ".bak"), !isNull) << bytes;
  }
}

// Without the zero byte between owner and id both pairs would hash the same text, "abc", and share
// a lock.
TEST(GenTaskStore, CompletionLocksSeparateOwnerFromId) {
  // FNV-1a over "ab\0c" and "a\0bc" fall in different places (39 and 35).
  EXPECT_NE(&GenTaskStore::completionLock("ab", "c"), &GenTaskStore::completionLock("a", "bc"));
  // Repeated calls must give the same mutex, or two settlers of one task would not exclude each
  // other.
  EXPECT_EQ(&GenTaskStore::completionLock("ab", "c"), &GenTaskStore::completionLock("ab", "c"));
}

TEST(GenTaskRoute, AnswersOnlyTheCallersOwnTask) {
  TestBackend b;
  GenTask t = task("alice");
  std::string mine = b.server().genTasks->Enqueue(t);
  b.server().genTasks->Complete("alice", mine, {{"cover", "/api/v1/images/generated/p-1_cover.png"}}, {});
  std::string admins = b.server().genTasks->Enqueue(task("admin"));

  net::Response r = b.call("GET", "/api/v1/gen/task/" + mine, "", kMemberToken);
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so a field added to the answer, such as the owner or the relays,
  // fails here.
  EXPECT_EQ(r.body,
            R"({"status":"done","productId":"p-1","results":{"cover":"/api/v1/images/generated/p-1_cover.png"},)"
            R"("errors":{},"error":""})"
            "\n");

  r = b.call("GET", "/api/v1/gen/task/" + admins, "", kAdminToken);
  EXPECT_EQ(parsed(r.body)["status"], "pending");
  // Results stay null until completion, so a client can tell "not finished" from "finished without
  // results", which is an empty object.
  EXPECT_TRUE(parsed(r.body)["results"].is_null());

  struct Case {
    std::string id, token;
  } refused[] = {{admins, kMemberToken}, {mine, kAdminToken}, {"no-such-task", kMemberToken}};
  // Another owner's task is answered exactly like an unknown id, so the reply does not reveal that
  // it exists. The admin gets no exception.
  for (const Case& c : refused) {
    r = b.call("GET", "/api/v1/gen/task/" + c.id, "", c.token);
    EXPECT_EQ(r.status, 404) << c.id;
    EXPECT_EQ(r.body, "{\"error\":\"任务不存在\"}\n") << c.id;
  }
  EXPECT_EQ(b.call("GET", "/api/v1/gen/task/" + mine).status, 401);
}

TEST(GenTaskRoute, DeletingAnAccountRemovesItsTasks) {
  TestBackend b;
  std::string id = b.server().genTasks->Enqueue(task("alice"));
  std::string kept = b.server().genTasks->Enqueue(task("admin"));
  ASSERT_EQ(b.call("DELETE", "/api/v1/users/alice", "", kAdminToken).status, 200);
  EXPECT_FALSE(b.server().genTasks->GetWorkerTask("alice", id));
  EXPECT_TRUE(b.server().genTasks->GetWorkerTask("admin", kept));
}

TEST(GenTaskRoute, TheStopHooksWriteTheTaskFile) {
  TestBackend b;
  std::string id = b.server().genTasks->Enqueue(task("alice"));
  // Running the hooks by hand leaves the file written when the loop ends, so no wait for the
  // flusher is needed.
  for (auto& hook : b.server().persistHooks) hook();
  Result<std::string> file = readFile(b.dataFile("gen_tasks.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find(id), std::string::npos);
}

}  // namespace
}  // namespace kelo
