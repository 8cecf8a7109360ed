// The carried backend: its files in the data folder, its start with the
// desktop's folders, the stale one of an earlier run, and the watchdog's
// restarts, hang kills and shutdown.
#include "desk/backend/backend_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/base/hash.h"
#include "desk/tests/client_test_support.h"

namespace kelo::desk::backend_launch_test {
namespace {

using kelo::testing::LogCapture;
using kelo::testing::ReservedPort;
using testing::eventually;
using testing::fileText;
using testing::TempDir;
using namespace std::chrono_literals;

// Sets a variable of this process for one scope.
struct ScopedEnvVar {
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

unsigned modeOf(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

BackendPayloads programPayload(const std::string& bytes) {
  BackendPayloads p;
  p.backendProgram = bytes;
  p.backendSha256 = sha256Hex(bytes);
  return p;
}

TEST(BackendFiles, TheProgramIsRewrittenUnlessItHasTheSameBytes) {
  const std::string embedded = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    const char* onDisk;  // nullptr: missing
    bool rewritten;
  } cases[] = {
      {"missing", nullptr, true},
      {"same bytes", "#!/bin/sh\necho new\n", false},
      {"same size, other bytes", "#!/bin/sh\necho old\n", true},
      {"other size", "#!/bin/sh\n", true},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string exe = d.file(kServerExeName);
    if (c.onDisk != nullptr) {
      ASSERT_TRUE(d.write(kServerExeName, c.onDisk).ok());
      ::chmod(exe.c_str(), 0700);
    }
    const ino_t before = inodeOf(exe);
    BackendPayloads p = programPayload(embedded);
    ASSERT_TRUE(ensureServerBinary(d.path(), p).ok()) << c.name;
    EXPECT_EQ(fileText(exe), embedded) << c.name;
    EXPECT_EQ(modeOf(exe), 0700u) << c.name;
    EXPECT_EQ(inodeOf(exe) != before, c.rewritten) << c.name;
  }
}

EmbeddedFile extFiles[] = {
    {"/js/bg.js", "text/javascript", "new bg"},
    {"/manifest.json", "application/json", R"({"version":" 1.0.10 "})"},
};
const EmbeddedFolder kExt{extFiles, 2};
EmbeddedFile extNoManifest[] = {{"/js/bg.js", "text/javascript", "new bg"}};
const EmbeddedFolder kExtNoManifest{extNoManifest, 1};

TEST(BackendFiles, TheExtensionIsUnpackedUnlessTheDiskOneIsAsNew) {
  struct Case {
    const char* name;
    const EmbeddedFolder* embedded;
    const char* diskManifest;  // nullptr: none
    bool unpacked;
  } cases[] = {
      {"none on disk", &kExt, nullptr, true},
      {"disk older", &kExt, R"({"version":"1.0.9"})", true},
      {"disk newer", &kExt, R"({"version":"1.1"})", false},
      {"disk the same", &kExt, R"({"version":"1.0.10.0"})", false},
      {"disk manifest unreadable", &kExt, R"({"version":)", true},
      {"disk manifest without version", &kExt, R"({"name":"x"})", true},
      {"embedded without manifest", &kExtNoManifest, R"({"version":"9.9"})", true},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string dir = d.file("extension");
    ASSERT_TRUE(d.write("extension/js/bg.js", "old bg").ok());
    ASSERT_TRUE(d.write("extension/only-on-disk.txt", "kept").ok());
    if (c.diskManifest != nullptr) {
      ASSERT_TRUE(d.write("extension/manifest.json", c.diskManifest).ok());
    }
    BackendPayloads p;
    p.extension = c.embedded;
    ASSERT_TRUE(ensureExtensionDir(dir, p).ok()) << c.name;
    EXPECT_EQ(fileText(dir + "/js/bg.js"), c.unpacked ? "new bg" : "old bg") << c.name;
    EXPECT_EQ(fileText(dir + "/only-on-disk.txt"), "kept") << c.name;
    if (c.unpacked) {
      EXPECT_EQ(modeOf(dir + "/js/bg.js"), 0600u) << c.name;
      EXPECT_EQ(modeOf(dir + "/js"), 0700u) << c.name;
    }
  }
  BackendPayloads p;
  p.extension = &kExt;
  EXPECT_EQ(extEmbeddedVersion(p), "1.0.10");
}

std::shared_ptr<Process> startProgram(const std::string& exe) {
  ProcessOptions o;
  o.argv = {exe, "1000"};
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? *p : nullptr;
}

TEST(StaleBackend, OnlyThisDesktopsProgramIsStoppedAndWithSigterm) {
  struct Case {
    const char* name;
    bool ours;
    bool replaced;  // the program file was replaced while it ran
  } cases[] = {
      {"this desktop's backend", true, false},
      {"a replaced one of an earlier version", true, true},
      {"a foreign program", false, false},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string exe = d.file(kServerExeName);
    std::filesystem::copy_file("/bin/sleep", exe);
    std::shared_ptr<Process> proc = startProgram(c.ours ? exe : "/bin/sleep");
    ASSERT_NE(proc, nullptr);
    // Runs once the child has exec'd its program.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(proc->pid()) + "/exe", ec).string() ==
             (c.ours ? exe : std::filesystem::canonical("/bin/sleep").string());
    })) << c.name;
    if (c.replaced) {
      std::filesystem::copy_file("/bin/sleep", exe + ".new");
      std::filesystem::rename(exe + ".new", exe);
    }
    PortListenerFn owner = [&](int) -> Result<PortListener> { return PortListener{proc->pid(), "sleep"}; };
    EXPECT_EQ(killStaleServer(8099, exe, owner), c.ours) << c.name;
    if (c.ours) {
      proc->wait();
      EXPECT_EQ(exitCodeOf(*proc->waitStatus()), 128 + SIGTERM) << c.name;
    } else {
      EXPECT_TRUE(proc->running()) << c.name;
    }
    proc->stop();
  }
}

