// Server-side generation runs: every slot of a task made on the backend's own
// relays, the images written as files, and the task settled once (images into
// the product, the owner charged, the task completed).
//
// DESIGN: one process-wide GenPool holds the per-user gate and the 80 places.
// A submitted slot waits in its owner's queue (counted "waiting") until the
// owner has fewer than the slot's limit generating and a pool thread is free;
// the thread then counts it "active" and runs it. So the gate comes before the
// place, as everywhere in generation, and at most `places` threads ever exist
// however many slots queue. The slot that finishes last settles the run under
// the task's settle claim and completion lock (then the task store, product
// store and points store locks, taken by the stores themselves). No lock of the pool is held
// while a slot runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "back/images/gen_tasks.h"
#include "back/images/optimization.h"
#include "back/images/relay_client.h"
#include "common/base/status.h"

namespace kelo {

struct ImagesContext;  // images_routes.h

// Places of the whole process: server-side images in flight at once.
inline constexpr int kGenPlaces = 80;

// Images of one owner now generating and waiting for a place.
struct GateCount {
  int active = 0;
  int waiting = 0;
};

// Thread-safe; internal mutex. Threads start on demand, up to `places`, and
// stay until the pool is destroyed (which waits for the running slots; slots
// still queued then are dropped).
class GenPool {
 public:
  explicit GenPool(int places);
  ~GenPool();
  GenPool(const GenPool&) = delete;
  GenPool& operator=(const GenPool&) = delete;

  // Queues job for owner; it runs once fewer than limit (1..places, anything
  // else counts as places) of the owner's jobs run. Jobs of one owner start
  // in submission order.
  void submit(const std::string& owner, int limit, std::function<void()> job);

  // Zero counts for an owner never seen.
  GateCount status(const std::string& owner) const;
  // Every owner seen so far; entries stay at zero once made.
  std::map<std::string, GateCount> snapshot() const;
  // Threads started so far.
  int threads() const;

  // The process-wide pool of kGenPlaces.
  static GenPool& shared();

 private:
  struct Job {
    int limit;
    std::function<void()> run;
  };
  struct OwnerQueue {
    std::deque<Job> jobs;
    int active = 0;
  };

  void workerLoop();
  // REQUIRES: mu_ held. The next job whose owner's gate has room, taken out of
  // its queue and counted active; false when none may start.
  bool takeLocked(std::string& owner, Job& job);

  const int places_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                 // with mu_: a job queued, finished, or stop
  std::map<std::string, OwnerQueue> byOwner_;  // GUARDED_BY(mu_)
  std::string cursor_;                         // GUARDED_BY(mu_): owner served last, for round robin
  int queued_ = 0;                             // GUARDED_BY(mu_): jobs in every queue
  int idle_ = 0;                               // GUARDED_BY(mu_)
  bool stop_ = false;                          // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;           // GUARDED_BY(mu_)
};

// The image settings of a task: its own values and exactly its relays.
GenSettings settingsFromTask(const GenTask& task);

// One image: references prepared once, then the relays tried in turn from a
// process-wide rotating start. The data URL or the slot's error text.
Result<std::string> generateImage(const std::vector<std::string>& refs, std::string_view prompt,
                                  const std::string& generatedDir, const std::string& owner,
                                  const GenSettings& settings);

// Claims the task and queues its slots on GenPool::shared(); a task that is
// already claimed (a worker took it) or gone does nothing. Never waits for
// the slots.
void launchServerGen(ImagesContext& ctx, const std::string& owner, const std::string& taskID);

// A task's results by kind, as settlement applies them: "cover",
// "sizechart", "var-…"/"sku-…" and suite numbers; "_" and other keys stay only
// in the task. Pure.
OptimizationUpdate optimizationFromResults(const SlotMap& results, const GenTask& task);

}  // namespace kelo
