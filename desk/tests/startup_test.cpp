/*
 * Runs the start-up sequence inside the test process through runDesktopWith, with a shell that
 * records windows and boxes and with replaced dependencies. The order under test is: parse the
 * arguments, hand over to the update helper if a target is given, take the lock, then either move
 * to the fixed place and start that copy or open the window. Results are read from the exit code,
 * the recorded calls and debug.log.
 */
#include "desk/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/files.h"
#include "desk/shell/singleinstance.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::ScopedEnv;
using testing::StartupShell;
using testing::StderrRestorer;
using testing::TempDir;

TEST(StartArgs, OnlyTheUpdateArgumentsCount) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> apply;
    bool restart;
  };
  // The word after --update-apply is taken as its target whatever it is, so "--update-apply
  // --update-restart" gives a target and also sets the restart flag. The first target wins, a
  // trailing --update-apply has none, and names must match in case and in both dashes.
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{"--update-apply"}, std::nullopt, false},
      {{"--update-restart", "--update-apply"}, std::nullopt, true},
      {{"--update-apply", "/a/b.exe"}, "/a/b.exe", false},
      {{"x", "--update-apply", "first", "--update-apply", "second"}, "first", false},
      {{"--update-apply", "--update-restart"}, "--update-restart", true},
      {{"--UPDATE-RESTART", "-update-apply", "t"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    StartArgs got = parseStartArgs(c.args);
    EXPECT_EQ(got.updateApply, c.apply) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.updateRestart, c.restart) << ::testing::PrintToString(c.args);
  }
}

// Sets up a program that already runs from its fixed place. A test changes self, the shell or the
// lock holder before it calls run.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    deps.paths = paths;
    deps.cloudBaseUrl = "";
    // Reads self at call time, so a test can move the program after the constructor has run.
    deps.ownPath = [this] { return self; };
    deps.start = [this](const std::string& exe) {
      started.push_back(exe);
      return Status::OK();
    };
    // Lets the rival go during the chosen wait. Since waits counts up from 0, the default of -1
    // never matches.
    deps.retryWait = [this] {
      if (++waits == releaseAfterWaits) letGo();
    };
    deps.updateHelper = [this](const std::string& target) {
      helped.push_back(target);
      // An exit code that the other paths don't give, so a 7 from run can only come from the
      // helper.
      return 7;
    };
    EXPECT_TRUE(makeDirs(paths.fixedAppDir()).ok());
    // The two programs differ in content, which shows whether the fixed copy was replaced.
    std::ofstream(paths.fixedAppExe()) << "fixed program";
    std::ofstream(dir / "download") << "downloaded program";
    self = paths.fixedAppExe();
  }
  ~StartupTest() override { letGo(); }

  int run(const std::vector<std::string>& args) {
    // Put back as run returns, so the checks that follow write to the test's own standard error.
    StderrRestorer restore;
    return runDesktopWith(args, shell, deps);
  }

  // Another copy holding the lock through a description of its own.
  void hold() {
    holder = ::open(paths.under(kSingleInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed ASSERT ends only hold(), not the test that called it.
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  // May be called again at no cost, as the retry callback, a test and the destructor can all reach
  // it.
  void letGo() {
    if (holder >= 0) ::close(holder);
    holder = -1;
  }

  // debug.log without the time in front of each line.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::ifstream in(paths.debugLogPath());
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }
  bool logged(const std::string& line) {
    std::vector<std::string> all = logLines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Declared first because the members below build their paths from it. Destruction runs
  // backwards, so the environment is restored before the folder goes.
  TempDir dir;
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  DataPaths paths{dir / "data"};
  StartupDeps deps;
  StartupShell shell;
  std::string self;
  std::vector<std::string> started, helped;
  int waits = 0;
  int releaseAfterWaits = -1;
  int holder = -1;
};

TEST_F(StartupTest, FromElsewhereTheFixedCopyIsWrittenAndStartedAndNoWindowOpens) {
  self = dir / "download";
  EXPECT_EQ(run({}), 0);
  Result<std::string> fixed = readFile(paths.fixedAppExe());
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(*fixed, "downloaded program");
  EXPECT_EQ(started, std::vector<std::string>{paths.fixedAppExe()});
  // The spec is set only by runWindow, so an empty one proves that no window was asked for.
  EXPECT_FALSE(shell.spec);
  std::vector<std::string> lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "【启动】main() 开始");
  EXPECT_TRUE(logged("【固定位置】已从 " + (dir / "download") + " 迁移到 " + paths.fixedAppExe()));
}

TEST_F(StartupTest, FromTheFixedPlaceTheWindowOpensAndAFailureEndsWithOne) {
  EXPECT_EQ(run({}), 1);
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(shell.spec);
  EXPECT_EQ(shell.spec->title, "KELOVentu助手");
  EXPECT_EQ(shell.spec->width, 1360);
  EXPECT_EQ(shell.spec->height, 900);
  EXPECT_EQ(shell.spec->minWidth, 1080);
  EXPECT_EQ(shell.spec->minHeight, 700);
  EXPECT_EQ(shell.spec->webDataDir, paths.webDataDir());
  std::vector<std::string> lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "【启动】main() 开始");
  EXPECT_TRUE(logged("【启动】窗口运行失败：cannot open display"));
  // The lock went with the window.
  EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kOurs);
}

