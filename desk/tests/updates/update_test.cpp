// The self-update against a fake cloud on loopback: the manifest, the package
// in ranged parts or one resumable stream with every fault the route can
// show, the automatic round, ApplyUpdate and the helper. Waits are recorded,
// never slept.
#include "desk/updates/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/file_write.h"
#include "common/base/hash.h"
#include "common/http/serve_file.h"
#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"
#include "desk/backend/version.h"
#include "desk/shell/fixedlocation.h"
#include "desk/tests/scratch_dir.h"
#include "desk/updates/update_helper.h"

namespace kelo::desk::update_test {
namespace {

namespace fs = std::filesystem;
using kelo::testing::FakePeer;
using namespace std::chrono_literals;

// Fills the package with a repeatable xorshift sequence. Since the bytes vary along the file, a
// part written at the wrong offset changes the content, which a constant fill would hide. The
// start value must not be zero, or each step would yield zero again.
std::string packageBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Drops the six characters of "bytes=" and reads up to the dash: "bytes=12-34" gives 12. The range
// must not be empty, so callers rule out requests without one first.
int64_t parseFirst(std::string_view range) {  // "bytes=12-34" or "bytes=12-"
  range.remove_prefix(6);
  return std::stoll(std::string(range.substr(0, range.find('-'))));
}
// An open range runs to the last byte: "bytes=12-" with a size of 100 gives 99, while
// "bytes=12-34" gives 34. The end is inclusive, as in HTTP.
int64_t parseLast(std::string_view range, int64_t size) {
  std::string_view rest = range.substr(range.find('-') + 1);
  return rest.empty() ? size - 1 : std::stoll(std::string(rest));
}

// Answers with a Content-Length of `declared` and only `bytes`, then closes:
// a stream broken halfway.
void writeCut(http::ResponseWriter& w, int status, int64_t declared, std::string_view bytes,
              const std::string& contentRange = "") {
  // The headers must be set before writeHeader sends them. Declaring more than is written makes
  // the client see a break; declaring the true length gives an ordinary complete answer, which
  // some cases use for a probe.
  w.header().set("Content-Length", std::to_string(declared));
  if (!contentRange.empty()) w.header().set("Content-Range", contentRange);
  w.writeHeader(status);
  w.write(bytes);
}

// Parts download side by side and may record waits at the same moment, so access goes through the
// mutex, and list() hands out a copy.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> all;
  std::vector<std::chrono::milliseconds> list() {
    std::lock_guard lock(mu);
    return all;
  }
  size_t count(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(all.begin(), all.end(), d));
  }
};

// The fake cloud serves the package from a file on disk, so range requests get real partial
// answers. Its handler holds a pointer to this object, which therefore must stay where it was
// built.
struct Cloud {
  Cloud() {
    EXPECT_TRUE(makeDirs(dir.file("served")).ok());
    // 700 KiB is less than one part's minimum, so a plain download is two package requests: the
    // probe and a single part. Tests that need several parts set a larger package.
    setPackage(packageBytes(700 << 10));
  }
  void setPackage(std::string bytes) {
    package = std::move(bytes);
    EXPECT_TRUE(replaceFile(dir.file("served/kelo-desktop.exe"), package).ok());
    // The digest is taken from the member after the move, so manifest and served file agree. A
    // test that wants them to differ calls manifest() afterwards.
    manifest(R"({"version":"471","sha256":")" + sha256Hex(package) + R"(","note":"修复若干问题\n第二行"})");
    peer.on("GET", "/kelo-desktop.exe", [this](http::Request& r, http::ResponseWriter& w) {
      serveFile(r, w, dir.file("served/kelo-desktop.exe"));
    });
  }
  void manifest(std::string body) { peer.on("GET", kUpdateManifestPath, FakePeer::json(200, std::move(body))); }
  // The package's requests, with the Range each carried.
  std::vector<std::string> packageRanges() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests())
      if (r.path == "/kelo-desktop.exe") out.emplace_back(r.headers.get("Range"));
    return out;
  }
  // Counts reads by the version check and by a download start alike, since both fetch the same
  // path.
  size_t manifestReads() {
    size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == kUpdateManifestPath;
    return n;
  }

  // Declared before the peer, so the peer and its handlers are destroyed first and the folder they
  // read is still there.
  testing::ScratchDir dir;
  FakePeer peer;
  std::string package;
};

