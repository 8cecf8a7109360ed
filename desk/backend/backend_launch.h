// The backend the desktop carries: written into the data folder, started as a
// child on 127.0.0.1:8099, and watched for as long as the window is open.
//
// DESIGN: one BackendLauncher per App. The running process is the App's
// (adoptServer, under the App lock); the launcher's own mutex only guards its wake-up
// condition, so the watchdog's waits end at once when the process ends or
// the window closes. No lock is held during a health check, a wait or a start.
// Thread-safe: any thread may call the launcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "desk/backend/report.h"
#include "desk/shell/embedded_files.h"
#include "desk/shell/process.h"

namespace kelo::desk {

class App;

inline constexpr const char* kBackendHost = "127.0.0.1";
// The backend takes its image proxy from here when -proxy is not given: a
// proxy's "user:pass@" must not stand in a command line anyone can read.
inline constexpr const char* kBackendProxyEnv = "KELO_ERP_PROXY";
// Checked every round while the backend runs.
inline constexpr std::chrono::milliseconds kWatchdogRound{3000};
// Restart delays: this, doubled per exit in a row, never above the cap.
inline constexpr std::chrono::milliseconds kRestartDelayBase{3000};
inline constexpr std::chrono::milliseconds kRestartDelayCap{30000};
// A backend loading a large library may take this long before it answers.
inline constexpr std::chrono::milliseconds kHangGrace{60000};
inline constexpr int kHangFailures = 2;
// A backend that has not opened its port yet but keeps using CPU is loading,
// not hung, for up to this long since its start.
inline constexpr std::chrono::milliseconds kLoadCap{600000};
inline constexpr std::chrono::milliseconds kWaitReadyDefault{8000};
inline constexpr std::chrono::milliseconds kWaitReadyStep{200};

// What the desktop writes into its data folder.
struct BackendPayloads {
  std::string_view backendProgram;
  std::string backendSha256;                  // lower-case hex of backendProgram
  const EmbeddedFolder* extension = nullptr;  // paths start with "/"
};

// "server/kelo-erp.exe" made equal to the payload: a file of another size or
// digest is replaced atomically (mode 0700).
Status ensureServerBinary(const std::string& serverDir, const BackendPayloads& payloads);
// The extension unpacked under dir (folders 0700, files 0600) unless both
// versions are known and the embedded one is not newer. Takes the lock of
// lockExtensionDir().
Status ensureExtensionDir(const std::string& dir, const BackendPayloads& payloads);
// The same, for a caller that holds that lock.
Status ensureExtensionDirLocked(const std::string& dir, const BackendPayloads& payloads);
// Held while the unpacked extension is written or read whole: the backend's
// start, the dedicated Chrome and the desktop install each unpack it, and two
// unpacks share temporary names, so neither may run beside the other or
// beside a copy of the folder.
std::unique_lock<std::mutex> lockExtensionDir();
// Trimmed "version" of a manifest.json text; "" when it does not parse.
std::string manifestVersion(std::string_view text);
// Trimmed "version" of the manifests; "" when missing or unreadable.
std::string extEmbeddedVersion(const BackendPayloads& payloads);
std::string extDiskVersion(const std::string& dir);

// Stops the listener of port when it is serverExe (also a replaced one):
// SIGTERM, SIGKILL after grace. Answers whether it stopped one.
bool killStaleServer(int port, const std::string& serverExe, const PortListenerFn& owner,
                     std::chrono::milliseconds grace = kStopGrace);

// CPU time the process has used so far, in clock ticks (its threads, also
// ended ones); -1 when it cannot be read.
int64_t processCpuTicks(int pid);

// Waits until host:port accepts a connection; a non-positive timeout is 8 s.
bool waitPortOpen(const std::string& address, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds step = kWaitReadyStep);

// What the page's start-up overlay shows, from the port, the health check and
// the backend process: {state, message, restarts}.
inline constexpr const char* kBackendReady = "ready";        // the backend answers
inline constexpr const char* kBackendStarting = "starting";  // ours is starting or loading
inline constexpr const char* kBackendForeign = "foreign";    // another program holds the port
inline constexpr const char* kBackendFailed = "failed";      // the last start failed; retried
struct BackendStartState {
  std::string state = kBackendStarting;
  std::string message;  // foreign, failed: the reason, for the user
  int restarts = 0;     // exits in a row of our backend
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("state", s.state);
    f("message", s.message);
    f("restarts", s.restarts);
  }
};

struct LauncherOptions {
  BackendPayloads payloads;
  std::string host = kBackendHost;
  int port = kBackendPort;
  std::chrono::milliseconds round = kWatchdogRound;
  std::chrono::milliseconds restartBase = kRestartDelayBase;
  std::chrono::milliseconds restartCap = kRestartDelayCap;
  std::chrono::milliseconds hangGrace = kHangGrace;
  std::chrono::milliseconds loadCap = kLoadCap;
  std::chrono::milliseconds stopGrace = kStopGrace;
  // Port polls after a start (100 ms apart) before the watchdog takes over.
  int readyPolls = 50;
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  // The health check; empty: GET /api/v1/health of host:port.
  std::function<bool()> healthy;
  // Crash reports; empty: the App's reporter with the log's tail.
  std::function<void(const std::string&)> report;
  // Waits before a restart; empty: an interruptible wait. Answers false when
  // the window closed meanwhile.
  std::function<bool(std::chrono::milliseconds)> restartWait;
  // Who listens on the port; empty: findPortOwner.
  PortListenerFn portOwner;
};

class BackendLauncher {
 public:
  BackendLauncher(App& app, LauncherOptions options);

  std::string address() const;  // "host:port"
  // Writes the files and starts the backend; nullptr without error when a
  // foreign program holds the port.
  Result<std::shared_ptr<Process>> startLocalServer(const std::string& genDir, const std::string& proxy);
  // startLocalServer, noted for startState: while it runs the backend counts
  // as starting, and its failure is kept until the next attempt.
  Result<std::shared_ptr<Process>> startNoted(const std::string& genDir, const std::string& proxy);
  // Starts the backend unless closing or the port answers; stores it.
  void ensureServerRunning();
  // The watchdog task: returns once the App is stopping.
  void runWatchdog();
  // Wakes the watchdog (the window closes).
  void wake();
  bool healthy() const;
  const BackendPayloads& payloads() const { return options_.payloads; }
  BackendStartState startState() const;

 private:
  // Shared with the children's exit callbacks, which may outlive us.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;  // a child ended, or the window closes
    uint64_t events = 0;         // guarded by mu
    void notify();
  };
  void monitor(const std::shared_ptr<Process>& proc);
  bool restartWait(std::chrono::milliseconds d);

  App& app_;
  const LauncherOptions options_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::atomic<int> starting_{0};  // start attempts running now
  mutable std::mutex errMu_;
  std::string lastError_;  // guarded by errMu_; "" after a start that worked
};

// Registers the backend's start, watchdog and stop with the App's hooks
// (the real program; tests build App without it).
void installBackendLifecycle(App& app, LauncherOptions options);

// The address of the App's launcher (127.0.0.1:8099 without one), and whether
// the backend there answers its health check.
std::string localBackendAddress(const App& app);
bool localBackendHealthy(const App& app);
// Polls localBackendHealthy every step until it answers or timeout has
// passed, then asks once more.
bool waitBackendRecover(const App& app, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds step = std::chrono::milliseconds(500));
// The launcher's startState; without one, ready when the backend answers.
BackendStartState localBackendStartState(const App& app);

}  // namespace kelo::desk
