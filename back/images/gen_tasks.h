// Generation tasks: every request to generate images for a product becomes one
// GenTask, kept per owner in memory and written whole to "gen_tasks.json".
//
// DESIGN: one flusher thread (DelayedWriter) waits for a change signal (a
// one-place queue, so bursts coalesce), sleeps `flushDelay`, then runs
// persist(). persist() takes saveMu_ for the whole write and mu_ only while
// encoding; lock order is always saveMu_ before mu_. Settlement of a finished
// task holds a SettleClaim of that task throughout, takes completionLock() of
// that task for its checks and its changes but never over a charge, and then
// calls the store; the store takes neither. Relay keys live only in memory: the
// file holds every `apiKey` as "".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "back/frame/config.h"
#include "common/base/delayed_writer.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"
#include "common/json/json.h"

namespace kelo {

inline constexpr const char* kGenPending = "pending";
inline constexpr const char* kGenRunning = "running";
inline constexpr const char* kGenDone = "done";
inline constexpr const char* kGenFailed = "failed";

// One image to make. Thread-compatible value type.
struct GenSlot {
  std::string slot;  // "cover", "sizechart", "var-V-N", "sku-M" or "0".."20"
  std::string prompt;
  std::vector<std::string> refs;  // reference image URLs, in order

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("slot", s.slot);
    f("prompt", s.prompt);
    f("refs", s.refs);
  }
};

// One generation task; the same JSON crosses to workers and the desktop, keys
// in this order. Thread-compatible value type.
struct GenTask {
  std::string id;  // v4 UUID
  std::string owner;
  std::string productId;  // may be empty
  std::vector<GenSlot> slots;
  std::string model;
  std::string size;
  std::string quality;
  std::string ratio;
  std::string genProxy;
  // Relays resolved for the owner at enqueue; null in copies for clients.
  std::optional<std::vector<RelayConfig>> relays;
  int concurrency = 0;
  std::optional<bool> coverOnly;  // set by suite tasks only
  std::string status;             // kGenPending, kGenRunning, kGenDone, kGenFailed
  // Slot key → URL / error text; null until completion. "_" is a whole-task error.
  std::optional<std::map<std::string, std::string>> results;
  std::optional<std::map<std::string, std::string>> errors;
  std::string error;
  int64_t createdAt = 0;  // Unix milliseconds
  int64_t updatedAt = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("owner", s.owner);
    f("productId", s.productId);
    f("slots", s.slots);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("genProxy", s.genProxy);
    f("relays", s.relays);
    f("concurrency", s.concurrency);
    f("coverOnly", s.coverOnly, json::kOmitEmpty);
    f("status", s.status);
    f("results", s.results);
    f("errors", s.errors);
    f("error", s.error);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
  }
};

using SlotMap = std::map<std::string, std::string>;

// What tests and benchmarks inject; the defaults are the real ones.
struct GenTaskStoreOptions {
  const Clock* clock = &systemClock();
  // Wait of the flusher after a change signal.
  std::chrono::milliseconds flushDelay{200};
};

// Limits of one owner's list, kept by pruning.
inline constexpr size_t kMaxPendingPerOwner = 500;
inline constexpr size_t kKeptFinishedPerOwner = 200;
// A pending task this old (since made or last handed back) is forgotten; a
// running one is never forgotten, and is handed out again once its worker
// has been silent this long.
inline constexpr int64_t kGenTaskStaleMillis = 3'600'000;

// Thread-safe: every operation takes mu_ for its whole run; persist() as said
// in the DESIGN note.
class GenTaskStore {
 public:
  // Creates dataDir (0700; the only failure), loads "gen_tasks.json" (missing,
  // damaged or unreadable: empty; a damaged file is backed up by loadJSON),
  // prunes every owner and writes the file at once when that dropped anything,
  // then starts the flusher.
  static Result<std::shared_ptr<GenTaskStore>> NewGenTaskStore(const std::string& dataDir,
                                                               GenTaskStoreOptions options = {});