// An App in a scratch folder whose launcher uses a reserved port and a fake
// program, with its restart waits, health and reports recorded.
struct WatchdogRig {
  explicit WatchdogRig(std::string program) : bytes(std::move(program)) {
    options.payloads = programPayload(bytes);
    options.port = port.port();
    options.round = 20ms;
    options.readyPolls = 0;
    options.stopGrace = 2000ms;
    options.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load())); };
    options.report = [this](const std::string& text) {
      std::lock_guard lock(mu);
      reports.push_back(text);
    };
    options.restartWait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return waits.size() < maxWaits;
    };
  }
  ~WatchdogRig() {
    if (std::shared_ptr<Process> p = app.server()) p->stop();
  }
  std::shared_ptr<Process> current() { return app.server(); }
  // An idle fake still uses CPU while it forks and execs; a check taken then
  // reads that as a library load on a loaded machine. Waits until its CPU
  // time stands still.
  void waitIdle() {
    std::shared_ptr<Process> p = current();
    if (!p) return;
    int64_t last = -1;
    for (int i = 0; i < 100 && p->running(); ++i) {
      const int64_t now = processCpuTicks(p->pid());
      if (now == last) return;
      last = now;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Starts the first backend, then runs the watchdog until it ends.
  void run() {
    launcher = std::make_unique<BackendLauncher>(app, options);
    launcher->ensureServerRunning();
    first = current();
    ASSERT_NE(first, nullptr) << log.all();
    launcher->runWatchdog();
  }
  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::vector<std::string> recordedReports() {
    std::lock_guard lock(mu);
    return reports;
  }

  LogCapture log;
  TempDir dir;
  ReservedPort port;  // bound, never listening: the port stays closed
  App app{DataPaths{dir.path()}, ""};
  std::string bytes;
  LauncherOptions options;
  std::unique_ptr<BackendLauncher> launcher;
  std::shared_ptr<Process> first;
  std::atomic<int64_t> clockSeconds{1000};
  size_t maxWaits = 6;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
  std::vector<std::string> reports;              // guarded by mu
};

TEST(Watchdog, ExitsInARowDoubleTheDelayUpToTheCap) {
  WatchdogRig rig("#!/bin/sh\necho crashed\nexit 3\n");
  rig.options.healthy = [] { return false; };
  rig.run();
  std::vector<std::chrono::milliseconds> waits = rig.recordedWaits();
  ASSERT_GE(waits.size(), 6u);
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 30s, 30s}));
  EXPECT_TRUE(rig.log.has("【看门狗】本地后端进程退出，3 秒后自动重启（连续第 1 次）")) << rig.log.all();
  EXPECT_TRUE(rig.log.has("【看门狗】本地后端进程退出，12 秒后自动重启（连续第 3 次）")) << rig.log.all();
  EXPECT_EQ(rig.recordedReports(), std::vector<std::string>(6, "本地后端进程异常退出"));
  EXPECT_NE(fileText(rig.dir.file("server/backend.log")).find("crashed\n"), std::string::npos);
}

