/*
 * Unpacks the embedded backend program and browser extension, starts the backend as a child
 * process and keeps it alive. Start-up runs startNoted once and hands the process to App; after
 * that the watchdog thread loops in runWatchdog, with monitor following one process until it ends
 * and ensureServerRunning starting the next. Both threads share the process held by App, the
 * starting_ count, and the last start error under errMu_. Waits sleep on one signal, which a
 * process exit or wake() notifies. Shutdown must set App's stopping flag before it wakes the
 * watchdog and takes the backend, or a new one could be started behind it.
 */
#include "desk/backend/backend_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/backend/util.h"
#include "desk/backend/version.h"
#include "desk/shell/paths.h"

namespace kelo::desk {
namespace {

// Reads and writes of the ~200 MB program go in pieces of this size.
constexpr size_t kHashChunk = 1u << 20;
// After the stale backend was told to stop: polls of the port, 100 ms apart.
constexpr int kFreePolls = 30;
// Also paces the readiness loop and the wait for a stale process to exit. Changing it changes the
// 30 × 100 ms = 3 s that kFreePolls allows.
constexpr std::chrono::milliseconds kPoll{100};
// CPU used between two checks that shows a load going on: more than the odd
// tick of a process that is starting up or waking now and then.
constexpr int64_t kLoadingTicks = 2;

// Used for the embedded manifest and the one on disk alike, so both versions are read the same way
// before they are compared.
struct Manifest {
  std::string version;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version);
  }
};

