// The delayed writer of a store kept in memory and written whole: changes
// signal, one thread writes a while after the first change of a burst, and
// close() makes the last write on the caller's thread.
//
// DESIGN: one writer thread per DelayedWriter, started by start(). signal()
// (any thread, typically under the store's own lock) fills a one-place queue
// and wakes the thread, so a burst of changes coalesces. The thread takes the
// signal, sleeps `delay` (a stop cuts the sleep short and skips the write),
// then runs the write callback holding no lock of ours. A signal during the
// sleep or the write fills the queue again: at most two writes per burst, the
// last one after the last change. stop() wakes and joins the thread; close()
// stops it and then runs the callback once more on the caller's thread: the
// final synchronous write. Lock order: the caller's store lock, then ours;
// the callback takes the store's locks itself (snapshot under the lock, encode
// and write outside it) and logs its own failures; the next signal retries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/base/status.h"

namespace kelo {

struct DelayedWriterOptions {
  // Wait after the signal that starts a burst before writing.
  std::chrono::milliseconds delay{200};
};

// Thread-safe; internal mutex. The callback never runs on two threads at once
// through this class (the thread is joined before close() writes).
class DelayedWriter {
 public:
  DelayedWriter(DelayedWriterOptions options, std::function<Status()> write);
  DelayedWriter(const DelayedWriter&) = delete;
  DelayedWriter& operator=(const DelayedWriter&) = delete;
  // stop(): no last write.
  ~DelayedWriter();

  // Starts the thread; a signal given before it waits for it. REQUIRES: called
  // at most once, before stop().
  void start();
  // Asks for a write. Never blocks on one.
  void signal();
  // Wakes and joins the thread without a last write; a write in progress
  // finishes first. Later signals are ignored.
  void stop();
  // The first call stops the thread and writes once more, answering that
  // write; later calls do nothing and answer OK.
  Status close();

 private:
  void loop();

  // REQUIRES: controlMu_ held.
  void stopLocked();

  // Constant after construction.
  const DelayedWriterOptions options_;
  const std::function<Status()> write_;

  // Held by start(), stop() and close() for their whole run, never by the
  // thread; taken before mu_.
  std::mutex controlMu_;
  std::thread thread_;   // GUARDED_BY(controlMu_)
  bool closed_ = false;  // GUARDED_BY(controlMu_)

  std::mutex mu_;
  std::condition_variable wake_;  // with mu_
  bool pending_ = false;          // GUARDED_BY(mu_): the one-place signal queue
  bool stopped_ = false;          // GUARDED_BY(mu_): the stop signal
};

}  // namespace kelo