// Holds an Updater whose outside effects are replaced by recorders. Answers such as startAnswer,
// answerYes and hasWindow are read at the time of the call, so a test can change them later on.
struct Fixture {
  Fixture() {
    deps.cloudBaseUrl = cloud.peer.url();
    deps.updateDir = cloud.dir.file("data/update");
    deps.proxy = [this] {
      ++proxyAsked;
      return std::string("http://127.0.0.1:9");
    };
    deps.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(waits.mu);
      waits.all.push_back(d);
      return true;
    };
    // Copies the recorder assigned just above, so the order matters. Tests of the round swap
    // loopSleep alone and keep the recorded sleep for the download.
    deps.loopSleep = deps.sleep;
    deps.nowNanos = [] { return int64_t{1700000000123456789}; };
    deps.ownPath = [this] { return cloud.dir.file("app/KELOVentu助手.exe"); };
    deps.start = [this](const std::string& exe, const std::vector<std::string>& args) -> Status {
      std::lock_guard lock(mu);
      starts.push_back({exe, args});
      return startAnswer;
    };
    deps.report = [this](const std::string& text) {
      std::lock_guard lock(mu);
      reports.push_back(text);
    };
    deps.ask = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mu);
      questions.push_back(title + "|" + text);
      return answerYes;
    };
    deps.quit = [this] {
      quits++;
      return hasWindow;
    };
    deps.exitProcess = [this](int code) { exits.push_back(code); };
    deps.openFolder = [this](const std::string& f) {
      opened.push_back(f);
      return Status::OK();
    };
    // No pause before quitting, so the tests of ApplyUpdate do not wait for real.
    deps.quitDelay = 0ms;
  }
  Updater& updater() {
    // The Updater is built at the first use, which gives a test time to change deps and the
    // cloud's routes. Changes to deps belong before the first call of this method.
    if (!u) u = std::make_unique<Updater>(deps);
    return *u;
  }
  // Waits until the download record leaves "downloading".
  DownloadState finished() {
    // Polls for real, up to 6000 times 5 ms or about 30 s, because the download runs in the
    // background even though its own waits are not slept.
    for (int i = 0; i < 6000; ++i) {
      DownloadState s = updater().state();
      if (s.status != kDlDownloading) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the download did not end";
    return updater().state();
  }
  std::string packagePath(const std::string& v = "471") const {
    return joinPath(deps.updateDir, std::string(kUpdatePackagePrefix) + v + ".exe");
  }
  std::vector<std::string> reportList() {
    std::lock_guard lock(mu);
    return reports;
  }

  Cloud cloud;
  UpdaterDeps deps;
  Waits waits;
  std::atomic<int> proxyAsked{0};
  std::mutex mu;
  struct Start {
    std::string exe;
    std::vector<std::string> args;
  };
  std::vector<Start> starts;
  Status startAnswer;
  std::vector<std::string> reports, questions;
  bool answerYes = false;
  bool hasWindow = true;
  std::atomic<int> quits{0};
  std::vector<int> exits;
  std::vector<std::string> opened;
  // Declared last, so it is destroyed first: its background work ends while the cloud, the
  // recorders and the mutex still exist.
  std::unique_ptr<Updater> u;
};