TEST(Watchdog, AHealthyCheckResetsTheDelay) {
  WatchdogRig rig("#!/bin/sh\nexec sleep 1000\n");
  rig.maxWaits = 3;
  // Each backend passes one check and then dies.
  rig.options.healthy = [&rig] {
    if (std::shared_ptr<Process> p = rig.current()) p->signal(SIGKILL);
    return true;
  };
  rig.run();
  std::vector<std::chrono::milliseconds> waits = rig.recordedWaits();
  ASSERT_GE(waits.size(), 3u);
  waits.resize(3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3s, 3s, 3s}));
  EXPECT_EQ(rig.log.matching("（连续第 1 次）").size(), 3u) << rig.log.all();
}

TEST(Watchdog, AHungBackendIsStoppedOnlyAfterTheGraceWithTwoFailures) {
  WatchdogRig rig("#!/bin/sh\nexec sleep 1000\n");
  rig.maxWaits = 1;
  // Each check takes the fake clock 25 s on: failures at 25, 50 and 75 s.
  rig.options.healthy = [&rig] {
    if (rig.clockSeconds == 1000) rig.waitIdle();
    rig.clockSeconds += 25;
    return false;
  };
  rig.run();
  EXPECT_TRUE(rig.log.has("【看门狗】本地后端连续 3 次健康检查失败，判定卡死，强制重启")) << rig.log.all();
  EXPECT_FALSE(rig.log.contains("连续 2 次健康检查失败")) << rig.log.all();
  EXPECT_EQ(rig.recordedReports(),
            (std::vector<std::string>{"本地后端卡死（健康检查连续失败），被强制重启", "本地后端进程异常退出"}));
  ASSERT_TRUE(rig.first->waitStatus());
  EXPECT_EQ(exitCodeOf(*rig.first->waitStatus()), 128 + SIGTERM);
}

TEST(Watchdog, OneFailureFollowedByAPassKillsNothing) {
  WatchdogRig rig("#!/bin/sh\nexec sleep 1000\n");
  std::atomic<int> checks{0};
  // Fails every other check, far beyond the grace; ends the run after ten.
  rig.options.healthy = [&] {
    rig.clockSeconds += 100;
    int n = ++checks;
    if (n == 10) rig.app.shutdown();
    return n % 2 == 0;
  };
  rig.run();
  EXPECT_TRUE(rig.first->running());
  EXPECT_FALSE(rig.log.contains("判定卡死")) << rig.log.all();
  EXPECT_TRUE(rig.recordedReports().empty());
  EXPECT_TRUE(rig.recordedWaits().empty());
}

