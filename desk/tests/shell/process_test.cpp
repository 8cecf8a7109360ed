// Child processes: argument lists without a shell, the log file, the exit
// signal and the two ways a stop ends a child.
#include "desk/shell/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desk/tests/client_test_support.h"

namespace kelo::desk {
namespace {

using testing::eventually;
using testing::fileText;
using testing::TempDir;

// Runs a script through /bin/sh with both streams going to the log. A failed start is recorded and
// gives null, because a fatal assertion cannot be used in a function that returns a value; callers
// therefore check for null before using the process.
std::shared_ptr<Process> startScript(const std::string& script, const std::string& log,
                                     std::chrono::milliseconds grace = kStopGrace) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.logPath = log;
  o.stopGrace = grace;
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? *p : nullptr;
}

TEST(Process, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  TempDir d;
  ProcessOptions o;
  // The word after the script becomes $0, so the four that follow are "$@", and printf repeats its
  // format for each of them. Had another shell parsed the list, $HOME would be expanded and x;y
  // cut in two.
  o.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "x;y", "'q'"};
  o.logPath = d.file("out.log");
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  ASSERT_TRUE(p.ok()) << p.status().message();
  (*p)->wait();
  EXPECT_EQ(fileText(d.file("out.log")), "a b|$HOME|x;y|'q'|");
  EXPECT_EQ(exitCodeOf(*(*p)->waitStatus()), 0);
}

TEST(Process, OutputAndErrorsAreAppendedToALogOnlyTheOwnerReads) {
  TempDir d;
  std::string log = d.file("backend.log");
  { std::ofstream(log) << "earlier\n"; }
  chmod(log.c_str(), 0600);
  auto p = startScript("echo out; echo err >&2", log);
  ASSERT_NE(p, nullptr);
  p->wait();
  // Both streams end up in the same file in the order written, after the text that was already
  // there.
  EXPECT_EQ(fileText(log), "earlier\nout\nerr\n");

  // A log the child creates is 0600.
  std::string fresh = d.file("fresh.log");
  auto q = startScript("echo hi", fresh);
  ASSERT_NE(q, nullptr);
  q->wait();
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Process, ALogPastItsLimitIsEmptiedAtOpenAndOneAtTheLimitIsKept) {
  struct Case {
    size_t before;
    std::string expected;
  };
  const size_t limit = 16;
  // With a limit of 16, a log of 16 bytes is kept and grows to 20 with "new" and its newline,
  // while one of 17 bytes is emptied first. The limit is thus no cap on what the child writes
  // later.
  for (const Case& c : {Case{limit, std::string(limit, 'x') + "new\n"}, Case{limit + 1, "new\n"}}) {
    TempDir d;
    std::string log = d.file("backend.log");
    { std::ofstream(log) << std::string(c.before, 'x'); }
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "echo new"};
    o.logPath = log;
    o.logLimit = limit;
    Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
    ASSERT_TRUE(p.ok());
    (*p)->wait();
    EXPECT_EQ(fileText(log), c.expected) << "log of " << c.before << " bytes";
  }
}

TEST(Process, TheChildRunsInItsFolderAndInheritsNoDescriptorBeyondTheStandardThree) {
  TempDir d;
  // A descriptor of ours without close-on-exec, as a library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A lower number would mean that a standard stream was closed, and the listing below would then
  // prove nothing.
  ASSERT_GE(leaked, 3);
  ProcessOptions o;
  // ls is a process of its own, so only the shell's descriptors are listed.
  o.argv = {"/bin/sh", "-c", "pwd; ls /proc/$$/fd"};
  o.workDir = d.path();
  o.logPath = d.file("out.log");
  // The extra descriptor stays open across the start and is closed only afterwards; closed
  // earlier, it could not be inherited and the test would pass for nothing.
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  ::close(leaked);
  ASSERT_TRUE(p.ok());
  (*p)->wait();
  // The shell prints its folder with symlinks resolved, so the expected path is resolved as well.
  std::string canonical = std::filesystem::canonical(d.path()).string();
  EXPECT_EQ(fileText(d.file("out.log")), canonical + "\n0\n1\n2\n");
}