std::string fileBytes(const std::string& path) {
  Result<std::string> r = readFile(path);
  // The marker keeps a missing file apart from an empty one and from any package the tests write.
  return r.ok() ? *r : "<missing>";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The package's requests wait until release(): a download that runs on.
struct Held {
  // Replaces the package route, so the probe already blocks and the record stays at "downloading".
  // The handler uses this object's mutex, so a test must call release() and wait for the download
  // to end before the object goes.
  explicit Held(Fixture& f) {
    f.cloud.peer.on("GET", "/kelo-desktop.exe", [this, &f](http::Request& r, http::ResponseWriter& w) {
      std::unique_lock lock(mu);
      // The flag is never set back, so requests that arrive after the release pass straight
      // through.
      cv.wait(lock, [&] { return released; });
      serveFile(r, w, f.cloud.dir.file("served/kelo-desktop.exe"));
    });
  }
  void release() {
    {
      // Setting the flag under the mutex means a handler that is just about to wait cannot miss
      // the wake-up.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The number of parts is the size in whole MiB, held between 1 and 6. 700 KiB rounds down to 0 and
// becomes 1, one byte less than 6 MiB gives 5, and 100 MiB stops at 6.
TEST(UpdateParts, SplitIntoAtMostSixPartsOfAtLeastOneMiB) {
  struct Case {
    int64_t size;
    size_t parts;
  } cases[] = {{5 << 20, 5}, {700 << 10, 1}, {100 << 20, 6}, {(6 << 20) - 1, 5}, {1, 1}};
  for (const Case& c : cases) {
    auto parts = downloadParts(c.size);
    ASSERT_EQ(parts.size(), c.parts) << c.size;
    // Both ends of a part are inclusive, so the next one starts at last + 1, and after the last
    // part that sum must equal the size. A one-byte file is the single part 0 to 0.
    int64_t next = 0;
    for (auto [first, last] : parts) {
      EXPECT_EQ(first, next) << c.size;
      EXPECT_GE(last, first) << c.size;
      next = last + 1;
    }
    EXPECT_EQ(next, c.size) << c.size;
  }
}

TEST(UpdateDownload, RangedPartsFillThePackageAndProgressRisesToDoneWithoutTheDigest) {
  Fixture f;
  // Eight MiB and three bytes reach the limit of six parts and do not divide evenly, so the
  // remainder has to end up in one of them.
  f.cloud.setPackage(packageBytes((8 << 20) + 3));
  std::atomic<bool> stop{false};
  std::vector<double> seen;
  std::thread poll([&] {
    while (!stop) {
      seen.push_back(f.updater().GetUpdateProgress().progress);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  DownloadState s = f.finished();
  stop = true;
  poll.join();

  ASSERT_EQ(s.status, kDlDone) << s.err;
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.done, static_cast<int64_t>(f.cloud.package.size()));
  EXPECT_EQ(s.total, s.done);
  EXPECT_EQ(s.path, f.packagePath());
  EXPECT_EQ(s.fileName, std::string(kUpdatePackagePrefix) + "471.exe");
  EXPECT_EQ(s.digest, sha256Hex(f.cloud.package));
  // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(fileBytes(s.path) == f.cloud.package);
  EXPECT_EQ(modeOf(s.path), 0700u);
  for (size_t i = 1; i < seen.size(); ++i) {
    // A finished record answers 100; before it, the figure never falls back.
    if (seen[i] != 100) {
      EXPECT_GE(seen[i], seen[i - 1]);
    }
    EXPECT_LE(seen[i], 100);
  }
  std::string page = json::marshal(f.updater().GetUpdateProgress()).value();
  // The internal state carries the digest, but the answer for the page must not contain it.
  EXPECT_EQ(page.find(s.digest), std::string::npos) << page;
  for (const char* key : {"\"status\"", "\"progress\"", "\"done\"", "\"total\"", "\"fileName\"", "\"path\"", "\"err\""})
    EXPECT_NE(page.find(key), std::string::npos) << key;

  // The probe, then six parts that meet end to end.
  std::vector<std::string> ranges = f.cloud.packageRanges();
  ASSERT_EQ(ranges.size(), 7u);
  EXPECT_EQ(ranges[0], "bytes=0-0");
  std::vector<std::pair<int64_t, int64_t>> asked;
  for (size_t i = 1; i < ranges.size(); ++i)
    asked.emplace_back(parseFirst(ranges[i]), parseLast(ranges[i], static_cast<int64_t>(f.cloud.package.size())));
  // The parts run side by side and arrive in any order, so they are sorted before being compared
  // with the planned split.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, downloadParts(static_cast<int64_t>(f.cloud.package.size())));
  // The manifest was asked with the cache breaker.
  auto reqs = f.cloud.peer.requests();
  EXPECT_EQ(reqs.front().path, kUpdateManifestPath);
  EXPECT_EQ(reqs.front().rawQuery, "_=1700000000123456789");
  // No wait was recorded, so no part and no attempt had to be repeated.
  EXPECT_TRUE(f.waits.list().empty());
}

// These problems come to light before the package is touched, so the start itself returns the
// error. The same text must also be in the progress record, where the page looks for it.
TEST(UpdateDownload, ManifestProblemsAreRecordedAndAnswered) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    std::string err;
  } cases[] = {
      {"not 200", [](Fixture& f) { f.cloud.peer.on("GET", kUpdateManifestPath, FakePeer::json(503, "{}")); },
       "获取更新信息失败"},
      {"short digest", [](Fixture& f) { f.cloud.manifest(R"({"version":"471","sha256":"abcd"})"); },
       "更新清单缺少有效的 SHA256，请稍后重试"},
      {"not hex",
       [](Fixture& f) { f.cloud.manifest(R"({"version":"471","sha256":")" + std::string(64, 'g') + R"("})"); },
       "更新清单缺少有效的 SHA256，请稍后重试"},
      {"no cloud", [](Fixture& f) { f.deps.cloudBaseUrl = ""; }, "未配置云端服务器"},
      {"plain http elsewhere",
       [](Fixture& f) {
         // The digest has the right form here, so the refusal can only come from the address.
         f.cloud.manifest(R"({"version":"471","sha256":")" + std::string(64, 'a') +
                          R"(","url":"http://updates.example.com/p.exe"})");
       },
       "拒绝不安全的下载地址（需 HTTPS）：http://updates.example.com/p.exe"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.set(f);
    Status st = f.updater().StartUpdateDownload();
    EXPECT_EQ(st.message(), c.err) << c.name;
    DownloadState s = f.updater().GetUpdateProgress();
    EXPECT_EQ(s.status, kDlError) << c.name;
    EXPECT_EQ(s.err, c.err) << c.name;
    // A start refused over its manifest must not even probe the package.
    EXPECT_TRUE(f.cloud.packageRanges().empty()) << c.name;
  }
}

// The held route keeps the first download running, so the second start meets the status
// "downloading". It answers OK, and the single manifest read shows that it did nothing more.
TEST(UpdateDownload, ASecondStartWhileDownloadingReturnsAtOnceAndFetchesNothing) {
  Fixture f;
  Held held(f);
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  EXPECT_TRUE(f.updater().StartUpdateDownload().ok());
  EXPECT_EQ(f.cloud.manifestReads(), 1u);
  held.release();
  EXPECT_EQ(f.finished().status, kDlDone);
  // From "done" a new start begins again.
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  EXPECT_EQ(f.finished().status, kDlDone);
  EXPECT_EQ(f.cloud.manifestReads(), 2u);
}

TEST(UpdateDownload, AManifestWithoutUrlDownloadsTheDefaultPathAndANamedUrlIsUsed) {
  Fixture f;
  f.cloud.peer.on("GET", "/elsewhere.bin", [&](http::Request& r, http::ResponseWriter& w) {
    serveFile(r, w, f.cloud.dir.file("served/kelo-desktop.exe"));
  });
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  EXPECT_EQ(f.finished().status, kDlDone);
  EXPECT_EQ(f.cloud.packageRanges().size(), 2u);

  // The address is published with a blank on either side and must be trimmed before use.
  f.cloud.manifest(R"({"version":"472","sha256":")" + sha256Hex(f.cloud.package) + R"(","url":" )" +
                   f.cloud.peer.url() + R"(/elsewhere.bin "})");
  // Forgets the first download's requests, so the empty list below speaks of the second download
  // alone.
  f.cloud.peer.clearRequests();
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  EXPECT_EQ(f.finished().status, kDlDone);
  EXPECT_TRUE(f.cloud.packageRanges().empty());
  EXPECT_EQ(f.cloud.peer.requests().back().path, "/elsewhere.bin");
  // The older package went when the new one started.
  EXPECT_FALSE(fs::exists(f.packagePath("471")));
  EXPECT_TRUE(fs::exists(f.packagePath("472")));
}

// A server without ranges: one stream; a broken one resumes from the bytes
// present, and a 200 to the resume starts over.
TEST(UpdateDownload, WithoutRangesOneStreamResumesFromWhatIsPresent) {
  struct Case {
    const char* name;
    bool resumeWith206;
  } cases[] = {{"resume honoured", true}, {"resume answered 200", false}};
  // The two cases differ in how the server answers the resume; the requests and the final bytes
  // must be the same for both.
  for (const Case& c : cases) {
    Fixture f;
    const std::string& pkg = f.cloud.package;
    const size_t half = pkg.size() / 2;
    std::atomic<int> gets{0};
    f.cloud.peer.on("GET", "/kelo-desktop.exe", [&](http::Request& r, http::ResponseWriter& w) {
      std::string range(r.headers.get("Range"));
      // Answering the probe with 200 and the whole body tells the client that the server has no
      // ranges, so it falls back to one stream.
      if (range == "bytes=0-0") return serveBytes(w, "application/octet-stream", pkg);
      // The counter skips probes, because they have already returned above. The first real request
      // declares the full length but delivers half, and the client sees the stream break.
      if (gets++ == 0) return writeCut(w, 200, static_cast<int64_t>(pkg.size()), std::string_view(pkg).substr(0, half));
      if (!range.empty() && c.resumeWith206) {
        int64_t from = parseFirst(range);
        w.header().set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(pkg.size() - 1) + "/" +
                                            std::to_string(pkg.size()));
        w.header().set("Content-Length", std::to_string(pkg.size() - from));
        w.writeHeader(206);
        w.write(std::string_view(pkg).substr(from));
        return;
      }
      serveBytes(w, "application/octet-stream", pkg);
    });
    ASSERT_TRUE(f.updater().StartUpdateDownload().ok()) << c.name;
    DownloadState s = f.finished();
    ASSERT_EQ(s.status, kDlDone) << c.name << " " << s.err;
    EXPECT_TRUE(fileBytes(s.path) == pkg) << c.name;
    std::vector<std::string> ranges = f.cloud.packageRanges();
    // The four requests are the probe, a plain request cut at half, the second attempt's probe,
    // and the resume. The break costs one attempt, hence the single wait of 2 s.
    ASSERT_EQ(ranges.size(), 4u) << c.name;
    EXPECT_EQ(ranges[0], "bytes=0-0") << c.name;
    EXPECT_EQ(ranges[1], "") << c.name;
    EXPECT_EQ(ranges[2], "bytes=0-0") << c.name;
    // What arrived before the break is kept and not asked again.
    EXPECT_GT(parseFirst(ranges[3]), 0) << c.name << " " << ranges[3];
    // The resume starts at what was written to disk, which can be less than what the server sent,
    // so a span is checked and not an exact offset.
    EXPECT_LE(parseFirst(ranges[3]), static_cast<int64_t>(half)) << c.name << " " << ranges[3];
    EXPECT_EQ(f.waits.list(), std::vector<std::chrono::milliseconds>{2s}) << c.name;
  }
}