// A backend still reading a large library keeps its port closed while it
// works; one that is stuck uses no CPU, or has its port open and does not
// answer. Only the stuck ones are stopped, and a load has a cap.
TEST(Watchdog, ALoadingBackendIsLeftToLoadAndAStuckOneIsStopped) {
  const std::string busy = "#!/bin/sh\nwhile :; do :; done\n";
  // Listens on the port it is given, never accepts, and keeps working.
  const std::string deaf =
      "#!/usr/bin/python3\nimport socket, sys\nport = int(sys.argv[sys.argv.index('-port') + 1])\n"
      "s = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', port))\ns.listen(8)\nwhile True:\n    pass\n";
  struct Case {
    const char* name;
    std::string program;
    int secondsPerCheck;
    bool stopped;
    bool listens;  // the checks begin once its port is open, however slow its start
    bool idle;     // the checks begin once its start has used its CPU
  } cases[] = {
      {"loading for 250 s with its port closed", busy, 25, false, false, false},
      {"loading past the cap", busy, 120, true, false, false},
      {"port open, busy, never answering", deaf, 25, true, true, false},
      {"port closed, idle", "#!/bin/sh\nexec sleep 1000\n", 25, true, false, true},
  };
  for (const Case& c : cases) {
    WatchdogRig rig(c.program);
    // Long enough for a busy process to show CPU used between two checks.
    rig.options.round = 300ms;
    rig.maxWaits = 1;
    std::atomic<int> checks{0};
    rig.options.healthy = [&] {
      if (c.listens && checks == 0) waitPortOpen("127.0.0.1:" + std::to_string(rig.port.port()), 60s, 50ms);
      if (c.idle && checks == 0) rig.waitIdle();
      rig.clockSeconds += c.secondsPerCheck;
      if (++checks == 10) rig.app.shutdown();
      return false;
    };
    rig.run();
    ASSERT_NE(rig.first, nullptr) << c.name;
    EXPECT_EQ(rig.log.contains("判定卡死，强制重启"), c.stopped) << c.name << "\n" << rig.log.all();
    EXPECT_EQ(!rig.first->running(), c.stopped) << c.name;
    if (!c.stopped) {
      EXPECT_TRUE(rig.log.has("【看门狗】本地后端仍在加载数据（端口尚未开放），继续等待")) << rig.log.all();
      EXPECT_EQ(rig.log.matching("仍在加载数据").size(), 1u) << rig.log.all();
      EXPECT_TRUE(rig.recordedReports().empty()) << c.name;
    }
  }
}

TEST(BackendLaunch, TheBackendGetsExactlyTheDesktopsFolders) {
  WatchdogRig rig(
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nprintf '%s' \"${KELO_ERP_PROXY-unset}\" > \"$0.proxy\"\n");
  BackendLauncher launcher(rig.app, rig.options);
  // The password stays out of the command line, which any user can read.
  Result<std::shared_ptr<Process>> proc = launcher.startLocalServer("/gen/dir", "http://me:pa55@127.0.0.1:7890");
  ASSERT_TRUE(proc.ok()) << proc.status().message();
  ASSERT_NE(*proc, nullptr);
  (*proc)->wait();
  const std::string root = rig.dir.path();
  const std::string want = root + "/server-data\n-addr\n127.0.0.1\n-port\n" + std::to_string(rig.port.port()) +
                           "\n-frontend\n" + root + "/server/www\n-extension\n" + root +
                           "/extension\n-remote\n\n-gendir\n/gen/dir\n";
  EXPECT_EQ(fileText(root + "/server/kelo-erp.exe.args"), "-data\n" + want);
  EXPECT_EQ(fileText(root + "/server/kelo-erp.exe.proxy"), "http://me:pa55@127.0.0.1:7890");
  // No proxy: the variable is there and empty, whatever the desktop's own says.
  ScopedEnvVar own(kBackendProxyEnv, "http://x:y@elsewhere:1");
  proc = launcher.startLocalServer("/gen/dir", "");
  ASSERT_TRUE(proc.ok()) << proc.status().message();
  (*proc)->wait();
  EXPECT_EQ(fileText(root + "/server/kelo-erp.exe.proxy"), "");
  EXPECT_TRUE(std::filesystem::is_empty(root + "/server/www"));
  EXPECT_TRUE(rig.log.has("【本地后端】已启动 pid=" + std::to_string((*proc)->pid()))) << rig.log.all();
}

