// The start-up run as real processes: the program's own path, the copy it
// starts, and the exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/base/files.h"
#include "desk/shell/paths.h"
#include "desk/shell/singleinstance.h"
#include "desk/shell/spawn.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kProbe = KELO_DESK_START_PROBE;

int runProbe(const std::vector<std::string>& args) {
  Result<pid_t> pid = spawnProgram(kProbe, args);
  EXPECT_TRUE(pid.ok()) << pid.status().message();
  if (!pid.ok()) return -1;
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string text(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : std::string();
}

class StartProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir / "xdg"};
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  DataPaths paths{dir / "xdg/kelo-desktop"};
};

TEST_F(StartProcessTest, StartedFromElsewhereItMovesStartsTheFixedCopyAndEndsWithZero) {
  EXPECT_EQ(runProbe({}), 0);
  EXPECT_EQ(text(paths.fixedAppExe()), text(kProbe));
  struct stat st {};
  ASSERT_EQ(::stat(paths.fixedAppExe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(text(paths.debugLogPath()).find("【固定位置】已从 "), std::string::npos);
  // The fixed copy runs in place: it reaches the window (which the probe
  // lacks). Wait for its line; the bound only keeps a broken run from hanging.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (text(paths.debugLogPath()).find("【启动】窗口运行失败：no window in the probe") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = text(paths.debugLogPath());
  EXPECT_NE(log.find("【启动】窗口运行失败：no window in the probe"), std::string::npos) << log;
  // Only the first process moved; the started copy found itself in place.
  size_t first = log.find("【固定位置】已从 ");
  EXPECT_EQ(log.find("【固定位置】已从 ", first + 1), std::string::npos) << log;
}

TEST_F(StartProcessTest, WhileTheFixedCopyRunsASecondStartOnlyShowsTheBox) {
  ASSERT_TRUE(makeDirs(paths.fixedAppDir()).ok());
  std::ofstream(paths.fixedAppExe()) << "running program";
  int fd = ::open(paths.under(kSingleInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(runProbe({"--update-apply"}), 0);
  ::close(fd);
  EXPECT_EQ(text(paths.fixedAppExe()), "running program");
  EXPECT_NE(text(paths.debugLogPath()).find("box KELOVentu助手: KELOVentu助手已经在运行了，请到已打开的窗口操作。"),
            std::string::npos);
}

}  // namespace
}  // namespace kelo::desk
