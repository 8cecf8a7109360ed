// Collect tasks, logs and states: the store file, its legacy keys, and the
// routes of the collection clients over HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "back/collect/collect_state.h"
#include "back/collect/collect_tasks.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/timeutil.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

// The time given to the fake clock, in Unix milliseconds. It is a whole number of seconds, so the
// division in localStamp loses nothing.
const int64_t kStartMs = 1'765'787'309'000;

// Answers null after recording the failure, so a test that goes on to use the store should ASSERT
// it first.
std::unique_ptr<CollectTaskStore> open(const std::string& dir) {
  auto s = CollectTaskStore::NewCollectTaskStore(dir);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

CollectTask task(std::string id, std::string platform) {
  return CollectTask{.id = std::move(id), .platform = std::move(platform), .url = "https://x/1", .status = 0};
}

// Reduces a list to its ids in stored order, so one comparison checks both the members and their
// order.
std::vector<std::string> ids(const std::vector<CollectTask>& tasks) {
  std::vector<std::string> out;
  for (const CollectTask& t : tasks) out.push_back(t.id);
  return out;
}

// The mask drops the file type bits that st_mode also carries: a regular file's 0100600 becomes
// 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Formats in the machine's local zone, as the log lines are expected to be, so the expectations
// hold wherever the test runs.
std::string localStamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", localtime(&secs));
  return buf;
}

// The marker keeps a file that can't be read apart from an empty one, which reads as "".
std::string read(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// Bob's bare key holds three jobs: p1 moves to "bob|pdd", while s1 and the lazada job o1 both land
// in "bob|shopee", since migration separates only "pdd". Carol's key already has a "|" and is left
// alone.
TEST(CollectTaskStore, LegacyBareKeySplitsByPlatformAndIsRewrittenAtOnce) {
  TempDir d;
  const std::string path = d.file("collect_tasks.json");
  writeFile(path, R"({
    "bob": [{"id":"p1","platform":"pdd"},{"id":"s1","platform":"shopee"},{"id":"o1","platform":"lazada"}],
    "bob|shopee": [{"id":"old","platform":"shopee"}],
    "carol|pdd": [{"id":"c1","platform":"pdd"}]
  })");
  auto store = open(d.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(ids(store->Get("bob", "pdd")), std::vector<std::string>{"p1"});
  // The legacy group replaces a list already under the new key.
  EXPECT_EQ(ids(store->Get("bob", "shopee")), (std::vector<std::string>{"s1", "o1"}));
  EXPECT_EQ(ids(store->Get("carol", "pdd")), std::vector<std::string>{"c1"});

  // Read from disk rather than through the store: no Put has run, so the new keys can only come
  // from the rewrite done while opening.
  Result<json::Value> file = json::parse(read(path));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->contains("bob")) << file->dump();
  EXPECT_TRUE(file->contains("bob|pdd"));
  EXPECT_EQ(modeOf(path), 0600u);

  // A reopen reads the migrated file as it is.
  auto again = open(d.path());
  EXPECT_EQ(ids(again->Get("bob", "shopee")), (std::vector<std::string>{"s1", "o1"}));
}

TEST(CollectTaskStore, DamagedOrNullFileStartsEmpty) {
  // The first text fails to parse; the second is valid JSON but holds no map. Both must end in a
  // usable empty store.
  for (const char* bytes : {"{not json", "null"}) {
    TempDir d;
    writeFile(d.file("collect_tasks.json"), bytes);
    auto store = open(d.path());
    ASSERT_TRUE(store) << bytes;
    EXPECT_TRUE(store->Get("bob", "").empty()) << bytes;
    // Saved with an empty platform and read back below as "shopee" from a second store, which
    // shows that the bad file does not block later writes and that both spellings share one key.
    ASSERT_TRUE(store->Put("bob", "", {task("a", "shopee")}).ok());
    EXPECT_EQ(ids(open(d.path())->Get("bob", "shopee")), std::vector<std::string>{"a"}) << bytes;
  }
}