// Every attempt fails the same way: eight attempts 2·i s apart, the proxy
// for the first four, each part tried three times, the last error kept.
TEST(UpdateDownload, FaultsOfTheRouteFailEveryAttemptWithTheirText) {
  struct Case {
    const char* name;
    http::Handler serve;
    std::string err;
    bool parts;  // the probe passed, so the part was tried three times
  } cases[] = {
      {"probe refused", FakePeer::text(500, "text/plain", "x"), "探测下载大小失败，HTTP 500", false},
      {"part answered 200",
       [](http::Request& r, http::ResponseWriter& w) {
         // The probe must succeed for the fault to reach the part: one byte with a total of 1000
         // plans a single part, 0 to 999.
         if (r.headers.get("Range") == "bytes=0-0") return writeCut(w, 206, 1, "x", "bytes 0-0/1000");
         serveBytes(w, "application/octet-stream", std::string(1000, 'x'));
       },
       "分段下载失败，HTTP 200", true},
      {"wrong Content-Range",
       [](http::Request&, http::ResponseWriter& w) {
         // The probe gets this answer too and takes the total of 1001 from it. The part then asks
         // for 0 to 1000 and is told 0 to 999, one byte short.
         writeCut(w, 206, 1000, std::string(1000, 'x'), "bytes 0-999/1001");
       },
       "更新包分段范围或长度不符", true},
      {"wrong Content-Length",
       [](http::Request& r, http::ResponseWriter& w) {
         if (r.headers.get("Range") == "bytes=0-0") return writeCut(w, 206, 1, "x", "bytes 0-0/1000");
         // The range header matches the request, but the length of 999 contradicts it, so the part
         // is refused even though its range looks right.
         writeCut(w, 206, 999, std::string(999, 'x'), "bytes 0-999/1000");
       },
       "更新包分段范围或长度不符", true},
      // Bodies past the server's buffer go out chunked, without a length.
      {"extra bytes",
       [](http::Request& r, http::ResponseWriter& w) {
         if (r.headers.get("Range") == "bytes=0-0") return writeCut(w, 206, 1, "x", "bytes 0-0/100000");
         w.header().set("Content-Range", "bytes 0-99999/100000");
         w.writeHeader(206);
         w.write(std::string(60000, 'x'));
         // 60000 and 40001 make 100001 bytes, one more than the part holds. With no declared
         // length, the excess can be noticed only by counting what arrives.
         w.write(std::string(40001, 'x'));
       },
       "更新包分段超长", true},
      {"short body",
       [](http::Request& r, http::ResponseWriter& w) {
         if (r.headers.get("Range") == "bytes=0-0") return writeCut(w, 206, 1, "x", "bytes 0-0/100000");
         w.header().set("Content-Range", "bytes 0-99999/100000");
         w.writeHeader(206);
         // The chunked body ends normally after 60000 of 100000 bytes, so the client must compare
         // the count itself and report the end as unexpected.
         w.write(std::string(60000, 'x'));
       },
       "unexpected EOF", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.cloud.peer.on("GET", "/kelo-desktop.exe", c.serve);
    ASSERT_TRUE(f.updater().StartUpdateDownload().ok()) << c.name;
    DownloadState s = f.finished();
    EXPECT_EQ(s.status, kDlError) << c.name;
    EXPECT_EQ(s.err, c.err) << c.name;
    // Eight attempts are made, but the proxy is asked for in four of them; the rest go without.
    EXPECT_EQ(f.proxyAsked.load(), 4) << c.name;
    // Each part also waits 1, 2 and 3 s after its failures.
    for (int i = 1; i < 8; ++i)
      EXPECT_EQ(f.waits.count(std::chrono::seconds(2 * i)), i == 1 && c.parts ? 9u : 1u) << c.name << " " << i;
    if (c.parts) {
      EXPECT_EQ(f.waits.count(1s), 8u) << c.name;
      EXPECT_EQ(f.waits.count(3s), 8u) << c.name;
      // Each of the eight attempts makes one probe and three tries of the part, 32 requests in
      // all.
      EXPECT_EQ(f.cloud.packageRanges().size(), 8u * 4) << c.name;
    } else {
      EXPECT_EQ(f.cloud.packageRanges().size(), 8u) << c.name;
    }
  }
}

TEST(UpdateDownload, ARedirectToPlainHttpElsewhereIsRefusedBeforeItIsFollowed) {
  // 127.0.0.2 is this machine, yet no loopback name the rule knows.
  FakePeer stranger({}, "127.0.0.2");
  const std::string evil = packageBytes(4096);
  stranger.on("GET", kUpdateManifestPath,
              FakePeer::json(200, R"({"version":"999","sha256":")" + sha256Hex(evil) + R"("})"));
  stranger.on("GET", "/kelo-desktop.exe", FakePeer::text(200, "application/octet-stream", evil));
  const std::string refused = "拒绝不安全的下载地址（需 HTTPS）：";
  {
    Fixture f;
    const std::string target = stranger.url() + kUpdateManifestPath;
    f.cloud.peer.on("GET", kUpdateManifestPath, FakePeer::redirect(302, target));
    // The fetch is called directly for its exact text; CheckUpdate below may add words around it,
    // so there the text is searched for.
    Result<DesktopVersion> v = fetchDesktopVersion(f.deps.cloudBaseUrl, 1);
    EXPECT_EQ(v.ok() ? "" : v.status().message(), refused + target);
    UpdateCheck c = f.updater().CheckUpdate();
    EXPECT_FALSE(c.hasUpdate);
    EXPECT_TRUE(c.err.find(refused + target) != std::string::npos) << c.err;
  }
  {
    // The probe's hop, then each ranged part's.
    Fixture f;
    const std::string target = stranger.url() + "/kelo-desktop.exe";
    f.cloud.peer.on("GET", "/kelo-desktop.exe", FakePeer::redirect(302, target));
    ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
    DownloadState s = f.finished();
    EXPECT_EQ(s.status, kDlError);
    EXPECT_TRUE(s.err.find(refused + target) != std::string::npos) << s.err;
    EXPECT_FALSE(fs::exists(f.packagePath()));
  }
  {
    Fixture f;
    const std::string target = stranger.url() + "/kelo-desktop.exe";
    f.cloud.peer.on("GET", "/kelo-desktop.exe", [&](http::Request& r, http::ResponseWriter& w) {
      // The probe is served locally so that the download gets as far as the part, and the refusal
      // is tested on the part's own request.
      if (r.headers.get("Range") == "bytes=0-0") return serveFile(r, w, f.cloud.dir.file("served/kelo-desktop.exe"));
      FakePeer::redirect(307, target)(r, w);
    });
    ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
    DownloadState s = f.finished();
    EXPECT_EQ(s.status, kDlError);
    EXPECT_TRUE(s.err.find(refused + target) != std::string::npos) << s.err;
  }
  // Counted after the three blocks: neither the manifest, the probe nor a part reached the other
  // host.
  EXPECT_EQ(stranger.requestCount(), 0u);
}

TEST(UpdateDownload, APartRetriedAfterFortyPercentCountsItsBytesOnce) {
  Fixture f;
  // Three MiB and five bytes make three parts, so several counters add to the progress at once.
  f.cloud.setPackage(packageBytes((3 << 20) + 5));
  const std::string& pkg = f.cloud.package;
  std::mutex mu;
  std::set<std::string> cutOnce;
  f.cloud.peer.on("GET", "/kelo-desktop.exe", [&](http::Request& r, http::ResponseWriter& w) {
    std::string range(r.headers.get("Range"));
    bool cut = false;
    {
      std::lock_guard lock(mu);
      // insert() reports true the first time a range is seen. Each part is therefore cut once, and
      // its retry, which asks for the same range, is served whole. The probe is left out.
      cut = range != "bytes=0-0" && cutOnce.insert(range).second;
    }
    if (!cut) return serveFile(r, w, f.cloud.dir.file("served/kelo-desktop.exe"));
    int64_t first = parseFirst(range), last = parseLast(range, static_cast<int64_t>(pkg.size()));
    int64_t len = last - first + 1;
    writeCut(w, 206, len, std::string_view(pkg).substr(first, len * 4 / 10),
             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(pkg.size()));
  });
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  DownloadState s = f.finished();
  ASSERT_EQ(s.status, kDlDone) << s.err;
  // Bytes of the failed try must be taken back from the count. If they stayed, each part would
  // count 40 percent twice and the sum would exceed the package's size.
  EXPECT_EQ(s.done, static_cast<int64_t>(pkg.size()));
  EXPECT_TRUE(fileBytes(s.path) == pkg);
  // Each of the three parts failed once and waited 1 s; no attempt failed.
  EXPECT_EQ(f.waits.count(1s), 3u);
  // The total equals the three waits of 1 s, so there was no 2 s wait between attempts.
  EXPECT_EQ(f.waits.list().size(), 3u);
}

TEST(UpdateDownload, ADigestMismatchDeletesThePackageBeforeTheNextAttempt) {
  Fixture f;
  // A well-formed digest of other bytes: the manifest is accepted, the download completes, and
  // only the final comparison fails.
  f.cloud.manifest(R"({"version":"471","sha256":")" + sha256Hex("other bytes") + R"("})");
  std::atomic<int> present{0};
  // The proxy is asked for during an attempt, which makes it a convenient place to look at the
  // disk. Any package left by the previous attempt would be counted.
  f.deps.proxy = [&] {
    present += fs::exists(f.packagePath());
    return std::string();
  };
  ASSERT_TRUE(f.updater().StartUpdateDownload().ok());
  DownloadState s = f.finished();
  EXPECT_EQ(s.status, kDlError);
  EXPECT_EQ(s.err, "更新包校验失败，请重新下载");
  EXPECT_FALSE(fs::exists(f.packagePath()));
  EXPECT_EQ(present.load(), 0) << "an attempt found the refused package still there";
  // Eight attempts leave seven waits. The parts themselves succeeded and add none.
  EXPECT_EQ(f.waits.list().size(), 7u);
}

// An update is any version that differs from the running one, not a higher one: 469 against 470 is
// offered, so the cloud can also lead back to an earlier release. A blank version offers nothing.
// A bad status or body is passed over without an error text, while an unreachable cloud has one.
TEST(UpdateCheck, AnswersByTheManifestVersionAndTheCloudsState) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    std::string want;
  } cases[] = {
      {"same version", [](Fixture& f) { f.cloud.manifest(R"({"version":" 470 "})"); },
       R"({"current":"470","hasUpdate":false,"latest":"470"})"},
      {"blank version", [](Fixture& f) { f.cloud.manifest(R"({"version":"  "})"); },
       R"({"current":"470","hasUpdate":false,"latest":""})"},
      {"older counts",
       [](Fixture& f) { f.cloud.manifest(R"({"version":"469","note":"说明","url":" https://x.example/p.exe "})"); },
       R"({"current":"470","hasUpdate":true,"latest":"469","note":"说明","url":"https://x.example/p.exe"})"},
      {"status 500", [](Fixture& f) { f.cloud.peer.on("GET", kUpdateManifestPath, FakePeer::json(500, "{}")); },
       R"({"hasUpdate":false})"},
      {"undecodable", [](Fixture& f) { f.cloud.manifest("not json"); }, R"({"hasUpdate":false})"},
      {"unreachable",
       [](Fixture& f) {
         // Static, so the port stays reserved after this lambda returns; a local object would give
         // it back before the check runs.
         static kelo::testing::ReservedPort closed;
         f.deps.cloudBaseUrl = "http://127.0.0.1:" + std::to_string(closed.port());
       },
       R"({"err":"无法连接服务器","hasUpdate":false})"},
      {"no cloud", [](Fixture& f) { f.deps.cloudBaseUrl = ""; }, R"({"err":"未配置云端服务器","hasUpdate":false})"},
      {"plain http elsewhere", [](Fixture& f) { f.deps.cloudBaseUrl = "http://cloud.example.com"; },
       R"({"err":"拒绝不安全的下载地址（需 HTTPS）：http://cloud.example.com","hasUpdate":false})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.set(f);
    std::string got = json::marshal(f.updater().CheckUpdate()).value();
    EXPECT_EQ(json::parse(got).value(), json::parse(c.want).value()) << c.name << ": " << got;
  }
  // The answers above contain the running version as text, so this line points to the cause when
  // the constant changes.
  EXPECT_STREQ(kAppVersion, "470");
}

// The round's polls wait a little for real: the download runs on loopback.
void pollForReal(Fixture& f) {
  // With the recording sleep the round would use up its polls in no time and report a timeout
  // before the download could finish. It must be called before the first updater().
  f.deps.loopSleep = [](std::chrono::milliseconds) {
    std::this_thread::sleep_for(10ms);
    return true;
  };
}

TEST(UpdateRound, DownloadsThenAsksOncePerVersionAndNoKeepsThePackage) {
  Fixture f;
  pollForReal(f);
  // The round runs to its end within this call: check, download, then the question. The fixture
  // answers no by default.
  f.updater().runUpdateCheck();
  EXPECT_EQ(f.updater().state().status, kDlDone);
  ASSERT_EQ(f.questions.size(), 1u);
  EXPECT_EQ(f.questions[0],
            std::string("KELOVentu助手更新|新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。"));
  EXPECT_TRUE(fs::exists(f.packagePath()));
  EXPECT_TRUE(f.starts.empty());

  // The same version is not offered again in this process.
  f.updater().runUpdateCheck();
  EXPECT_EQ(f.questions.size(), 1u);
  // Two requests are one probe and one part, so the second round downloaded nothing.
  EXPECT_EQ(f.cloud.packageRanges().size(), 2u);

  // A new one is.
  f.cloud.manifest(R"({"version":"472","sha256":")" + sha256Hex(f.cloud.package) + R"("})");
  f.updater().runUpdateCheck();
  EXPECT_EQ(f.questions.size(), 2u);
  EXPECT_TRUE(f.reportList().empty());
}

TEST(UpdateRound, FailuresAreReportedAndYesInstalls) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    std::string report;  // "" for none
    size_t starts;
  } cases[] = {
      {"download start fails", [](Fixture& f) { f.cloud.manifest(R"({"version":"471","sha256":"x"})"); },
       "自动更新下载失败：更新清单缺少有效的 SHA256，请稍后重试", 0},
      {"download fails",
       [](Fixture& f) { f.cloud.peer.on("GET", "/kelo-desktop.exe", FakePeer::text(404, "text/plain", "no")); },
       "自动更新下载失败：探测下载大小失败，HTTP 404", 0},
      {"yes installs", [](Fixture& f) { f.answerYes = true; }, "", 1},
      {"yes fails",
       [](Fixture& f) {
         f.answerYes = true;
         // The failing start is repeated inside ApplyUpdate, which explains the 15 recorded
         // starts, yet the user gets one report.
         f.startAnswer = Internal("spawn: no such file");
       },
       "安装更新失败：spawn: no such file", 15},
      {"no update", [](Fixture& f) { f.cloud.manifest(R"({"version":"470"})"); }, "", 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    pollForReal(f);
    // Runs before the Updater exists, since the cases change the answers and routes it will meet.
    c.set(f);
    f.updater().runUpdateCheck();
    std::vector<std::string> want;
    if (!c.report.empty()) want.push_back(c.report);
    EXPECT_EQ(f.reportList(), want) << c.name;
    EXPECT_EQ(f.starts.size(), c.starts) << c.name;
  }
}

// The recorded waits return at once, so 600 polls of 500 ms, five minutes in real use, pass
// quickly while the download is held.
TEST(UpdateRound, ADownloadThatNeverEndsTimesOutAfterSixHundredPollsAndIsNotStartedTwice) {
  Fixture f;
  Held held(f);
  f.updater().runUpdateCheck();
  EXPECT_EQ(f.reportList(), std::vector<std::string>{"自动更新下载超时"});
  EXPECT_EQ(f.waits.count(500ms), 600u);
  // The next round finds it still downloading and leaves it.
  f.updater().runUpdateCheck();
  EXPECT_EQ(f.cloud.manifestReads(), 3u);  // two checks, one download start
  // The count has not grown, so the second round did not wait for the running download either.
  EXPECT_EQ(f.waits.count(500ms), 600u);
  held.release();
  EXPECT_EQ(f.finished().status, kDlDone);
}

TEST(UpdateRound, TheLoopWaitsThreeSecondsThenTenMinutesUntilStopped) {
  Fixture f;
  // The cloud offers the running version, so a round is a single manifest read and asks for no
  // further waits.
  f.cloud.manifest(R"({"version":"470"})");
  std::atomic<int> loops{0};
  f.deps.loopSleep = [&](std::chrono::milliseconds d) {
    f.waits.all.push_back(d);
    // Stopping during the third wait leaves two finished rounds. The wait still returns true, so
    // the loop has to notice the stop by itself before it checks again.
    if (++loops == 3) f.updater().stop();
    return true;
  };
  f.updater().autoUpdateCheck();
  EXPECT_EQ(f.waits.all, (std::vector<std::chrono::milliseconds>{3s, 10min, 10min}));
  EXPECT_EQ(f.cloud.manifestReads(), 2u);
}

// A fixture with a verified package in place. The Updater already exists here, so tests vary the
// fields its callbacks read and not deps.
struct Downloaded : Fixture {
  Downloaded() {
    EXPECT_TRUE(updater().StartUpdateDownload().ok());
    EXPECT_EQ(finished().status, kDlDone);
  }
};

TEST(UpdateApply, RefusesUntilAVerifiedPackageIsThere) {
  Fixture f;
  EXPECT_EQ(f.updater().ApplyUpdate().message(), "请等待更新包校验完成");
  // A start that failed leaves the record in error, and applying must be refused just as when
  // nothing was started.
  f.cloud.manifest(R"({"version":"471","sha256":"bad"})");
  EXPECT_FALSE(f.updater().StartUpdateDownload().ok());
  EXPECT_EQ(f.updater().ApplyUpdate().message(), "请等待更新包校验完成");

  Downloaded d;
  // The record still says done, so this checks that the file itself is looked for, and that the
  // message names its path.
  fs::remove(d.packagePath());
  Status st = d.updater().ApplyUpdate();
  EXPECT_EQ(st.message().rfind("更新包不存在：", 0), 0u) << st.message();
  EXPECT_NE(st.message().find(d.packagePath()), std::string::npos) << st.message();
  EXPECT_TRUE(d.starts.empty());
}

TEST(UpdateApply, StartsTheVerifiedCopyAsHelperThenClosesTheWindowOrEndsTheProcess) {
  for (bool window : {true, false}) {
    Downloaded d;
    d.hasWindow = window;
    ASSERT_TRUE(d.updater().ApplyUpdate().ok());
    std::string apply = d.packagePath();
    // The last four characters are ".exe", so a name ending in 471.exe becomes 471-apply.exe. The
    // helper runs from this copy and not from the package.
    apply.replace(apply.size() - 4, 4, "-apply.exe");
    ASSERT_EQ(d.starts.size(), 1u);
    EXPECT_EQ(d.starts[0].exe, apply);
    // The helper is given the path of the running program, since that is the file it will replace.
    EXPECT_EQ(d.starts[0].args, (std::vector<std::string>{"--update-apply", d.deps.ownPath()}));
    EXPECT_TRUE(fileBytes(apply) == d.cloud.package);
    EXPECT_EQ(modeOf(apply), 0700u);
    // Destroying the Updater waits for its background quit, so the plain vector of exits can be
    // read afterwards without a lock.
    d.u.reset();  // joins the quit
    EXPECT_EQ(d.quits.load(), 1);
    // Without a window nothing would end the program after quit(), so the process is ended with
    // code 0; with a window that call must not happen.
    EXPECT_EQ(d.exits, window ? std::vector<int>{} : std::vector<int>{0});
  }
}

TEST(UpdateApply, ACorruptedPackageIsRefusedAndNothingStarts) {
  Downloaded d;
  // The package passed its check when it was downloaded and is changed afterwards by one byte.
  // ApplyUpdate must hash it again and not rely on the record.
  ASSERT_TRUE(replaceFile(d.packagePath(), d.cloud.package + "x", ReplaceOptions{.mode = 0700}).ok());
  EXPECT_EQ(d.updater().ApplyUpdate().message(), "更新包校验失败，请重新下载");
  EXPECT_TRUE(d.starts.empty());
  EXPECT_EQ(d.quits.load(), 0);
}

TEST(UpdateApply, AStartThatKeepsFailingIsTriedFifteenTimes) {
  Downloaded d;
  d.startAnswer = Internal("exec format error");
  EXPECT_EQ(d.updater().ApplyUpdate().message(), "exec format error");
  EXPECT_EQ(d.starts.size(), 15u);
  // Fifteen tries have fourteen gaps, and no wait follows the last failure.
  EXPECT_EQ(d.waits.count(1s), 14u);
  d.u.reset();
  // The running program must stay open when no helper could be started, or the user would be left
  // with nothing running.
  EXPECT_EQ(d.quits.load(), 0);
}

TEST(UpdateFolder, CleaningRemovesPackagesAndApplyCopiesNotFoldersAndOpenMakesIt) {
  testing::ScratchDir dir;
  // Two names carry the package prefix and must go. The program's own name lacks the "-v" part,
  // and notes.txt is not a package at all.
  for (const char* name : {"KELOVentu助手-v470.exe", "KELOVentu助手-v471-apply.exe", "notes.txt", "KELOVentu助手.exe"})
    ASSERT_TRUE(dir.write(std::string("update/") + name, "x").ok());
  // The folder's name fits the pattern of a package, so it tests that the kind of entry is looked
  // at as well as the name.
  ASSERT_TRUE(makeDirs(dir.file("update/KELOVentu助手-vold.exe")).ok());
  cleanOldUpdatePackages(dir.file("update"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("update"))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "KELOVentu助手.exe", "KELOVentu助手-vold.exe"}));

  Fixture f;
  ASSERT_TRUE(f.updater().OpenUpdateFolder().ok());
  EXPECT_EQ(f.opened, std::vector<std::string>{f.deps.updateDir});
  // The fixture does not create this folder, so its mode shows that opening made it, for the owner
  // alone.
  EXPECT_EQ(modeOf(f.deps.updateDir), 0700u);
}

