/*
 * Exercises the single-instance lock through acquireSingleInstance, which answers ours, refused or
 * unguarded. Rivals live in the same process: opening the lock file again gives a new description,
 * so flock refuses it just as it would another process. Each lock test uses a scratch folder of
 * its own, so no lock carries over. The last test checks the box that a second start shows.
 */
#include "desk/shell/singleinstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "desk/shell/spawn.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::TempDir;

// Holds the lock through an open file description of its own, as another
// process would (flock locks belong to the description).
class Holder {
 public:
  // O_CREAT makes the file but not its folder, so paths.root must exist already. LOCK_NB turns a
  // lock held elsewhere into a failed expectation instead of a hang.
  explicit Holder(const DataPaths& paths) {
    fd_ = ::open(paths.under(kSingleInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { letGo(); }
  // Closing the descriptor drops the flock. The -1 makes a second call do nothing, as when the
  // destructor follows an early release.
  void letGo() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(SingleInstance, SecondTakerIsRefusedUntilTheFirstReleases) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  InstanceLock first = acquireSingleInstance(paths);
  ASSERT_EQ(first.state(), InstanceLock::State::kOurs);
  EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kRefused);
  first.release();
  EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kOurs);
}

TEST(SingleInstance, TheDataFolderIsMadePrivate) {
  TempDir dir;
  DataPaths paths{dir / "a/data"};
  InstanceLock lock = acquireSingleInstance(paths);
  ASSERT_EQ(lock.state(), InstanceLock::State::kOurs);
  struct stat st {};
  ASSERT_EQ(::stat(paths.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, AFolderThatCannotBeMadeRunsUnguarded) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // A path below a regular file can't become a folder, not even for root, so the case holds
  // whichever user runs it.
  InstanceLock lock = acquireSingleInstance(DataPaths{dir / "file/data"});
  EXPECT_EQ(lock.state(), InstanceLock::State::kUnguarded);
  EXPECT_FALSE(lock.refused());
}

TEST(SingleInstance, AProgramWeStartDoesNotKeepOurLock) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  InstanceLock lock = acquireSingleInstance(paths);
  ASSERT_EQ(lock.state(), InstanceLock::State::kOurs);
  // The sleep outlasts the check below, so the child is still alive when the lock is taken again.
  Result<pid_t> child = spawnProgram("/bin/sleep", {"60"});
  ASSERT_TRUE(child.ok()) << child.status().message();
  lock.release();
  // A lock descriptor inherited by the child would still hold the lock.
  EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kOurs);
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

TEST(SingleInstance, RetriesWaitBeforeEachTryAndStopOnceTaken) {
  struct Case {
    int releaseAfterWaits;  // -1: never
    int retries;
    InstanceLock::State want;
    int wantWaits;
  };
  // 16 waits of 500 ms: an old copy that closes after 8 s.
  const Case cases[] = {
      {16, kUpdateRestartRetries, InstanceLock::State::kOurs, 16},
      {-1, kUpdateRestartRetries, InstanceLock::State::kRefused, kUpdateRestartRetries},
      {-1, 0, InstanceLock::State::kRefused, 0},
      {20, kUpdateRestartRetries, InstanceLock::State::kOurs, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.releaseAfterWaits);
    TempDir dir;
    DataPaths paths{dir.path()};
    Holder holder(paths);
    int waits = 0;
    // The callback takes the place of the pause, so no real time passes. One try comes before the
    // first wait and one after each wait: a release in wait 20 of 20 is still taken, and 0 retries
    // means no wait.
    InstanceLock lock = acquireSingleInstance(paths, c.retries, [&] {
      if (++waits == c.releaseAfterWaits) holder.letGo();
    });
    EXPECT_EQ(lock.state(), c.want);
    EXPECT_EQ(waits, c.wantWaits);
  }
}

TEST(SingleInstance, TheSecondStartBox) {
  testing::StartupShell shell;
  notifyAlreadyRunning(shell);
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].title, "KELOVentu助手");
  EXPECT_EQ(shell.boxes[0].text, "KELOVentu助手已经在运行了，请到已打开的窗口操作。");
  EXPECT_EQ(shell.boxes[0].icon, BoxIcon::kInfo);
}

}  // namespace
}  // namespace kelo::desk
