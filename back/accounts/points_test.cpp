// The points ledger, the relay balance and the points routes. The relay's
// usage endpoint is a fake peer on loopback.
#include "back/accounts/points.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "back/accounts/relay_balance.h"
#include "back/accounts/user_ai.h"
#include "back/server/server.h"
#include "back/server/wiring.h"
#include "back/testing/sync_fault.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/journal.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::LogCapture;
using testing::parsed;
using testing::SyncFault;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A test cannot use ASSERT here because the function returns a value, so a failed open is recorded
// by EXPECT and handed back as null; the callers go on to dereference the result.
std::unique_ptr<UserPointsStore> open(const TempDir& d) {
  Result<std::unique_ptr<UserPointsStore>> s = UserPointsStore::NewUserPointsStore(d.path());
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(Saturating, NeverWraps) {
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  // The lower end clamps as well: one below the smallest int64 stays the smallest instead of
  // turning into a large positive number.
  EXPECT_EQ(saturatingAdd(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturatingAdd(5, -7), -2);
  // The product is about one and a half times the largest int64, so the result is held at the
  // maximum.
  EXPECT_EQ(saturatingMul(kMax / 2, 3), kMax);
  EXPECT_EQ(saturatingMul(6, 7), 42);
}

// Runs one ledger through a sequence, so each expected balance depends on the calls before it. No
// price is ever set, so an image costs the default 10 points.
TEST(UserPointsStore, DeductOnceChargesATaskIdOnce) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 15, 0).ok());
  // Two images cost 20 but only 15 points are there. The charge still succeeds: it empties the
  // balance, counts only the 15 paid as spent and counts both images.
  ASSERT_TRUE(s->DeductOnce("amy", "t1", 2).ok());
  UserPoints p = s->Get("amy");
  EXPECT_EQ(p.points, 0);  // 20 due, 15 paid
  EXPECT_EQ(p.totalSpent, 15);
  EXPECT_EQ(p.totalImages, 2);
  EXPECT_TRUE(p.chargedTasks.empty());  // Get leaves them out

  ASSERT_TRUE(s->Adjust("amy", 100, 0).ok());
  // A repeated id answers OK rather than an error, so a caller may retry without special handling.
  // The balance staying at 100 shows that nothing more was taken, not even the 5 points left
  // unpaid the first time.
  ASSERT_TRUE(s->DeductOnce("amy", "t1", 2).ok());  // already charged
  EXPECT_EQ(s->Get("amy").points, 100);
  ASSERT_TRUE(s->DeductOnce("amy", "t2", 1).ok());
  EXPECT_EQ(s->Get("amy").points, 90);
  // With no id there is nothing to recognise a repeat by, so both calls charge 10 and the balance
  // goes from 90 to 70.
  ASSERT_TRUE(s->DeductOnce("amy", "", 1).ok());  // an empty id is never recorded
  ASSERT_TRUE(s->DeductOnce("amy", "", 1).ok());
  EXPECT_EQ(s->Get("amy").points, 70);
  // Zero images cost nothing and add nothing to totalImages. The total of 5 checked at the end is
  // 2 for t1, 1 for t2 and 1 for each charge without an id.
  ASSERT_TRUE(s->DeductOnce("amy", "t3", 0).ok());
  EXPECT_EQ(s->Get("amy").points, 70);

  // The charged ids survive a restart.
  auto again = open(d);
  // The first store is still open, so the second one can only know t2 from what was already on
  // disk when the charge returned.
  ASSERT_TRUE(again->DeductOnce("amy", "t2", 1).ok());
  EXPECT_EQ(again->Get("amy").points, 70);
  EXPECT_EQ(again->Get("amy").totalImages, 5);
}

TEST(UserPointsStore, FileHoldsSortedUsersAndTasks) {
  TempDir d;
  // A fixed clock makes the charge times predictable. It is set in milliseconds while the file
  // stores seconds, so 1'765'000'000'000 appears below as 1765000000.
  FakeClock clock(fromUnixMillis(1'765'000'000'000));
  auto s = std::move(UserPointsStore::NewUserPointsStore(d.path(), clock).value());
  ASSERT_TRUE(s->Adjust("zed", 5, 0).ok());
  // Amy was never granted anything: her first charge creates the ledger, with 0 points and the
  // default price. Ids go in as b then a, and zed before amy, so the order in the file comes from
  // sorting and not from insertion.
  ASSERT_TRUE(s->DeductOnce("amy", "b", 0 + 1).ok());
  ASSERT_TRUE(s->DeductOnce("amy", "a", 1).ok());
  s.reset();  // closing rewrites the file from the journal
  EXPECT_EQ(*readFile(d.file("user_points.json")),
            "{\n"
            "  \"amy\": {\n"
            "    \"chargedTasks\": {\n"
            "      \"a\": 1765000000,\n"
            "      \"b\": 1765000000\n"
            "    },\n"
            "    \"points\": 0,\n"
            "    \"pointsPerImage\": 10,\n"
            "    \"totalSpent\": 0,\n"
            "    \"totalImages\": 2\n"
            "  },\n"
            "  \"zed\": {\n"
            "    \"points\": 5,\n"
            "    \"pointsPerImage\": 10,\n"
            "    \"totalSpent\": 0,\n"
            "    \"totalImages\": 0\n"
            "  }\n"
            "}");
}

