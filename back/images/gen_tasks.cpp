/*
 * Keeps generation tasks in memory, grouped by owner, and mirrors them to one JSON file. A task
 * normally goes from pending to running to done or failed: Enqueue adds it, Claim hands it out and
 * Complete stores its outcome, while PendingByOwner returns a silent running task to pending. mu_
 * guards the lists; methods that change them signal the flusher, whose callback encodes the whole
 * map and replaces the file. SettleClaim and completionLock are process-wide and let callers
 * settle a task one at a time.
 */
#include "back/images/gen_tasks.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <set>
#include <type_traits>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

constexpr const char* kFileName = "gen_tasks.json";

// Any status other than these two counts as finished when tasks are pruned.
bool unfinished(const GenTask& t) { return t.status == kGenPending || t.status == kGenRunning; }

// One task as the file holds it: the record's own members and order, every
// relay key written "".
void encodeForFile(json::Writer& w, const GenTask& t) {
  w.beginObject();
  GenTask::fields(t, [&w](std::string_view key, const auto& member, unsigned flags = json::kNoFlags) {
    if ((flags & json::kOmitEmpty) && json::detail::isEmpty(member)) return;
    w.key(key);
    using M = std::decay_t<decltype(member)>;
    // The relay list is recognised by its type, not by its key, so another member of the same type
    // would be written this way too.
    if constexpr (std::is_same_v<M, std::optional<std::vector<RelayConfig>>>) {
      if (!member) {
        // Null keeps a task without a relay list distinct from one whose list is empty.
        w.null();
        return;
      }
      w.beginArray();
      for (const RelayConfig& r : *member) {
        // RelayConfig's members in its order; written by hand to skip a copy.
        w.beginObject();
        w.key("name");
        w.string(r.name);
        w.key("baseUrl");
        w.string(r.baseUrl);
        w.key("apiKey");
        // Keeps relay keys off the disk; relays read back after a restart therefore have empty
        // keys.
        w.string("");
        w.endObject();
      }
      w.endArray();
    } else {
      json::encode(w, member);
    }
  });
  w.endObject();
}

void applyCompletion(GenTask& t, SlotMap results, SlotMap errors) {
  // Failed needs at least one error and no image at all: 1 image with 4 errors is done, and so is
  // a task with neither. The task's error text is the first non-empty slot error.
  if (results.empty() && !errors.empty()) {
    t.status = kGenFailed;
    t.error = "生成失败";
    for (const auto& [slot, text] : errors)
      if (!text.empty()) {
        t.error = text;
        break;
      }
  } else {
    t.status = kGenDone;
  }
  t.results = std::move(results);
  t.errors = std::move(errors);
}

}  // namespace

void GenTaskStore::OwnerTasks::reindex() {
  // byId holds positions in list, so it must be rebuilt whenever tasks are removed or reordered.
  byId.clear();
  for (size_t i = 0; i < list.size(); ++i) byId.emplace(list[i].id, i);  // first match wins
}

// The pointer leads into list: use it only under mu_, and not after the list has grown or been
// pruned.
GenTask* GenTaskStore::OwnerTasks::find(std::string_view id) {
  auto it = byId.find(std::string(id));
  return it == byId.end() ? nullptr : &list[it->second];
}

GenTaskStore::GenTaskStore(std::string path, GenTaskStoreOptions options)
    : path_(std::move(path)), options_(options), flusher_({options_.flushDelay}, [this] { return persist(); }) {}

Result<std::shared_ptr<GenTaskStore>> GenTaskStore::NewGenTaskStore(const std::string& dataDir,
                                                                    GenTaskStoreOptions options) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::shared_ptr<GenTaskStore> s(new GenTaskStore(joinPath(dataDir, kFileName), options));

  std::map<std::string, std::vector<GenTask>> loaded;
  // A failed load starts the store empty instead of stopping start-up, and clear() discards
  // anything read before the failure.
  if (!loadJSON(s->path_, loaded).ok()) loaded.clear();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    for (auto& [owner, list] : loaded) {
      OwnerTasks& t = s->data_[owner];
      t.list = std::move(list);
      t.reindex();
      // pruneLocked stands on the left so that it runs for every owner; after changed, the ||
      // would skip it.
      changed = s->pruneLocked(t) || changed;
    }
  }
  // Called after the lock's scope has ended, because persist takes mu_ itself through encode.
  if (changed) (void)s->persist();
  s->flusher_.start();
  return s;
}

// The flusher's callback uses this object, so it is stopped before the members are destroyed.
GenTaskStore::~GenTaskStore() { flusher_.stop(); }

