// Pre-check reports: the bounds of a part, the write-once store, and the
// upload route over HTTP.
#include "back/upload/precheck_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/hash.h"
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

// The two ids differ, so a path with run and snapshot swapped would not be found.
const std::string kRun = "0123456789abcdef0123456789abcdef";
const std::string kSnap = "fedcba9876543210fedcba9876543210";

// The default status fits twoPartReport, where "blocked" is the only failing status with a count
// above 0.
json::Value row(const std::string& id, const std::string& status = "blocked") {
  return {{"id", id},
          {"name", "商品 " + id},
          {"status", status},
          {"issues", json::Value::array({{{"level", "error"}, {"field", "title"}, {"message", "禁售词"}}})}};
}

// 30 of 100 products failed, sent as part `part` of two (20 and 10 rows).
json::Value twoPartReport(int part = 1) {
  json::Value rows = json::Value::array();
  // The part number is in each id, so the two parts share no product: "p1-0" and "p2-0".
  for (int i = 0; i < (part == 1 ? 20 : 10); ++i) rows.push_back(row(fmt::format("p{}-{}", part, i)));
  return {
      {"account", "alice"}, {"run", kRun},
      {"snapshot", kSnap},  {"phase", "rules"},
      {"version", "1.2.3"}, {"at", "2026-05-01T14:03:09+08:00"},
      {"part", part},       {"parts", 2},
      {"total", 100},       {"counts", {{"pass", 70}, {"blocked", 30}, {"pending", 0}, {"repair", 0}, {"missing", 0}}},
      {"rows", rows}};
}

// Part 1 is kept from the base report. With no failures the only valid shape is one part without
// rows.
json::Value allPassed() {
  json::Value v = twoPartReport();
  v["parts"] = 1;
  v["total"] = 500;
  v["counts"] = {{"pass", 500}, {"blocked", 0}, {"pending", 0}, {"repair", 0}, {"missing", 0}};
  v["rows"] = json::Value::array();
  return v;
}

// Covers both stages of the route: a wrong type or an extra member fails in decoding, a broken
// bound in valid().
bool validJSON(const json::Value& v) {
  PreReportPart p;
  Status st = json::decodeStrictBody(v.dump(), p);
  return st.ok() && p.valid();
}