// A charge whose line was not written is taken back, task id and all, so its
// retry is charged; the failed line and the one undoing it reach the disk
// with the retry, and a restart replays all three to the same ledger.
TEST(UserPointsStore, AFailedChargeIsTakenBackAndItsRetryChargesOnce) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 50, 0).ok());
  LogCapture log;
  SyncFault disk("user_points.journal");
  // The second round proves that the id was taken back too. Had t1 stayed recorded after the first
  // failure, the second call would count as a repeat and answer OK.
  for (int i = 0; i < 2; ++i) {
    Status st = s->DeductOnce("amy", "t1", 2);
    EXPECT_FALSE(st.ok());
    // A charge that could not be saved must not look like a bad request; the exact code is left
    // open here.
    EXPECT_NE(st.code(), Code::kInvalid);
    UserPoints p = s->Get("amy");
    EXPECT_EQ(p.points, 50);
    EXPECT_EQ(p.totalSpent, 0);
    EXPECT_EQ(p.totalImages, 0);
  }
  disk.mend();
  // The first call after the mend takes 2 × 10 points, from 50 to 30, and the second is recognised
  // as a repeat.
  ASSERT_TRUE(s->DeductOnce("amy", "t1", 2).ok());
  ASSERT_TRUE(s->DeductOnce("amy", "t1", 2).ok());
  EXPECT_EQ(s->Get("amy").points, 30) << "charged once";
  // The first store stays open, so this reads what the journal holds and not what a clean close
  // would have written.
  UserPoints again = open(d)->Get("amy");
  EXPECT_EQ(again.points, 30) << "what a restart loads";
  EXPECT_EQ(again.totalImages, 2);
}

// A grant behaves unlike a charge when the disk fails: the change stays in memory and is reported
// as not saved.
TEST(UserPointsStore, AFailedGrantIsKeptAndTheNextWriteCarriesIt) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 50, 0).ok());
  LogCapture log;
  SyncFault disk("user_points.journal");
  // The status carries the warning while the new balance already counts. A caller that took
  // kNotSaved for "not done" and sent the grant again would end at 250 points instead of 150.
  Result<UserPoints> failed = s->Adjust("amy", 100, 20);
  EXPECT_EQ(failed.status().code(), Code::kNotSaved);
  EXPECT_EQ(s->Get("amy").points, 150);
  EXPECT_EQ(s->Get("amy").pointsPerImage, 20);
  disk.mend();
  // The write that succeeds is for another user, which shows that waiting lines belong to the
  // whole journal and not to the user whose change failed.
  ASSERT_TRUE(s->Adjust("cat", 1, 0).ok());
  auto again = open(d);
  EXPECT_EQ(again->Get("amy").points, 150);
  EXPECT_EQ(again->Get("amy").pointsPerImage, 20);
}

TEST(UserPointsStore, AdjustRules) {
  TempDir d;
  auto s = open(d);
  // The rows run in order on one ledger, so each starts from the balance and price the row above
  // left. Moving or adding a row changes what the later ones must expect.
  struct Case {
    const char* what;
    int64_t add, perImage;
    int64_t points, price;
  } cases[] = {
      {"grant", 50, 0, 50, 10},
      {"take more than there is", -1000, 0, 0, 10},
      {"price 0 keeps the price", 7, 0, 7, 10},
      {"set the price", 0, 25, 7, 25},
      {"negative price ignored", 0, -3, 7, 25},
      {"no wrap at the top", kMax, 0, kMax, 25},
  };
  for (const Case& c : cases) {
    Result<UserPoints> p = s->Adjust("amy", c.add, c.perImage);
    // Stops at the first failure, because every later row builds on this one.
    ASSERT_TRUE(p.ok()) << c.what;
    EXPECT_EQ(p->points, c.points) << c.what;
    EXPECT_EQ(p->pointsPerImage, c.price) << c.what;
  }
}

