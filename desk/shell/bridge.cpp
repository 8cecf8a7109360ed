/*
 * Runs methods by name on worker threads, with a queue and a growing set of threads for each lane,
 * and hands outcomes to the poster. A call goes from call() into its lane's queue, a thread in
 * run() takes it out, callNow() runs the method and finish() posts the reply. One mutex guards the
 * queues, the idle counts and the closed flag, and it is not held while a method runs. The method
 * table has no lock, so it must be filled before the first call().
 */
#include "desk/shell/bridge.h"

#include <exception>

#include "common/base/log.h"

namespace kelo::desk {

Bridge::Bridge(Poster poster, size_t quickWorkers, size_t longWorkers, size_t generateWorkers)
    : poster_(std::move(poster)) {
  // A lane with a limit of zero would queue calls that no thread ever takes, so zero becomes one.
  quick_.max = quickWorkers == 0 ? 1 : quickWorkers;
  long_.max = longWorkers == 0 ? 1 : longWorkers;
  generate_.max = generateWorkers == 0 ? 1 : generateWorkers;
}

Bridge::~Bridge() { close(); }

Status Bridge::add(const std::string& name, Lane lane, Method method) {
  if (!methods_.try_emplace(name, Entry{lane, std::move(method)}).second) return Internal(kBoundTwicePrefix + name);
  return Status::OK();
}

bool Bridge::has(const std::string& name) const { return methods_.count(name) != 0; }

std::optional<Lane> Bridge::laneOf(const std::string& name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return std::nullopt;
  return it->second.lane;
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, entry] : methods_) out.push_back(name);
  return out;
}

MethodResult Bridge::callNow(const std::string& name, const json::Value& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Invalid(kUnknownMethodPrefix + name);
  try {
    // An exception that left a worker thread would end the process, so one derived from
    // std::exception is logged and turned into an error result here.
    return it->second.method(args);
  } catch (const std::exception& e) {
    logf("【panic】bound method {} panic：{}", name, e.what());
    return Internal(std::string("内部错误：") + e.what());
  }
}

void Bridge::call(const std::string& name, json::Value args, Reply reply) {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    std::string err = kUnknownMethodPrefix + name;
    // The posted task may run after the Bridge is gone, so it shares ownership of the flag instead
    // of reaching it through this.
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    poster_([reply = std::move(reply), err, alive] {
      if (alive->load()) reply(false, err);
    });
    return;
  }
  Pool& pool = it->second.lane == Lane::kQuick ? quick_ : it->second.lane == Lane::kLong ? long_ : generate_;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  pool.queue.push_back(Job{&it->second, name, std::move(args), std::move(reply)});
  // A new thread starts only while the idle count is zero and the lane is below its limit. With a
  // limit of 4 and four running methods, a fifth call stays queued until one of them returns.
  if (pool.idle == 0 && pool.threads.size() < pool.max) {
    pool.threads.emplace_back([this, &pool] { run(pool); });
  } else {
    pool.cv.notify_one();
  }
}

void Bridge::run(Pool& pool) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++pool.idle;
    pool.cv.wait(lock, [&] { return closed_ || !pool.queue.empty(); });
    --pool.idle;
    // The wait ends on a queued job or on closing, so an empty queue here can only mean closing.
    if (pool.queue.empty()) return;  // closed
    Job job = std::move(pool.queue.front());
    pool.queue.pop_front();
    // Unlocked while the method runs, so call() and the other workers can go on meanwhile.
    lock.unlock();
    MethodResult result = callNow(job.name, job.args);
    finish(job, std::move(result));
    lock.lock();
  }
}

void Bridge::finish(Job& job, MethodResult result) {
  bool ok = result.ok();
  std::string text = ok ? std::move(*result) : result.status().message();
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  poster_([reply = std::move(job.reply), ok, text = std::move(text), alive] {
    if (alive->load()) reply(ok, text);
  });
}

// The threads are moved out under the lock but joined after it is released, because a worker needs
// the lock to see the closed flag and leave. A second call finds no threads left and returns. A
// bound method must not call this, since its worker would then join itself.
void Bridge::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      alive_->store(false);
      quick_.queue.clear();
      long_.queue.clear();
      generate_.queue.clear();
    }
    for (Pool* p : {&quick_, &long_, &generate_}) {
      for (auto& t : p->threads) threads.push_back(std::move(t));
      p->threads.clear();
      p->cv.notify_all();
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string argText(const json::Value& args, size_t i) {
  const json::Value& v = argValue(args, i);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// The reference points into args or at a shared static null, so args must outlive its use.
const json::Value& argValue(const json::Value& args, size_t i) {
  static const json::Value kNull;
  if (!args.is_array() || i >= args.size()) return kNull;
  return args[i];
}

}  // namespace kelo::desk
