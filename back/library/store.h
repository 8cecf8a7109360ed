// The product library: every product of every account (live and trashed), the
// folder tree and one undo snapshot per product, kept in memory. Products and
// snapshots are stored as two snapshot files ("products.json", "history.json")
// plus one journal of the changes to both since ("products.journal",
// common/base/journal.h), so an edit with its undo snapshot is made durable
// with one flush; folders are written whole to "folders.json". A
// "history.journal" of an older build is replayed at open and folded into
// "history.json".
//
// DESIGN: stored records are immutable (ProductRef) and replaced whole on every
// change, so a shallow copy is a pointer copy and a reader that holds one after
// the lock is released never sees a torn record. At open "products.json" is
// mapped and only each record's keys are read (RecordKeys: what the indexes,
// scope checks, change log and trash read); a record is decoded and kept the
// first time any other member is read, by whoever reads it, and the decoder
// threads (StoreOptions::decodeThreads) settle the rest in list order once
// the store is shared: each is decoded once for the load migrations and,
// unless one changed it, left as its bytes with the forms the lists read
// (ListedForms). They hold no lock while decoding; their last one then takes
// out records that did not decode, has the records kept decoded replace their
// handles (a chunk per hold of the store lock) and rewrites the file once
// when a migration changed a record. A single record may be decoded under the store
// lock (an edit of it), never many. Lock order: collection lock, then store
// lock; save lock, then store lock; the store lock is not re-entrant; a
// record's decoding takes no lock of the store. Every change of a record queues a journal entry under the store
// lock ({"put":<record>} or {"del":"<id>"}, for a snapshot {"hput":<record>}
// or {"hdel":"<id>"}; the record is encoded later, by the journal's writer,
// outside the lock) and the operation returns once its
// entries are on disk (PendingFiles, after the lock is released; concurrent
// changes share one flush). A batch defers that wait to its end on the thread
// that opened it. Replay at open applies the journal over the snapshot file;
// it is idempotent (a put replaces or appends, a del removes), so a journal
// whose effects are already in the snapshot files changes nothing. Both
// snapshot files are rewritten by the delayed writer's thread once the
// journal passes its bound (journalBound, store_journal.cpp), and at load when
// a migration changed records: pointers taken under the lock with the
// journal's mark, encoding streamed to the disk outside it, then the journal
// restarted after the mark once both files are in. "folders.json" is encoded
// under the store lock by the operations that change it and written by the
// same thread as soon as it releases the lock (FileSlot: numbered encodings,
// so a slower writer never puts an older one over a newer one). Lock order for
// those: a file's write lock, then the store lock; a journal's lock is taken
// under the store lock and never the other way round.
//
// Later work adds operations in files of its own through LockedStore (the
// internal API valid while the store lock is held), usually via Store::Edit or
// Store::WithLock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "back/library/change_log.h"
#include "back/library/product.h"
#include "back/library/product_ref.h"
#include "back/library/queue_index.h"
#include "common/base/delayed_writer.h"
#include "common/base/journal.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"

namespace kelo {

// Who asks: the administrator reaches every record, a member only records whose
// owner equals the user name byte for byte. Thread-compatible value type.
struct Scope {
  std::string owner;
  bool isAdmin = false;

