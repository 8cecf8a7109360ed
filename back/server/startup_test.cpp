// Flags, the order of start-up and the pieces it hands to image generation.
#include "back/server/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "back/images/gen_services.h"
#include "back/images/image_cache.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using testing::TempDir;

TEST(Flags, ParseLikeTheCommandLineOfTheDesktop) {
  Result<Flags> f = parseFlags({"-data", "D", "-addr=127.0.0.1", "--port", "8099", "-frontend", "F", "-extension", "E",
                                "-remote", " http://c/ ", "-proxy", "p", "-gendir", "G", "-worker-port", "9100"});
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->data, "D");
  EXPECT_EQ(f->addr, "127.0.0.1");
  EXPECT_EQ(f->port, "8099");
  EXPECT_EQ(f->frontend, "F");
  EXPECT_EQ(f->extension, "E");
  EXPECT_EQ(f->remote, " http://c/ ");
  EXPECT_EQ(f->workerPort, 9100);
  EXPECT_FALSE(f->worker);

  Result<Flags> d = parseFlags({});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->data, "data");
  EXPECT_EQ(d->frontend, "frontend");
  EXPECT_EQ(d->extension, "extension");
  EXPECT_EQ(d->workerPort, 9000);

  Result<Flags> w = parseFlags({"-worker", "-token", "t"});
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->worker);
  EXPECT_EQ(w->token, "t");
}

TEST(Flags, ABadCommandLineGivesItsComplaintAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-worker-port", "x"}, "invalid value \"x\" for flag -worker-port"},
      {{"-worker=maybe"}, "invalid boolean value \"maybe\""},
  };
  for (const Case& c : cases) {
    Result<Flags> f = parseFlags(c.args);
    ASSERT_FALSE(f.ok()) << c.complaint;
    EXPECT_EQ(f.status().code(), Code::kInvalid);
    EXPECT_NE(f.status().message().find(c.complaint), std::string::npos) << f.status().message();
    EXPECT_NE(f.status().message().find("数据目录 (default \"data\")"), std::string::npos);
    EXPECT_NE(f.status().message().find("worker 本地图床端口 (default 9000)"), std::string::npos);
  }
}

TEST(Startup, ListenAddress) {
  EXPECT_EQ(listenAddress("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(listenAddress("127.0.0.1", "8099"), "127.0.0.1:8099");
  EXPECT_EQ(listenAddress("0.0.0.0", "8080"), "0.0.0.0:8080");
}

TEST(Startup, FlagsOverrideTheFileAndDerivedFieldsAreTrimmed) {
  TempDir d;
  std::filesystem::create_directories(d.path());
  std::ofstream(d.file("config.json")) << R"({"addr":"10.1.1.1","port":"7000"})";
  Flags f;
  f.data = d.path();
  f.port = "8099";
  f.remote = "  http://cloud:8099/// ";
  f.gendir = "  ";
  f.proxy = " http://p:1 ";
  Result<std::unique_ptr<Server>> s = buildServer(f);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ((*s)->cfg.addr, "10.1.1.1");
  EXPECT_EQ((*s)->cfg.port, "8099");
  EXPECT_EQ((*s)->remoteURL, "http://cloud:8099");
  EXPECT_EQ((*s)->proxyURL, "http://p:1");
  EXPECT_EQ((*s)->generatedDir, d.path() + "/generated");
  EXPECT_EQ((*s)->imgCacheDir, d.path() + "/imgcache");
  EXPECT_EQ((*s)->debugReportPath, d.path() + "/debug-reports.log");
  setReportRemote("");
}

// The desktop passes the proxy in the environment; a -proxy given by hand wins.
TEST(Startup, TheProxyComesFromTheFlagElseTheEnvironment) {
  struct Case {
    const char* flag;
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"", " http://me:pa55@127.0.0.1:7890 ", "http://me:pa55@127.0.0.1:7890"},
      {"http://p:1", "http://me:pa55@127.0.0.1:7890", "http://p:1"},
      {"", "", ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::filesystem::create_directories(d.path());
    if (c.env)
      ::setenv(kProxyEnv, c.env, 1);
    else
      ::unsetenv(kProxyEnv);
    Flags f;
    f.data = d.path();
    f.proxy = c.flag;
    Result<std::unique_ptr<Server>> s = buildServer(f);
    ::unsetenv(kProxyEnv);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ((*s)->proxyURL, c.want) << c.flag << " / " << (c.env ? c.env : "unset");
    setReportRemote("");
  }
}

// A spawned backend's relay reaches a test's fake site only on loopback.
TEST(Startup, TheTestPddSiteIsTakenOnlyAsALoopbackAddress) {
  const std::string def = ServerOptions{}.pddBaseURL;
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, def},
      {"http://127.0.0.1:40123", "http://127.0.0.1:40123"},
      {"http://127.0.0.1:", def},
      {"http://127.0.0.1:80/x", def},
      {"https://127.0.0.1:443", def},
      {"http://127.0.0.1.evil.example:80", def},
      {"http://localhost:8080", def},
      {"https://mobile.example", def},
      {"", def},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::filesystem::create_directories(d.path());
    if (c.env)
      ::setenv(kTestPddBaseEnv, c.env, 1);
    else
      ::unsetenv(kTestPddBaseEnv);
    Flags f;
    f.data = d.path();
    Result<std::unique_ptr<Server>> s = buildServer(f);
    ::unsetenv(kTestPddBaseEnv);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ((*s)->options.pddBaseURL, c.want) << (c.env ? c.env : "unset");
    setReportRemote("");
  }
}

