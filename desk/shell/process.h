// Child processes of the desktop (the backend, later the drivers): started
// with posix_spawn from an argument list, never through a shell, their
// output appended to a log file of their own.
//
// DESIGN: start() spawns the child and one waiter thread for it. The waiter
// blocks in waitid(WNOWAIT) until the child ends, then, holding mu_, reaps it
// and records the status, so no signal is ever sent to a reaped pid that the
// kernel may have handed to another program. It then wakes waitFor() callers
// and runs onExit on its own thread. stop() sends SIGTERM, waits the grace
// time for the end and then sends SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk {

// A log that grew past this is emptied when the next child opens it, so a
// backend that crashes in a loop never fills the disk.
inline constexpr uint64_t kChildLogLimit = 20u << 20;  // 20,971,520 bytes
// How long stop() lets a child flush its stores after SIGTERM.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

struct ProcessOptions {
  // argv[0] is the program's path; the rest are its arguments as they are.
  std::vector<std::string> argv;
  // The child's working folder; empty: ours.
  std::string workDir;
  // "NAME=value" for the child's environment, in place of ours of that name.
  // Unlike argv it is not readable by other users.
  std::vector<std::string> env;
  // Standard output and error appended here (created 0600). Empty, or a file
  // that cannot be opened: the child writes to /dev/null.
  std::string logPath;
  uint64_t logLimit = kChildLogLimit;
  // Between SIGTERM and SIGKILL in stop().
  std::chrono::milliseconds stopGrace = kStopGrace;
  // The child leads a process group of its own and every signal goes to the
  // group, so stopping a browser also ends the helpers it started.
  bool ownGroup = false;
  // Called once on the waiter thread with the wait status (as waitpid gives it).
  std::function<void(int waitStatus)> onExit;
};

// Thread-safe: any thread may wait for, signal or stop the process.
class Process {
 public:
  // Starts the child. Its standard input is /dev/null and it inherits no
  // descriptor of ours beyond 0 to 2. The error names the program.
  static Result<std::shared_ptr<Process>> start(ProcessOptions options);

  // Stops a child still running (stop()) and joins the waiter.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // The wait status once the child ended.
  std::optional<int> waitStatus() const;
  // True once the child ended; false when the time passed first.
  bool waitFor(std::chrono::milliseconds timeout) const;
  void wait() const;

  // Sends the signal unless the child has ended (then nothing happens).
  void signal(int sig) const;
  // SIGTERM, then SIGKILL after the grace time; returns once the child ended.
  void stop() const;

 private:
  Process(pid_t pid, ProcessOptions options);
  void waitLoop();

  const pid_t pid_;
  const ProcessOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<int> status_;  // guarded by mu_; set when the child is reaped
  std::thread waiter_;
};

// Exit code for an exited child, 128 + the signal for a killed one.
int exitCodeOf(int waitStatus);

}  // namespace kelo::desk