// Path of the program a pid is running, from the /proc link. Empty when the link can't be read,
// for instance because the process is gone; an empty result never equals the backend's path, so
// such a pid is never signalled.
std::string exeOf(int pid) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// User plus system CPU time of a process in clock ticks, or -1 when it can't be read. Only the
// difference between two readings matters to monitor.
int64_t processCpuTicks(int pid) {
  Result<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return -1;
  // The name in parentheses may hold spaces; the fields after it are fixed:
  // state is the first, utime the 12th and stime the 13th.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  // Searching for the last ")" keeps a name such as "a) b" from shifting the count. With utime 120
  // and stime 30 the answer is 150; a line that ends before the 13th field leaves stime at -1 and
  // so answers -1.
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  int64_t utime = -1, stime = -1;
  for (int i = 1; i <= 13 && in >> field; ++i) {
    if (i == 12) utime = std::strtoll(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoll(field.c_str(), nullptr, 10);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Makes the program on disk match the embedded one, and writes nothing when size and digest
// already agree. A digest that can't be computed counts as a mismatch, so the file is written
// again.
Status ensureServerBinary(const std::string& serverDir, const BackendPayloads& payloads) {
  Status st = makeDirs(serverDir, 0700);
  if (!st.ok()) return st;
  const std::string exe = joinPath(serverDir, kServerExeName);
  struct stat sb {};
  // Size is the quick test; the digest catches an update of the same size
  // and a damaged copy.
  if (::stat(exe.c_str(), &sb) == 0 && static_cast<uint64_t>(sb.st_size) == payloads.backendProgram.size()) {
    Result<std::string> digest = sha256FileHex(exe);
    if (digest.ok() && *digest == payloads.backendSha256) return Status::OK();
  }
  ReplaceOptions o;
  // The file is executed right after this, so it needs the owner's execute bit.
  o.mode = 0700;
  o.exactMode = true;
  // A running backend keeps its old inode; the new one is renamed in place.
  o.temp = TempName::kUnique;
  return replaceFileStreamed(
      exe,
      [&](const ChunkSink& sink) -> Status {
        std::string_view rest = payloads.backendProgram;
        while (!rest.empty()) {
          // Pieces of 8 MiB: a 20 MiB program goes out as 8, 8 and 4. The first failing write ends
          // the loop and its status is answered.
          size_t n = std::min(rest.size(), kHashChunk * 8);
          Status s = sink(rest.substr(0, n));
          if (!s.ok()) return s;
          rest.remove_prefix(n);
        }
        return Status::OK();
      },
      o);
}

std::string extEmbeddedVersion(const BackendPayloads& payloads) {
  if (payloads.extension == nullptr) return "";
  const EmbeddedFile* f = payloads.extension->find("/manifest.json");
  return f == nullptr ? "" : manifestVersion(f->bytes);
}

// Empty stands for "no usable version", whether the text fails to parse or the field is blank.
// ensureExtensionDirLocked relies on that to tell a damaged manifest from an older one.
std::string manifestVersion(std::string_view text) {
  Manifest m;
  if (!json::unmarshal(text, m).ok()) return "";
  return trim(m.version);
}

std::string extDiskVersion(const std::string& dir) {
  Result<std::string> text = readFile(joinPath(dir, "manifest.json"));
  return text.ok() ? manifestVersion(*text) : "";
}

// One mutex for the whole process, handed to the caller already locked. It isn't recursive:
// whoever holds it must call ensureExtensionDirLocked, since ensureExtensionDir would wait for
// itself.
std::unique_lock<std::mutex> lockExtensionDir() {
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

Status ensureExtensionDir(const std::string& dir, const BackendPayloads& payloads) {
  std::unique_lock<std::mutex> lock = lockExtensionDir();
  return ensureExtensionDirLocked(dir, payloads);
}

// The caller must hold the lock from lockExtensionDir.
Status ensureExtensionDirLocked(const std::string& dir, const BackendPayloads& payloads) {
  Status st = makeDirs(dir, 0700);
  if (!st.ok()) return st;
  const std::string embedded = extEmbeddedVersion(payloads);
  const std::string disk = extDiskVersion(dir);
  // Files are left alone only when both versions are known and the disk's is the same or newer, so
  // embedded 1.2 never overwrites 1.3. A missing or unreadable manifest on disk gives an empty
  // version and leads to a full write.
  if (!embedded.empty() && !disk.empty() && versionCmp(embedded, disk) <= 0) return Status::OK();
  if (payloads.extension == nullptr) return Status::OK();
  for (size_t i = 0; i < payloads.extension->count; ++i) {
    const EmbeddedFile& f = payloads.extension->files[i];
    // Embedded paths start with "/", which is cut off here: "/manifest.json" becomes
    // "manifest.json" under dir.
    const std::string path = joinPath(dir, std::string_view(f.path).substr(1));
    st = makeDirs(std::filesystem::path(path).parent_path().string(), 0700);
    if (st.ok()) st = replaceFile(path, f.bytes, ReplaceOptions{});
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// Stops whatever listens on the port, but only if it runs our backend's program. True means the
// process was told to stop, not that the port is free; startLocalServer polls the port for that.
bool killStaleServer(int port, const std::string& serverExe, const PortListenerFn& owner,
                     std::chrono::milliseconds grace) {
  Result<PortListener> who = owner ? owner(port) : findPortOwner(port);
  if (!who.ok() || who->pid <= 0) return false;
  const std::string exe = exeOf(who->pid);
  // Only our own backend: a replaced program shows as " (deleted)".
  if (exe != serverExe && exe != serverExe + " (deleted)") return false;
  if (::kill(who->pid, SIGTERM) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exeOf(who->pid) != exe) return true;  // gone, or the pid went to another program
    std::this_thread::sleep_for(kPoll);
  }
  // The program is compared once more before the hard kill, because the pid may have passed to
  // another process during the grace time.
  if (exeOf(who->pid) == exe) ::kill(who->pid, SIGKILL);
  return true;
}

// A timeout of zero or less means the default. The last probe after the deadline catches a port
// that opened during the final sleep.
bool waitPortOpen(const std::string& address, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  if (timeout.count() <= 0) timeout = kWaitReadyDefault;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(address)) return true;
    std::this_thread::sleep_for(step);
  }
  return portOpen(address);
}

BackendLauncher::BackendLauncher(App& app, LauncherOptions options) : app_(app), options_(std::move(options)) {}

std::string BackendLauncher::address() const { return options_.host + ":" + std::to_string(options_.port); }

bool BackendLauncher::healthy() const { return options_.healthy ? options_.healthy() : backendHealthy(address()); }

// Counting under the mutex means a waiter that has just checked its condition can't miss the event
// before it sleeps.
void BackendLauncher::Signal::notify() {
  std::lock_guard lock(mu);
  ++events;
  cv.notify_all();
}

void BackendLauncher::wake() { signal_->notify(); }

// Frees the port, unpacks, then starts. Success with an empty pointer means another program still
// holds the port and nothing was started.
Result<std::shared_ptr<Process>> BackendLauncher::startLocalServer(const std::string& genDir,
                                                                   const std::string& proxy) {
  const DataPaths& paths = app_.paths();
  const std::string serverDir = paths.serverDir();
  const std::string exe = joinPath(serverDir, kServerExeName);
  const std::string addr = address();
  const std::string portText = std::to_string(options_.port);
  if (portOpen(addr)) {
    logf("【本地后端】端口 {} 已有进程在跑，先停掉残留的旧后端再启动新版", portText);
    killStaleServer(options_.port, exe, options_.portOwner, options_.stopGrace);
    for (int i = 0; i < kFreePolls && portOpen(addr); ++i) std::this_thread::sleep_for(kPoll);
  }
  Status st = ensureServerBinary(serverDir, options_.payloads);
  if (!st.ok()) return Status(st.code(), "解压内置后端失败：" + st.message());
  st = ensureExtensionDir(paths.extensionDir(), options_.payloads);
  if (!st.ok()) return Status(st.code(), "解压内置插件失败：" + st.message());
  // Checked again because the listener may not have been ours to stop, or may not have let go in
  // time. A second backend couldn't listen on the same port.
  if (portOpen(addr)) {
    logf("【本地后端】端口 {} 仍有进程在跑（可能非本软件后端），跳过拉起", portText);
    return std::shared_ptr<Process>();
  }
  // Served at "/" by the backend: a folder of its own that holds nothing.
  const std::string www = joinPath(serverDir, "www");
  st = makeDirs(www, 0700);
  if (!st.ok()) return Status(st.code(), "启动本地后端失败：" + st.message());

  ProcessOptions po;
  po.argv = {exe, "-data",      paths.serverDataDir(), "-addr",   options_.host,       "-port",   portText, "-frontend",
             www, "-extension", paths.extensionDir(),  "-remote", app_.cloudBaseUrl(), "-gendir", genDir};
  // Set even when empty, so a value in our own environment never reaches it.
  po.env = {std::string(kBackendProxyEnv) + "=" + proxy};
  po.workDir = serverDir;
  po.logPath = joinPath(serverDir, "backend.log");
  po.stopGrace = options_.stopGrace;
  // Holds the signal and not the launcher, as the callback needs nothing else. It wakes monitor at
  // once instead of at the end of its round.
  po.onExit = [signal = signal_](int) { signal->notify(); };
  Result<std::shared_ptr<Process>> proc = Process::start(std::move(po));
  if (!proc.ok()) return Status(proc.status().code(), "启动本地后端失败：" + proc.status().message());
  logf("【本地后端】已启动 pid={}", (*proc)->pid());
  // Running out of polls is no error: a backend still loading is returned as it is, and monitor
  // judges it from then on. One that has already exited is returned too, and monitor sees that in
  // its first round.
  for (int i = 0; i < options_.readyPolls; ++i) {
    if (portOpen(addr)) {
      logf("【本地后端】端口 {} 已就绪", portText);
      break;
    }
    if (!(*proc)->running()) break;
    std::this_thread::sleep_for(kPoll);
  }
  return proc;
}

Result<std::shared_ptr<Process>> BackendLauncher::startNoted(const std::string& genDir, const std::string& proxy) {
  // App doesn't know the process until adoptServer, so this count is what lets startState report
  // "starting" meanwhile. The error is stored before the count drops, so a reader that sees the
  // start finished can also see why it failed.
  ++starting_;
  Result<std::shared_ptr<Process>> proc = startLocalServer(genDir, proxy);
  {
    std::lock_guard lock(errMu_);
    lastError_ = proc.ok() ? std::string() : proc.status().message();
  }
  --starting_;
  return proc;
}

// What the page is told, decided by the port first: open and healthy is ready, open but unhealthy
// is starting if the backend is ours and foreign otherwise. With the port closed, a stored error
// counts only when no backend of ours is running or being started; otherwise the state keeps its
// default.
BackendStartState BackendLauncher::startState() const {
  BackendStartState out;
  out.restarts = app_.crashCount();
  std::shared_ptr<Process> proc = app_.server();
  // Ours may take tens of seconds to load a large library before it answers.
  const bool ours = (proc && proc->running()) || starting_.load() > 0;
  if (portOpen(address())) {
    // Whoever answers the health check serves the page (also a backend
    // started by hand).
    if (healthy()) {
      out.state = kBackendReady;
    } else if (ours) {
      out.state = kBackendStarting;
    } else {
      out.state = kBackendForeign;
      out.message = "端口 " + std::to_string(options_.port) + " 已被其他程序占用";
      Result<PortListener> who = options_.portOwner ? options_.portOwner(options_.port) : findPortOwner(options_.port);
      if (who.ok() && who->pid > 0) out.message += "：" + who->name + "（PID " + std::to_string(who->pid) + "）";
    }
    return out;
  }
  std::string err;
  {
    std::lock_guard lock(errMu_);
    err = lastError_;
  }
  if (!ours && !err.empty()) {
    out.state = kBackendFailed;
    out.message = std::move(err);
  }
  return out;
}

// An open port means no start, even when the listener isn't ours; runWatchdog then comes back
// after another pause.
void BackendLauncher::ensureServerRunning() {
  if (app_.stopping() || portOpen(address())) return;
  Result<std::shared_ptr<Process>> proc = startNoted(app_.currentGenDir(), app_.resolveFastProxy());
  if (!proc.ok()) {
    logf("【看门狗】自动重启本地后端失败：{}", proc.status().message());
    return;
  }
  app_.adoptServer(std::move(*proc));
}

// Waits out the pause before a restart; false means the window is closing. A notification only
// causes another look at stopping(), so a process exit doesn't shorten the pause.
bool BackendLauncher::restartWait(std::chrono::milliseconds d) {
  if (options_.restartWait) return options_.restartWait(d) && !app_.stopping();
  std::unique_lock lock(signal_->mu);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!app_.stopping() && signal_->cv.wait_until(lock, until) != std::cv_status::timeout) {
  }
  return !app_.stopping();
}

// Follows one process until it has ended or the window closes. After an exit it makes one restart
// attempt and returns, and runWatchdog picks up whatever App holds then.
void BackendLauncher::monitor(const std::shared_ptr<Process>& proc) {
  const auto began = options_.clock();
  int failures = 0;
  int64_t lastCpu = -1;  // read at the last failed check
  bool saidLoading = false;
  for (;;) {
    {
      std::unique_lock lock(signal_->mu);
      // The predicate also checks the process and the stopping flag directly, so an exit or
      // shutdown signalled before this count was read still ends the wait at once.
      const uint64_t seen = signal_->events;
      signal_->cv.wait_for(lock, options_.round,
                           [&] { return signal_->events != seen || !proc->running() || app_.stopping(); });
    }
    if (!proc->running()) {
      const int n = app_.serverExited(proc);
      if (app_.stopping()) return;
      options_.report("本地后端进程异常退出");
      std::chrono::milliseconds delay = options_.restartBase;
      // Doubles per exit in a row: the base after the first, twice after the second, four times
      // after the third, up to restartCap. The count starts over once the backend answers a health
      // check.
      for (int i = 1; i < n && delay < options_.restartCap; ++i) delay *= 2;
      delay = std::min(delay, options_.restartCap);
      logf("【看门狗】本地后端进程退出，{} 秒后自动重启（连续第 {} 次）",
           std::chrono::duration_cast<std::chrono::seconds>(delay).count(), n);
      if (!restartWait(delay)) return;
      ensureServerRunning();
      return;
    }
    if (app_.stopping()) return;
    if (healthy()) {
      app_.serverAnswered();
      failures = 0;
      lastCpu = -1;
      continue;
    }
    // Ours reads its whole library before it listens, which takes minutes at
    // a seller's size on a busy machine: a closed port with CPU used since the
    // last round is a load going on, not a hang.
    const int64_t cpu = processCpuTicks(proc->pid());
    // The first failed check has no earlier reading and so counts as a failure. After a reading of
    // 500 ticks, 502 is loading and 501 is not; an unreadable -1 is not either. loadCap ends this
    // allowance, so a process that spins without ever listening is still caught.
    const bool loading = lastCpu >= 0 && cpu - lastCpu >= kLoadingTicks &&
                         options_.clock() - began < options_.loadCap && !portOpen(address());
    lastCpu = cpu;
    if (loading) {
      if (!saidLoading) logLine("【看门狗】本地后端仍在加载数据（端口尚未开放），继续等待");
      saidLoading = true;
      failures = 0;
      continue;
    }
    ++failures;
    logf("【看门狗】本地后端健康检查失败（第 {} 次）", failures);
    // Both must hold: enough time since monitoring began and enough failures in a row. Loading
    // rounds set the failures back to zero.
    if (options_.clock() - began >= options_.hangGrace && failures >= kHangFailures) {
      logf("【看门狗】本地后端连续 {} 次健康检查失败，判定卡死，强制重启", failures);
      options_.report("本地后端卡死（健康检查连续失败），被强制重启");
      // By pid, SIGTERM first: its stores get the grace to flush.
      proc->stop();
      failures = 0;
    }
  }
}

void BackendLauncher::runWatchdog() {
  for (;;) {
    if (app_.stopping()) return;
    std::shared_ptr<Process> proc = app_.server();
    if (proc) {
      monitor(proc);
      continue;
    }
    // No backend is held after a failed start or while another program has the port, so the pause
    // keeps this loop from spinning.
    if (!restartWait(options_.restartBase)) return;
    ensureServerRunning();
  }
}

// Must run before App::startup, which goes through the lifecycle lists once. app is captured by
// reference and has to outlive the steps.
void installBackendLifecycle(App& app, LauncherOptions options) {
  if (!options.report) {
    options.report = [&app](const std::string& text) {
      // The reporter is looked up at each report, so it may be installed later than this; without
      // one the report is dropped.
      if (Reporter* r = app.reporter()) r->report(r->withLogTail(text));
    };
  }
  auto launcher = std::make_shared<BackendLauncher>(app, std::move(options));
  app.setLauncher(launcher);
  Lifecycle& lc = app.lifecycle();
  lc.onStart.push_back({"backend", [&app, launcher] {
                          Result<std::shared_ptr<Process>> proc =
                              launcher->startNoted(app.currentGenDir(), app.resolveFastProxy());
                          if (!proc.ok()) {
                            logf("【startup】本地后端启动失败：{}", proc.status().message());
                            return;
                          }
                          app.adoptServer(std::move(*proc));
                        }});
  lc.inBackground.push_back({"watchdog", [launcher] { launcher->runWatchdog(); }});
  // Once stopping is set nothing adopts a backend, so the one taken here is
  // the last.
  lc.onStop.insert(lc.onStop.begin(), LifecycleStep{"stop backend", [&app, launcher] {
                                                      launcher->wake();
                                                      std::shared_ptr<Process> proc = app.takeServer();
                                                      if (!proc) return;
                                                      const int pid = proc->pid();
                                                      proc->stop();
                                                      logf("【shutdown】已停掉本地后端 pid={}", pid);
                                                    }});
}

std::string localBackendAddress(const App& app) {
  if (BackendLauncher* l = app.launcher()) return l->address();
  return std::string(kBackendHost) + ":" + std::to_string(kBackendPort);
}

// Without a launcher only "ready" can be told from the default state.
BackendStartState localBackendStartState(const App& app) {
  if (BackendLauncher* l = app.launcher()) return l->startState();
  BackendStartState out;
  if (localBackendHealthy(app)) out.state = kBackendReady;
  return out;
}

bool localBackendHealthy(const App& app) {
  if (BackendLauncher* l = app.launcher()) return l->healthy();
  return backendHealthy(localBackendAddress(app));
}

// Waits for a healthy answer, not just an open port. A timeout of zero or less means a single
// check, unlike in waitPortOpen.
bool waitBackendRecover(const App& app, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (localBackendHealthy(app)) return true;
    std::this_thread::sleep_for(step);
  }
  return localBackendHealthy(app);
}

}  // namespace kelo::desk