TEST(CollectTaskStore, DeleteRemovesEveryListOfTheUserOnly) {
  TempDir d;
  // Opening turns this bare key into "bob|shopee", because the job has no platform; the Put for
  // "shopee" below then replaces it.
  writeFile(d.file("collect_tasks.json"), R"({"bob":[{"id":"legacy"}]})");
  auto store = open(d.path());
  ASSERT_TRUE(store);
  // "Shopee" and "shopee" are separate keys, as the platform is compared letter for letter, so
  // Delete has to find both.
  for (const char* p : {"shopee", "pdd", "lazada", "Shopee"}) ASSERT_TRUE(store->Put("bob", p, {task(p, p)}).ok());
  // These two names probe the ends of the prefix walk. '|' sorts after the letters, so the map
  // holds "bobby|shopee", then the "bob|" keys, then "bo|pdd": one neighbour on each side of the
  // range that Delete erases.
  ASSERT_TRUE(store->Put("bobby", "shopee", {task("x", "shopee")}).ok());
  ASSERT_TRUE(store->Put("bo", "pdd", {task("y", "pdd")}).ok());

  store->Delete("bob");
  for (const char* p : {"shopee", "pdd", "lazada", "Shopee"}) EXPECT_TRUE(store->Get("bob", p).empty()) << p;
  EXPECT_EQ(ids(store->Get("bobby", "")), std::vector<std::string>{"x"});
  EXPECT_EQ(ids(store->Get("bo", "pdd")), std::vector<std::string>{"y"});
  // A second store sees only what reached the file, so this checks that Delete saved its result
  // and did not just change memory.
  auto reopened = open(d.path());
  EXPECT_TRUE(reopened->Get("bob", "lazada").empty());
  EXPECT_EQ(ids(reopened->Get("bobby", "shopee")), std::vector<std::string>{"x"});
}

TEST(CollectTaskRoutes, PutThenGetRoundTripsPerPlatform) {
  TestBackend b;
  // Written compactly and in the order CollectTask::fields visits its members, because the GET
  // answer is compared with it as text and not as parsed JSON.
  const std::string list =
      R"([{"id":"t1","platform":"pdd","sourceId":"9","shopId":"3","url":"https://m/1","auto":true,)"
      R"("status":-1,"createTime":1765787309000,"updateTime":1765787310000}])";
  net::Response put =
      b.call("PUT", "/api/v1/collect/tasks", R"({"platform":"pdd","tasks":)" + list + "}", kMemberToken);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(parsed(put.body), parsed(R"({"ok":true})"));

  net::Response got = b.call("GET", "/api/v1/collect/tasks?platform=pdd", "", kMemberToken);
  // The byte comparison also pins the newline that ends the answer, and that "auto" is the name on
  // the wire for autoRun.
  EXPECT_EQ(got.body, R"({"tasks":)" + list + "}\n");
  // Lists are the caller's, and the platform is free text.
  EXPECT_EQ(b.call("GET", "/api/v1/collect/tasks?platform=pdd", "", kAdminToken).body, "{\"tasks\":[]}\n");
  EXPECT_EQ(b.call("GET", "/api/v1/collect/tasks?platform=PDD", "", kMemberToken).body, "{\"tasks\":[]}\n");

  // No platform on either side means "shopee".
  ASSERT_EQ(b.call("PUT", "/api/v1/collect/tasks", R"({"tasks":[{"id":"s"}]})", kMemberToken).status, 200);
  // The member token logs in as "alice", so her list is looked up in the store under that name.
  // Asking for "shopee" by name shows where the PUT without a platform went.
  EXPECT_EQ(ids(b.server().collectTasks->Get("alice", "shopee")), std::vector<std::string>{"s"});
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/collect/tasks?platform=shopee", "", kMemberToken).body)["tasks"][0]["id"],
            "s");
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/collect/tasks", "", kMemberToken).body)["tasks"][0]["id"], "s");
}