TEST_F(StartupTest, AWindowThatClosesRunsBothHooksAndEndsWithZero) {
  shell.windowStatus = Status::OK();
  shell.runHooks = true;
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(logged("【startup】OnStartup 触发，准备启动图床"));
  EXPECT_TRUE(logged("【startup】startup 返回"));
  EXPECT_TRUE(shell.boxes.empty());
  EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kOurs);
}

TEST_F(StartupTest, ASecondStartShowsTheBoxAndEndsWithZero) {
  hold();
  // Started from elsewhere, the refused program must also leave the fixed copy alone, as the
  // running one may be using it. Without --update-restart there is no retry, hence 0 waits.
  for (const std::string& from : {paths.fixedAppExe(), dir / "download"}) {
    SCOPED_TRACE(from);
    self = from;
    shell.boxes.clear();
    EXPECT_EQ(run({}), 0);
    ASSERT_EQ(shell.boxes.size(), 1u);
    EXPECT_EQ(shell.boxes[0].text, kAlreadyRunningText);
    EXPECT_FALSE(shell.spec);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(*readFile(paths.fixedAppExe()), "fixed program");
    EXPECT_EQ(waits, 0);
  }
}

TEST_F(StartupTest, AfterAnUpdateTheLockIsRetriedTwentyTimes) {
  struct Case {
    int releaseAfterWaits;  // -1: the old copy never lets go
    bool window;
    int waits;
  };
  // Each wait is 500 ms: 16 is an old copy that closes after 8 s.
  for (const Case& c : {Case{16, true, 16}, Case{-1, false, 20}}) {
    SCOPED_TRACE(c.releaseAfterWaits);
    hold();
    waits = 0;
    releaseAfterWaits = c.releaseAfterWaits;
    // The fixture lasts for both cases, so what the first one recorded has to be cleared.
    shell.spec.reset();
    shell.boxes.clear();
    // The codes look reversed: 1 means the lock was won and the test shell's window then failed,
    // while 0 means the start was refused and showed its box.
    EXPECT_EQ(run({"--update-restart"}), c.window ? 1 : 0);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(shell.spec.has_value(), c.window);
    EXPECT_EQ(shell.boxes.size(), c.window ? 0u : 1u);
    letGo();
  }
}

TEST_F(StartupTest, UpdateApplyRunsOnlyTheHelperUnlessItEndsTheLine) {
  // A missing lock file shows that the helper runs before the lock is touched, and the later
  // --update-restart changes nothing.
  EXPECT_EQ(run({"--update-apply", "/x/KELOVentu助手.exe", "--update-restart"}), 7);
  EXPECT_EQ(helped, std::vector<std::string>{"/x/KELOVentu助手.exe"});
  EXPECT_FALSE(shell.spec);
  EXPECT_FALSE(std::filesystem::exists(paths.under(kSingleInstanceLockName)));
  EXPECT_EQ(logLines(), std::vector<std::string>{"【启动】main() 开始"});

  helped.clear();
  EXPECT_EQ(run({"--update-apply"}), 1);  // the window of the test shell fails
  EXPECT_TRUE(helped.empty());
  EXPECT_TRUE(shell.spec);
}

}  // namespace
}  // namespace kelo::desk
