/*
 * Carries out the lookups, lists, edits and removals of the in-memory product library. Operations
 * enter through WithLock or WithLockWritten, which hand their lambda a LockedStore; that object
 * changes products_ and history_ and queues journal entries, and the wait for the disk follows
 * once the lock is released. A change swaps in a new record instead of writing into the stored
 * one, so lists can hand out handles and sort or copy them after unlocking. idIndex_, queueIndex_
 * and createdOrder_ hold positions in products_, so code that moves records must bring them up to
 * date before they are read.
 */
#include "back/library/store.h"

#include <algorithm>

#include "back/library/record_json.h"
#include "common/base/files.h"

namespace kelo {

// Starts from `current` and overwrites the listed members one by one, so a member not listed here
// survives an undo. With a current price of 12 and a snapshot price of 10 the result has price 10
// but keeps the current updatedAt and risk members. A new member that edits can set must be added
// here to become undoable.
Product restoreUndoable(const Product& current, const Product& snapshot) {
  Product p = current;
  p.source = snapshot.source;
  p.name = snapshot.name;
  p.description = snapshot.description;
  p.price = snapshot.price;
  p.currency = snapshot.currency;
  p.stock = snapshot.stock;
  p.images = snapshot.images;
  p.video = snapshot.video;
  p.variations = snapshot.variations;
  p.models = snapshot.models;
  p.attributes = snapshot.attributes;
  p.weight = snapshot.weight;
  p.dimension = snapshot.dimension;
  p.shipping = snapshot.shipping;
  p.publishMode = snapshot.publishMode;
  p.logistics = snapshot.logistics;
  p.sizeChart = snapshot.sizeChart;
  p.maxPurchase = snapshot.maxPurchase;
  p.wholesale = snapshot.wholesale;
  p.folderId = snapshot.folderId;
  return p;
}

namespace {

bool inReach(const ProductRef& p, Reach reach) {
  switch (reach) {
    case Reach::kLive:
      return p.deletedAt().empty();
    case Reach::kTrashed:
      return !p.deletedAt().empty();
    case Reach::kAny:
      return true;
  }
  // Reached only by a value outside the enumerators; such a reach finds nothing.
  return false;
}

// Stored records keep hasSnapshot false and the entry carries the real answer, so the flag is set
// on a copy, never on the shared record.
Product withSnapshotFlag(const ProductEntry& e) {
  Product p = *e.product;
  p.hasSnapshot = e.hasSnapshot;
  return p;
}

std::vector<Product> copies(const std::vector<ProductEntry>& entries) {
  std::vector<Product> out;
  out.reserve(entries.size());
  for (const ProductEntry& e : entries) out.push_back(withSnapshotFlag(e));
  return out;
}

}  // namespace

// ---- LockedStore ----

ProductRef LockedStore::find(std::string_view id) const {
  auto it = s_.idIndex_.find(std::string(id));
  if (it == s_.idIndex_.end()) return nullptr;
  const ProductRef& p = s_.products_[it->second];
  // A record that does not decode is on its way out: never edited meanwhile.
  if (p.lazy() && !p.lazy()->failure().ok()) return nullptr;
  return p;
}

// Unknown id, wrong reach and foreign owner all give null, so callers answer the same "not found"
// for each and cannot tell them apart.
ProductRef LockedStore::findScoped(std::string_view id, const Scope& scope, Reach reach) const {
  ProductRef p = find(id);
  if (!p || !inReach(p, reach) || !scope.reaches(p)) return nullptr;
  return p;
}

// A reference to the store's own vector, not a copy: removeWhere replaces its contents, so do not
// hold an iterator or element reference across a removal.
const std::vector<ProductRef>& LockedStore::products() const { return s_.products_; }

ProductRef LockedStore::replaceStored(Product p) { return replaceStored(std::make_shared<Product>(std::move(p))); }

// Swaps the record at its existing position, which is why idIndex_ needs no update. It journals
// nothing: the callers follow with journalPut or journalMembers, and must skip that when null says
// the id is unknown.
ProductRef LockedStore::replaceStored(std::shared_ptr<Product> p) {
  auto it = s_.idIndex_.find(p->id);
  if (it == s_.idIndex_.end()) return nullptr;
  p->hasSnapshot = false;
  // The conversion to const keeps the deleter, so a record from editableCopy still returns to the
  // pool when its last holder lets go.
  ProductRef ref = std::shared_ptr<const Product>(std::move(p));
  // Must run before the slot is overwritten, because the queue index is given the old record as
  // well as the new one.
  s_.queueIndex_.replaced(it->second, &s_.products_[it->second], ref);
  s_.products_[it->second] = ref;
  return ref;
}

bool LockedStore::put(Product p, const KeepEncoding& keep) {
  return put(std::make_shared<Product>(std::move(p)), keep);
}

bool LockedStore::put(std::shared_ptr<Product> p, const KeepEncoding& keep) {
  ProductRef ref = replaceStored(std::move(p));
  if (ref) journalPut(ref, keep);
  return ref != nullptr;
}

bool LockedStore::putMembers(Product p, std::initializer_list<std::string_view> changed) {
  ProductRef ref = replaceStored(std::move(p));
  if (ref) journalMembers(ref, changed);
  return ref != nullptr;
}

// Works against the record stored at this moment, not against the one the caller started from, so
// members kept from the store are current ones.
bool LockedStore::replaceCollected(Product p, const std::optional<SourceReview>& fresh,
                                   std::initializer_list<std::string_view> changed, const KeepEncoding& keep) {
  ProductRef stored = find(p.id);
  if (!stored) return false;
  // Read for this write-back only: the record is replaced now.
  std::shared_ptr<const Product> base = stored.transient();
  replaceCollectedOver(*base, std::make_shared<Product>(std::move(p)), fresh, changed, keep);
  return true;
}

void LockedStore::replaceCollectedOver(const Product& s, std::shared_ptr<Product> p,
                                       const std::optional<SourceReview>& fresh,
                                       std::initializer_list<std::string_view> changed, const KeepEncoding& keep) {
  // An empty createdAt is filled from the store, while one that p brings is kept. A stored
  // deletedAt wins over whatever p says, so this path cannot take a product out of the trash;
  // RestoreTrash uses put() for that.
  if (p->createdAt.empty()) p->createdAt = s.createdAt;
  if (!s.deletedAt.empty()) p->deletedAt = s.deletedAt;
  p->updatedAt = now();
  const auto& merge = s_.options_.mergeCollectedRisk;
  p->collectedRisk = merge ? merge(s, fresh) : (fresh ? fresh : s.collectedRisk);
  p->riskApproval = s.riskApproval;
  p->cloudRisk = s.cloudRisk;
  // No named members means that the whole record is journaled. Otherwise the entry holds the named
  // ones plus what this method itself may have changed, since replay would lose a changed member
  // that is not named.
  if (changed.size() == 0) {
    put(std::move(p), keep);
  } else {
    std::vector<std::string_view> members(changed);
    members.push_back("updatedAt");
    // Most write-backs keep it as stored: no need to journal its texts again.
    if (p->collectedRisk != s.collectedRisk) members.push_back("collectedRisk");
    journalMembers(replaceStored(std::move(p)), std::move(members));
  }
  signal();
}

// Unlike snapshotStored, this accepts a record the caller may own and go on changing, hence the
// deep copy. An earlier snapshot of the same id is overwritten.
void LockedStore::snapshot(const Product& before) {
  Product copy = cloneProduct(before);
  copy.hasSnapshot = false;
  ProductRef ref = std::make_shared<const Product>(std::move(copy));
  s_.history_[ref->id] = ref;
  historyPut(ref);
}

ProductRef LockedStore::snapshotStored(const ProductRef& stored) {
  // operator[] creates an empty slot for an id without a snapshot, so `replaced` is then null. The
  // slot is filled on both paths below.
  ProductRef& slot = s_.history_[stored.id()];
  ProductRef replaced = std::move(slot);
  // Stored records never carry the flag; a copy clears it should one do.
  if (stored.undecodedBytes().empty() && stored->hasSnapshot) {
    snapshot(*stored);
    return replaced;
  }
  slot = stored;
  historyPut(stored);
  return replaced;
}

bool LockedStore::hasSnapshot(std::string_view id) const { return s_.history_.count(std::string(id)) > 0; }

// Copies the snapshot out before erasing it, and journals the removal under the copy's id, since
// the map entry is gone by then.
std::optional<Product> LockedStore::popSnapshot(std::string_view id) {
  auto it = s_.history_.find(std::string(id));
  if (it == s_.history_.end()) return std::nullopt;
  Product p = *it->second;
  s_.history_.erase(it);
  historyDel(p.id);
  p.hasSnapshot = false;
  return p;
}

std::vector<ProductRef> LockedStore::removeIf(const std::function<bool(const Product&)>& drop) {
  return removeWhere([&](const ProductRef& p) { return drop(*p); });
}

// Moves each handle into `kept` or `removed` in one pass. While it runs, slots already passed are
// empty and idIndex_ still describes the old list, so `drop` must judge by the handle it is given
// and not look up other records.
std::vector<ProductRef> LockedStore::removeWhere(const std::function<bool(const ProductRef&)>& drop) {
  std::vector<ProductRef> kept, removed;
  kept.reserve(s_.products_.size());
  for (ProductRef& p : s_.products_) {
    if (drop(p)) {
      // Snapshot and record are both journaled as removed before the handle is moved away, while
      // its id can still be read. The snapshot entry is queued only if there was one.
      if (s_.history_.erase(p.id()) > 0) historyDel(p.id());
      journalDel(p.id());
      removed.push_back(std::move(p));
    } else {
      kept.push_back(std::move(p));
    }
  }
  if (!removed.empty()) ++s_.removals_;
  s_.products_ = std::move(kept);
  // Every record after the first removed one has shifted: removing position 1 of 4 turns positions
  // 2 and 3 into 1 and 2. Both indexes are therefore rebuilt rather than patched.
  s_.rebuildIndexLocked();
  return removed;
}

// Changing the list through this reference queues no write; call saveFolders() afterwards in the
// same hold, as DeleteByOwner does.
std::vector<Folder>& LockedStore::folders() { return s_.folders_; }
void LockedStore::signal() {}
Status LockedStore::saveHistory() { return Status::OK(); }

Status LockedStore::saveFolders() {
  Result<uint64_t> seq = s_.saveFoldersLocked();
  if (!seq.ok()) return seq.status();
  // Leaves the number of this encoding for the end of the hold, where the pending write picks it
  // up after unlocking. If encoding fails, the number queued before stays.
  queued_.folders = *seq;
  return Status::OK();
}
std::string LockedStore::now() const { return s_.nowText(); }
SysTime LockedStore::clockNow() const { return s_.options_.clock->now(); }
const std::string& LockedStore::dir() const { return s_.dir_; }

// ---- Store ----

// One record an edit replaced, kept once nobody holds it, so that the next
// edit's copy of a stored record is copied into its texts and lists, which
// have room, rather than allocated piece by piece (and the replaced record
// is not freed piece by piece either). Thread-safe; outlives the store while
// a record made from it is held.
class RecordPool {
 public:
  // Null when nothing is spare; the move leaves spare_ empty, so two edits never get the same
  // record.
  std::unique_ptr<Product> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(spare_);
  }
  void give(Product* p) {
    std::unique_ptr<Product> extra(p);
    std::lock_guard<std::mutex> lock(mu_);
    if (!spare_) spare_ = std::move(extra);
    // A second one is freed after the lock (extra's destructor runs last).
  }

