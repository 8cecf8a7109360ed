#include "common/base/bounded_pool.h"

#include <pthread.h>

#include <exception>

#include "common/base/log.h"

namespace kelo {

BoundedPool::BoundedPool(std::string name, int threads, size_t maxQueued)
    : name_(std::move(name)), maxThreads_(threads > 0 ? threads : 1), maxQueued_(maxQueued) {}

BoundedPool::~BoundedPool() { drain(); }

bool BoundedPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
    // Waiting threads may not have woken for earlier jobs yet: compare with all queued.
    if (queue_.size() > static_cast<size_t>(waitingThreads_) && static_cast<int>(threads_.size()) < maxThreads_)
      threads_.emplace_back([this] { workerLoop(); });
  }
  work_.notify_one();
  return true;
}

void BoundedPool::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void BoundedPool::drain() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
    threads.swap(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
}

void BoundedPool::workerLoop() {
  // Named after the pool where the name fits the kernel's 15 bytes, so a
  // thread listing tells the pools apart.
  if (name_.size() <= 15) pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++waitingThreads_;
    work_.wait(lock, [&] { return draining_ || !queue_.empty(); });
    --waitingThreads_;
    if (queue_.empty()) return;  // draining and nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logf("【{}】后台任务异常：{}", name_, e.what());
    }
    job = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace kelo