// The cost, three times half the int64 range, must saturate. With wrapping arithmetic it would
// come out negative, and subtracting it would add points. Held at the maximum, it is simply more
// than the 40 points there are, so all 40 are taken and the three images count in full.
TEST(UserPointsStore, HugeChargeTakesWhatIsLeft) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 40, kMax / 2).ok());
  ASSERT_TRUE(s->DeductOnce("amy", "t", 3).ok());
  UserPoints p = s->Get("amy");
  EXPECT_EQ(p.points, 0);
  EXPECT_EQ(p.totalSpent, 40);
  EXPECT_EQ(p.totalImages, 3);
}

// A ledger file that does not parse must not keep the store from opening. The unreadable bytes are
// kept beside it under .bak, so the old content is not lost when the file is next rewritten.
TEST(UserPointsStore, DamagedFileStartsEmptyWithABackup) {
  TempDir d;
  writeFile(d.file("user_points.json"), "{");
  LogCapture log;
  auto s = open(d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("amy").points, 0);
  EXPECT_EQ(*readFile(d.file("user_points.json.bak")), "{");
}

// Older files hold true where a charge time now stands. Such an id must still count as charged:
// old takes nothing and leaves 50, while new takes 10.
TEST(UserPointsStore, FilesFromBeforeChargeTimesStillChargeOnce) {
  TempDir d;
  writeFile(d.file("user_points.json"), R"({"amy":{"chargedTasks":{"old":true},"points":50,"pointsPerImage":10,
                                             "totalSpent":0,"totalImages":0}})");
  auto s = open(d);
  ASSERT_TRUE(s->DeductOnce("amy", "old", 1).ok());
  EXPECT_EQ(s->Get("amy").points, 50);
  ASSERT_TRUE(s->DeductOnce("amy", "new", 1).ok());
  EXPECT_EQ(s->Get("amy").points, 40);
  // Reopening checks that the id without a time and the one with a time both outlast a restart,
  // since neither may be charged again.
  auto again = open(d);
  ASSERT_TRUE(again->DeductOnce("amy", "old", 1).ok());
  ASSERT_TRUE(again->DeductOnce("amy", "new", 1).ok());
  EXPECT_EQ(again->Get("amy").points, 40);
}

TEST(UserPointsStore, AMemberKeepsOnlyTheNewestChargedIds) {
  TempDir d;
  FakeClock clock(fromUnixMillis(1'765'000'000'000));
  // The same moment as the clock above, in the seconds the file uses.
  const int64_t now = 1'765'000'000;
  std::string tasks;
  // The bound is inclusive, so the file starts with one id more than the limit. Times rise by a
  // second per id from t0, and the oldest is 20000 seconds, under six hours, before now, so ids
  // are dropped for their number and not for their age.
  for (size_t i = 0; i <= kMaxChargedTasksPerUser; ++i)
    tasks += (i ? "," : "") + fmt::format(R"("t{}":{})", i, now - 20000 + int64_t(i));
  writeFile(d.file("user_points.json"),
            R"({"amy":{"chargedTasks":{)" + tasks + R"(},"points":50,"pointsPerImage":10}})");
  // Opened directly because the open helper takes no clock, and the new charge must be later than
  // the seeded ones.
  Result<std::unique_ptr<UserPointsStore>> s = UserPointsStore::NewUserPointsStore(d.path(), clock);
  ASSERT_TRUE(s.ok());
  // One more id makes the limit plus two, so exactly t0 and t1 have to go and t2 is the oldest one
  // left.
  ASSERT_TRUE((*s)->DeductOnce("amy", "latest", 1).ok());
  // The ids never come out through Get, so the test has the store write its file and looks there.
  ASSERT_TRUE((*s)->Compact().ok());
  Result<json::Value> file = json::parse(*readFile(d.file("user_points.json")));
  ASSERT_TRUE(file.ok());
  const json::Value& kept = (*file)["amy"]["chargedTasks"];
  EXPECT_EQ(kept.size(), kMaxChargedTasksPerUser);
  EXPECT_TRUE(kept.contains("latest"));
  // The oldest go first.
  EXPECT_FALSE(kept.contains("t0"));
  EXPECT_FALSE(kept.contains("t1"));
  EXPECT_TRUE(kept.contains("t2"));
  EXPECT_EQ(kept["latest"], now);
}