std::string GenTaskStore::Enqueue(GenTask task) {
  if (task.id.empty()) task.id = newUUID();
  if (task.status.empty()) task.status = kGenPending;
  std::lock_guard<std::mutex> lock(mu_);
  task.createdAt = task.updatedAt = nowMillis();
  std::string id = task.id;
  OwnerTasks& t = data_[task.owner];
  // The current size is the position push_back fills next. For a duplicate id emplace keeps the
  // earlier entry, as reindex does.
  t.byId.emplace(id, t.list.size());
  t.list.push_back(std::move(task));
  boundPendingLocked(t);
  signalLocked();
  return id;
}

std::vector<GenTask> GenTaskStore::PendingByOwner(const std::string& owner) {
  std::vector<GenTask> out;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(owner);
  if (it == data_.end()) return out;
  int64_t now = nowMillis();
  bool retaken = false;
  for (GenTask& t : it->second.list) {
    if (t.status == kGenRunning && now - t.updatedAt > kGenTaskStaleMillis) {
      // Its worker vanished: hand it out again.
      t.status = kGenPending;
      // Restarts the task's age; with the old time pruneLocked could drop it as stale right after
      // it was taken back.
      t.updatedAt = now;
      retaken = true;
    }
    if (t.status == kGenPending) out.push_back(t);
  }
  if (retaken) signalLocked();
  std::stable_sort(out.begin(), out.end(),
                   [](const GenTask& a, const GenTask& b) { return a.createdAt < b.createdAt; });
  return out;
}

bool GenTaskStore::Claim(const std::string& owner, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(owner);
  GenTask* t = it == data_.end() ? nullptr : it->second.find(id);
  // The test and the change to running share one lock, so of two callers claiming the same task
  // only one gets true.
  if (!t || t->status != kGenPending) return false;
  t->status = kGenRunning;
  t->updatedAt = nowMillis();
  signalLocked();
  return true;
}

bool GenTaskStore::Complete(const std::string& owner, const std::string& id, SlotMap results, SlotMap errors) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(owner);
  GenTask* t = it == data_.end() ? nullptr : it->second.find(id);
  if (!t) return false;
  // Overwrites the outcome whatever the status was, so a caller that must settle once checks the
  // status beforehand, as settle does.
  applyCompletion(*t, std::move(results), std::move(errors));
  t->updatedAt = nowMillis();
  // Pruning may move or drop tasks, so t must not be used after this call.
  pruneLocked(it->second);
  signalLocked();
  return true;
}

std::optional<GenTask> GenTaskStore::Get(const std::string& owner, const std::string& id) {
  std::optional<GenTask> t = GetWorkerTask(owner, id);
  // Clears the relays, keys included, in the returned copy only; the stored task keeps them for
  // GetWorkerTask.
  if (t) t->relays.reset();
  return t;
}

std::optional<GenTask> GenTaskStore::GetWorkerTask(const std::string& owner, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(owner);
  GenTask* t = it == data_.end() ? nullptr : it->second.find(id);
  if (!t) return std::nullopt;
  return *t;
}

void GenTaskStore::Delete(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (data_.erase(owner) == 0) return;
  signalLocked();
}

bool GenTaskStore::pruneLocked(OwnerTasks& tasks) {
  int64_t now = nowMillis();
  // A running task may still report its results, so it is never dropped here;
  // PendingByOwner takes a silent one back and it ages as a pending one.
  auto stale = [now](const GenTask& t) {
    // Age runs from the later of the two times, so a task taken back long after its creation gets
    // a full new period.
    return t.status != kGenRunning && now - std::max(t.createdAt, t.updatedAt) > kGenTaskStaleMillis;
  };
  size_t finished = 0, dropUnfinished = 0;
  for (const GenTask& t : tasks.list) {
    if (!unfinished(t))
      ++finished;
    else if (stale(t))
      ++dropUnfinished;
  }
  // The comparison protects the unsigned subtraction, which would wrap to a huge count when fewer
  // tasks are finished than may be kept.
  size_t dropFinished = finished > kKeptFinishedPerOwner ? finished - kKeptFinishedPerOwner : 0;
  // Nothing dropped: the list stays exactly as it was.
  if (dropUnfinished == 0 && dropFinished == 0) return false;

  std::vector<GenTask> kept, done;
  for (GenTask& t : tasks.list) {
    if (unfinished(t)) {
      if (!stale(t)) kept.push_back(std::move(t));
    } else if (dropFinished > 0) {
      --dropFinished;  // the earliest finished ones in list order go
    } else {
      done.push_back(std::move(t));
    }
  }
  // Finished tasks are appended behind the unfinished ones, and the stable sort then restores
  // creation order across both groups.
  kept.insert(kept.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const GenTask& a, const GenTask& b) { return a.createdAt < b.createdAt; });
  tasks.list = std::move(kept);
  tasks.reindex();
  return true;
}