TEST(BackendLaunch, AForeignListenerIsLeftAloneAndNothingStarts) {
  WatchdogRig rig("#!/bin/sh\nexit 0\n");
  kelo::testing::FakePeer foreign;  // this test program: not our backend
  rig.options.port = foreign.port();
  BackendLauncher launcher(rig.app, rig.options);
  Result<std::shared_ptr<Process>> proc = launcher.startLocalServer("", "");
  ASSERT_TRUE(proc.ok()) << proc.status().message();
  EXPECT_EQ(*proc, nullptr);
  EXPECT_TRUE(
      rig.log.has("【本地后端】端口 " + std::to_string(foreign.port()) + " 仍有进程在跑（可能非本软件后端），跳过拉起"))
      << rig.log.all();
}

TEST(BackendLaunch, TheRealBackendStartsAndClosingKeepsTheLastEdits) {
  Result<std::string> program = readFile(KELO_ERP_PATH);
  ASSERT_TRUE(program.ok());
  ReservedPort port;
  testing::DeskClient c("http://127.0.0.1:" + std::to_string(port.port()));
  LauncherOptions o;
  o.payloads = programPayload(*program);
  o.port = port.port();
  std::mutex mu;
  std::vector<std::string> reports;
  o.report = [&](const std::string& text) {
    std::lock_guard lock(mu);
    reports.push_back(text);
  };
  installBackendLifecycle(c.app, o);
  Lifecycle& lc = c.app.lifecycle();
  for (LifecycleStep& s : lc.onStart) s.run();
  std::vector<std::jthread> background;
  for (LifecycleStep& s : lc.inBackground) background.emplace_back(s.run);

  EXPECT_EQ(c.call("WaitBackendReady", json::Value::array({40000})), true) << c.log.all();
  EXPECT_EQ(c.call("BackendHealthy"), true);
  EXPECT_TRUE(c.log.has("【本地后端】端口 " + std::to_string(port.port()) + " 已就绪")) << c.log.all();
  json::Value setup = c.call("Setup", json::Value::array({"admin", "secret1", ""}));
  ASSERT_FALSE(setup.contains("rejected")) << setup.dump();
  json::Value made = c.call("ApiRequest", json::Value::array({"post", "/api/v1/products", {{"name", "最后的编辑"}}}));
  ASSERT_EQ(made["status"], 200) << made.dump();
  std::shared_ptr<Process> backend = c.app.server();
  ASSERT_NE(backend, nullptr);

  c.app.shutdown();
  background.clear();
  ASSERT_TRUE(backend->waitStatus());
  EXPECT_EQ(exitCodeOf(*backend->waitStatus()), 0);  // it ended on SIGTERM by itself
  EXPECT_TRUE(c.log.has("【shutdown】已停掉本地后端 pid=" + std::to_string(backend->pid()))) << c.log.all();
  std::string products, files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.dir.file("server-data"))) {
    files += e.path().string() + "\n";
    // The store keeps its file and a journal of the edits since.
    if (e.path().filename() == "products.json" || e.path().filename() == "products.journal")
      products += fileText(e.path().string());
  }
  EXPECT_NE(products.find("最后的编辑"), std::string::npos) << files << products << made.dump();
  std::lock_guard lock(mu);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(c.log.contains("【看门狗】")) << c.log.all();
}

}  // namespace
}  // namespace kelo::desk::backend_launch_test