// Sets up the helper process's view: its own file is the new program and the target is the old
// one. The default copy stays in place, so files really are replaced; waiting and starting are
// recorded.
struct Helper {
  Helper() {
    EXPECT_TRUE(dir.write("update/new.exe", "new program").ok());
    EXPECT_TRUE(dir.write("app/KELOVentu助手.exe", "old program").ok());
    // The defaults come first and are then overridden; the other order would wipe out the
    // recorders.
    deps = defaultUpdateApplyDeps();
    deps.ownPath = [this] { return dir.file("update/new.exe"); };
    deps.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    deps.start = [this](const std::string& exe, const std::vector<std::string>& args) -> Status {
      started.push_back(exe);
      startedArgs = args;
      return startAnswer;
    };
  }
  std::string target() const { return dir.file("app/KELOVentu助手.exe"); }
  testing::ScratchDir dir;
  UpdateApplyDeps deps;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> started;
  std::vector<std::string> startedArgs;
  Status startAnswer;
  kelo::testing::LogCapture log;
};

bool logged(const kelo::testing::LogCapture& log, const std::string& line) {
  // Looks for a part of a line, so time stamps or other text around the message do not matter.
  for (const std::string& l : log.lines())
    if (l.find(line) != std::string::npos) return true;
  return false;
}