// A change is one journal line; the file is left alone until a rewrite, and a
// reopen replays the journal over it.
TEST(UserPointsStore, ChangesAreJournalLinesAndTheFileIsRewrittenFromMemory) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 100, 0).ok());
  ASSERT_TRUE(s->DeductOnce("amy", "t1", 2).ok());
  ASSERT_TRUE(s->Adjust("bob", 7, 0).ok());
  // A deletion is journalled like any other change. Without its line, a replay would bring bob
  // back with his 7 points.
  s->Delete("bob");
  EXPECT_FALSE(std::filesystem::exists(d.file("user_points.json")));
  std::string journal = *readFile(d.file("user_points.journal"));
  // Two grants, one charge and one deletion make four lines.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4);

  auto again = open(d);
  EXPECT_EQ(again->Get("amy").points, 80);
  EXPECT_EQ(again->Get("bob").points, 0);
  ASSERT_TRUE(again->DeductOnce("amy", "t1", 2).ok());  // still charged
  EXPECT_EQ(again->Get("amy").points, 80);
  // The rewrite moves everything into the file and leaves the journal empty, so the charged id
  // must now be in the file or t1 could be charged again.
  ASSERT_TRUE(again->Compact().ok());
  EXPECT_EQ(*readFile(d.file("user_points.journal")), "");
  EXPECT_NE(readFile(d.file("user_points.json"))->find("\"t1\""), std::string::npos);
  EXPECT_EQ(open(d)->Get("amy").points, 80);
}

TEST(UserPointsStore, ATornLastJournalLineIsCutAndTheChangesBeforeItKept) {
  TempDir d;
  auto first = open(d);
  ASSERT_TRUE(first->Adjust("amy", 100, 0).ok());
  ASSERT_TRUE(first->DeductOnce("amy", "t1", 1).ok());
  // Taken before the store closes, because closing folds the journal into the file.
  std::string good = *readFile(d.file("user_points.journal"));
  first.reset();
  // Closing has just written this file. Removing it makes the journal the only source, so the 90
  // points below can only come from replaying its lines.
  std::filesystem::remove(d.file("user_points.json"));
  // Appends the first 12 bytes of a valid line, as if the process had stopped in the middle of a
  // write. Had the line been applied, amy would have 1 point.
  writeFile(d.file("user_points.journal"), good + journalLine(R"({"user":"amy","points":1})").substr(0, 12));
  LogCapture log;
  auto s = open(d);
  EXPECT_EQ(s->Get("amy").points, 90);
  EXPECT_TRUE(log.contains("【数据损坏】"));
  // The torn bytes are removed from the journal itself and not just skipped, so the next line does
  // not get glued to them.
  EXPECT_EQ(*readFile(d.file("user_points.journal")), good);
}

// The lines of failed charges stay queued behind the lines that take them
// back; the next write carries both, so a restart finds nothing charged and
// the task's retry is charged.
TEST(UserPointsStore, FailedChargesWrittenLaterAreTakenBackAfterARestart) {
  TempDir d;
  auto s = open(d);
  ASSERT_TRUE(s->Adjust("amy", 50, 0).ok());
  {
    LogCapture log;
    // The fault ends with this block, so the grant that follows it can be written.
    SyncFault disk("user_points.journal");
    EXPECT_FALSE(s->DeductOnce("amy", "t1", 2).ok());
    // Bob has no ledger yet, so this covers taking back a charge that would have been a user's
    // first.
    EXPECT_FALSE(s->DeductOnce("bob", "t9", 1).ok());
  }
  ASSERT_TRUE(s->Adjust("cat", 1, 0).ok());  // the next write carries the queued lines
  auto again = open(d);
  EXPECT_EQ(again->Get("amy").points, 50);
  EXPECT_EQ(again->Get("amy").totalImages, 0);
  EXPECT_EQ(again->Get("bob").totalImages, 0);
  EXPECT_EQ(again->Get("cat").points, 1);
  // The balance alone would not show whether t1 was still recorded. That this charge takes 20
  // points proves the id was taken back on disk as well.
  ASSERT_TRUE(again->DeductOnce("amy", "t1", 2).ok());
  EXPECT_EQ(again->Get("amy").points, 30);
}

TEST(UsageEndpoint, Forms) {
  // The rows cover surrounding spaces, repeated slashes, a base without /v1 and one with another
  // path. The last row holds because the default base itself ends in /v1.
  struct Case {
    const char* base;
    std::string want;
  } cases[] = {
      {"https://relay.example/v1/", "https://relay.example/v1/usage"},
      {"  https://relay.example/v1//  ", "https://relay.example/v1/usage"},
      {"https://relay.example", "https://relay.example/v1/usage"},
      {"https://relay.example/api/", "https://relay.example/api/v1/usage"},
      {"", std::string(kDefaultImageBaseURL) + "/usage"},
  };
  for (const Case& c : cases) EXPECT_EQ(usageEndpoint(c.base), c.want) << c.base;
}

