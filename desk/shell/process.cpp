#include "desk/shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/files.h"

extern char** environ;

namespace kelo::desk {

namespace {

// The child's end of its log: opened for appending, emptied first when it grew
// past the limit. -1 when it cannot be opened. The descriptor is only handed to
// the child; we never write through it.
int openChildLog(const std::string& path, uint64_t limit) {
  if (path.empty()) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    if (::ftruncate(fd, 0) != 0) {
      // Keep appending to the long log rather than lose the child's output.
    }
  }
  return fd;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

int exitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

Result<std::shared_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty()) return Invalid("no program to start");
  const std::string& program = options.argv[0];

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  int logFd = openChildLog(options.logPath, options.logLimit);
  int rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && logFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(fa, logFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, logFd, STDERR_FILENO);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
  }
  // Descriptors opened without O_CLOEXEC (by us or a library) stay ours: the
  // backend must not keep a listening socket or a lock file of the desktop.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0 && !options.workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, options.workDir.c_str());
  if (rc != 0) {
    if (logFd >= 0) ::close(logFd);
    return osError("spawn", program, rc);
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& mine : options.env) {
      const size_t eq = mine.find('=');
      replaced =
          replaced || (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(mine).substr(0, eq + 1));
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& mine : options.env) envp.push_back(mine.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (logFd >= 0) ::close(logFd);  // the child writes through its own copy
  if (rc != 0) return osError("spawn", program, rc);

  std::shared_ptr<Process> p(new Process(pid, std::move(options)));
  p->waiter_ = std::thread([raw = p.get()] { raw->waitLoop(); });
  return p;
}

Process::Process(pid_t pid, ProcessOptions options) : pid_(pid), options_(std::move(options)) {}

Process::~Process() {
  if (running()) stop();
  if (waiter_.joinable()) {
    // The last owner may be the onExit callback itself, on the waiter thread.
    if (waiter_.get_id() == std::this_thread::get_id())
      waiter_.detach();
    else
      waiter_.join();
  }
}

void Process::waitLoop() {
  // Wait without reaping: until the status is recorded under mu_, the pid
  // stays ours and signal() cannot reach a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }
  cv_.notify_all();
  if (options_.onExit) options_.onExit(st);
}

bool Process::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !status_.has_value();
}

std::optional<int> Process::waitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool Process::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
}

void Process::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return status_.has_value(); });
}

void Process::signal(int sig) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_.has_value()) ::kill(options_.ownGroup ? -pid_ : pid_, sig);
}

void Process::stop() const {
  signal(SIGTERM);
  if (waitFor(options_.stopGrace)) return;
  signal(SIGKILL);
  wait();
}

}  // namespace kelo::desk
