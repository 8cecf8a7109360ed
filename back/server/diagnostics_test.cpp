// The debug log and the operation reports: entry format, cuts, masks, the
// write-once store and the refusals, over HTTP where the route matters.
#include "back/server/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A failed read gives a marker text, so a missing file cannot pass for an empty one in a
// comparison.
std::string fileText(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// Permission bits only. A failed stat gives 0, which equals none of the modes expected below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The zone is process-wide: not thread-safe.
class ScopedUTC {
 public:
  ScopedUTC() {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself; tzset makes the change take effect.
    tzset();
  }
  ~ScopedUTC() {
    // With nothing saved the variable is removed. Setting it to an empty string would select UTC
    // instead of the system's zone.
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

constexpr int64_t kMay1 = 1777644189000;  // 2026-05-01 14:03:09 UTC

// The expected lines contain local time, so the zone is pinned to UTC for the whole test.
TEST(DebugReportLine, FormatsPadsAndCutsAsTheLogExpects) {
  ScopedUTC utc;
  struct Case {
    const char* what;
    std::string account, msg;
    int64_t ts;
    std::string want;
  };
  const std::string chinese4000 = repeat("中", 1333);  // 3999 bytes; a 1334th would pass 4000
  const Case cases[] = {
      {"short account padded to 16", "abc", "  boom \n", kMay1, "2026-05-01 14:03:09 | abc              | boom\n"},
      {"padding counts characters", "卖家", "x", kMay1, "2026-05-01 14:03:09 | 卖家" + std::string(14, ' ') + " | x\n"},
      {"long account kept whole", repeat("a", 20), "x", kMay1, "2026-05-01 14:03:09 | " + repeat("a", 20) + " | x\n"},
      {"line break in account cannot forge an entry", "a\nb\r", "x", kMay1,
       "2026-05-01 14:03:09 | a b              | x\n"},
      {"ts 0 means now", "abc", "x", 0, "2026-05-01 14:03:10 | abc              | x\n"},
      {"ascii cut at 4000 bytes", "abc", repeat("a", 5000), kMay1,
       "2026-05-01 14:03:09 | abc              | " + repeat("a", 4000) + "\n"},
      {"cut never splits a character", "abc", repeat("中", 1400), kMay1,
       "2026-05-01 14:03:09 | abc              | " + chinese4000 + "\n"},
      {"line breaks in the message cannot forge an entry", "abc", "one\n2026-05-01 14:03:09 | admin | two\r\x01", kMay1,
       "2026-05-01 14:03:09 | abc              | one\\n2026-05-01 14:03:09 | admin | two\\r\\x01\n"},
  };
  // The current time passed in is one second after kMay1. A stamp ending in :10 therefore shows
  // that the clock was used, as in the case with ts 0, and one ending in :09 that the report's own
  // ts was.
  for (const Case& c : cases)
    EXPECT_EQ(debugReportLine(DebugReport{c.account, c.msg, c.ts}, kMay1 + 1000), c.want) << c.what;
}

// Sends no token in any call, which the route's public access allows.
TEST(DebugReportRoute, AppendsWithoutATokenAndRefusesBadBodies) {
  TestBackend b;
  net::Response ok = b.call("POST", "/api/v1/debug-report", R"({"account":"abc","msg":"first"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(parsed(ok.body), json::Value::parse(R"({"ok":true})"));
  b.call("POST", "/api/v1/debug-report", R"({"account":"abc","msg":"second","ts":1777644189000})");

  std::string path = b.dataFile("debug-reports.log");
  std::string text = fileText(path);
  // The first report has no ts and the zone is not pinned here, so the comparison starts after the
  // time stamp.
  EXPECT_NE(text.find(" | abc              | first\n"), std::string::npos) << text;
  EXPECT_TRUE(hasSuffix(text, " | abc              | second\n")) << text;
  EXPECT_EQ(modeOf(path), 0644u);

  struct Case {
    std::string body, error;
  };
  // The cases fail at different points: text that is not JSON, a number where a string belongs, a
  // message of nothing but white space, a missing message, and a body that exceeds the route's 1
  // MiB limit once the JSON around the text is added. The oversized body gets the same answer as a
  // malformed one.
  for (const Case& c : {Case{"not json", "bad body"}, Case{R"({"msg":7})", "bad body"},
                        Case{R"({"account":"abc","msg":" \n\t "})", "empty msg"}, Case{"{}", "empty msg"},
                        Case{R"({"msg":")" + std::string(1 << 20, 'a') + "\"}", "bad body"}}) {
    net::Response r = b.call("POST", "/api/v1/debug-report", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(parsed(r.body)["error"], c.error) << c.body.substr(0, 40);
  }
  EXPECT_EQ(fileText(path), text);  // refused reports leave no trace
}

TEST(DebugReportLog, AFileOver20MiBKeepsItsLastMiBAndTheNewEntry) {
  TempDir dir;
  std::string path = dir.file("debug-reports.log");
  // Ten bytes over is enough, since the log is cut only when its size is strictly above the limit.
  std::string big(kDebugLogLimit + 10, 'x');
  // 64 KiB is no multiple of 997, so the marks sit at other offsets in each copied chunk. A chunk
  // that was lost, repeated or misplaced would change the text.
  for (size_t i = big.size() - kDebugLogKeep; i < big.size(); i += 997) big[i] = 'y';  // marks the tail
  ASSERT_TRUE(writeFilePlain(path, big).ok());

  appendDebugLine(path, "entry\n");
  std::string got = fileText(path);
  // The cut happens before the append, so the new entry comes on top of the kept bytes and is not
  // counted among them.
  EXPECT_EQ(got, big.substr(big.size() - kDebugLogKeep) + "entry\n");
  EXPECT_EQ(modeOf(path), 0644u);

  appendDebugLine(path, "more\n");  // below the limit now: a plain append
  // 6 bytes of "entry\n" and 5 of "more\n" on top of the kept tail.
  EXPECT_EQ(fileText(path).size(), kDebugLogKeep + 11);
}

TEST(DebugReportLog, AnUnwritablePathLosesTheReportSilently) {
  TempDir dir;
  // The parent folder does not exist, so the append fails. The call must neither report that nor
  // create the folder, which the last line checks.
  appendDebugLine(dir.file("missing/debug-reports.log"), "x\n");
  appendDebugLine("", "x\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(DiagClean, MasksCredentialsControlsAndCutsToTheLimit) {
  struct Case {
    const char* what;
    std::string in;
    size_t limit;
    std::string want;
  };
  // Several results depend on the order of the steps. The Cookie header is masked only up to its
  // line end, so the carriage return and line feed on either side survive and each becomes a
  // blank, giving two blanks before and after the mask. "sk-abc" has 3 characters after the dash
  // where the pattern asks for 8. Six characters with limit 5 become 4 and the ellipsis, so the
  // result is exactly as long as the limit.
  const Case cases[] = {
      {"empty stays empty", "", 10, ""},
      {"header line masked whole, break becomes blank", "Authorization: Bearer abc.def\nnext", 100, "[已隐藏] next"},
      {"cookie header", "x\r\nCookie: a=1; b=2\r\ny", 100, "x  [已隐藏]  y"},
      {"secret pair keeps key", "failed token=abc123&x=1", 100, "failed token=[已隐藏]&x=1"},
      {"quoted json secret", R"({"api_key": "k-1"})", 100, R"({"api_key": [已隐藏]})"},
      {"web address", "see https://h.example/a?b=c now", 100, "see [已隐藏] now"},
      {"bearer anywhere", "got BEARER xyz,more", 100, "got [已隐藏],more"},
      {"api key", "key sk-abcdEFGH_12 used", 100, "key [已隐藏] used"},
      {"short api key kept", "sk-abc", 100, "sk-abc"},
      {"tab becomes blank", "a\tb", 100, "a b"},
      {"at the limit unchanged", repeat("字", 5), 5, repeat("字", 5)},
      {"over the limit: limit-1 and ellipsis", repeat("字", 6), 5, repeat("字", 4) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagClean(c.in, c.limit), c.want) << c.what;
}

// 16 pairs make the 32 hex digits an id needs. The letter in each pair lets a later case change
// one to upper case.
const std::string kRun = repeat("0a", 16);
const std::string kSnap = repeat("b1", 16);

// rows is raw JSON and extra is placed after it, still inside the object. Since rows is the last
// member of the plain body, tests can cut it off at the end.
std::string reportBody(const std::string& extra = "", const std::string& rows = R"([{"id":"p1","reason":"x"}])",
                       const std::string& account = "alice") {
  return R"({"account":")" + account + R"(","run":")" + kRun + R"(","snapshot":")" + kSnap +
         R"(","at":"2026-05-01T14:03:09.5+08:00","version":"1.2.0","phase":"start","summary":"s","part":3,)" +
         R"("parts":5,"rows":)" + rows + extra + "}";
}

// Builds the path by hand instead of calling operationReportDir, so a change to the layout shows
// up as a failure.
std::string reportDir(const TestBackend& b, const std::string& user = "alice") {
  return b.dataFile("operation-reports/" + sha256Hex(user) + "/" + kRun + "/" + kSnap);
}

TEST(OperationReportRoute, StoresEachPartOnceInTheCompactForm) {
  TestBackend b;
  net::Response r = b.call("POST", "/api/v1/diagnostics/report", reportBody(), kMemberToken);
  ASSERT_EQ(r.status, 200) << r.body;
  // received is the number of rows in the part, here one, and not the number of parts stored so
  // far.
  EXPECT_EQ(parsed(r.body), json::Value::parse(R"({"ok":true,"snapshot":")" + kSnap + R"(","part":3,"received":1})"));

  std::string file = reportDir(b) + "/000003.json";
  const std::string stored = fileText(file);
  // Compared byte for byte: members appear in the order of OperationReport::fields, and the row's
  // empty texts are left out.
  EXPECT_EQ(stored, R"({"account":"alice","run":")" + kRun + R"(","snapshot":")" + kSnap +
                        R"(","at":"2026-05-01T14:03:09.5+08:00","version":"1.2.0","phase":"start","summary":"s",)"
                        R"("part":3,"parts":5,"rows":[{"id":"p1","reason":"x"}]})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(reportDir(b)), 0700u);

  // The same part again is delivered; other content is refused and changes nothing.
  EXPECT_EQ(b.call("POST", "/api/v1/diagnostics/report", reportBody(), kMemberToken).status, 200);
  std::string changed = reportBody();
  // 13 is the length of "summary":"s" with its quotes. Run, snapshot and part stay the same, so
  // the changed body aims at the file already stored.
  changed.replace(changed.find(R"("summary":"s")"), 13, R"("summary":"t")");
  net::Response conflict = b.call("POST", "/api/v1/diagnostics/report", changed, kMemberToken);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(parsed(conflict.body)["error"], "同一记录的内容已改变");
  EXPECT_EQ(fileText(file), stored);
  size_t entries = 0;
  // Counts everything in the folder, so a leftover of the conflicting write would be noticed as
  // well.
  for (const auto& e : std::filesystem::directory_iterator(reportDir(b))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(OperationReportRoute, AbsentRowsAreStoredAsNullAndEmptyRowsAsEmpty) {
  TestBackend b;
  std::string absent = reportBody();
  // Erases from the comma before rows up to, but not including, the closing brace, so the body is
  // still valid JSON.
  absent.erase(absent.find(R"(,"rows":)"), absent.size() - absent.find(R"(,"rows":)") - 1);
  ASSERT_EQ(b.call("POST", "/api/v1/diagnostics/report", absent, kMemberToken).status, 200);
  EXPECT_TRUE(hasSuffix(fileText(reportDir(b) + "/000003.json"), R"("parts":5,"rows":null})"));

  std::string empty = reportBody("", "[]");
  // Part 3 of this run and snapshot was stored just above with other content, so sending it again
  // would give 409; the second body therefore becomes part 4.
  empty.replace(empty.find(R"("part":3)"), 8, R"("part":4)");
  net::Response r = b.call("POST", "/api/v1/diagnostics/report", empty, kMemberToken);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r.body)["received"], 0);
  EXPECT_TRUE(hasSuffix(fileText(reportDir(b) + "/000004.json"), R"("parts":5,"rows":[]})"));
}

TEST(OperationReportRoute, RefusesInTheOrderOfItsChecks) {
  TestBackend b;
  // Replaces the first occurrence of from, which must be present in the plain body: otherwise find
  // returns npos and replace throws.
  auto with = [](const std::string& from, const std::string& to) {
    std::string body = reportBody();
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  // One row more than kMaxRows allows, each with its own id.
  std::string rows41 = "[";
  for (int i = 0; i < 41; ++i) rows41 += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"("})";
  rows41 += "]";
  std::string upperRun = kRun;
  // Index 1 is the first "a" of "0a0a"; a single capital is enough to fail the id pattern.
  upperRun[1] = 'A';

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  const std::string bad = "操作记录格式不完整";
  // Each body differs from the accepted one in what its name says. The wrong time passes the
  // bounds check, which does not look at it, and so gets the error of the later parse. The two
  // wrong accounts are otherwise valid and reach the last check; "Alice" shows that the comparison
  // respects case.
  const Case cases[] = {
      {"not json", "{", 400, bad},
      {"unknown top-level member", reportBody(R"(,"extra":1)"), 400, bad},
      {"unknown row member", reportBody("", R"([{"id":"p1","extra":"x"}])"), 400, bad},
      {"trailing text", reportBody() + " x", 400, bad},
      {"second value", reportBody() + "{}", 400, bad},
      {"upper-case run", with(kRun, upperRun), 400, bad},
      {"short snapshot", with(kSnap, kSnap.substr(1)), 400, bad},
      {"phase in capitals", with(R"("phase":"start")", R"("phase":"START")"), 400, bad},
      {"part 0", with(R"("part":3)", R"("part":0)"), 400, bad},
      {"part as 1.5", with(R"("part":3)", R"("part":1.5)"), 400, bad},
      {"parts below part", with(R"("parts":5)", R"("parts":2)"), 400, bad},
      {"parts 100001", with(R"("parts":5)", R"("parts":100001)"), 400, bad},
      {"41 rows", reportBody("", rows41), 400, bad},
      {"version 17 bytes", with(R"("version":"1.2.0")", R"("version":"12345678901234567")"), 400, bad},
      {"at not a time", with("2026-05-01T14:03:09.5+08:00", "2026-05-01 14:03:09"), 400, "操作时间无效"},
      {"another account", reportBody("", "[]", "admin"), 403, "操作所属账号已切换"},
      {"account differing in case", reportBody("", "[]", "Alice"), 403, "操作所属账号已切换"},
  };
  for (const Case& c : cases) {
    net::Response r = b.call("POST", "/api/v1/diagnostics/report", c.body, kMemberToken);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(parsed(r.body)["error"], c.error) << c.what;
  }
  // The folder is created only after the last of these checks, so not even an empty one may exist.
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("operation-reports")));

  // Upper bounds themselves are accepted.
  std::string edge = with(R"("parts":5)", R"("parts":100000)");
  // 17 is the length of the version member being replaced; the new value has 16 bytes, the most
  // allowed.
  edge.replace(edge.find(R"("version":"1.2.0")"), 17, R"("version":"1234567890123456")");
  EXPECT_EQ(b.call("POST", "/api/v1/diagnostics/report", edge, kMemberToken).status, 200);
  // A valid body without a token, so the 401 can only come from the missing login.
  EXPECT_EQ(b.call("POST", "/api/v1/diagnostics/report", reportBody()).status, 401);
}