TEST(FetchRelayUsage, SendsTheTrimmedKeyAndReadsTheAnswer) {
  FakePeer relay;
  relay.on("GET", "/v1/usage",
           FakePeer::json(200, R"({"remaining":0,"balance":3.5,"unit":"USD","planName":"pro","extra":1,
               "daily_usage":[{"date":"2026-01-01","requests":3,"cost":0.5,"actual_cost":0.4}]})"));
  // The key has spaces around it and the base a trailing slash, so the request succeeds only if
  // both are cleaned up.
  Result<RelayUsage> u = fetchRelayUsageTimeout({"r", relay.url() + "/", "  sk-abc  "}, std::chrono::seconds(5));
  ASSERT_TRUE(u.ok()) << u.status().message();
  // The answer has remaining at 0 and balance at 3.5: a zero in the first must not hide the
  // second.
  EXPECT_EQ(u->amount(), 3.5);
  EXPECT_EQ(u->unit, "USD");
  ASSERT_TRUE(u->daily_usage);
  EXPECT_EQ(u->daily_usage->at(0).requests, 3);
  // A list the relay did not send stays unset, which is different from one it sent empty.
  EXPECT_FALSE(u->model_stats);
  ASSERT_EQ(relay.requestCount(), 1u);
  EXPECT_EQ(relay.requests()[0].headers.get("Authorization"), "Bearer sk-abc");
}

TEST(FetchRelayUsage, Errors) {
  FakePeer relay;
  // The body is 50 bytes longer than the part an error may quote, so the cut can be seen.
  relay.on("GET", "/bad/v1/usage", FakePeer::text(500, "text/plain", std::string(250, 'x')));
  relay.on("GET", "/junk/v1/usage", FakePeer::text(200, "text/plain", "not json"));
  int closedPort;
  {
    // The peer takes a free port and gives it up at the end of the block, which leaves a port
    // number where nothing listens.
    FakePeer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string base, key;
    // Only the start is compared, because the rest of some messages comes from the network layer
    // or the JSON parser.
    std::string error;  // prefix
  } cases[] = {
      {relay.url(), "  ", "该账号未配置中转站 API Key"},
      {relay.url() + "/bad", "k", "查询余额 HTTP 500：" + std::string(200, 'x')},
      {relay.url() + "/junk", "k", "解析余额返回失败："},
      {"http://127.0.0.1:" + std::to_string(closedPort), "k", "查询中转站余额失败："},
  };
  for (const Case& c : cases) {
    Result<RelayUsage> u = fetchRelayUsageTimeout({"r", c.base, c.key}, std::chrono::seconds(5));
    ASSERT_FALSE(u.ok()) << c.base;
    EXPECT_EQ(u.status().message().rfind(c.error, 0), 0u) << u.status().message();
  }
  // The HTTP error carries exactly the first 200 bytes of the body.
  Result<RelayUsage> u = fetchRelayUsageTimeout({"r", relay.url() + "/bad", "k"}, std::chrono::seconds(5));
  // The table above would also accept a message with the whole 250-byte body, since it checks a
  // prefix; full equality is what proves the cut.
  EXPECT_EQ(u.status().message(), "查询余额 HTTP 500：" + std::string(200, 'x'));
}

// A backend whose server relay is the fake, with a clock the test moves.
struct RelayBackend {
  // The relay's address is known only once the fake peer is running, so the configuration is
  // filled in afterwards, under the lock that guards it.
  explicit RelayBackend(std::chrono::milliseconds ledgerTimeout = std::chrono::seconds(4))
      : clock(std::chrono::system_clock::now()), backend(options(clock, ledgerTimeout)) {
    std::lock_guard<std::mutex> lock(backend.server().cfgMu);
    backend.server().cfg.relays = std::vector<RelayConfig>{{"relay", relay.url() + "/v1", "sk-relay"}};
  }
  // Static because it runs while the members are still being built. It stores the clock's address,
  // so it must be given the member and not a temporary.
  static TestBackendOptions options(const FakeClock& c, std::chrono::milliseconds ledgerTimeout) {
    TestBackendOptions o;
    o.server.clock = &c;
    o.server.ledgerRelayTimeout = ledgerTimeout;
    return o;
  }
  // The order of these members matters: the backend points at the clock and calls the relay, so it
  // is built last and destroyed first.
  FakeClock clock;
  FakePeer relay;
  TestBackend backend;
};

