// A fixed number of threads over a bounded queue of jobs, for background work
// whose callers must never wait: a job past the bound is refused at once.
//
// DESIGN: threads start on demand, up to `threads`, and each takes jobs from
// the queue in submission order until drain(). drain() refuses new jobs, lets
// the threads finish every job already queued, and joins them. No lock is held
// while a job runs; a job's exception is caught and logged, so one failure never
// ends a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

// Thread-safe; internal mutex. The destructor drains.
class BoundedPool {
 public:
  // `name` prefixes the log line of a job that throws and names the threads.
  BoundedPool(std::string name, int threads, size_t maxQueued);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues job; false (job dropped) when maxQueued jobs already wait or the
  // pool has been drained. Never blocks on running jobs.
  bool submit(std::function<void()> job);

  // Waits until no job is queued or running.
  void waitIdle();

  // Refuses new jobs, runs every queued one, joins the threads. Later calls
  // return at once.
  void drain();

 private:
  void workerLoop();

  const std::string name_;
  const int maxThreads_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable work_;             // with mu_: a job queued, or draining
  std::condition_variable idle_;             // with mu_: queue empty and nothing running
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  int running_ = 0;                          // GUARDED_BY(mu_): jobs being run
  int waitingThreads_ = 0;                   // GUARDED_BY(mu_): threads waiting for a job
  bool draining_ = false;                    // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;         // GUARDED_BY(mu_)
};

}  // namespace kelo