TEST(CollectTaskRoutes, RefusesBadBodiesAndStrangers) {
  TestBackend b;
  // Well-formed JSON with a member of the wrong type is refused just like broken JSON.
  net::Response bad = b.call("PUT", "/api/v1/collect/tasks", R"({"tasks":"x"})", kMemberToken);
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests for a prefix: only the fixed opening is pinned, as the rest is the
  // decoder's own detail.
  EXPECT_EQ(parsed(bad.body)["error"].get<std::string>().rfind("请求体 JSON 解析失败：", 0), 0u) << bad.body;
  EXPECT_EQ(b.call("GET", "/api/v1/collect/tasks").status, 401);
  // The body "{}" would be accepted from a logged-in caller, so the 401 comes from the missing
  // token alone.
  EXPECT_EQ(b.call("PUT", "/api/v1/collect/tasks", "{}").status, 401);
}

// The cases spell out the naming rule. Outer blanks are trimmed and an empty result becomes
// "unknown". A run of other characters turns into one "_", and a name is cut at 64 characters.
// Whenever that changes the trimmed name, "-" and 16 hex digits of its SHA-256 follow, so "../etc"
// starts with "_etc-".
TEST(CollectAccountFileName, KeepsSafeNamesAndMakesOthersCollisionFree) {
  // Longer than the 64 characters kept, so its file name has 64 + 1 + 16 = 81 characters; exactly
  // 64 letters pass unchanged.
  const std::string hundred(100, 'a');
  struct Case {
    std::string account, want;
  } cases[] = {
      {"alice", "alice"},
      {"A-z_09", "A-z_09"},
      {" bob \t", "bob"},
      {"", "unknown"},
      {"   ", "unknown"},
      {"a b/c", "a_b_c-" + sha256Hex("a b/c").substr(0, 16)},
      {"张三", "_-" + sha256Hex("张三").substr(0, 16)},
      {std::string(64, 'a'), std::string(64, 'a')},
      {hundred, std::string(64, 'a') + "-" + sha256Hex(hundred).substr(0, 16)},
      {"../etc", "_etc-" + sha256Hex("../etc").substr(0, 16)},
  };
  for (const Case& c : cases) EXPECT_EQ(collectAccountFileName(c.account), c.want) << c.account;
  // Both names shrink to "_", so only the hash part keeps the two accounts in separate files.
  EXPECT_NE(collectAccountFileName("张三"), collectAccountFileName("李四"));
}

// Only the address is kept, so the clock must outlive the backend; callers declare it first, which
// destroys it last.
TestBackendOptions withClock(const Clock& clock) {
  TestBackendOptions o;
  o.server.clock = &clock;
  return o;
}

TEST(CollectLog, AppendsTheCallersLinesInOrder) {
  FakeClock clock(fromUnixMillis(kStartMs));
  TestBackend b(withClock(clock));
  const int64_t ts = 1'777'615'389'000;  // 2026-05-01, any zone
  // Four lines go in and three come out. The first has a blank level, which becomes "info", and a
  // message to trim. The second has ts 0 and takes the clock's time. The third has a level of 20
  // letters, cut to 12. The fourth has a blank message and is skipped.
  const std::string body = R"({"account":"admin","lines":[)"
                           R"({"ts":1777615389000,"level":"","msg":"  消息  "},)"
                           R"({"ts":0,"level":" warn ","msg":"late"},)"
                           R"({"ts":1777615389000,"level":"abcdefghijklmnopqrst","msg":"long level"},)"
                           R"({"ts":1777615389000,"level":"info","msg":"   "}]})";
  net::Response res = b.call("POST", "/api/v1/collect/log", body, kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body), parsed(R"({"ok":true})"));

  // Filed under the caller, not the body's account.
  const std::string path = b.dataFile("collect-logs/alice.log");
  EXPECT_FALSE(fs::exists(b.dataFile("collect-logs/admin.log")));
  // One text for the whole file checks order, separators and the skipped line together. The second
  // stamp is kStartMs, from the fake clock, while its neighbours keep the time they were sent
  // with.
  EXPECT_EQ(read(path), localStamp(ts) + " | info | 消息\n" + localStamp(kStartMs) + " | warn | late\n" +
                            localStamp(ts) + " | abcdefghijkl | long level\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(b.dataFile("collect-logs")), 0755u);

  // A second report appends.
  ASSERT_EQ(b.call("POST", "/api/v1/collect/log", R"({"lines":[{"ts":1,"msg":"x"}]})", kMemberToken).status, 200);
  // A ts of 1 is the smallest value kept as sent. Its local stamp depends on the zone, so only the
  // text behind it is searched for.
  EXPECT_NE(read(path).find(" | info | x\n"), std::string::npos);
}

