/*
 * Generates the images of a task on a bounded thread pool and settles the task when its last slot
 * ends. launchServerGen claims the task, gathers what the run needs in a shared RunContext and
 * submits one job per slot. Pool threads take jobs owner by owner; a job makes its image, records
 * the result or error in the context and counts down. The job that brings the count to zero
 * updates the product, deducts points and completes the task.
 */
#include "back/images/gen_runner.h"

#include <atomic>
#include <exception>

#include "back/accounts/points.h"
#include "back/accounts/users.h"
#include "back/images/gen_images.h"
#include "back/images/image_slots.h"
#include "back/images/images_routes.h"
#include "back/images/optimization.h"
#include "back/library/store.h"
#include "common/base/log.h"

namespace kelo {

GenPool::GenPool(int places) : places_(places > 0 ? places : 1) {}

GenPool::~GenPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // The handles are moved out so that the joins happen without mu_: a worker needs mu_ to see
    // stop_ and return, so joining under the lock would deadlock.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

GenPool& GenPool::shared() {
  static GenPool* pool = new GenPool(kGenPlaces);  // never destroyed: slots may outlive main's stores
  return *pool;
}

void GenPool::submit(const std::string& owner, int limit, std::function<void()> job) {
  if (limit < 1 || limit > places_) limit = places_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    byOwner_[owner].jobs.push_back(Job{limit, std::move(job)});
    ++queued_;
    // Idle threads may not have woken for earlier jobs yet: compare with all queued.
    if (queued_ > idle_ && int(threads_.size()) < places_) {
      // With 3 idle threads, a third queued job starts no thread but a fourth does. The new thread
      // blocks on mu_ until submit lets go of it.
      threads_.emplace_back([this] { workerLoop(); });
    }
  }
  cv_.notify_all();
}

bool GenPool::takeLocked(std::string& owner, Job& job) {
  if (byOwner_.empty()) return false;
  // Round robin from the owner after the one served last, so one owner's long
  // queue cannot hold every place.
  auto start = byOwner_.upper_bound(cursor_);
  auto it = start;
  // Visits each owner at most once, wrapping at the end of the map: with owners a, b, c and
  // cursor_ at b, the order is c, a, b.
  for (size_t n = 0; n < byOwner_.size(); ++n) {
    if (it == byOwner_.end()) it = byOwner_.begin();
    OwnerQueue& q = it->second;
    // Only the front job's limit counts. A later job with a higher limit does not overtake it,
    // which keeps one owner's jobs in submission order.
    if (!q.jobs.empty() && q.active < q.jobs.front().limit) {
      owner = it->first;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
      --queued_;
      ++q.active;
      cursor_ = owner;
      return true;
    }
    ++it;
  }
  return false;
}

void GenPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    std::string owner;
    Job job;
    ++idle_;
    // The predicate has a side effect: when it succeeds through takeLocked, the job has already
    // left its queue and counts as active. stop_ is tested first, so no job is taken once the pool
    // is stopping.
    cv_.wait(lock, [&] { return stop_ || takeLocked(owner, job); });
    --idle_;
    if (stop_ && !job.run) return;
    lock.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      logf("【服务器生图】槽位异常：{}", e.what());
    }
    // Frees what the job captured, possibly the last reference to its run, before mu_ is taken
    // again.
    job.run = nullptr;
    lock.lock();
    --byOwner_[owner].active;
    // The finished job may have opened its owner's gate, so waiting workers must test the queues
    // again.
    cv_.notify_all();
    if (stop_) return;
  }
}

GateCount GenPool::status(const std::string& owner) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return {};
  return {it->second.active, int(it->second.jobs.size())};
}

std::map<std::string, GateCount> GenPool::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, GateCount> out;
  for (const auto& [owner, q] : byOwner_) out[owner] = {q.active, int(q.jobs.size())};
  return out;
}

int GenPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return int(threads_.size());
}

namespace {

// Spreads the backend's runs over the relays: one step per image that
// reaches them.
std::atomic<uint64_t> relayRR{0};

// What a run needs of the server, held by value so a slot never reaches a
// server that is gone.
struct RunContext {
  std::shared_ptr<GenTaskStore> tasks;
  std::shared_ptr<Store> store;
  std::shared_ptr<UserPointsStore> points;
  std::string generatedDir;
  GenTask task;  // with its relays
  bool ownerIsAdmin = false;

  std::mutex mu;
  SlotMap results;  // GUARDED_BY(mu)
  SlotMap errors;   // GUARDED_BY(mu)
  std::atomic<size_t> remaining{0};
};

// Settles once under the task's settle claim and completion lock; the charge
// here is the local ledger, never the cloud. A task pruned meanwhile still has
// its images applied and charged: results are never dropped.
void settle(RunContext& c) {
  const GenTask& t = c.task;
  // The claim covers exactly this task, while the completion lock may be shared with other tasks.
  // The claim is taken first and, as locals end in reverse order, released last.
  GenTaskStore::SettleClaim claim(t.owner, t.id);
  std::lock_guard<std::mutex> done(GenTaskStore::completionLock(t.owner, t.id));
  SlotMap results, errors;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    results = c.results;
    errors = c.errors;
  }
  try {
    std::optional<GenTask> now = c.tasks->Get(t.owner, t.id);
    // Leaves before the product and the points are touched, so a task that is already finished is
    // not applied or charged again.
    if (now && (now->status == kGenDone || now->status == kGenFailed)) return;
    if (!t.productId.empty() && c.store)
      (void)storeOptimization(*c.store, t.productId, optimizationFromResults(results, t));
    if (!c.ownerIsAdmin && c.points) {
      // Only successful images are charged: 5 slots with 2 errors deduct 3.
      Status st = c.points->DeductOnce(t.owner, t.id, int64_t(results.size()));
      if (!st.ok()) {
        errors = {{"_", "积分保存失败，请联系管理员核对"}};
        logf("【积分】任务 {} 结算失败: {}", t.id, st.message());
      }
    }
    if (!now) logf("【服务器生图】任务 {} 已被清理，结果照常写入商品", t.id);
    (void)c.tasks->Complete(t.owner, t.id, results, errors);
    logf("【服务器生图】任务 {} 完成：成功 {} / 失败 {}", t.id, results.size(), errors.size());
  } catch (const std::exception& e) {
    logf("【服务器生图】任务 {} panic：{}", t.id, e.what());
    (void)c.tasks->Complete(t.owner, t.id, {}, {{"_", "生图内部错误，请重试"}});
  }
}