  bool reaches(const Product& p) const { return isAdmin || p.owner == owner; }
  bool reaches(const ProductRef& p) const { return isAdmin || p.owner() == owner; }
  bool reaches(const Folder& f) const { return isAdmin || f.owner == owner; }
};

// Which records an operation finds by id.
enum class Reach { kLive, kTrashed, kAny };

// One stored product with whether it has an undo snapshot. The record is shared
// with the store and never changes. Thread-compatible value type.
struct ProductEntry {
  ProductRef product;
  bool hasSnapshot = false;
};

class Store;
class LockedStore;
class RecordPool;

// A load-time repair of stored records. Every `begin` is called once per
// opening, in order, before the first record, with
// StoreOptions::generatedDir; the check it answers sees every stored record
// (each after the checks before it) and answers the repaired record, or
// nothing when that record needs no change (it then stays stored as it is,
// shared, never copied). Records left undecoded at open are checked when
// decoded, on whichever thread decodes them, so a check may run on several
// threads at once. `end`, when set, is told how many records were replaced,
// once every record is decoded; the store then writes "products.json" when
// any was.
struct LoadMigration {
  using Check = std::function<std::optional<Product>(const Product& p)>;
  std::string name;
  std::function<Check(const std::string& generatedDir)> begin;
  std::function<void(size_t replaced)> end;
};

// What tests and later work inject; the defaults are the real ones.
struct StoreOptions {
  const Clock* clock = &systemClock();
  // Wait of the delayed writer after a journal passed its bound, before the
  // snapshot file is rewritten.
  std::chrono::milliseconds flushDelay{200};
  // Called after every successful file write with the file name
  // ("products.json", "history.json", "folders.json"; "products.journal"
  // once per change made durable); may run on any thread.
  std::function<void(std::string_view file)> onWrite;
  // Run on the loaded list in order before the store is shared; when any
  // changed a record, "products.json" is written once after the last.
  // Default: none; start-up passes the build's (server/load_migrations.h).
  std::vector<LoadMigration> migrations;
  // The folder the migrations write generated images into; empty: the data
  // folder's "generated".
  std::string generatedDir;
  // Archive of the failed upload queue, run after loading and before the
  // migrations; a failure is logged ("上传失败队列归档未完成：%v") and ignored.
  // Runs before the store is shared, so it takes no lock. Default: none;
  // start-up passes importFailedQueue (upload_failures.h).
  std::function<Status(LockedStore& s, const std::string& dir)> archiveFailedQueue;
  // The collectedRisk a write-back like replaceCollected stores, from the
  // stored record and the fresh source record; runs under the store lock.
  // Start-up passes mergeCollectedSource (risk/source_review.h). Default: the
  // fresh record when there is one, else the stored one.
  std::function<std::optional<SourceReview>(const Product& stored, const std::optional<SourceReview>& fresh)>
      mergeCollectedRisk;
  // The least journal size that has the snapshot files rewritten; 0: the
  // built-in floor (64 MB, store_journal.cpp). Tests lower it.
  uint64_t journalBoundFloor = 0;
  // Threads that decode the records left undecoded at open, in list order,
  // after the store is shared; 0: one fewer than the processors (at least
  // one); negative: none, records decode only when first read (tests).
  int decodeThreads = 0;
  // Run by the decoder threads, outside every lock, on each record they
  // settle that is "ready" for upload: it readies what a claim of the record
  // reads (start-up passes the listing check, which keeps its verdict on the
  // record, back/upload/upload_queue.h). Thread-safe. Default: none.
  std::function<void(const Product& ready)> prepareReady;
  // Tests only: runs after a rewritten snapshot file ("products.json",
  // "history.json") is renamed in and before its journal restarts.
  std::function<void(std::string_view file)> afterSnapshotRename;
};

// A store file whose last write failed. Thread-compatible value type.
struct WriteError {
  std::string file;
  std::string message;
  std::string at;  // RFC 3339 text of the store clock
};

// Write counts since the store opened. Thread-compatible value type.
struct StoreWrites {
  int64_t products = 0;  // rewrites of "products.json"
  int64_t history = 0;   // rewrites of "history.json"
  int64_t folders = 0;
  int64_t productsJournal = 0;  // flushes of "products.journal" (one per group)
};

// Undo restores only the members an edit through the product routes can set;
// everything else (status, upload, image-work and risk members, ids, times)
// stays as in `current`. Pure.
Product restoreUndoable(const Product& current, const Product& snapshot);

// How Store::Edit writes the edited copy back.
struct EditSpec {
  Scope scope;
  Reach reach = Reach::kLive;
  // Take the undo snapshot of the stored record before the change.
  bool undoable = false;
  // Write back like replaceCollected (stored createdAt, deletedAt, riskApproval
  // and cloudRisk kept, collectedRisk merged with `freshSource`, updatedAt now);
  // otherwise the edited copy is stored as it is.
  bool asReplace = false;
  std::optional<SourceReview> freshSource;
  // Set updatedAt to now (implied by asReplace).
  bool touch = false;
};

// Edits a private copy of the stored record. Runs with the store lock held: it
// must not call any Store operation. A failure leaves everything as stored (no
// snapshot, no write) and is handed back unchanged.
using EditFn = std::function<Status(Product& p)>;

// What an edit stored: the record, whether it has an undo snapshot, and the
// record's JSON as its journal entry has it (hasSnapshot left out; empty when
// no entry was written before the edit returned, as inside a Batch): the
// bytes of `kept`, valid while it is held.
// Thread-compatible value type.
struct EditedRecord {
  ProductRef product;
  bool hasSnapshot = false;
  std::string_view encoded;
  std::shared_ptr<const RecordJson> kept;
  // The undo snapshot the edit replaced, handed out so that it is freed
  // after the lock and, by a caller that keeps this until then, after the
  // answer: a large record's freeing is not in either's time.
  ProductRef replaced;
};

// How a put's journal entry encodes the record: `keep` has the journal's
// writer keep the record's JSON on it (Product::journaled; there once the
// change is on disk); `from`, the stored record it was made from, lends the
// bytes of the members that encode as its kept JSON has them.
// Thread-compatible value type.
struct KeepEncoding {
  bool keep = false;
  ProductRef from;
};

// The internal API while the store lock is held; obtained only from
// Store::WithLock or Store::Edit callers' helpers, never kept beyond the call.
// Not thread-safe on its own: the lock it stands for makes it safe.
class LockedStore {
 public:
  // The numbers of the file encodings and journal entries one hold queued
  // (0: none); Store's own.
  struct Queued {
    uint64_t folders = 0;
    uint64_t productsEntry = 0;
  };