TEST(CollectLog, KeepsAtMostTheFirst2000LinesAndCutsLongMessages) {
  TestBackend b;
  std::string body = R"({"lines":[)";
  // Makes m0 to m2499, 500 more than the handler accepts. The resize drops the tail, so m1999 is
  // the last one stored.
  for (int i = 0; i < 2500; ++i) body += fmt::format(R"({}{{"ts":5000,"msg":"m{}"}})", i ? "," : "", i);
  body += "]}";
  ASSERT_EQ(b.call("POST", "/api/v1/collect/log", body, kAdminToken).status, 200);
  std::string log = read(b.dataFile("collect-logs/admin.log"));
  // Each stored line ends in exactly one newline, so counting newlines counts lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2000);
  EXPECT_NE(log.find("| m1999\n"), std::string::npos);
  EXPECT_EQ(log.find("| m2000\n"), std::string::npos);

  // 1000 bytes over the message limit. The body also leaves out ts and level, which fall back to
  // the current time and "info".
  const std::string longMsg(5000, 'z');
  ASSERT_EQ(b.call("POST", "/api/v1/collect/log", R"({"lines":[{"msg":")" + longMsg + R"("}]})", kMemberToken).status,
            200);
  std::string one = read(b.dataFile("collect-logs/alice.log"));
  // The searched text is 9 characters long, so the offset lands on the first byte of the message.
  // Comparing all that follows proves the cut at 4000 and that the newline is added after it.
  EXPECT_EQ(one.substr(one.find("| info | ") + 9), std::string(4000, 'z') + "\n");
}

TEST(CollectLog, AnswersItsErrors) {
  TestBackend b;
  // A missing "lines" leaves the vector empty and so gets the same answer as an empty list; a
  // wrong type fails in the decoder and is a bad body.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"not json", 400, "bad body"},
      {R"({"lines":"x"})", 400, "bad body"},
      {R"({"account":"alice","lines":[]})", 400, "empty lines"},
      {R"({"account":"alice"})", 400, "empty lines"},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", "/api/v1/collect/log", c.body, kMemberToken);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(parsed(res.body)["error"], c.error) << c.body;
  }
  // Every message empty still answers ok and writes nothing.
  EXPECT_EQ(b.call("POST", "/api/v1/collect/log", R"({"lines":[{"msg":" "}]})", kMemberToken).status, 200);
  // The handler appends only when some text was built, so a report of blank messages does not even
  // create an empty log.
  EXPECT_FALSE(fs::exists(b.dataFile("collect-logs/alice.log")));
  EXPECT_EQ(b.call("POST", "/api/v1/collect/log", R"({"account":"alice","lines":[{"msg":"x"}]})").status, 401);
  EXPECT_FALSE(fs::exists(b.dataFile("collect-logs/alice.log")));
}

