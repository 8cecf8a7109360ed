// Diagnostic reports to the cloud server: short texts about failures with the
// logged-in account, sent in the background and never shown to the user.
//
// DESIGN: report() logs the text and queues the body; a fixed pool of sender
// threads posts queued bodies one at a time. The queue is bounded: a report
// that finds it full is dropped (reports are best effort; a cloud that hangs
// must not pile up threads or memory). The destructor drops what is queued
// and joins the senders, each bounded by its request's time-out. The rate
// limiters have a mutex each and are never held while sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "common/net/client.h"
#include "desk/backend/version.h"
#include "desk/shell/port_owner.h"

namespace kelo::desk {

class App;

// The desktop's built-in version, in front of every report text.
inline constexpr const char* kReportVersionTag = "[" KELO_DESKTOP_VERSION "] ";
inline constexpr const char* kDebugReportPath = "/api/v1/debug-report";
// The cloud answers fast or not at all; a sender never waits longer.
inline constexpr std::chrono::milliseconds kReportTimeout{5000};
// At most one connection report per window: a backend that is down fails
// every call of the page, and one report says it.
inline constexpr std::chrono::seconds kConnReportWindow{15};
// How much of "backend.log" a report carries: the cloud keeps the first 4000
// bytes of a message, so the newest lines are what matters.
inline constexpr size_t kLogTailBytes = 4096;
// The cloud keeps only the first this many bytes of a report's msg, so a log
// tail is cut to what fits and the newest lines always arrive.
inline constexpr size_t kCloudMsgBytes = 4000;
inline constexpr int kBackendPort = 8099;

// Who listens on a TCP port (findPortOwner, or a fake in tests).
using PortListener = PortOwner;
using PortListenerFn = std::function<Result<PortListener>(int port)>;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Lets one event through per window. Thread-safe; internal mutex.
class RateLimiter {
 public:
  RateLimiter(std::chrono::milliseconds window, SteadyClock clock);
  // True (and the window starts again) when the last allowed event is at
  // least a window ago or there was none.
  bool allow();

 private:
  const std::chrono::milliseconds window_;
  const SteadyClock clock_;
  std::mutex mu_;
  bool any_ = false;                            // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

struct ReporterOptions {
  // The cloud's base address without a trailing "/"; empty: reports are only
  // logged ("[上报] %s").
  std::string cloudBaseUrl;
  // The logged-in user name at the time of the report ("" when nobody is).
  std::function<std::string()> account;
  // "backend.log" of the backend, whose tail goes with backend reports.
  std::string backendLogPath;
  // Who holds the backend's port (findPortOwner); empty: nobody is found.
  PortListenerFn portListener;
  size_t senders = 2;
  // Reports waiting for a sender beyond the ones being sent.
  size_t queueCapacity = 32;
  std::chrono::milliseconds timeout = kReportTimeout;
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

// Thread-safe; internal mutexes. REQUIRES of every report call: the App lock
// not held (the account is read under it).
class Reporter {
 public:
  explicit Reporter(ReporterOptions options);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // ReportError: logs "[上报] %s" and queues the report; returns at once.
  void report(const std::string& msg);
  // The connection report of apiDo, at most one per kConnReportWindow.
  void reportConnErr(const std::string& method, const std::string& path, const std::string& err);
  // A failed connection to an image relay (its caller keeps its own limiter).
  void reportGenConn(const std::string& relayBaseUrl, const std::string& proxy, const std::string& err);
  // ReportBackendDown: who holds port 8099, and the tail of "backend.log".
  void reportBackendDown();
  // text, plus " | backend.log 末尾：", a line break and the log's last
  // kLogTailBytes when that tail is not empty.
  std::string withLogTail(const std::string& text) const;

  // Reports dropped because the queue was full.
  uint64_t dropped() const;
  // Waits until nothing is queued or being sent (tests).
  void drain();

 private:
  struct Job {
    std::string url;
    std::string body;
  };
  void sendLoop();

  const ReporterOptions options_;
  const net::Client client_;
  RateLimiter connLimiter_;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // a job queued, or closing
  std::condition_variable idleCv_;  // the queue emptied and a sender went idle
  std::deque<Job> queue_;           // guarded by mu_
  size_t busy_ = 0;                 // guarded by mu_: senders in a request
  uint64_t dropped_ = 0;            // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  std::vector<std::thread> senders_;
};

// The last n bytes of a file (all of it when shorter), "" on any error.
std::string readFileTail(const std::string& path, size_t n);

// The reporter for this App: its account, its cloud and its backend log.
ReporterOptions reporterOptionsFor(const App& app);

}  // namespace kelo::desk