  GenTaskStore(const GenTaskStore&) = delete;
  GenTaskStore& operator=(const GenTaskStore&) = delete;
  // Stops the flusher without a last write (Close() writes).
  ~GenTaskStore();

  // Appends a copy: an empty id gets a new one, an empty status "pending",
  // createdAt = updatedAt = now. Then at most kMaxPendingPerOwner of the
  // owner's tasks stay pending (the oldest pending ones in list order go).
  // Answers the stored id.
  std::string Enqueue(GenTask task);

  // Copies of the owner's pending tasks, oldest createdAt first. A running task
  // silent for over an hour is made pending again (updatedAt now) and included.
  std::vector<GenTask> PendingByOwner(const std::string& owner);

  // pending → running; false (and no change) for any other state or a missing task.
  bool Claim(const std::string& owner, const std::string& id);

  // Stores both maps and sets the status: "failed" when results is empty and
  // errors is not (error = a non-empty error text, else "生成失败"), otherwise
  // "done" with error unchanged. Prunes the owner. False when the task is
  // missing. Does not look at the previous state: callers hold completionLock().
  bool Complete(const std::string& owner, const std::string& id, SlotMap results, SlotMap errors);

  // A copy without relays (null): for client answers and settlement.
  std::optional<GenTask> Get(const std::string& owner, const std::string& id);
  // A copy with whatever relay keys the record holds: for workers.
  std::optional<GenTask> GetWorkerTask(const std::string& owner, const std::string& id);

  // Removes the owner's whole list; signals the flusher when there was one.
  void Delete(const std::string& owner);

  // Writes "gen_tasks.json" now. Failures are logged (and returned).
  Status persist();
  // The file's bytes: compact, owners sorted, every apiKey "". Takes mu_.
  Result<std::string> encode();

  // Stops the flusher and writes the file; later calls do nothing.
  void Close();

  // One of 128 process-wide locks: FNV-1a 32 over owner, a zero byte and id.
  // Held only for short steps: ids that share it wait for each other.
  static std::mutex& completionLock(std::string_view owner, std::string_view id);

  // The right to settle one task, held across its charge (a cloud call of up
  // to 5 s): a second settler of the same owner and id waits until the first
  // is done, settlers of other tasks never wait. Taken before completionLock().
  // Thread-safe; one process-wide mutex over the held claims.
  class SettleClaim {
   public:
    SettleClaim(std::string_view owner, std::string_view id);
    ~SettleClaim();
    SettleClaim(const SettleClaim&) = delete;
    SettleClaim& operator=(const SettleClaim&) = delete;

   private:
    const std::string key_;  // owner, a zero byte, id
  };

  // Successful writes of the file since the store opened.
  int64_t writes() const { return writes_.load(); }
  const std::string& path() const { return path_; }

 private:
  // One owner's tasks in list order, with the first position of each id.
  struct OwnerTasks {
    std::vector<GenTask> list;
    std::unordered_map<std::string, size_t> byId;
    void reindex();
    GenTask* find(std::string_view id);
  };

  GenTaskStore(std::string path, GenTaskStoreOptions options);

  int64_t nowMillis() const { return unixMillis(options_.clock->now()); }
  // REQUIRES: mu_ held. Answers whether anything was dropped.
  bool pruneLocked(OwnerTasks& tasks);
  void boundPendingLocked(OwnerTasks& tasks);
  void signalLocked();
  // REQUIRES: mu_ held.
  Result<std::string> encodeLocked() const;

  const std::string path_;
  const GenTaskStoreOptions options_;

  std::mutex saveMu_;  // held for a whole write of the file
  mutable std::mutex mu_;
  std::map<std::string, OwnerTasks> data_;  // GUARDED_BY(mu_)
  mutable size_t lastEncodedSize_ = 0;      // GUARDED_BY(mu_)
  std::atomic<int64_t> writes_{0};
  // Runs persist(); signalled under mu_.
  DelayedWriter flusher_;
};

}  // namespace kelo