// A report that could not be stored is not acknowledged: a file where the
// folder belongs, or a folder where the log belongs (root ignores chmod).
TEST(CollectLog, AnUnwritableFolderOrFileAnswers500) {
  struct Case {
    const char* name;
    // Runs after the backend is built and before the request, to put an obstacle where the handler
    // wants to write. The first case makes makeDirs fail, the second gets past it and fails in
    // appendCollectLog.
    std::function<void(const TestBackend&)> breakIt;
  } cases[] = {
      {"folder is a file", [](const TestBackend& b) { writeFile(b.dataFile("collect-logs"), "x"); }},
      {"log is a folder", [](const TestBackend& b) { fs::create_directories(b.dataFile("collect-logs/alice.log")); }},
  };
  for (const Case& c : cases) {
    // A new backend for each case, so the obstacle of one does not decide the outcome of the next.
    TestBackend b;
    c.breakIt(b);
    net::Response res = b.call("POST", "/api/v1/collect/log", R"({"lines":[{"msg":"lost"}]})", kMemberToken);
    EXPECT_EQ(res.status, 500) << c.name << ": " << res.body;
    json::Value v = parsed(res.body);
    // Only a non-empty string is required, because the wording comes from the file functions and
    // differs between the two failures.
    EXPECT_TRUE(v.contains("error") && v["error"].is_string() && !v["error"].get<std::string>().empty())
        << c.name << ": " << res.body;
  }
}

TEST(CollectLog, FileOver20MiBIsCutToItsLastMiBFirst) {
  TempDir d;
  const std::string path = d.file("big.log");
  {
    // The inner block closes the stream, so all bytes are in the file before appendCollectLog
    // looks at its size.
    std::ofstream f(path, std::ios::binary);
    // 20 MiB of 'a' and then exactly 1 MiB made of 'b' and "END". The tail to keep is therefore
    // the second part, and a cut that is off by one byte would show an 'a' or lose a 'b'.
    f << std::string(20 * 1024 * 1024, 'a') << std::string(1024 * 1024 - 3, 'b') << "END";
  }
  ASSERT_TRUE(appendCollectLog(path, "new\n").ok());
  std::string got = read(path);
  // The cut comes before the append: 1 MiB is kept and the 4 bytes of "new\n" are added to it.
  EXPECT_EQ(got.size(), 1024u * 1024 + 4);
  EXPECT_EQ(got.substr(0, 3), "bbb");
  EXPECT_EQ(got.substr(got.size() - 7), "ENDnew\n");
  EXPECT_EQ(modeOf(path), 0644u);
  // The big log must be the only entry left, so cutting it may not leave a helper file in the
  // folder.
  for (const auto& e : fs::directory_iterator(d.path())) EXPECT_EQ(e.path().filename(), "big.log");

  // At exactly 20 MiB nothing is cut.
  const std::string edge = d.file("edge.log");
  { std::ofstream(edge, std::ios::binary) << std::string(20 * 1024 * 1024, 'a'); }
  ASSERT_TRUE(appendCollectLog(edge, "x").ok());
  // The old content is whole and one byte longer: the limit is tested with "more than", and
  // against the size before the append.
  EXPECT_EQ(fs::file_size(edge), 20u * 1024 * 1024 + 1);
}