void runSlot(const std::shared_ptr<RunContext>& c, size_t i) {
  const GenSlot& slot = c->task.slots[i];
  Result<std::string> img =
      generateImage(slot.refs, slot.prompt, c->generatedDir, c->task.owner, settingsFromTask(c->task));
  if (img.ok()) img = keepGeneratedImage(c->generatedDir, c->task.productId, slot.slot, *img, kServedGeneratedPrefix);
  {
    // This lock must end before the countdown below, because settle locks the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(c->mu);
    if (img.ok()) {
      c->results[slot.slot] = std::move(*img);
    } else {
      c->errors[slot.slot] = img.status().message();
    }
  }
  // fetch_sub returns the value before the subtraction, so with three slots the calls see 3, 2 and
  // 1, and the one that sees 1 settles.
  if (c->remaining.fetch_sub(1) == 1) settle(*c);
}

}  // namespace

GenSettings settingsFromTask(const GenTask& task) {
  GenSettings g;
  g.model = task.model;
  g.size = task.size;
  g.quality = task.quality;
  g.ratio = task.ratio;
  g.proxy = task.genProxy;
  if (task.relays) g.relays = *task.relays;
  return g;
}

Result<std::string> generateImage(const std::vector<std::string>& refs, std::string_view prompt,
                                  const std::string& generatedDir, const std::string& owner,
                                  const GenSettings& settings) {
  Result<PreparedGen> prepared = prepareGen(refs, prompt, generatedDir, settings);
  if (!prepared.ok()) return prepared.status();
  const size_t n = settings.relays.size();
  // The counter moves once per image, not per attempt. With 3 relays and a counter of 4, start is
  // 1 and the relays are tried in the order 1, 2, 0.
  const size_t start = size_t(relayRR.fetch_add(1) % n);
  Status last = Invalid(kGenNotOpen);
  for (size_t k = 0; k < n; ++k) {
    Result<std::string> img = postGenerate(*prepared, owner, settings.relays[(start + k) % n]);
    if (img.ok()) return img;
    last = img.status();
  }
  return last;
}

void launchServerGen(ImagesContext& ctx, const std::string& owner, const std::string& taskID) {
  if (!ctx.genTasks || !ctx.genTasks->Claim(owner, taskID)) return;
  // Get would return the task without its relays, and the slots need them.
  std::optional<GenTask> t = ctx.genTasks->GetWorkerTask(owner, taskID);
  if (!t) return;
  auto c = std::make_shared<RunContext>();
  c->tasks = ctx.genTasks;
  c->store = ctx.store;
  c->points = ctx.userPoints;
  c->generatedDir = ctx.generatedDir;
  std::optional<User> u = ctx.users ? ctx.users->ByName(owner) : std::nullopt;
  c->ownerIsAdmin = u && u->isAdmin;
  c->task = std::move(*t);
  logf("【服务器生图】任务 {} 开始（商品 {}，{} 槽位）", taskID, c->task.productId, c->task.slots.size());
  // Without slots no job would ever reach the countdown, so the run is settled here; with no
  // results and no errors it ends as done.
  if (c->task.slots.empty()) {
    settle(*c);
    return;
  }
  // Must hold the full count before the first submit, since a slot can finish while the loop is
  // still queuing others.
  c->remaining = c->task.slots.size();
  // A value outside 1 to 80 means no limit below the pool's own: 5 stays 5, while 0 and 120 both
  // become 80.
  int limit = c->task.concurrency >= 1 && c->task.concurrency <= kGenPlaces ? c->task.concurrency : kGenPlaces;
  for (size_t i = 0; i < c->task.slots.size(); ++i) {
    GenPool::shared().submit(owner, limit, [c, i] { runSlot(c, i); });
  }
}

OptimizationUpdate optimizationFromResults(const SlotMap& results, const GenTask& task) {
  OptimizationUpdate u;
  for (const auto& [key, url] : results) {
    int64_t n = 0;
    if (key == kSlotCover) {
      u.cover = url;
    } else if (key == kSlotSizeChart) {
      u.sizeChart = url;
    } else if (key.starts_with("var-") || key.starts_with("sku-")) {
      u.sku[key] = url;
    } else if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos && parseSlotInt(key, n)) {
      // "12" becomes suite entry 12; "-1" and "1a" fail the digit test and are left out of the
      // update.
      u.suite[n] = url;
    }
  }
  u.coverOnly = task.coverOnly;
  return u;
}

}  // namespace kelo