TEST(CheckBalance, MemberNeedsCountTimesPrice) {
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 20, 0).ok());
  // Two images cost exactly the 20 points there are; an exact match is enough.
  EXPECT_TRUE(checkBalance(b.server().contexts().accounts.balance, "alice", false, 2).ok());
  EXPECT_TRUE(checkBalance(b.server().contexts().accounts.balance, "alice", false, 0).ok());  // one image
  Status st = checkBalance(b.server().contexts().accounts.balance, "alice", false, 3);
  EXPECT_EQ(st.message(), "积分不足：当前 20 积分，本次生成 3 张需 30 积分");
  // A product past the int64 range can never be paid.
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", kMax, kMax / 2).ok());
  // The balance is now the largest int64, and the clamped cost is the same number. Comparing the
  // two would let the charge pass, so the overflow itself has to refuse it.
  EXPECT_FALSE(checkBalance(b.server().contexts().accounts.balance, "alice", false, 3).ok());
}

TEST(CheckBalance, AdministratorNeedsRelayBalance) {
  RelayBackend rb;
  rb.relay.on("GET", "/v1/usage", FakePeer::json(200, R"({"remaining":0.02})"));
  // Each image is reckoned at 0.01, so two need exactly the 0.02 left. The check asks the relay on
  // every call, which is why the new answers set below take effect at once.
  EXPECT_TRUE(checkBalance(rb.backend.server().contexts().accounts.balance, "admin", true, 2).ok());
  EXPECT_EQ(checkBalance(rb.backend.server().contexts().accounts.balance, "admin", true, 3).message(),
            "余额不足：中转站剩余 0.02，本次生成 3 张约需 0.03");
  // A balance that matches to the cent must pass, and this holds only if the need for three images
  // is computed as the very same double as 0.03.
  rb.relay.on("GET", "/v1/usage", FakePeer::json(200, R"({"remaining":0.03})"));
  EXPECT_TRUE(checkBalance(rb.backend.server().contexts().accounts.balance, "admin", true, 3).ok());
  // A relay that cannot be asked never blocks the administrator.
  rb.relay.on("GET", "/v1/usage", FakePeer::json(500, "{}"));
  // 300 images would need 3.00, more than any balance the fake has given, so passing means the
  // failed query was let through.
  EXPECT_TRUE(checkBalance(rb.backend.server().contexts().accounts.balance, "admin", true, 300).ok());
}

TEST(PointsRoutes, PutGrantsAndAnswersTheLedgerView) {
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 50, 0).ok());
  // The value is a change and not a new total: 50 less 1000 stops at 0.
  net::Response res = b.call("PUT", "/api/v1/users/alice/points", R"({"add":-1000})", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // The server has only the legacy relay without a key: the relay keys stay out.
  EXPECT_EQ(parsed(res.body), parsed(R"({"ok":true,"username":"alice","isLedger":true,"points":0,
                                       "pointsPerImage":10,"totalSpent":0,"totalImages":0})"));
  res = b.call("PUT", "/api/v1/users/alice/points", R"({"add":30,"pointsPerImage":0})", kAdminToken);
  EXPECT_EQ(parsed(res.body)["points"], 30);
  EXPECT_EQ(parsed(res.body)["pointsPerImage"], 10);
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/users/alice/points", "", kAdminToken).body)["points"], 30);
}

// Roles and unknown users are refused first, then amounts of the wrong type: neither the string
// "5" nor 1.5 is converted to a whole number.
TEST(PointsRoutes, Refusals) {
  TestBackend b;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* token;
    int status;
    const char* error;  // prefix
  } cases[] = {
      {"GET", "/api/v1/users/alice/points", "", kMemberToken, 403, "仅管理员可操作"},
      {"PUT", "/api/v1/users/alice/points", R"({"add":5})", kMemberToken, 403, "仅管理员可操作"},
      {"GET", "/api/v1/users/nobody/points", "", kAdminToken, 404, "用户不存在"},
      {"PUT", "/api/v1/users/nobody/points", R"({"add":5})", kAdminToken, 404, "用户不存在"},
      {"PUT", "/api/v1/users/alice/points", R"({"add":"5"})", kAdminToken, 400, "请求体 JSON 解析失败："},
      {"PUT", "/api/v1/users/alice/points", R"({"add":1.5})", kAdminToken, 400, "请求体 JSON 解析失败："},
  };
  for (const Case& c : cases) {
    net::Response res = b.call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    std::string error = parsed(res.body)["error"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  // Checked once at the end: none of the refused grants for alice may have left a trace.
  EXPECT_EQ(b.server().userPoints->Get("alice").points, 0);
}

TEST(PointsRoutes, DeletingTheUserRemovesTheLedger) {
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 5, 0).ok());
  ASSERT_EQ(b.call("DELETE", "/api/v1/users/alice", "", kAdminToken).status, 200);
  // The deletion may so far be only a journal line, so the file is rewritten before it is
  // searched.
  ASSERT_TRUE(b.server().userPoints->Compact().ok());
  EXPECT_EQ(readFile(b.dataFile("user_points.json"))->find("alice"), std::string::npos);
}