TEST(UpdateHelper, ReplacesTheTargetWholeAndStartsItWithRestart) {
  Helper h;
  EXPECT_EQ(runUpdateApplyWith(h.target(), h.deps), 0);
  EXPECT_EQ(fileBytes(h.target()), "new program");
  EXPECT_EQ(modeOf(h.target()), 0700u);
  EXPECT_EQ(h.started, std::vector<std::string>{h.target()});
  EXPECT_EQ(h.startedArgs, std::vector<std::string>{"--update-restart"});
  // One wait comes before the first copy, giving the old program time to close and let go of its
  // file.
  EXPECT_EQ(h.waits, std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_TRUE(logged(h.log, "【更新助手】开始 new=" + h.dir.file("update/new.exe") + " target=" + h.target()));
  EXPECT_TRUE(logged(h.log, "【更新助手】复制成功，启动新版本 " + h.target()));
}

// The first wait counts along with those between copies. Five failures give 1 + 5 = 6 waits, and
// twenty failed copies give 1 + 19 = 20. Without its own path the helper gives up before it waits
// at all.
TEST(UpdateHelper, CopyFailuresStartFailuresAndAnUnknownSelf) {
  struct Case {
    const char* name;
    int failingCopies;  // before one that works
    bool startFails, noSelf;
    int code;
    std::string line;
    size_t waits;
  } cases[] = {
      {"window still closing", 5, false, false, 0, "【更新助手】复制成功", 6},
      {"target locked", 99, false, false, 1, "【更新助手】复制新版本失败（重试20次）：busy", 20},
      {"start fails", 0, true, false, 0, "【更新助手】启动新版本失败：no exec", 1},
      {"no self", 0, false, true, 1, "【更新助手】拿不到自身路径：", 0},
  };
  for (const Case& c : cases) {
    Helper h;
    int copies = 0;
    h.deps.copy = [&](const std::string& src, const std::string& dst) -> Status {
      // The first failingCopies calls fail and later ones copy for real; 99 is beyond the helper's
      // twenty tries, so that case never gets a copy through.
      if (copies++ < c.failingCopies) return IOError("busy");
      return copyFile(src, dst);
    };
    if (c.startFails) h.startAnswer = Internal("no exec");
    if (c.noSelf) h.deps.ownPath = [] { return std::string(); };
    EXPECT_EQ(runUpdateApplyWith(h.target(), h.deps), c.code) << c.name;
    EXPECT_TRUE(logged(h.log, c.line)) << c.name;
    EXPECT_EQ(h.waits.size(), c.waits) << c.name;
    // A failed start still answers 0, because the target has already been replaced. When the copy
    // fails, the old program must be left whole.
    EXPECT_EQ(fileBytes(h.target()), c.code == 0 ? "new program" : "old program") << c.name;
  }
}

}  // namespace
}  // namespace kelo::desk::update_test