  // By id through the index (the later position wins for a duplicated id);
  // null when unknown.
  ProductRef find(std::string_view id) const;
  // find() filtered by reach and scope.
  ProductRef findScoped(std::string_view id, const Scope& scope, Reach reach) const;
  // Every stored record in list order (live and trashed).
  const std::vector<ProductRef>& products() const;
  // Replaces the stored record with p.id whole and journals it; false when the
  // id is unknown; `keep` as KeepEncoding says.
  bool put(Product p, const KeepEncoding& keep = {});
  // put() of a record that differs from the stored one only in the named
  // top-level members (JSON keys): the journal gets those members alone, so
  // a status change does not encode the whole record. REQUIRES: no other
  // member differs (replay applies the named ones over the stored record).
  bool putMembers(Product p, std::initializer_list<std::string_view> changed);
  // Write-back of an edited product (stored createdAt when p's is empty,
  // stored deletedAt, riskApproval and cloudRisk kept; collectedRisk merged
  // with `fresh`; updatedAt now; hasSnapshot false). Signals. `changed`, when
  // not empty, names the members p changed, as for putMembers (updatedAt and
  // collectedRisk are added).
  bool replaceCollected(Product p, const std::optional<SourceReview>& fresh,
                        std::initializer_list<std::string_view> changed = {}, const KeepEncoding& keep = {});
  // Keeps a deep copy of `before` as the only undo snapshot of its id and
  // journals it.
  void snapshot(const Product& before);
  // snapshot() of a stored record itself: records never change, so it is
  // shared rather than copied, and one left as its bytes stays so. Answers
  // the snapshot it replaced (null: none), for a caller that frees it later.
  ProductRef snapshotStored(const ProductRef& stored);
  bool hasSnapshot(std::string_view id) const;
  // Removes and answers the snapshot; journals the removal.
  std::optional<Product> popSnapshot(std::string_view id);
  // Removes the records for which `drop` answers true (and their snapshots),
  // keeps the order of the others, rebuilds the index, journals the removals.
  // Answers the removed records in list order.
  std::vector<ProductRef> removeIf(const std::function<bool(const Product&)>& drop);
  // removeIf() by the stored handles, so a test of the keys decodes nothing.
  std::vector<ProductRef> removeWhere(const std::function<bool(const ProductRef&)>& drop);
  std::vector<Folder>& folders();
  // Kept for callers that announce a change: every change is journaled where
  // it is made, so there is nothing left to signal.
  void signal();
  // Snapshots are journaled as they change; kept for callers. Answers OK.
  Status saveHistory();
  // Encode the file now and have it written once the lock is released (by
  // the thread holding it, before the Store operation returns). Answer only
  // the encoding; the write's result is Store::WithLockWritten's.
  Status saveFolders();
  // The current time in the stored text form.
  std::string now() const;
  // The store clock's current time (now() is this time in text form).
  SysTime clockNow() const;
  const std::string& dir() const;
  // Appends one record to "upload-failures/YYYY-MM.jsonl" (UTC month of
  // `time`) and flushes it to disk; never changes a product. Runs under the
  // store lock so appends never interleave (upload_failures.cpp).
  Status recordFailedAttempt(const Product& p, std::string_view stage, std::string_view reason, SysTime time);