// The cloud's charge route is open to every member: what it records must stay
// small and plain.
TEST(PointsRoutes, ChargeRefusesTaskIdsThatAreLongOrNotPlain) {
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 1000, 0).ok());
  struct Case {
    std::string id;
    int status;
  };
  // The rows with 128 and 129 characters mark the limit from both sides.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 200},
      {"task-1_a.b:c", 200},
      {"", 200},  // charged every time, never recorded
      {std::string(128, 'a'), 200},
      {std::string(129, 'b'), 400},
      {std::string(1 << 16, 'c'), 400},
      {"a b", 400},
      {"a\nb", 400},
      {"a/b", 400},
      {"a\"b", 400},
      {"任务", 400},
  };
  // Follows the expected balance: each accepted row takes 10 and each refused one must take
  // nothing, so the four accepted rows end at 960.
  int64_t points = 1000;
  for (const Case& c : cases) {
    // Built as a JSON value so that the newline and the quote are escaped. The body then parses,
    // and the 400 is about the id alone.
    json::Value body = {{"taskId", c.id}, {"count", 1}};
    net::Response res = b.call("POST", "/api/v1/gen/points/deduct", body.dump(), kMemberToken);
    EXPECT_EQ(res.status, c.status) << c.id.substr(0, 40);
    if (c.status == 200) points -= 10;
    if (c.status == 400) {
      EXPECT_EQ(parsed(res.body)["error"], "任务 ID 无效") << c.id.substr(0, 40);
    }
    EXPECT_EQ(b.server().userPoints->Get("alice").points, points) << c.id.substr(0, 40);
  }
  ASSERT_TRUE(b.server().userPoints->Compact().ok());
  // Only three ids are recorded, 176 characters in all; any of the very long ones would push the
  // file past this size.
  EXPECT_LT(readFile(b.dataFile("user_points.json"))->size(), 1000u);
}

TEST(PointsRoutes, ChargedIdsAreForgottenAMonthAfterTheCharge) {
  FakeClock clock(fromUnixMillis(1'765'000'000'000));
  TestBackendOptions o;
  o.server.clock = &clock;
  TestBackend b(o);
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 1000, 0).ok());
  // Charges one image through the route and returns the balance left, so a repeat shows as an
  // unchanged number.
  auto charge = [&](const char* id) {
    std::string body = fmt::format(R"({{"taskId":"{}","count":1}})", id);
    EXPECT_EQ(b.call("POST", "/api/v1/gen/points/deduct", body, kMemberToken).status, 200) << id;
    return b.server().userPoints->Get("alice").points;
  };
  EXPECT_EQ(charge("t1"), 990);
  clock.advance(std::chrono::hours(24 * 29));
  EXPECT_EQ(charge("t1"), 990);  // a late retry is still recognised
  EXPECT_EQ(charge("t2"), 980);
  // Now t1 is 31 days old and t2 only 2. The retry on day 29 did not renew the time of t1, or it
  // would still be kept.
  clock.advance(std::chrono::hours(24 * 2));
  // A fresh charge after the move of the clock, followed by a rewrite, gives the store its chance
  // to drop old ids before the file is read.
  EXPECT_EQ(charge("t3"), 970);
  ASSERT_TRUE(b.server().userPoints->Compact().ok());
  std::string file = *readFile(b.dataFile("user_points.json"));
  EXPECT_EQ(file.find("\"t1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"t2\""), std::string::npos) << file;
}