void GenTaskStore::boundPendingLocked(OwnerTasks& tasks) {
  size_t pending =
      std::count_if(tasks.list.begin(), tasks.list.end(), [](const GenTask& t) { return t.status == kGenPending; });
  if (pending <= kMaxPendingPerOwner) return;
  // The earliest pending tasks in list order go: two over the bound drops the first two. Running
  // and finished tasks are not touched.
  size_t drop = pending - kMaxPendingPerOwner;
  std::vector<GenTask> kept;
  kept.reserve(tasks.list.size() - drop);
  for (GenTask& t : tasks.list) {
    if (drop > 0 && t.status == kGenPending) {
      --drop;
      continue;
    }
    kept.push_back(std::move(t));
  }
  tasks.list = std::move(kept);
  tasks.reindex();
}

// Callers hold mu_, which persist needs, so the write is left to the flusher and not done here.
void GenTaskStore::signalLocked() { flusher_.signal(); }

Result<std::string> GenTaskStore::encodeLocked() const {
  std::string out;
  // Growing a string of tens of megabytes by doubling costs more than the
  // encoding itself; the last size is a close guess.
  out.reserve(lastEncodedSize_ + lastEncodedSize_ / 8);
  {
    json::Writer w(out);
    w.beginObject();
    for (const auto& [owner, tasks] : data_) {
      w.key(owner);
      w.beginArray();
      for (const GenTask& t : tasks.list) encodeForFile(w, t);
      w.endArray();
    }
    w.endObject();
    w.flush();
    if (!w.status().ok()) return w.status();
  }
  // The next call reserves this plus an eighth: after 80 MB it sets aside 90 MB.
  lastEncodedSize_ = out.size();
  return out;
}

Result<std::string> GenTaskStore::encode() {
  std::lock_guard<std::mutex> lock(mu_);
  return encodeLocked();
}

Status GenTaskStore::persist() {
  // Held from encoding to the end of the write, so an older snapshot cannot replace a newer one.
  // mu_ is held only while encoding, which leaves the tasks usable during the disk write.
  std::lock_guard<std::mutex> save(saveMu_);
  Result<std::string> bytes = encode();
  if (!bytes.ok()) {
    logf("【保存失败】序列化 gen_tasks.json 失败：{}", bytes.status().message());
    return bytes.status();
  }
  if (Status st = writeFileAtomic(path_, *bytes); !st.ok()) {
    logf("【保存失败】gen_tasks.json 落盘失败：{}", st.message());
    return st;
  }
  writes_.fetch_add(1);
  return Status::OK();
}

void GenTaskStore::Close() { (void)flusher_.close(); }

namespace {

// The claims being held, process-wide.
struct SettleClaims {
  std::mutex mu;
  std::condition_variable released;  // with mu: a claim ended
  std::set<std::string> held;        // GUARDED_BY(mu)
};

SettleClaims& settleClaims() {
  static SettleClaims* claims = new SettleClaims;  // never destroyed: settlers may run at exit
  return *claims;
}

std::string claimKey(std::string_view owner, std::string_view id) {
  std::string key(owner);
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same key.
  key.push_back('\0');
  key.append(id);
  return key;
}

}  // namespace

GenTaskStore::SettleClaim::SettleClaim(std::string_view owner, std::string_view id) : key_(claimKey(owner, id)) {
  SettleClaims& c = settleClaims();
  std::unique_lock<std::mutex> lock(c.mu);
  // Waits while the same task is claimed elsewhere. A thread that already holds this claim would
  // wait for itself forever.
  c.released.wait(lock, [&] { return c.held.count(key_) == 0; });
  c.held.insert(key_);
}

GenTaskStore::SettleClaim::~SettleClaim() {
  SettleClaims& c = settleClaims();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.held.erase(key_);
  }
  // Waiters may want different keys, so waking just one could wake a thread whose task is still
  // held.
  c.released.notify_all();
}

// Hashes owner and id with FNV-1a to pick one of 128 fixed mutexes. Different tasks can share a
// mutex, so a thread must not hold the locks of two tasks at once.
std::mutex& GenTaskStore::completionLock(std::string_view owner, std::string_view id) {
  static std::array<std::mutex, 128> locks;
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : owner) mix(static_cast<unsigned char>(c));
  mix(0);
  for (char c : id) mix(static_cast<unsigned char>(c));
  // The mask equals a modulo only because 128 is a power of two (300 gives 44); change it together
  // with the array size.
  return locks[h & 127];
}

}  // namespace kelo