TEST(Process, TheEndIsSignalledWithTheExitStatus) {
  TempDir d;
  std::mutex mu;
  std::condition_variable cv;
  // The callback holds references to these three, so they are declared before the process handle
  // and outlive it.
  std::optional<int> seen;
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "exit 7"};
  o.onExit = [&](int st) {
    std::lock_guard<std::mutex> lock(mu);
    seen = st;
    cv.notify_all();
  };
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  ASSERT_TRUE(p.ok());
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a child that ends before the wait begins, when the notification has
  // already gone by. The 30 seconds are only an upper bound.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.has_value(); }));
  EXPECT_EQ(exitCodeOf(*seen), 7);
  // Once the callback has delivered the status, the process must already count as ended and report
  // the same value.
  EXPECT_FALSE((*p)->running());
  EXPECT_EQ((*p)->waitStatus(), seen);
}

TEST(Process, StopLetsAChildThatHandlesTermFinishAndKillsOneThatIgnoresIt) {
  struct Case {
    const char* name;
    const char* trap;
    int exitCode;
    const char* log;
    std::chrono::milliseconds grace;
  };
  // The grace of the first case is long: the child must end on TERM alone.
  for (const Case& c :
       {Case{"handles TERM", "trap 'echo flushed; exit 0' TERM", 0, "ready\nflushed\n", std::chrono::seconds(60)},
        Case{"ignores TERM", "trap '' TERM", 128 + SIGKILL, "ready\n", std::chrono::milliseconds(300)}}) {
    TempDir d;
    std::string log = d.file("out.log");
    auto p = startScript(std::string(c.trap) + "; echo ready; while :; do sleep 0.05; done", log, c.grace);
    ASSERT_NE(p, nullptr);
    // The script prints ready only after its trap is set. A stop sent before that would meet the
    // default action of TERM and end either child at once.
    ASSERT_TRUE(eventually([&] { return fileText(log) == "ready\n"; })) << c.name;
    p->stop();
    // Nothing waits between the stop and this check, so stop itself has to return only after the
    // child is gone. The second child sits out its 300 ms of grace and is then killed, which reads
    // as 128 + 9 = 137.
    ASSERT_FALSE(p->running()) << c.name;
    EXPECT_EQ(exitCodeOf(*p->waitStatus()), c.exitCode) << c.name;
    EXPECT_EQ(fileText(log), c.log) << c.name;
  }
}

// A browser leaves helpers behind unless the stop reaches its whole group;
// without a group of its own the helper outlives the stop.
TEST(Process, StopInAGroupOfItsOwnEndsTheChildrenToo) {
  for (bool ownGroup : {true, false}) {
    TempDir d;
    const std::string pidFile = d.file("helper.pid");
    ProcessOptions o;
    // The shell writes the pid of its background child to the file and then waits, so both are
    // alive when the stop comes.
    o.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"};
    o.ownGroup = ownGroup;
    o.stopGrace = std::chrono::milliseconds(2000);
    Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
    ASSERT_TRUE(p.ok()) << p.status().message();
    ASSERT_TRUE(eventually([&] { return !fileText(pidFile).empty(); }));
    const pid_t helper = static_cast<pid_t>(std::stol(fileText(pidFile)));
    // A group leader's group id equals its own pid, so one comparison checks both settings.
    EXPECT_EQ(::getpgid((*p)->pid()) == (*p)->pid(), ownGroup);
    (*p)->stop();
    // The helper is the shell's child; once the shell is gone init reaps it.
    if (ownGroup) {
      // Signal 0 delivers nothing and only asks whether the pid exists. A dead process that is not
      // yet reaped still answers, so the check is repeated.
      EXPECT_TRUE(eventually([&] { return ::kill(helper, 0) != 0; }));
    } else {
      // That nothing happens cannot be waited for, so a fixed pause gives a stray signal time to
      // land. The helper is then killed here, or it would sleep on for a minute.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(::kill(helper, 0), 0) << "the helper was not in the stopped group";
      ::kill(helper, SIGKILL);
    }
  }
}

TEST(Process, AMissingProgramIsAnErrorNamingIt) {
  ProcessOptions o;
  o.argv = {"/nonexistent/kelo-erp.exe"};
  Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
  // The failure to run the program comes back from start itself, not as the exit status of a
  // child.
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.status().message().find("/nonexistent/kelo-erp.exe"), std::string::npos) << p.status().message();
}

}  // namespace
}  // namespace kelo::desk