TEST(CollectLog, WithRemoteGoesToTheCloudUnchanged) {
  FakePeer cloud;
  cloud.on("POST", "/api/v1/collect/log", FakePeer::json(200, R"({"ok":true})"));
  TestBackendOptions o;
  // With this option set the backend hands the report on to the peer and does not store it itself.
  o.flags.remote = cloud.url();
  TestBackend b(o);
  const std::string body = R"({"account":"alice","lines":[{"ts":1,"msg":"hi"}]})";
  net::Response res = b.call("POST", "/api/v1/collect/log", body, kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  // Exactly one request: the report must not be sent twice, or its lines would appear twice in the
  // log.
  ASSERT_EQ(cloud.requestCount(), 1u);
  FakePeer::Received got = cloud.requests()[0];
  EXPECT_EQ(got.body, body);
  // The caller's own token travels along, so the receiving side can tell whose lines they are.
  EXPECT_EQ(got.headers.get("Authorization"), std::string("Bearer ") + kMemberToken);
  // Not even the folder exists, which shows that the local handler, whose first step on disk is to
  // create it, did not run.
  EXPECT_FALSE(fs::exists(b.dataFile("collect-logs")));
}

TEST(CollectState, PostThenGetRoundTripsAndNullKeepsTheFile) {
  TestBackend b;
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state",
                   R"({"account":"alice","state":{"b":1,"a":[true,"x"]},"memory":{"entries":{}}})", kMemberToken)
                .status,
            200);
  const std::string dir = b.dataFile("collect-states/alice");
  EXPECT_EQ(modeOf(dir + "/state.json"), 0644u);
  EXPECT_EQ(modeOf(dir), 0755u);

  // The state is now a JSON string and the memory is null. Null leaves the optional empty, the
  // loop skips it, and the memory of the first request has to survive.
  ASSERT_EQ(
      b.call("POST", "/api/v1/collect/state", R"({"account":"alice","state":"\"quoted\"","memory":null})", kMemberToken)
          .status,
      200);
  // The file holds the quotes and backslashes as they were sent, not the decoded text, so it
  // remains a valid JSON document by itself.
  EXPECT_EQ(read(dir + "/state.json"), R"("\"quoted\"")");
  net::Response got = b.call("GET", "/api/v1/collect/state?account=alice", "", kMemberToken);
  EXPECT_EQ(got.status, 200);
  // Unlike the files, this answer is parsed and encoded again: "memory" comes first although the
  // handler sets "state" first, since the members are written in sorted order.
  EXPECT_EQ(got.body, R"({"memory":{"entries":{}},"state":"\"quoted\""})"
                      "\n");
  // Atomic writes leave no temporary file behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path().filename() == "state.json" || e.path().filename() == "memory.json") << e.path();
}

// The documents belong to a client outside this system: their key order,
// number texts, escapes and blanks are stored exactly as sent.
TEST(CollectState, StoresEachDocumentByteForByteAsReceived) {
  TestBackend b;
  const std::string state =
      R"({"b":1,"a":2, "n" : [1e2, 12345678901234567890, 123456789012345678901234567890, -0.10],"s":"\u00e9\"}{"})";
  const std::string memory = R"([ "\u00e9" , {"z":{"y":null}}, 1.0 ])";
  // Places "memory" before "state" and puts blanks around the comma and the colon. The expected
  // files have no such outer blanks, so the raw value must start and end exactly at its own text.
  const std::string body = R"({"account":"alice","memory":)" + memory + R"(, "state" :)" + state + "}";
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", body, kMemberToken).status, 200);
  const std::string dir = b.dataFile("collect-states/alice");
  EXPECT_EQ(read(dir + "/state.json"), state);
  EXPECT_EQ(read(dir + "/memory.json"), memory);

  // Scalars, a member named with other letter case, and trailing bytes the
  // body reader ignores.
  struct Case {
    // The blanks around the first number belong to the body and are not stored. "State" is
    // accepted for "state", by the decoder and by the raw lookup alike. The brackets inside the
    // last string must not close the object early.
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"state":  12345678901234567890  })", "12345678901234567890"},
      {R"({"state":"x\/y"} trailing)", R"("x\/y")"},
      {R"({"State":[1e2]})", "[1e2]"},
      {R"({"state":{"k":"}]\\"},"memory":null})", R"({"k":"}]\\"})"},
  };
  // The cases run against one account and each overwrites state.json, so the read shows the
  // document just sent.
  for (const Case& c : cases) {
    ASSERT_EQ(b.call("POST", "/api/v1/collect/state", c.body, kMemberToken).status, 200) << c.body;
    EXPECT_EQ(read(dir + "/state.json"), c.want) << c.body;
  }
  EXPECT_EQ(read(dir + "/memory.json"), memory) << "a null memory keeps the stored file";
}