TEST(LedgerView, RelayIsAskedOncePer15SecondsAndLastGoodValuesStay) {
  RelayBackend rb;
  rb.relay.on("GET", "/v1/usage",
              FakePeer::json(200, R"({"remaining":2.5,"unit":"USD","planName":"pro","model_stats":[]})"));
  // Goes through the route each time, so the request count of the fake shows which views were
  // served from the cache.
  auto view = [&] { return parsed(rb.backend.call("GET", "/api/v1/users/alice/points", "", kAdminToken).body); };
  json::Value first = view();
  EXPECT_EQ(first["relayRemaining"], 2.5);
  EXPECT_EQ(first["unit"], "USD");
  EXPECT_EQ(first["dailyUsage"], nullptr);
  EXPECT_TRUE(first.contains("dailyUsage"));
  // An empty list from the relay stays an empty list and does not become null.
  EXPECT_EQ(first["modelStats"], json::Value::array());
  rb.clock.advance(std::chrono::seconds(14));
  view();
  EXPECT_EQ(rb.relay.requestCount(), 1u);

  // 16 seconds after the first answer the entry has expired, so the relay is asked again. It now
  // fails, and the old values are shown rather than none.
  rb.clock.advance(std::chrono::seconds(2));
  rb.relay.on("GET", "/v1/usage", FakePeer::json(500, R"({"error":"down"})"));
  json::Value later = view();
  EXPECT_EQ(rb.relay.requestCount(), 2u);
  EXPECT_EQ(later["relayRemaining"], 2.5);
  EXPECT_EQ(later["planName"], "pro");
}

// With nothing cached to fall back on, the view still succeeds with the ledger part alone, and the
// relay keys are absent rather than null.
TEST(LedgerView, FailureWithoutEarlierSuccessLeavesTheRelayKeysOut) {
  RelayBackend rb;
  rb.relay.on("GET", "/v1/usage", FakePeer::json(401, R"({"error":"bad key"})"));
  json::Value v = parsed(rb.backend.call("GET", "/api/v1/users/alice/points", "", kAdminToken).body);
  EXPECT_EQ(v["ok"], true);
  for (const char* key : {"relayRemaining", "unit", "planName", "dailyUsage", "modelStats"})
    EXPECT_FALSE(v.contains(key)) << key;
}

TEST(LedgerView, SlowRelayIsCutAtTheLedgerTimeout) {
  // The relay takes 1500 ms against a limit of 200 ms, so its answer comes too late and the page
  // goes on without it.
  RelayBackend rb(std::chrono::milliseconds(200));
  rb.relay.on("GET", "/v1/usage", [](http::Request&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.write("{}");
  });
  json::Value v = parsed(rb.backend.call("GET", "/api/v1/users/alice/points", "", kAdminToken).body);
  EXPECT_EQ(v["ok"], true);
  EXPECT_FALSE(v.contains("relayRemaining"));
}

TEST(Balance, AdministratorSeesTheLiveRelayBalance) {
  RelayBackend rb;
  rb.relay.on("GET", "/v1/usage",
              FakePeer::json(200, R"({"remaining":0,"balance":3.5,"unit":"USD","planName":"pro"})"));
  net::Response res = rb.backend.call("GET", "/api/v1/ai/balance", "", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["isLedger"], false);
  // The relay balance is shown as 1000 points to the unit, so 3.5 becomes 3500. At 10 points an
  // image costs 0.01, the same rate the balance check uses.
  EXPECT_EQ(v["points"], 3500);
  EXPECT_EQ(v["balance"], 3.5);
  EXPECT_EQ(v["pointsPerImage"], 10);
  EXPECT_EQ(v["relayName"], "relay");
  EXPECT_EQ(v["relayBaseUrl"], rb.relay.url() + "/v1");
  // The answer names the relay and its address but must never contain its key.
  EXPECT_EQ(res.body.find("sk-relay"), std::string::npos);
}

TEST(Balance, AdministratorErrorsAre502) {
  RelayBackend rb;
  rb.relay.on("GET", "/v1/usage", FakePeer::text(503, "text/plain", "busy"));
  net::Response res = rb.backend.call("GET", "/api/v1/ai/balance", "", kAdminToken);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(parsed(res.body)["error"], "查询余额 HTTP 503：busy");

  {
    std::lock_guard<std::mutex> lock(rb.backend.server().cfgMu);
    // The list and the older single-relay settings are all emptied, since a relay may be resolved
    // from either.
    rb.backend.server().cfg.relays = std::vector<RelayConfig>{};
    rb.backend.server().cfg.baseUrl.clear();
    rb.backend.server().cfg.openaiKey.clear();
  }
  res = rb.backend.call("GET", "/api/v1/ai/balance", "", kAdminToken);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(parsed(res.body)["error"], "该账号未配置生图中转站");
}

TEST(Balance, MemberWithoutCloudSeesTheLedger) {
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 42, 7).ok());
  net::Response res = b.call("GET", "/api/v1/ai/balance", "", kMemberToken);
  ASSERT_EQ(res.status, 200);
  // The whole body is compared, so any extra key, such as a relay field, would fail the test.
  EXPECT_EQ(parsed(res.body), parsed(R"({"ok":true,"isLedger":true,"points":42,"pointsPerImage":7,
                                       "totalSpent":0,"totalImages":0})"));
}

}  // namespace
}  // namespace kelo