 private:
  std::mutex mu_;  // leaf lock
  std::unique_ptr<Product> spare_;
};

namespace {

// Deleter of records made by editableCopy. It shares ownership of the pool, so a record released
// after the store is gone still has somewhere to go.
struct HandBack {
  std::shared_ptr<RecordPool> pool;
  void operator()(Product* p) const { pool->give(p); }
};

}  // namespace

Store::Store(std::string dir, StoreOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      epoch_(newUUID().substr(0, 8)),
      pool_(std::make_shared<RecordPool>()),
      writer_({options_.flushDelay}, [this] { return rewriteDue(); }) {}

// Assignment overwrites the spare record's old contents completely, so nothing of the earlier
// product shows through. The result is private to the edit until replaceStored publishes it.
std::shared_ptr<Product> Store::editableCopy(const Product& stored) {
  std::unique_ptr<Product> p = pool_->take();
  if (p)
    *p = stored;
  else
    p = std::make_unique<Product>(stored);
  return std::shared_ptr<Product>(p.release(), HandBack{pool_});
}

// Walks upwards so that a later position overwrites an earlier one for a duplicated id: with the
// same id at 2 and 5, find() answers 5.
void Store::rebuildIndexLocked() {
  idIndex_.clear();
  idIndex_.reserve(products_.size());
  for (size_t i = 0; i < products_.size(); ++i) idIndex_[products_[i].id()] = i;
  queueIndex_.rebuild(products_);
}

// The administrator scope skips the owner check, so callers that act for a member must use Find
// with that member's scope. The deep copy is made after the lock is released.
std::optional<Product> Store::Get(std::string_view id) {
  ProductEntry e = Find(id, Scope{"", true}, Reach::kLive);
  if (!e.product) return std::nullopt;
  Product p = cloneProduct(*e.product);
  p.hasSnapshot = e.hasSnapshot;
  return p;
}

std::optional<Product> Store::GetAny(std::string_view id) {
  ProductEntry e = Find(id, Scope{"", true}, Reach::kAny);
  if (!e.product) return std::nullopt;
  return *e.product;
}

ProductEntry Store::Find(std::string_view id, const Scope& scope, Reach reach) {
  return WithLock([&](LockedStore& l) {
    ProductRef p = l.findScoped(id, scope, reach);
    // Record and flag are read in one hold, so they belong together even while another thread
    // edits the product.
    return ProductEntry{p, p && l.hasSnapshot(id)};
  });
}

bool Store::HasSnapshot(std::string_view id) {
  return WithLock([&](LockedStore& l) { return l.hasSnapshot(id); });
}

// createdOrder_ is kept as a permutation of 0 to its size minus 1. With createdAt texts b, a, b, a
// at positions 0 to 3 the order becomes 1, 3, 0, 2: equal texts stay in list order.
void Store::ensureCreatedOrderLocked() {
  const size_t n = products_.size();
  // A strict order on positions: sorting by it is the stable sort by createdAt.
  auto before = [this](uint32_t a, uint32_t b) {
    int c = products_[a].createdAt().compare(products_[b].createdAt());
    return c < 0 || (c == 0 && a < b);
  };
  // Records only appended since: their positions come last (the check below
  // places them). Any permutation of all positions that passes the check is
  // the order, whatever changed in between.
  if (createdOrder_.size() <= n) {
    for (size_t i = createdOrder_.size(); i < n; ++i) createdOrder_.push_back(static_cast<uint32_t>(i));
    if (std::is_sorted(createdOrder_.begin(), createdOrder_.end(), before)) return;
  }
  createdOrder_.resize(n);
  for (size_t i = 0; i < n; ++i) createdOrder_[i] = static_cast<uint32_t>(i);
  std::sort(createdOrder_.begin(), createdOrder_.end(), before);
}

// Tests only the handles' keys, so building the list decodes no record. The test for an empty
// history_ saves a lookup per product when there are no snapshots at all.
std::vector<ProductEntry> Store::listScopedLocked(const Scope& scope) {
  ensureCreatedOrderLocked();
  std::vector<ProductEntry> v;
  for (uint32_t i : createdOrder_) {
    const ProductRef& p = products_[i];
    if (p.deletedAt().empty() && scope.reaches(p)) v.push_back({p, !history_.empty() && history_.count(p.id()) > 0});
  }
  return v;
}

std::vector<ProductEntry> Store::ListScopedRefs(const Scope& scope) {
  return WithLock([&](LockedStore&) { return listScopedLocked(scope); });
}

// The counter and the list are taken in one hold, so they match. At counter 7, since 7 answers
// nothing; since 5 answers the changes after 5 plus the full list; no since, or one the log no
// longer reaches, answers the full list with known false.
Store::ScopedChanges Store::ListScopedSince(const Scope& scope, std::optional<uint64_t> since) {
  return WithLock([&](LockedStore&) {
    ScopedChanges out;
    out.seq = changes_.seq();
    out.known = since && changes_.reaches(*since);
    if (out.known && *since == out.seq) return out;
    if (out.known)
      changes_.since(*since,
                     [&](const std::string& id, const ChangeLog::Entry& e) { out.changed.emplace_back(id, e.owner); });
    out.entries = listScopedLocked(scope);
    return out;
  });
}

// Take A to E in created order with C out of scope. After A with limit 2, the walk starts at B,
// skips C and answers B and D; E is still listed, so more is true, and the total is 4.
Store::ScopedPart Store::ListScopedPart(const Scope& scope, std::string_view after, size_t limit, bool total) {
  return WithLock([&](LockedStore&) {
    ScopedPart out;
    out.seq = changes_.seq();
    ensureCreatedOrderLocked();
    auto listed = [&](uint32_t i) {
      const ProductRef& p = products_[i];
      return p.deletedAt().empty() && scope.reaches(p);
    };
    size_t start = 0;
    if (!after.empty()) {
      auto it = idIndex_.find(std::string(after));
      // Assume the end first: an `after` that is unknown, trashed or out of scope leaves both
      // walks empty, so no entries and more false. The total is still counted.
      start = createdOrder_.size();
      if (it != idIndex_.end() && listed(static_cast<uint32_t>(it->second))) {
        auto pos = std::find(createdOrder_.begin(), createdOrder_.end(), static_cast<uint32_t>(it->second));
        if (pos != createdOrder_.end()) start = static_cast<size_t>(pos - createdOrder_.begin()) + 1;
      }
    }
    size_t k = start;
    // The limit counts entries answered, not positions walked, so skipped records do not shorten a
    // part. Limit 0 walks to the end, which leaves more false.
    for (; k < createdOrder_.size() && (limit == 0 || out.entries.size() < limit); ++k) {
      const uint32_t i = createdOrder_[k];
      if (!listed(i)) continue;
      const ProductRef& p = products_[i];
      out.entries.push_back({p, !history_.empty() && history_.count(p.id()) > 0});
    }
    // Continues from where the part stopped and ends at the first listed record.
    for (; k < createdOrder_.size() && !out.more; ++k) out.more = listed(createdOrder_[k]);
    if (total)
      for (uint32_t i : createdOrder_) out.total += listed(i) ? 1 : 0;
    return out;
  });
}

// The owner comes from the record now in the index; an id that is not there is noted with an empty
// owner.
void Store::noteChangeLocked(const std::string& id) {
  auto it = idIndex_.find(id);
  changes_.note(id, it == idIndex_.end() ? std::string_view() : std::string_view(products_[it->second].owner()));
}

std::vector<ProductEntry> Store::ListQueuedRefs(const std::string& owner) {
  std::vector<ProductEntry> out = WithLock([&](LockedStore& l) {
    std::vector<ProductEntry> v;
    for (size_t pos : queueIndex_.positions(owner))
      if (const ProductRef& p = products_[pos]; p.deletedAt().empty()) v.push_back({p, l.hasSnapshot(p.id())});
    return v;
  });
  // Positions come in list order, so this is ListScopedRefs' order.
  std::stable_sort(out.begin(), out.end(), [](const ProductEntry& a, const ProductEntry& b) {
    return a.product.createdAt() < b.product.createdAt();
  });
  return out;
}

std::vector<Product> Store::ListScoped(const Scope& scope) { return copies(ListScopedRefs(scope)); }

// Slimming reads the records themselves, so it runs on the handles after the lock is released.
std::vector<SlimProduct> Store::ListScopedSlim(const Scope& scope) {
  std::vector<ProductEntry> entries = ListScopedRefs(scope);
  std::vector<SlimProduct> out;
  out.reserve(entries.size());
  for (const ProductEntry& e : entries) {
    out.push_back(toSlim(*e.product));
    out.back().hasSnapshot = e.hasSnapshot;
  }
  return out;
}

std::vector<ProductEntry> Store::ListTrashRefs(const Scope& scope) {
  std::vector<ProductEntry> out = WithLock([&](LockedStore&) {
    std::vector<ProductEntry> v;
    for (const ProductRef& p : products_)
      if (!p.deletedAt().empty() && scope.reaches(p)) v.push_back({p, history_.count(p.id()) > 0});
    return v;
  });
  // Latest deletion first, compared as text; products with the same deletedAt keep their list
  // order.
  std::stable_sort(out.begin(), out.end(), [](const ProductEntry& a, const ProductEntry& b) {
    return a.product.deletedAt() > b.product.deletedAt();
  });
  return out;
}

std::vector<Product> Store::ListTrashScoped(const Scope& scope) { return copies(ListTrashRefs(scope)); }

std::optional<Product> Store::FindBySource(std::string_view owner, std::string_view platform, std::string_view itemId) {
  // An empty key would otherwise match any product of the owner whose own key is empty.
  if (platform.empty() || itemId.empty()) return std::nullopt;
  ProductRef found = WithLock([&](LockedStore&) -> ProductRef {
    for (const ProductRef& p : products_)
      if (p.deletedAt().empty() && p.owner() == owner && p.platform() == platform && p.itemId() == itemId) return p;
    return nullptr;
  });
  if (!found) return std::nullopt;
  return *found;
}

std::set<std::string> Store::ProductIDSet() {
  return WithLock([&](LockedStore&) {
    std::set<std::string> ids;
    for (const ProductRef& p : products_) ids.insert(p.id());
    return ids;
  });
}

// An id left out of the answer is unknown, trashed or out of scope. One present with no value is a
// reachable product whose logistics are unset or an empty list.
std::map<std::string, std::optional<std::vector<LogisticsChannel>>> Store::LogisticsForIDs(
    const std::vector<std::string>& ids, const Scope& scope) {
  return WithLock([&](LockedStore& l) {
    std::map<std::string, std::optional<std::vector<LogisticsChannel>>> out;
    for (const std::string& id : ids) {
      ProductRef p = l.findScoped(id, scope, Reach::kLive);
      if (!p) continue;
      if (p->logistics && !p->logistics->empty())
        out[id] = *p->logistics;
      else
        out[id] = std::nullopt;
    }
    return out;
  });
}

// Counts trashed products too.
size_t Store::Count() {
  return WithLock([&](LockedStore&) { return products_.size(); });
}

// One clock reading serves both times, so a product without a createdAt starts with createdAt
// equal to updatedAt. A createdAt that is passed in is kept.
Result<Product> Store::Add(Product p) {
  Status written;
  Product added = WithLockWritten(
      [&](LockedStore& l) {
        if (p.id.empty()) p.id = newUUID();
        std::string now = l.now();
        if (p.createdAt.empty()) p.createdAt = now;
        p.updatedAt = now;
        p.hasSnapshot = false;
        ProductRef ref = std::make_shared<const Product>(std::move(p));
        products_.push_back(ref);
        // The position is taken after push_back. The queue index gets null as the old record
        // because nothing stood at this position before.
        idIndex_[ref->id] = products_.size() - 1;
        queueIndex_.replaced(products_.size() - 1, nullptr, ref);
        l.journalPut(ref);
        return *ref;
      },
      written);
  if (!written.ok()) return written;
  return added;
}

// True says that the product was found and replaced in memory; the result of the disk write is not
// reported here.
bool Store::replaceCollected(Product p, const std::optional<SourceReview>& fresh) {
  return WithLock([&](LockedStore& l) { return l.replaceCollected(std::move(p), fresh); });
}

void Store::Snapshot(const Product& before) {
  WithLock([&](LockedStore& l) { l.snapshot(before); });
}

std::optional<Product> Store::PopSnapshot(std::string_view id) {
  return WithLock([&](LockedStore& l) { return l.popSnapshot(id); });
}

Result<Product> Store::Edit(std::string_view id, const EditSpec& how, const EditFn& change) {
  Result<EditedRecord> done = EditRecord(id, how, change);
  if (!done.ok()) return done.status();
  Product out = cloneProduct(*done->product);
  out.hasSnapshot = done->hasSnapshot;
  return out;
}

// All of the change happens in one hold: look up, copy, change, snapshot, store, read back. The
// JSON for the answer is picked up after the lock is released and the journal entry has been
// waited for.
Result<EditedRecord> Store::EditRecord(std::string_view id, const EditSpec& how, const EditFn& change) {
  EditedRecord done;
  // Inside a batch the entry is written after this returns: nothing to take,
  // and a batch's many records keep no second form.
  KeepEncoding keep{.keep = !batchOpenOnThisThread()};
  Status written;
  Status failed = WithLockWritten(
      [&](LockedStore& l) -> Status {
        ProductRef stored = l.findScoped(id, how.scope, how.reach);
        if (!stored) return NotFound("商品不存在");
        // Not kept decoded: the record is replaced now, and its snapshot
        // can stay as the bytes.
        std::shared_ptr<const Product> base = stored.transient();
        std::shared_ptr<Product> copy = editableCopy(*base);
        // Returns before the snapshot and the put, so a refused change leaves no trace; the
        // private copy just goes back to the pool.
        if (Status st = change(*copy); !st.ok()) return st;
        if (keep.keep) keep.from = stored;
        // replaceStored looks the record up by this id; if `change` had altered it, the put would
        // miss or hit another product.
        copy->id = base->id;  // the record stays where it is
        // Takes the stored handle, not the edited copy, so undo leads back to the state before
        // `change`.
        if (how.undoable) done.replaced = l.snapshotStored(stored);
        if (how.asReplace) {
          l.replaceCollectedOver(*base, std::move(copy), how.freshSource, {}, keep);
        } else {
          if (how.touch) copy->updatedAt = l.now();
          l.put(std::move(copy), keep);
          l.signal();
        }
        // Reads back the handle just stored, which carries the updatedAt and merged members that
        // the write-back set.
        done.product = l.find(id);
        done.hasSnapshot = l.hasSnapshot(id);
        return Status::OK();
      },
      written);
  // The edit's own refusal comes first: `written` is filled in even when nothing was changed, and
  // would otherwise hide the reason.
  if (!failed.ok()) return failed;
  if (!written.ok()) return written;
  if (!keep.keep) return done;
  done.kept = done.product->journaled.get();
  if (!done.kept) {
    // A rewrite that wrote the record since has dropped it: the same bytes.
    auto made = std::make_shared<RecordJson>();
    // The edit is already stored and on disk, so a failure to encode only leaves `encoded` empty
    // and does not fail the call.
    if (Status st = encodeRecordJson(*done.product, *made); !st.ok()) return done;
    done.kept = std::move(made);
  }
  // A view into `kept`, which travels in the same result to keep the bytes alive.
  done.encoded = done.kept->bytes;
  return done;
}

// There is one step of undo. After undoable edits of a price from 10 to 12 to 15, Undo brings back
// 12, and a second Undo answers the conflict because the snapshot was consumed and none was taken
// of the 15.
Result<Product> Store::Undo(std::string_view id, const Scope& scope) {
  ProductRef done;
  Status written;
  Status failed = WithLockWritten(
      [&](LockedStore& l) -> Status {
        ProductRef stored = l.findScoped(id, scope, Reach::kLive);
        if (!stored) return NotFound("商品不存在");
        std::optional<Product> snap = l.popSnapshot(id);
        if (!snap) return Status(Code::kConflict, "暂无可还原的修改记录");
        l.replaceCollected(restoreUndoable(*stored, *snap), std::nullopt);
        done = l.find(id);
        return Status::OK();
      },
      written);
  if (!failed.ok()) return failed;
  if (!written.ok()) return written;
  return cloneProduct(*done);
}

// Stores through put() rather than replaceCollected, which would set updatedAt.
Status Store::Delete(std::string_view id) {
  Status written;
  bool found = WithLockWritten(
      [&](LockedStore& l) {
        ProductRef p = l.find(id);
        if (!p) return false;
        Product copy = *p;
        copy.deletedAt = l.now();
        l.put(std::move(copy));
        return true;
      },
      written);
  return found ? written : NotFound("商品不存在");
}

Status Store::RestoreTrash(std::string_view id) {
  Status written;
  bool found = WithLockWritten(
      [&](LockedStore& l) {
        ProductRef p = l.find(id);
        // A live product is answered like an unknown one.
        if (!p || p->deletedAt.empty()) return false;
        Product copy = *p;
        copy.deletedAt.clear();
        copy.updatedAt = l.now();
        l.put(std::move(copy));
        return true;
      },
      written);
  return found ? written : NotFound("回收站中不存在该商品");
}

Result<std::vector<Product>> Store::EmptyTrashScoped(const Scope& scope) {
  Status written;
  std::vector<ProductRef> removed = WithLockWritten(
      [&](LockedStore& l) {
        return l.removeWhere([&](const ProductRef& p) { return !p.deletedAt().empty() && scope.reaches(p); });
      },
      written);
  if (!written.ok()) return written;
  std::vector<Product> out;
  out.reserve(removed.size());
  for (const ProductRef& p : removed) out.push_back(*p);
  return out;
}

// Matches the owner by the handles' keys, so nothing is decoded. Folders are removed and saved
// even when the owner has no products and the answer is 0.
size_t Store::DeleteByOwner(const std::string& owner) {
  return WithLock([&](LockedStore& l) {
    size_t n = l.removeWhere([&](const ProductRef& p) { return p.owner() == owner; }).size();
    std::erase_if(folders_, [&](const Folder& f) { return f.owner == owner; });
    l.signal();
    (void)l.saveHistory();
    (void)l.saveFolders();
    return n;
  });
}

// Each counter is read separately without the store lock, so the numbers need not belong to one
// moment. Journal groups read as 0 while there is no journal.
StoreWrites Store::writes() const {
  return {productWrites_.load(), historyWrites_.load(), folderWrites_.load(),
          productsJournal_ ? static_cast<int64_t>(productsJournal_->groups()) : 0};
}

}  // namespace kelo