TEST(CollectState, MissingOrBrokenFilesReadAsNull) {
  TestBackend b;
  // Nothing has been stored yet, so even the folder is missing; the GET still answers 200 with two
  // nulls.
  EXPECT_EQ(b.call("GET", "/api/v1/collect/state?account=alice", "", kMemberToken).body,
            "{\"memory\":null,\"state\":null}\n");
  fs::create_directories(b.dataFile("collect-states/alice"));
  // Two different ways to null in readStateFile: this text is refused by the parser, while the
  // empty file below is caught before parsing.
  writeFile(b.dataFile("collect-states/alice/state.json"), "{broken");
  writeFile(b.dataFile("collect-states/alice/memory.json"), "");
  EXPECT_EQ(b.call("GET", "/api/v1/collect/state", "", kMemberToken).body, "{\"memory\":null,\"state\":null}\n");
}

TEST(CollectState, ActsOnlyForTheCallerUnlessAdministrator) {
  TestBackend b;
  // A member naming another account still writes and reads its own.
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"account":"admin","state":1})", kMemberToken).status, 200);
  // Naming another account is not an error for a member: the name is passed over and the request
  // succeeds on the caller's own folder.
  EXPECT_FALSE(fs::exists(b.dataFile("collect-states/admin")));
  EXPECT_EQ(read(b.dataFile("collect-states/alice/state.json")), "1");
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"account":"admin","state":2})", kAdminToken).status, 200);
  // Alice stored 1 and the administrator 2, so the number in the answer tells whose file was read:
  // she asks for "admin" and gets her own.
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/collect/state?account=admin", "", kMemberToken).body)["state"], 1);

  // The administrator may name an existing account.
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/collect/state?account=alice", "", kAdminToken).body)["state"], 1);
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"account":"alice","memory":[3]})", kAdminToken).status, 200);
  // Only "memory" was sent, so Alice's state.json keeps its 1, which the last check of this test
  // relies on.
  EXPECT_EQ(read(b.dataFile("collect-states/alice/memory.json")), "[3]");

  EXPECT_EQ(b.call("GET", "/api/v1/collect/state?account=alice").status, 401);
  EXPECT_EQ(b.call("POST", "/api/v1/collect/state", R"({"account":"alice","state":9})").status, 401);
  net::Response bad = b.call("POST", "/api/v1/collect/state", "[1", kMemberToken);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parsed(bad.body)["error"], "bad body");
  // Still 1: neither the 9 sent without a login nor the broken body reached the file, as both are
  // refused before anything is written.
  EXPECT_EQ(read(b.dataFile("collect-states/alice/state.json")), "1");
}

TEST(CollectState, DeletingAnAccountRemovesItsTasksAndStates) {
  TestBackend b;
  // "lazada" is a platform the migration code does not know by name. A removal limited to "shopee"
  // and "pdd" would leave this list behind.
  ASSERT_EQ(
      b.call("PUT", "/api/v1/collect/tasks", R"({"platform":"lazada","tasks":[{"id":"l"}]})", kMemberToken).status,
      200);
  ASSERT_EQ(b.call("PUT", "/api/v1/collect/tasks", R"({"tasks":[{"id":"s"}]})", kMemberToken).status, 200);
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"state":{"x":1}})", kMemberToken).status, 200);
  // The administrator's state is the control: it must outlive the deletion of the other account.
  ASSERT_EQ(b.call("POST", "/api/v1/collect/state", R"({"state":{"y":1}})", kAdminToken).status, 200);

  // Goes through the user route, not the store's Delete, so it covers the link between removing an
  // account and clearing its collection data.
  net::Response del = b.call("DELETE", "/api/v1/users/alice", "", kAdminToken);
  ASSERT_EQ(del.status, 200) << del.body;
  // Get answers an empty list for an unknown key, so these two checks need no login of the deleted
  // user.
  EXPECT_TRUE(b.server().collectTasks->Get("alice", "lazada").empty());
  EXPECT_TRUE(b.server().collectTasks->Get("alice", "shopee").empty());
  EXPECT_FALSE(fs::exists(b.dataFile("collect-states/alice")));
  EXPECT_TRUE(fs::exists(b.dataFile("collect-states/admin/state.json")));
}

}  // namespace
}  // namespace kelo