TEST(Startup, StoresOpenInOrderEachTimedAndTheFirstFailureIsFatal) {
  TempDir d;
  std::vector<std::string> lines, order;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<StoreOpener> openers = {
      {"初始化设置失败：", "设置",
       [&](Server&) {
         order.push_back("settings");
         return Status::OK();
       }},
      {"初始化账号存储失败：", "账号",
       [&](Server&) {
         order.push_back("users");
         return IOError("磁盘坏了");
       }},
      {"初始化采集任务存储失败：", "采集任务",
       [&](Server&) {
         order.push_back("tasks");
         return Status::OK();
       }},
  };
  Flags f;
  f.data = d.file("data");
  Result<std::unique_ptr<Server>> s = buildServer(f, {}, openers);
  setLogSink(nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "初始化账号存储失败：磁盘坏了");
  EXPECT_EQ(order, (std::vector<std::string>{"settings", "users"}));
  // The loading line, then one timing line per store opened.
  auto loading =
      std::find(lines.begin(), lines.end(), "【启动】开始加载本地数据（商品/账号/历史等，数据量大时可能较慢）...");
  ASSERT_NE(loading, lines.end());
  ASSERT_NE(loading + 1, lines.end());
  EXPECT_EQ((loading + 1)->rfind("【启动耗时】设置 加载 ", 0), 0u) << *(loading + 1);
  struct stat st;
  ASSERT_EQ(stat(f.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Startup, BannerCountsAccounts) {
  testing::TestBackend b;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logBanner(b.server(), b.flags());
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(48, '='));
  EXPECT_EQ(lines[1], "KELOVentu助手 后端已启动");
  EXPECT_EQ(lines[2], "  网页地址: http://127.0.0.1:8080  (或 http://0.0.0.0:8080)");
  EXPECT_EQ(lines[5], "  账号    : 已启用登录（2 个账号）");
}

TEST(GenServices, ImageCachePathIsTheHashOfTheAddress) {
  EXPECT_EQ(imgCachePath("/c", "http://x/a.jpg"), "/c/" + sha256Hex("http://x/a.jpg") + ".img");
  EXPECT_EQ(imgCachePath("/c", "").size(), 3 + 64 + 4u);
}

TEST(GenServices, TrimImgCacheDeletesTheOldestUntilUnderTheLimit) {
  TempDir d;
  for (int i = 0; i < 5; ++i) {
    std::string p = d.file("f" + std::to_string(i) + ".img");
    std::ofstream(p) << std::string(100, 'x');
    struct utimbuf t {
      1000 + i * 10, 1000 + i * 10
    };
    utime(p.c_str(), &t);
  }
  std::ofstream(d.file("other.bin")) << std::string(1000, 'y');
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(trimImgCache(d.path(), 500), 0);
  EXPECT_EQ(trimImgCache(d.path(), 250), 3);
  EXPECT_EQ(trimImgCache(d.path() + "/missing", 0), 0);
  setLogSink(nullptr);
  EXPECT_FALSE(std::filesystem::exists(d.file("f0.img")));
  EXPECT_FALSE(std::filesystem::exists(d.file("f2.img")));
  EXPECT_TRUE(std::filesystem::exists(d.file("f3.img")));
  EXPECT_TRUE(std::filesystem::exists(d.file("other.bin")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "【缓存清理】原图缓存超限，已删最老 3 个文件（剩余 0.0 MB）");
}

TEST(Startup, TheStartUpTrimKeepsTheConfiguredCacheSize) {
  TempDir d;
  Flags f;
  f.data = d.file("data");
  ServerOptions o;
  o.imgDiskCacheBytes = 250;
  Result<std::unique_ptr<Server>> s = buildServer(f, o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  Server& server = **s;
  ASSERT_TRUE(makeDirs(server.imgCacheDir).ok());
  for (int i = 0; i < 4; ++i) {
    std::string p = server.imgCacheDir + "/f" + std::to_string(i) + ".img";
    std::ofstream(p) << std::string(100, 'x');
    struct utimbuf t {
      1000 + i * 10, 1000 + i * 10
    };
    utime(p.c_str(), &t);
  }
  startBackgroundWork(server);
  server.imageCache->waitForTrims();
  EXPECT_FALSE(std::filesystem::exists(server.imgCacheDir + "/f0.img"));
  EXPECT_FALSE(std::filesystem::exists(server.imgCacheDir + "/f1.img"));
  EXPECT_TRUE(std::filesystem::exists(server.imgCacheDir + "/f2.img"));
  EXPECT_TRUE(std::filesystem::exists(server.imgCacheDir + "/f3.img"));
}

TEST(GenServices, FailureReportsGoToTheCloudOnlyWhenOneIsSet) {
  testing::FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", testing::FakePeer::json(200, "{\"ok\":true}"));
  setReportRemote("");
  reportGenFailure("alice", "dropped");
  waitForReports();
  EXPECT_EQ(cloud.requestCount(), 0u);

  setReportRemote(cloud.url(), std::chrono::milliseconds(2000));
  reportGenFailure("alice", "生图失败 <x>");
  waitForReports();
  setReportRemote("");
  auto got = cloud.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
  Result<json::Value> v = json::parse(got[0].body);
  ASSERT_TRUE(v.ok()) << got[0].body;
  EXPECT_EQ((*v)["account"], "alice");
  EXPECT_EQ((*v)["msg"], "生图失败 <x>");
  EXPECT_TRUE((*v)["ts"].is_number_integer());
}

// A flood of failure reports while the cloud is slow: two are posted at a
// time, 256 wait, the rest are dropped with a log line; none makes its caller
// wait, and every queued one is posted once the cloud answers.
TEST(GenServices, AFloodOfReportsIsPostedTwoAtATimeWithABoundedQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  testing::FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", [&](http::Request&, http::ResponseWriter& w) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    w.writeHeader(200);
  });
  testing::LogCapture log;
  setReportRemote(cloud.url(), std::chrono::seconds(30));
  reportGenFailure("alice", "first");
  reportGenFailure("alice", "second");
  ASSERT_TRUE(cloud.waitForRequests(2));
  for (int i = 0; i < 256 + 10; ++i) reportGenFailure("alice", "flood " + std::to_string(i));
  const size_t whileHeld = cloud.requestCount();
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  waitForReports();
  setReportRemote("");
  EXPECT_EQ(whileHeld, 2u) << "no third post while two wait for the cloud";
  EXPECT_EQ(cloud.requestCount(), 2u + 256u);
  EXPECT_EQ(log.matching("丢弃").size(), 10u);
  // The first 256 of the flood were kept, the last 10 dropped.
  auto posted = [&](const std::string& msg) {
    for (const testing::FakePeer::Received& r : cloud.requests())
      if (r.body.find("\"msg\":\"" + msg + "\"") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(posted("flood 255"));
  EXPECT_FALSE(posted("flood 256"));
}

}  // namespace
}  // namespace kelo