 private:
  friend class Store;
  LockedStore(Store& s, Queued& queued) : s_(s), queued_(queued) {}
  // Queue the journal entries of one change of a record or snapshot.
  void journalPut(const ProductRef& p, const KeepEncoding& keep = {});
  // {"set":{"id":…, the named members}}.
  void journalMembers(const ProductRef& p, std::vector<std::string_view> members);
  // The stored record with p.id replaced by p; null when the id is unknown.
  ProductRef replaceStored(Product p);
  ProductRef replaceStored(std::shared_ptr<Product> p);
  bool put(std::shared_ptr<Product> p, const KeepEncoding& keep);
  // replaceCollected() over `stored`, the record stored under p.id now.
  void replaceCollectedOver(const Product& stored, std::shared_ptr<Product> p, const std::optional<SourceReview>& fresh,
                            std::initializer_list<std::string_view> changed, const KeepEncoding& keep);
  void journalDel(const std::string& id);
  void historyPut(const ProductRef& snapshot);
  void historyDel(const std::string& id);
  Store& s_;
  Queued& queued_;
};

// Thread-safe: every operation takes the store lock for its body; none holds
// it while the disk is written.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // Creates the folder (0700), loads the three files, replays the journals
  // over them, runs the failed-queue archive and the migrations, starts the
  // delayed writer. A store file that exists but cannot be read fails (and is
  // never overwritten); one that does not parse is copied to ".bak" and that
  // part starts empty; a journal's damaged tail is cut off.
  static Result<std::shared_ptr<Store>> NewStore(const std::string& dir, StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the delayed writer without a last write (Close() writes).
  ~Store();

  // Rewrites "products.json" and then "history.json" now: the list is taken
  // under the store lock with the journal's mark, the encoding is streamed to
  // the disk outside it under the save lock, then the journal keeps only what
  // came after the mark.
  Status persist();
  // Rewrites "history.json" alone; the journal is kept whole.
  Status persistHistory();
  // Stops the delayed writer (a running rewrite finishes) and waits until
  // every journaled change is on disk; later calls do nothing. The snapshot
  // files are not rewritten: the journals are bounded, so the next open
  // replays them quickly, while a rewrite here would cost a whole file.
  void Close();
  // The process's last word after Close(): waits until every journaled change
  // is on disk and runs `end` (which must not return to the caller's work,
  // e.g. _exit) with the save and store locks held, so no change made after
  // this can be answered.
  void WriteAndEndHolding(const std::function<void()>& end);

  // Batches: while the calling thread has one open, its changes do not wait
  // for the disk one by one.
  void BeginBatch();
  // Closes one batch of the calling thread; when it was the thread's last,
  // waits until every change journaled so far is on disk. Answers the first
  // failure (kNotSaved).
  Status endBatch();
  void EndBatch() { (void)endBatch(); }

  // Closes its batch on every way out. Thread-compatible.
  class Batch {
   public:
    explicit Batch(Store& s) : s_(&s) { s.BeginBatch(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      if (s_) s_->EndBatch();
    }
    // Ends the batch now and answers endBatch(); later calls answer OK.
    Status close() {
      Store* s = s_;
      s_ = nullptr;
      return s ? s->endBatch() : Status::OK();
    }

   private:
    Store* s_;
  };
  Batch batch() { return Batch(*this); }

  // Look-ups.
  // Live product, deep copy with hasSnapshot set.
  std::optional<Product> Get(std::string_view id);
  // Live or trashed, shallow copy, hasSnapshot not set.
  std::optional<Product> GetAny(std::string_view id);
  // The stored record of a live (or, by reach, trashed) product in scope; null
  // when there is none. Another owner's record reads as missing.
  ProductEntry Find(std::string_view id, const Scope& scope, Reach reach = Reach::kLive);
  bool HasSnapshot(std::string_view id);
  // Live products in scope, stable-sorted by createdAt text ascending.
  std::vector<ProductEntry> ListScopedRefs(const Scope& scope);
  std::vector<Product> ListScoped(const Scope& scope);  // copies with hasSnapshot
  std::vector<SlimProduct> ListScopedSlim(const Scope& scope);
  // ListScopedRefs taken at change counter `seq` (ChangeLog: every change of a
  // record or its undo snapshot counts), with the records changed after
  // `since` when the log still reaches back that far (`known`). When nothing
  // changed since then nothing is listed.
  struct ScopedChanges {
    uint64_t seq = 0;
    bool known = false;
    std::vector<ProductEntry> entries;
    std::vector<std::pair<std::string, std::string>> changed;  // id, owner at the change
  };
  ScopedChanges ListScopedSince(const Scope& scope, std::optional<uint64_t> since);
  // A part of ListScopedRefs: at most `limit` entries (0: all) after the one
  // of id `after` (empty: from the start; an id not listed: none). Reads only
  // the records it answers, and every one when the total is asked for.
  struct ScopedPart {
    uint64_t seq = 0;  // the change counter, as ScopedChanges::seq
    std::vector<ProductEntry> entries;
    bool more = false;  // entries follow the last one answered
    size_t total = 0;   // of the whole list, when asked for
  };
  ScopedPart ListScopedPart(const Scope& scope, std::string_view after, size_t limit, bool total);
  // Differs between two openings of the store, so a counter of an earlier
  // run is never taken for one of this run.
  const std::string& changeEpoch() const { return epoch_; }
  // Trashed products in scope, stable-sorted by deletedAt text descending.
  std::vector<ProductEntry> ListTrashRefs(const Scope& scope);
  std::vector<Product> ListTrashScoped(const Scope& scope);  // copies with hasSnapshot
  // The live products of exactly that owner in an upload queue status
  // (inUploadQueue), in the order of ListScopedRefs; through the queue index,
  // so the cost follows the owner's queue, not the library.
  std::vector<ProductEntry> ListQueuedRefs(const std::string& owner);
  // First live product in list order of exactly that owner, platform and item
  // id (no administrator exception); none when platform or item id is empty.
  std::optional<Product> FindBySource(std::string_view owner, std::string_view platform, std::string_view itemId);
  std::set<std::string> ProductIDSet();
  // For each id that is live and in scope, a copy of its logistics.
  std::map<std::string, std::optional<std::vector<LogisticsChannel>>> LogisticsForIDs(
      const std::vector<std::string>& ids, const Scope& scope);
  size_t Count();

  // Changes. Each that answers a Status or Result answers whether the change
  // reached the disk: a failed write is Code::kNotSaved with the text that
  // names the file (NotSaved); the change then stays in memory and the file's
  // next write (any later change) or the next rewrite carries it. Inside an
  // open batch the write is the batch's, answered by endBatch().
  // Appends; fills id (new UUID) and createdAt when empty, sets updatedAt;
  // answers the stored record.
  Result<Product> Add(Product p);
  // The write-back of an edited product; false when the id is unknown.
  bool replaceCollected(Product p, const std::optional<SourceReview>& fresh);
  bool Replace(Product p) { return replaceCollected(std::move(p), std::nullopt); }
  void Snapshot(const Product& before);
  std::optional<Product> PopSnapshot(std::string_view id);
  // The one edit operation for later work: finds the product (scope and reach
  // of `how`; missing or out of scope: kNotFound "商品不存在"), takes the undo
  // snapshot when `how.undoable`, runs `change` on a copy of the record as
  // stored, writes it back and signals, all under one hold of the lock.
  // Answers a deep copy of the result with hasSnapshot set, or kNotSaved.
  Result<Product> Edit(std::string_view id, const EditSpec& how, const EditFn& change);
  // Edit() answering the stored record and its encoding instead of a copy, for
  // an answer written from the bytes the journal wrote. A record left as its
  // bytes is decoded for the change only; its snapshot keeps the bytes.
  Result<EditedRecord> EditRecord(std::string_view id, const EditSpec& how, const EditFn& change);
  // Undo of a live product in scope: kNotFound "商品不存在" when there is none,
  // kConflict "暂无可还原的修改记录" without a snapshot. Restores only the
  // undoable members (restoreUndoable), consumes the snapshot, writes back like
  // replaceCollected. Answers a deep copy (hasSnapshot false).
  Result<Product> Undo(std::string_view id, const Scope& scope);
  // Moves to the trash (a trashed product gets a new deletedAt); updatedAt kept.
  // kNotFound for an unknown id.
  Status Delete(std::string_view id);
  // Takes a trashed product out of the trash; updatedAt now. kNotFound when
  // there is no such product in the trash.
  Status RestoreTrash(std::string_view id);
  // Removes the trashed products in scope for good (with their snapshots) and
  // answers exactly the removed records, in list order (or kNotSaved).
  Result<std::vector<Product>> EmptyTrashScoped(const Scope& scope);
  // Removes every product (trashed included) and folder of the owner; answers
  // the number of products removed.
  size_t DeleteByOwner(const std::string& owner);

  // Runs f(LockedStore&) under the store lock and answers its result; the
  // files f had saved are written after the lock is released. f must not call
  // any Store operation. For reads, and for changes whose write nobody is
  // told of (WithLockWritten answers it).
  template <class F>
  auto WithLock(F&& f) {
    Status ignored;
    return withLockQueued(std::forward<F>(f), ignored, false);
  }
  // WithLock that also answers in `written` whether the changes f made reached
  // the disk (kNotSaved as for the changes above), together with every change
  // kept after a failed write: that one is written now, also when f changed
  // nothing, so no answer of success stands on a change that is not on disk
  // (changes another thread has not tried to write yet are its own).
  template <class F>
  auto WithLockWritten(F&& f, Status& written) {
    return withLockQueued(std::forward<F>(f), written, true);
  }

  // The most recent failed write among the store files whose last write
  // failed; none when every file's last write succeeded.
  std::optional<WriteError> lastWriteError() const;

  // The collection lock (collection intake only): take it before the store lock.
  std::mutex& collectionMutex() { return collectionMu_; }

  StoreWrites writes() const;
  const std::string& dir() const { return dir_; }

  // Waits until the decoder threads have decoded every record left undecoded
  // at open and finished (migrations counted and written, records that do not
  // decode taken out); at once when there were none or they were stopped.
  void WaitDecoded();

 private:
  friend class LockedStore;
  Store(std::string dir, StoreOptions options);

  // One store file encoded under the store lock and written outside it.
  // Thread-safe: fields guarded as marked.
  struct FileSlot {
    explicit FileSlot(std::string n) : name(std::move(n)) {}
    const std::string name;
    uint64_t queued = 0;   // GUARDED_BY(Store::mu_): number of the latest encoding
    std::string bytes;     // GUARDED_BY(Store::mu_): that encoding, until a writer takes it
    std::mutex writeMu;    // held for a whole write of the file; taken before Store::mu_
    uint64_t written = 0;  // GUARDED_BY(writeMu): number of the encoding last written or tried
    Status lastStatus;     // GUARDED_BY(writeMu): that write's result
  };

  // Writes what a hold of the lock queued, once it is released. Thread-compatible.
  struct PendingFiles {
    Store& s;
    const LockedStore::Queued& queued;
    Status& written;
    bool everything;
    ~PendingFiles() { written = s.writeQueued(queued, everything); }
  };

  template <class F>
  auto withLockQueued(F&& f, Status& written, bool everything) {
    LockedStore::Queued queued;
    // Destroyed after the lock below is released.
    PendingFiles pending{*this, queued, written, everything};
    std::lock_guard<std::mutex> lock(mu_);
    LockedStore l(*this, queued);
    return f(l);
  }

  Status load();  // store_load.cpp
  // Runs the load migrations (options_.migrations) on the records decoded
  // now and sets them up for the records decoded later. Before sharing.
  void beginMigrations();  // store_decode.cpp
  // REQUIRES: not shared yet. Starts the decoder threads, or finishes at
  // once when no record is left undecoded.
  void startDecoders();  // store_decode.cpp
  // One decoder thread's loop; the last to end runs finishDecoding().
  void decodeLoop();      // store_decode.cpp
  void finishDecoding();  // store_decode.cpp
  void stopDecoders();    // store_decode.cpp
  // Opens the journals and applies them over the loaded files (store_journal.cpp).
  Status replayJournals();
  Status replayLegacyHistory();
  // Writes what the old snapshot journal held into "history.json" and empties
  // it; on failure logs and leaves it for persist().
  void foldLegacyHistory();
  // REQUIRES: historySaveMu_ held, mu_ not held.
  Status writeHistoryLocked();
  // REQUIRES: mu_ not held. Waits for a journal entry, records the result.
  Status waitEntry(Journal& j, uint64_t seq, std::string_view file);
  // Offers a rewrite when the journal passed its bound.
  void checkBounds();
  bool productsDue() const;
  // The delayed writer's job: the rewrite once the journal passed its bound.
  Status rewriteDue();
  bool batchOpenOnThisThread() const;
  void startWriter();                     // store_flush.cpp
  void noteWrite(std::string_view file);  // store_flush.cpp
  // Records the result of a write of `file` for lastWriteError().
  void noteResult(std::string_view file, const Status& st);  // store_flush.cpp
  // REQUIRES: mu_ held. Answer the encoding's number (0: nothing queued).
  Result<uint64_t> saveFoldersLocked();  // store_flush.cpp
  // REQUIRES: mu_ not held. Writes each file whose queued encoding number in
  // `q` is not on disk yet (`everything`: and every journal entry appended
  // before); answers the first failure.
  Status writeQueued(const LockedStore::Queued& q, bool everything);  // store_flush.cpp
  Status writeSlot(FileSlot& f, uint64_t upTo);                       // store_flush.cpp
  void rebuildIndexLocked();
  // REQUIRES: mu_ held. ListScopedRefs' body.
  std::vector<ProductEntry> listScopedLocked(const Scope& scope);
  // REQUIRES: mu_ held. Counts a change of the record or snapshot `id`.
  void noteChangeLocked(const std::string& id);
  // A copy of `stored` for an edit to change, made in a record an earlier
  // edit replaced when one is spare (RecordPool, store.cpp).
  std::shared_ptr<Product> editableCopy(const Product& stored);
  // REQUIRES: mu_ held. Makes createdOrder_ the order of products_ now.
  void ensureCreatedOrderLocked();
  std::string nowText() const { return formatRFC3339(options_.clock->now()); }

  std::mutex collectionMu_;
  std::mutex saveMu_;         // held for a whole rewrite; taken before historySaveMu_
  std::mutex historySaveMu_;  // held for a whole write of "history.json"
  std::mutex mu_;             // guards everything below, except as marked

  const std::string dir_;
  const StoreOptions options_;

  std::vector<ProductRef> products_;                 // GUARDED_BY(mu_), added order
  std::unordered_map<std::string, size_t> idIndex_;  // GUARDED_BY(mu_)
  QueueIndex queueIndex_;                            // GUARDED_BY(mu_)
  // Positions in products_ by createdAt text, then position: the live list's
  // order, kept between lists. Each list checks it in one pass and sorts it
  // again only when a change broke it. GUARDED_BY(mu_)
  std::vector<uint32_t> createdOrder_;
  uint64_t removals_ = 0;        // GUARDED_BY(mu_): removeIf calls, for the rewrite
  std::vector<Folder> folders_;  // GUARDED_BY(mu_)
  // One undo snapshot per id; immutable like the records, so a rewrite takes
  // pointers.
  std::map<std::string, ProductRef> history_;  // GUARDED_BY(mu_)
  ChangeLog changes_;                          // GUARDED_BY(mu_)
  const std::string epoch_;

  // Set before the store is shared, constant afterwards; internally locked.
  std::unique_ptr<Journal> productsJournal_;
  // An older build's snapshot journal not folded yet (null: none).
  // GUARDED_BY(historySaveMu_) once the store is shared.
  std::unique_ptr<Journal> legacyHistory_;
  // Sizes of the snapshot files as last read or written, for the bounds.
  std::atomic<uint64_t> productsFileBytes_{0};
  std::atomic<uint64_t> historyFileBytes_{0};

  FileSlot foldersFile_{"folders.json"};

  mutable std::mutex errorsMu_;                   // leaf lock: nothing is taken while it is held
  std::map<std::string, WriteError> failing_;     // GUARDED_BY(errorsMu_): by file
  std::map<std::string, uint64_t> failingOrder_;  // GUARDED_BY(errorsMu_): when each failed
  uint64_t failures_ = 0;                         // GUARDED_BY(errorsMu_)

  std::atomic<int64_t> productWrites_{0};
  std::atomic<int64_t> historyWrites_{0};
  std::atomic<int64_t> folderWrites_{0};

  // The mapping of "products.json" that undecoded records read from (null:
  // none left at open), and the file as mapped; set before sharing.
  std::shared_ptr<RecordSource> source_;
  std::string_view sourceBytes_;
  // The load migrations of this opening (store_decode.cpp); set before
  // sharing, shared with the records that run them when decoded.
  struct MigrationRun;
  std::shared_ptr<MigrationRun> migrationRun_;

  // The decoder threads: the list as it stood when they started, and the
  // next position to take; constant while they run.
  std::vector<ProductRef> decodeList_;
  std::atomic<size_t> decodeNext_{0};
  std::atomic<size_t> decodersLeft_{0};
  std::atomic<bool> stopDecoding_{false};
  std::vector<std::thread> decoders_;  // started before sharing, joined by stopDecoders()
  std::mutex decodedMu_;               // leaf lock
  std::condition_variable decodedCv_;
  bool decodeDone_ = false;  // GUARDED_BY(decodedMu_)

  // Where records made by editableCopy go back once nobody holds them.
  const std::shared_ptr<RecordPool> pool_;

  // Runs rewriteDue(); signalled when a journal passed its bound.
  DelayedWriter writer_;
};

}  // namespace kelo
