#include "common/base/delayed_writer.h"

#include <utility>

namespace kelo {

DelayedWriter::DelayedWriter(DelayedWriterOptions options, std::function<Status()> write)
    : options_(options), write_(std::move(write)) {}

DelayedWriter::~DelayedWriter() { stop(); }

void DelayedWriter::start() {
  std::lock_guard<std::mutex> control(controlMu_);
  thread_ = std::thread([this] { loop(); });
}

void DelayedWriter::signal() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
  wake_.notify_all();
}

void DelayedWriter::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stopped_; });
    if (stopped_) return;
    pending_ = false;
    // Signals during the wait or the write leave one pending: at most two writes per burst.
    if (wake_.wait_for(lock, options_.delay, [&] { return stopped_; })) return;
    lock.unlock();
    // A failure is the callback's to log; the next signal writes again.
    (void)write_();
    lock.lock();
  }
}

void DelayedWriter::stopLocked() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DelayedWriter::stop() {
  std::lock_guard<std::mutex> control(controlMu_);
  stopLocked();
}

Status DelayedWriter::close() {
  std::lock_guard<std::mutex> control(controlMu_);
  if (closed_) return Status::OK();
  closed_ = true;
  stopLocked();
  return write_();
}

}  // namespace kelo