// Each case edits one aspect of a valid report, so a refusal can be traced to that edit. Limits
// are tried on both sides where it matters, such as 30 and 31 parts or 48 and 49 bytes.
TEST(PreReportPart, ValidFollowsEveryBound) {
  using Edit = std::function<void(json::Value&)>;
  struct Case {
    const char* name;
    // Changes a fresh report in place, or replaces it altogether.
    Edit edit;
    bool valid;
  } cases[] = {
      {"two parts of 30 failures", [](json::Value&) {}, true},
      {"the second, shorter part", [](json::Value& v) { v = twoPartReport(2); }, true},
      {"30 failures as one part", [](json::Value& v) { v["parts"] = 1; }, false},
      {"30 failures as 31 parts", [](json::Value& v) { v["parts"] = 31; }, false},
      {"30 failures as 30 parts", [](json::Value& v) { v["parts"] = 30; }, true},
      {"part above parts", [](json::Value& v) { v["part"] = 3; }, false},
      {"part 0", [](json::Value& v) { v["part"] = 0; }, false},
      {"parts above 100000", [](json::Value& v) { v["parts"] = 100001; }, false},
      {"run in upper case", [](json::Value& v) { v["run"] = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"snapshot of 31", [](json::Value& v) { v["snapshot"] = kSnap.substr(1); }, false},
      {"phase ai", [](json::Value& v) { v["phase"] = "ai"; }, true},
      {"phase other", [](json::Value& v) { v["phase"] = "AI"; }, false},
      {"version of 17 bytes", [](json::Value& v) { v["version"] = std::string(17, 'v'); }, false},
      {"at of 48 bytes", [](json::Value& v) { v["at"] = std::string(48, 't'); }, true},
      {"at of 49 bytes", [](json::Value& v) { v["at"] = std::string(49, 't'); }, false},
      {"a sixth count", [](json::Value& v) { v["counts"]["other"] = 0; }, false},
      {"a missing count", [](json::Value& v) { v["counts"].erase("missing"); }, false},
      {"a negative count",
       [](json::Value& v) {
         // Blocked goes up to 31 so that the sum is still 70 + 31 - 1 = 100. Only the test for
         // negative counts can then refuse the part.
         v["counts"]["pending"] = -1;
         v["counts"]["blocked"] = 31;
       },
       false},
      {"counts not adding up", [](json::Value& v) { v["counts"]["pass"] = 69; }, false},
      {"total 0", [](json::Value& v) { v["total"] = 0; }, false},
      {"a row of status pass", [](json::Value& v) { v["rows"][0]["status"] = "pass"; }, true},
      {"a row whose count is 0", [](json::Value& v) { v["rows"][0]["status"] = "repair"; }, false},
      {"a row of unknown status", [](json::Value& v) { v["rows"][0]["status"] = "weird"; }, false},
      {"a repeated id", [](json::Value& v) { v["rows"][1]["id"] = v["rows"][0]["id"]; }, false},
      {"an empty id", [](json::Value& v) { v["rows"][0]["id"] = ""; }, false},
      {"an id of 513 bytes", [](json::Value& v) { v["rows"][0]["id"] = std::string(513, 'i'); }, false},
      {"21 rows", [](json::Value& v) { v["rows"].push_back(row("extra")); }, false},
      {"41 issues",
       [](json::Value& v) {
         // The row starts with one issue, so 40 more make 41, one above the limit.
         for (int i = 0; i < 40; ++i) v["rows"][0]["issues"].push_back(v["rows"][0]["issues"][0]);
       },
       false},
      {"omitted negative", [](json::Value& v) { v["rows"][0]["omitted"] = -1; }, false},
      {"failures without rows", [](json::Value& v) { v["rows"] = json::Value::array(); }, false},
      {"all passed", [](json::Value& v) { v = allPassed(); }, true},
      {"all passed over two parts",
       [](json::Value& v) {
         // Zero failures allow one part only, although part 1 of 2 is a proper number.
         v = allPassed();
         v["parts"] = 2;
       },
       false},
      {"all passed with a row",
       [](json::Value& v) {
         // A "pass" row satisfies the row checks, so the refusal comes from the rule that a report
         // without failures has no rows.
         v = allPassed();
         v["rows"].push_back(row("x", "pass"));
       },
       false},
      {"1.5 as an integer", [](json::Value& v) { v["part"] = 1.5; }, false},
      {"an extra member", [](json::Value& v) { v["note"] = "x"; }, false},
      {"an extra row member", [](json::Value& v) { v["rows"][0]["extra"] = 1; }, false},
      // Names match regardless of case, as on every body; the stored file is
      // re-encoded under the declared names, so the spelling cannot reach it.
      {"a member name in other case",
       [](json::Value& v) {
         // The old name is erased, so the value can reach the part only through the differently
         // spelled one.
         v["Account"] = v["account"];
         v.erase("account");
       },
       true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit leaks into the next.
    json::Value v = twoPartReport();
    c.edit(v);
    EXPECT_EQ(validJSON(v), c.valid) << c.name;
  }
}

// Checks the file names, then the three outcomes of a write: new, repeated with the same bytes,
// and repeated with other bytes.
TEST(PreReportStore, WritesOnceAndComparesAnExistingFile) {
  TempDir d;
  EXPECT_EQ(preReportFileName(1), "000001.json");
  EXPECT_EQ(preReportFileName(123), "000123.json");
  // Six digits are the minimum width: the highest part number fills them exactly, and a longer one
  // is not cut.
  EXPECT_EQ(preReportFileName(100000), "100000.json");
  EXPECT_EQ(preReportFileName(1234567), "1234567.json");

  ASSERT_TRUE(storePreReport(d.path(), 7, "abc").ok());
  EXPECT_TRUE(storePreReport(d.path(), 7, "abc").ok());
  // Same length and a different last byte, so comparing sizes alone would miss the conflict.
  Status other = storePreReport(d.path(), 7, "abd");
  EXPECT_EQ(other.code(), Code::kConflict) << other.message();
  // The refused write has left the first content in place.
  EXPECT_EQ(*readFile(d.file("000007.json")), "abc");
  struct stat st {};
  ASSERT_EQ(stat(d.file("000007.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The store does not create its folder; the route does that beforehand.
  EXPECT_FALSE(storePreReport(d.file("missing"), 1, "x").ok());
  std::vector<std::string> names;
  // The exact list also shows that the failed write did not create the "missing" folder.
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"000007.json"}) << "no temporary file is left";
}

// Repeats the folder layout of the route: hash of the user name, run, snapshot, then the part's
// file.
std::string partPath(const TestBackend& b, const std::string& user, int part) {
  return b.dataFile(fmt::format("precheck-reports/{}/{}/{}/{}", sha256Hex(user), kRun, kSnap, preReportFileName(part)));
}

// The default token logs in as alice, the account named in twoPartReport.
net::Response upload(const TestBackend& b, const std::string& body, const std::string& token = kMemberToken) {
  return b.call("POST", "/api/v1/upload/precheck-report", body, token);
}

// Follows one part through its first upload, a resend, a conflicting resend and the upload of its
// sibling.
TEST(PrecheckReportRoute, StoresAPartOnceAndRefusesADifferentOne) {
  TestBackend b;
  const json::Value part = twoPartReport();
  net::Response first = upload(b, part.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole body is compared, so member order and the final newline are checked too. The 20
  // received are the rows of part 1.
  EXPECT_EQ(first.body, R"({"ok":true,"snapshot":")" + kSnap +
                            R"(","part":1,"received":20})"
                            "\n");

  const std::string path = partPath(b, "alice", 1);
  Result<std::string> stored = readFile(path);
  ASSERT_TRUE(stored.ok()) << path;
  PreReportPart decoded;
  ASSERT_TRUE(json::decodeStrictBody(part.dump(), decoded).ok());
  // The expected bytes come from decoding and encoding the request here, the same way the route
  // makes them.
  EXPECT_EQ(*stored, json::marshalOrEmpty(decoded)) << "the compact encoding of the decoded part";
  // Pins the start of the file, so the order of the declared members is kept on disk.
  EXPECT_EQ(stored->rfind(R"({"account":"alice","run":")", 0), 0u) << *stored;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Climbs from the snapshot folder through run and user to "precheck-reports", and stops at the
  // data directory without checking its mode.
  for (std::string dir = fs::path(path).parent_path(); dir != b.flags().data; dir = fs::path(dir).parent_path()) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // The same part again, even spelled differently, is acknowledged.
  json::Value spaced = part;
  // Indentation and outer blanks vanish when the part is encoded again, so the bytes equal the
  // stored ones.
  EXPECT_EQ(upload(b, "  " + spaced.dump(2) + "\n ").status, 200);

  json::Value changed = part;
  // The part stays valid after this edit, so it reaches the store and gives 409 instead of 400.
  changed["rows"][3]["name"] = "changed";
  net::Response clash = upload(b, changed.dump());
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(parsed(clash.body)["error"], "同批记录内容冲突");
  EXPECT_EQ(*readFile(path), *stored);

  // The conflict concerned the file of part 1 only; part 2 has its own name in the same folder.
  EXPECT_EQ(upload(b, twoPartReport(2).dump()).status, 200);
  EXPECT_TRUE(fs::exists(partPath(b, "alice", 2)));
}

// Strict decoding and bounds come before the account check, so malformed bodies answer 400 and
// well-formed parts of another account 403.
TEST(PrecheckReportRoute, RefusesMalformedPartsAndOtherAccounts) {
  TestBackend b;
  json::Value extra = twoPartReport();
  extra["note"] = "x";
  json::Value invalid = twoPartReport();
  // One part can hold 20 rows at most, too few for the 30 failures.
  invalid["parts"] = 1;
  json::Value admins = twoPartReport();
  admins["account"] = "admin";
  json::Value upper = twoPartReport();
  // Member names ignore letter case, but the account's value does not.
  upper["account"] = "Alice";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"an extra member", extra.dump(), 400, "检测记录格式不完整"},
      {"a second value", twoPartReport().dump() + "{}", 400, "检测记录格式不完整"},
      {"trailing text", twoPartReport().dump() + " x", 400, "检测记录格式不完整"},
      {"not JSON", "{", 400, "检测记录格式不完整"},
      {"a broken bound", invalid.dump(), 400, "检测记录格式不完整"},
      {"another account", admins.dump(), 403, "检测记录所属账号已切换"},
      {"the account in other case", upper.dump(), 403, "检测记录所属账号已切换"},
  };
  for (const Case& c : cases) {
    net::Response res = upload(b, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(parsed(res.body)["error"], c.error) << c.name;
  }
  // Folders are created after the checks, so none of the refused requests has left one for this
  // run.
  EXPECT_FALSE(fs::exists(b.dataFile("precheck-reports/" + sha256Hex("alice") + "/" + kRun)));

  // Over 2 MiB: the body is cut and fails to decode.
  json::Value huge = twoPartReport();
  // This name alone fills the 2 MiB limit, and the rest of the report goes beyond it.
  huge["rows"][0]["name"] = std::string(2 * 1024 * 1024, 'n');
  EXPECT_EQ(upload(b, huge.dump()).status, 400);
  // The body is valid, so the missing login is the only ground for refusal.
  EXPECT_EQ(upload(b, twoPartReport().dump(), "").status, 401);
}

// Four senders race to write the same part. Whichever comes first, the others must find equal
// bytes and be answered 200 as well.
TEST(PrecheckReportRoute, ConcurrentIdenticalUploadsBothSucceedWithOneFile) {
  TestBackend b;
  json::Value v = twoPartReport();
  v["part"] = 2;
  // Part number and rows have to move together, since part 1 and part 2 carry different ids.
  v["rows"] = twoPartReport(2)["rows"];
  for (int round = 0; round < 5; ++round) {
    // A new snapshot gives each round an empty folder, so the race for the first write happens
    // again. Round 3 gives 31 zeros and a 3.
    v["snapshot"] = fmt::format("{:032x}", round);
    const std::string one = v.dump();
    std::vector<std::thread> threads;
    std::vector<int> status(4);
    // Each thread writes its own element and takes i by value. The statuses are read only after
    // the joins.
    for (size_t i = 0; i < status.size(); ++i) threads.emplace_back([&, i] { status[i] = upload(b, one).status; });
    for (auto& t : threads) t.join();
    for (int s : status) EXPECT_EQ(s, 200) << "round " << round;
    const std::string dir = b.dataFile(fmt::format("precheck-reports/{}/{}/{:032x}", sha256Hex("alice"), kRun, round));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // One entry means that the senders that lost the race removed their temporary files.
    EXPECT_EQ(names, std::vector<std::string>{"000002.json"});
  }
}

// With a remote set, the request must reach the peer and leave nothing on this side.
TEST(PrecheckReportRoute, WithRemoteIsForwardedWhole) {
  FakePeer cloud;
  cloud.on("POST", "/api/v1/upload/precheck-report", FakePeer::json(200, R"({"ok":true})"));
  TestBackendOptions o;
  o.flags.remote = cloud.url();
  TestBackend b(o);
  const std::string body = twoPartReport().dump();
  EXPECT_EQ(upload(b, body, kAdminToken).status, 200);
  ASSERT_EQ(cloud.requestCount(), 1u);
  // The bytes are the same as sent, so the body is not decoded and encoded again on the way.
  EXPECT_EQ(cloud.requests()[0].body, body);
  // Even the top folder is absent, so the local handler has not stored a second copy.
  EXPECT_FALSE(fs::exists(b.dataFile("precheck-reports")));
}

}  // namespace
}  // namespace kelo