TEST(OperationReportRoute, StoresTextsCleanedOfCredentialsAndCut) {
  TestBackend b;
  // In this raw string \n is a JSON escape that decodes to a real line break. It ends the header
  // line, so the text after it survives and is masked separately, by value only.
  std::string rows = R"([{"id":"p1","reason":"Authorization: Bearer tok123\nretry with password=hunter2"}])";
  std::string body = reportBody("", rows);
  // 1300 characters exceed the summary's limit of 1200, so 1199 and the ellipsis are expected.
  body.replace(body.find(R"("summary":"s")"), 13, R"("summary":")" + repeat("概", 1300) + "\"");
  ASSERT_EQ(b.call("POST", "/api/v1/diagnostics/report", body, kAdminToken).status, 403);  // alice's report
  // The same body is accepted once its account names the caller, so the 403 above came from the
  // account alone. 17 is the length of the member replaced.
  body.replace(body.find(R"("account":"alice")"), 17, R"("account":"admin")");
  ASSERT_EQ(b.call("POST", "/api/v1/diagnostics/report", body, kAdminToken).status, 200);

  // The folder name is the hash of the caller's name, now "admin".
  json::Value stored = parsed(fileText(reportDir(b, "admin") + "/000003.json"));
  EXPECT_EQ(stored["summary"], repeat("概", 1199) + "…");
  EXPECT_EQ(stored["rows"][0]["reason"], "[已隐藏] retry with password=[已隐藏]");
}

TEST(OperationReportRoute, IsForwardedWholeWithARemote) {
  FakePeer cloud;
  // The reply carries a member that the local handler does not send, so the test can tell who
  // answered.
  cloud.on("POST", "/api/v1/diagnostics/report", FakePeer::json(200, R"({"ok":true,"from":"cloud"})"));
  TestBackendOptions o;
  o.flags.remote = cloud.url();
  TestBackend b(o);
  net::Response r = b.call("POST", "/api/v1/diagnostics/report", reportBody(), kMemberToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r.body)["from"], "cloud");
  ASSERT_EQ(cloud.requestCount(), 1u);
  // The body arrives byte for byte as the client sent it, neither decoded and written anew nor
  // cleaned.
  EXPECT_EQ(cloud.requests()[0].body, reportBody());
  // With a remote set, the report is passed on and not stored here too.
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("operation-reports")));
}

}  // namespace
}  // namespace kelo
