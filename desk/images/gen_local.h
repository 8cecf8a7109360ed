// The desktop as its own backend's image worker: a page call creates a local
// task on the backend, fetches and claims it, makes every slot on this
// computer against the task's relays, keeps each image as a file of the image
// folder and reports the outcome, which the backend writes into the product
// and charges for.
//
// DESIGN: slots of every call run on one process-wide pool of kGenSlotPlaces
// threads (a slot holds its thread while its references load and its relays
// answer), so a burst of calls queues instead of starting a thread per slot.
// A call waits for its own slots only; its result maps are written under its
// own mutex. The relay-connection diagnostic is limited process-wide (one per
// kGenConnDiagWindow). No lock is held across a network call.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/bounded_pool.h"
#include "common/base/status.h"
#include "common/relay/relay_client.h"
#include "desk/app/app.h"
#include "desk/backend/report.h"
#include "desk/backend/serverapi.h"

namespace kelo::desk {

// Slots being prepared or sent at once, in the whole process: the page's
// highest concurrency.
inline constexpr int kGenSlotPlaces = 500;
// The pool's name, also its threads' name.
inline constexpr const char* kGenPoolName = "生图";
inline constexpr std::chrono::seconds kGenConnDiagWindow{15};
// How long a done report waits for a backend that stopped answering.
inline constexpr std::chrono::seconds kBackendRecoverWait{30};
inline constexpr int kDoneAttempts = 5;

inline constexpr const char* kNoTaskId = "创建生图任务失败";
inline constexpr const char* kTaskNotFound = "生图任务未找到";

// One suite position of GenerateSuite.
struct SuiteSlotRequest {
  std::string prompt;
  std::vector<std::string> refs;
  int64_t slot = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("prompt", s.prompt);
    f("refs", s.refs);
    f("slot", s.slot);
  }
};

// What the page gets back.
struct GenAnswer {
  std::string status;  // "done", or "failed" when nothing succeeded
  std::map<std::string, std::string> results;
  std::map<std::string, std::string> errors;
  std::string error;  // the first error text; "" when none
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.status);
    f("results", s.results);
    f("errors", s.errors);
    f("error", s.error);
  }
};

// The seller's text for a failed write: the disk-space text first, then the
// access text; anything else unchanged.
std::string friendlyWriteErr(const std::string& err);

// The file saver of the desktop: saveGeneratedImage with friendlyWriteErr.
Result<std::string> saveGeneratedImageToDirErr(const std::string& folder, std::string_view productId,
                                               std::string_view slot, std::string_view dataURL,
                                               std::string_view prefix);

// What the worker reaches outside itself; installGenLocal fills them from App.
struct GenLocalDeps {
  BackendCall backend;
  std::function<std::string()> genDir;  // the image folder in use
  std::string serverDataDir;            // its "generated" is the second folder
  std::function<std::string()> proxy;   // the generation proxy
  std::function<AppSession()> session;  // server URL and token for backend images
  // The rate-limited diagnostic (relay base, proxy, error); empty: none.
  std::function<void(const std::string&, const std::string&, const std::string&)> reportConn;
  // Waits up to the time for the backend's health; answers whether it is back.
  std::function<bool(std::chrono::milliseconds)> waitRecover;
  std::function<void(std::chrono::milliseconds)> sleep;
  SteadyClock clock;
  // Client time-outs (tests shorten them).
  std::chrono::milliseconds refTimeout{180000};
  std::chrono::milliseconds resultTimeout{600000};
};

class GenLocal {
 public:
  // pool: the slots' threads, shared by every GenLocal of the process.
  GenLocal(GenLocalDeps deps, BoundedPool& pool);

  Result<GenAnswer> generate(const std::string& productId, const std::string& prompt,
                             const std::vector<std::string>& refs, const std::string& slot, int64_t concurrency);
  Result<GenAnswer> generateSuite(const std::string& productId, const std::vector<SuiteSlotRequest>& slots,
                                  int64_t concurrency, bool coverOnly);

  // The process-wide pool of kGenSlotPlaces threads.
  static BoundedPool& sharedPool();

 private:
  struct Task;
  struct Outcome;
  Result<GenAnswer> runCreated(const ApiStatus& created, const std::string& answer);
  Result<Task> findTask(const std::string& taskId);
  Outcome runTask(const Task& task);
  Status reportDone(const std::string& taskId, const Outcome& outcome);
  Result<std::string> runSlot(const Task& task, const std::string& slot, const std::string& prompt,
                              const std::vector<std::string>& refs, const std::string& folder,
                              const std::string& proxy);
  std::optional<Result<net::Downloaded>> localRef(const std::string& url, const std::string& folder);
  void connectFailed(const std::string& base, const std::string& proxy, const std::string& error);

  GenLocalDeps deps_;
  BoundedPool& pool_;
  RateLimiter diag_;
};

}  // namespace kelo::desk
