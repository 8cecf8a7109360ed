// The store's journals: the entries of each change, their replay at open, and
// the rewrites of the snapshot files that restart them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "back/library/record_json.h"
#include "back/library/snapshot_reader.h"
#include "back/library/store.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// A journal is rewritten into its snapshot file once it holds a quarter of
// that file: replay at open then costs at most a quarter more than reading
// the snapshot, and the rewrites write at most five bytes per journaled byte.
// The floor keeps a small library from rewriting on every few changes.
constexpr uint64_t kJournalBoundFloor = uint64_t{64} << 20;

// Records copied per hold of the store lock by a rewrite: touching a record's
// count is a cache miss on a large library, so one hold for all of them can
// take tens of milliseconds; a thousand keeps each hold to a few.
constexpr size_t kCopyChunk = 1000;
// Records written from the mapping between two releases of its pages: whole
// pages to hand back, a bounded stretch resident meanwhile.
constexpr size_t kReleaseEvery = 64;

// The snapshot files' stretches handed to the disk as they are written
// (ReplaceOptions::writeBehind): a gigabyte left dirty until the final flush
// kept the journal's flushes of the edits meanwhile waiting up to a second,
// and a journal flush that arrives during one stretch's still waits for it:
// 512 KB takes about a millisecond, 2 MB took 3–30 on a shared disk.
constexpr uint64_t kWriteBehind = uint64_t{512} << 10;

uint64_t journalBound(uint64_t snapshotBytes, const StoreOptions& o) {
  return std::max(o.journalBoundFloor ? o.journalBoundFloor : kJournalBoundFloor, snapshotBytes / 4);
}

// The members naming an entry's kind. "put"/"del" change a record; "hput"/
// "hdel" its undo snapshot, in the same journal, so an undoable edit is made
// durable with one flush. A journal written before kept snapshots in
// "history.journal" as "put"/"del"; it is still read (replayLegacyHistory).
constexpr std::string_view kPut = "put";
constexpr std::string_view kDel = "del";
constexpr std::string_view kSnapshotPut = "hput";
constexpr std::string_view kSnapshotDel = "hdel";
// Some members of a stored record: {"set":{"id":…,"status":…,…}}.
constexpr std::string_view kSet = "set";

// The record's JSON where it is at hand without encoding: its bytes while
// left undecoded, or those its journaling kept (held by `hold`); empty
// otherwise.
std::string_view storedEncoding(const ProductRef& p, std::shared_ptr<const RecordJson>& hold) {
  if (std::string_view bytes = p.undecodedBytes(); !bytes.empty()) return bytes;
  hold = p->journaled.get();
  return hold ? std::string_view(hold->bytes) : std::string_view();
}

// Appends the record's JSON: the bytes at hand (storedEncoding) unless they
// hold a line break, which would cut the journal's line (our own encoding
// never does); else its encoding, kept on the record when `how.keep`.
Status appendRecord(std::string& out, const ProductRef& p, const KeepEncoding& how) {
  if (std::string_view bytes = p.undecodedBytes(); !bytes.empty()) {
    if (bytes.find('\n') == std::string_view::npos) {
      out += bytes;
      return Status::OK();
    }
  } else if (std::shared_ptr<const RecordJson> kept = p->journaled.get()) {
    out += kept->bytes;
    return Status::OK();
  }
  // A record left as its bytes is decoded for this alone, not kept.
  std::shared_ptr<const Product> record = p.transient();
  if (!how.keep) {
    json::Writer w(out);
    json::encode(w, *record);
    w.flush();
    return w.status();
  }
  // The members the edit left as they were are copied from the JSON kept
  // with the record it was made from.
  std::shared_ptr<const RecordJson> basis;
  if (how.from && how.from.undecodedBytes().empty()) basis = how.from->journaled.get();
  auto made = std::make_shared<RecordJson>();
  if (Status st = encodeRecordJson(*record, *made, basis ? how.from.get() : nullptr, basis.get()); !st.ok()) return st;
  out += record->journaled.keep(std::move(made))->bytes;
  return Status::OK();
}

Journal::Encode putEntry(std::string_view key, ProductRef p, KeepEncoding keep = {}) {
  return [key, p = std::move(p), keep = std::move(keep)](std::string& out) -> Status {
    out += "{\"";
    out += key;
    out += "\":";
    if (Status st = appendRecord(out, p, keep); !st.ok()) return st;
    out += '}';
    return Status::OK();
  };
}

// Writes the members of a record whose keys are named, empty ones too: replay
// decodes them over the stored record, where a left-out member would stay.
struct NamedMembers {
  json::Writer& w;
  const std::vector<std::string_view>& names;
  template <class M>
  void operator()(std::string_view key, const M& m, unsigned = json::kNoFlags) const {
    if (key == "id" || std::find(names.begin(), names.end(), key) == names.end()) return;
    w.key(key);
    json::encode(w, m);
  }
};

Journal::Encode membersEntry(ProductRef p, std::vector<std::string_view> names) {
  return [p = std::move(p), names = std::move(names)](std::string& out) -> Status {
    json::Writer w(out);
    w.beginObject();
    w.key(kSet);
    w.beginObject();
    w.key("id");
    w.string(p->id);
    Product::fields(*p, NamedMembers{w, names});
    w.endObject();
    w.endObject();
    w.flush();
    return w.status();
  };
}

Journal::Encode delEntry(std::string_view key, std::string id) {
  return [key, id = std::move(id)](std::string& out) -> Status {
    json::Writer w(out);
    w.beginObject();
    w.key(key);
    w.string(id);
    w.endObject();
    w.flush();
    return w.status();
  };
}

// One replayed entry.
struct Entry {
  enum Kind { kRecordPut, kRecordDel, kSnapshotPut, kSnapshotDel, kRecordSet } kind = kRecordPut;
  Product record;       // of a put
  std::string id;       // of a del or a set
  json::Value members;  // of a set: the object with the id
};

Status decodeEntry(std::string_view value, Entry& e) {
  Result<json::Value> v = json::parse(value);
  if (!v.ok()) return v.status();
  if (!v->is_object()) return Invalid("不是 put 或 del");
  for (std::string_view key : {kPut, kSnapshotPut}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    e.kind = key == kPut ? Entry::kRecordPut : Entry::kSnapshotPut;
    if (Status st = json::decode(*it, e.record); !st.ok()) return st;
    e.record.hasSnapshot = false;
    if (e.record.id.empty()) return Invalid("记录缺少 id");
    return Status::OK();
  }
  if (auto it = v->find(kSet); it != v->end()) {
    auto id = it->is_object() ? it->find("id") : it->end();
    if (!it->is_object() || id == it->end() || !id->is_string() || id->get<std::string>().empty())
      return Invalid("记录缺少 id");
    e.kind = Entry::kRecordSet;
    e.id = id->get<std::string>();
    e.members = std::move(*it);
    return Status::OK();
  }
  for (std::string_view key : {kDel, kSnapshotDel}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) continue;
    e.kind = key == kDel ? Entry::kRecordDel : Entry::kSnapshotDel;
    e.id = it->get<std::string>();
    return Status::OK();
  }
  return Invalid("不是 put 或 del");
}

// Hands the encoder's chunks to a streamed replace; keeps the first failure.
class ChunkAdapter : public json::Sink {
 public:
  explicit ChunkAdapter(const ChunkSink& sink) : sink_(sink) {}
  void write(std::string_view bytes) override {
    bytes_ += bytes.size();
    if (failed_.ok()) failed_ = sink_(bytes);
  }
  const Status& failed() const { return failed_; }
  uint64_t bytes() const { return bytes_; }

 private:
  const ChunkSink& sink_;
  Status failed_;
  uint64_t bytes_ = 0;
};

// The store files' replace (as writeFileAtomic), streamed. `mapped`: the
// old file may be mapped, so the rename frees it (it is not cut).
Status replaceStoreFile(const std::string& path, uint64_t& bytes, bool mapped,
                        const std::function<void(json::Writer& w)>& encode) {
  ReplaceOptions o;
  o.flush = Flush::kRequired;
  o.keepTempAfterFailedRename = true;
  o.logFailures = true;
  o.writeBehind = kWriteBehind;
  o.cutReplacedGradually = !mapped;
  return replaceFileStreamed(
      path,
      [&](const ChunkSink& sink) {
        ChunkAdapter a(sink);
        Status encoded;
        {
          json::Writer w(a);
          encode(w);
          w.flush();
          encoded = w.status();
        }
        bytes = a.bytes();
        return encoded.ok() ? a.failed() : encoded;
      },
      o);
}

// The records are in the file now: the JSON their edits kept is let go, or
// every record edited since the start would hold its record twice.
void dropKeptJson(const std::vector<ProductRef>& list) {
  for (const ProductRef& p : list)
    if (p.undecodedBytes().empty()) p->journaled.drop();
}

}  // namespace

// ---- entries, under the store lock ----

// Every change passes here, so the change log sees each one.
void LockedStore::journalPut(const ProductRef& p, const KeepEncoding& keep) {
  queued_.productsEntry = s_.productsJournal_->append(putEntry(kPut, p, keep));
  s_.changes_.note(p.id(), p.owner());
}

void LockedStore::journalMembers(const ProductRef& p, std::vector<std::string_view> members) {
  queued_.productsEntry = s_.productsJournal_->append(membersEntry(p, std::move(members)));
  s_.changes_.note(p.id(), p.owner());
}

void LockedStore::journalDel(const std::string& id) {
  s_.noteChangeLocked(id);  // before the record leaves the index
  queued_.productsEntry = s_.productsJournal_->append(delEntry(kDel, id));
}

// Callers queue a snapshot before the change it belongs to, so a journal cut
// between the two holds the snapshot alone, which undoes nothing.
void LockedStore::historyPut(const ProductRef& snapshot) {
  queued_.productsEntry = s_.productsJournal_->append(putEntry(kSnapshotPut, snapshot));
  s_.noteChangeLocked(snapshot.id());
}

void LockedStore::historyDel(const std::string& id) {
  queued_.productsEntry = s_.productsJournal_->append(delEntry(kSnapshotDel, id));
  s_.noteChangeLocked(id);
}

// ---- replay ----

Status Store::replayJournals() {
  // Not shared yet: no lock. The old snapshot journal first: everything in it
  // is older than any snapshot entry of the products journal.
  if (Status st = replayLegacyHistory(); !st.ok()) return st;
  // Removed records are left as holes and dropped at the end, so a journal of
  // many removals stays linear.
  bool holes = false;
  Result<std::unique_ptr<Journal>> products =
      Journal::open(joinPath(dir_, "products.journal"), [&](std::string_view value) -> Status {
        Entry e;
        if (Status st = decodeEntry(value, e); !st.ok()) return st;
        switch (e.kind) {
          case Entry::kSnapshotPut: {
            auto ref = std::make_shared<const Product>(std::move(e.record));
            history_[ref->id] = ref;
            return Status::OK();
          }
          case Entry::kSnapshotDel:
            history_.erase(e.id);
            return Status::OK();
          case Entry::kRecordDel: {
            auto it = idIndex_.find(e.id);
            if (it != idIndex_.end()) {
              products_[it->second] = nullptr;
              idIndex_.erase(it);
              holes = true;
            }
            return Status::OK();
          }
          case Entry::kRecordSet: {
            // A record removed later has its del after this entry.
            auto it = idIndex_.find(e.id);
            if (it == idIndex_.end() || !products_[it->second]) return Status::OK();
            const ProductRef& stored = products_[it->second];
            Product next;
            if (std::string_view bytes = stored.undecodedBytes(); !bytes.empty()) {
              // Decoded alone, without the migrations, which then run on
              // the result as on every replayed record. One that does not
              // decode stays as it is, to be taken out with its kind.
              if (!decodeRecordBytes(bytes, next).ok()) return Status::OK();
            } else {
              next = *stored;
            }
            if (Status st = json::decode(e.members, next); !st.ok()) return st;
            next.id = e.id;
            next.hasSnapshot = false;
            products_[it->second] = std::make_shared<const Product>(std::move(next));
            return Status::OK();
          }
          case Entry::kRecordPut:
            break;
        }
        auto ref = std::make_shared<const Product>(std::move(e.record));
        auto [it, fresh] = idIndex_.try_emplace(ref->id, products_.size());
        if (fresh)
          products_.push_back(ref);
        else
          products_[it->second] = ref;
        return Status::OK();
      });
  if (!products.ok()) return products.status();
  if (holes) {
    std::erase(products_, nullptr);
    rebuildIndexLocked();
  }
  productsJournal_ = std::move(*products);
  foldLegacyHistory();
  return Status::OK();
}

Status Store::replayLegacyHistory() {
  // Opening would create it; a folder this build started never has one.
  struct stat st {};
  if (::stat(joinPath(dir_, "history.journal").c_str(), &st) != 0) return Status::OK();
  Result<std::unique_ptr<Journal>> history =
      Journal::open(joinPath(dir_, "history.journal"), [&](std::string_view value) -> Status {
        Entry e;
        if (Status st = decodeEntry(value, e); !st.ok()) return st;
        if (e.kind == Entry::kRecordPut) {
          auto ref = std::make_shared<const Product>(std::move(e.record));
          history_[ref->id] = ref;
        } else if (e.kind == Entry::kRecordDel) {
          history_.erase(e.id);
        } else {
          return Invalid("不是 put 或 del");
        }
        return Status::OK();
      });
  if (!history.ok()) return history.status();
  legacyHistory_ = std::move(*history);
  return Status::OK();
}

void Store::foldLegacyHistory() {
  if (!legacyHistory_) return;
  // Its effects go into "history.json", then it is emptied; nothing appends
  // to it any more. Until both are done every open replays it again first,
  // which is harmless only while the products journal still holds every
  // snapshot entry made since: so a rewrite that failed to fold it leaves
  // that journal whole (persist).
  if (legacyHistory_->bytes() == 0 ||
      (persistHistory().ok() && legacyHistory_->restartAfter(legacyHistory_->mark()).ok())) {
    legacyHistory_.reset();
    return;
  }
  logf("【保存失败】history.journal 未能并入 history.json，下次写入时再试");
}

// ---- rewrites ----

Status Store::persist() {
  std::lock_guard<std::mutex> save(saveMu_);
  // Copied a chunk per hold. A record replaced or added after the mark is in
  // the journal after it too, so the newer copy is harmless (replay is per
  // id); a removal shifts positions, so the copy starts again with a new mark.
  std::vector<ProductRef> list;
  uint64_t mark = 0;
  for (int attempt = 0;; ++attempt) {
    list.clear();
    uint64_t removals = 0;
    bool whole = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (productsJournal_) mark = productsJournal_->mark();
      removals = removals_;
      // After a few restarts under steady removals: one hold for all.
      const size_t n = attempt < 3 ? std::min(products_.size(), kCopyChunk) : products_.size();
      list.reserve(products_.size());
      list.insert(list.end(), products_.begin(), products_.begin() + static_cast<ptrdiff_t>(n));
    }
    for (;;) {
      // Lets a waiting request take the lock before the next chunk.
      std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mu_);
      if (removals_ != removals) {
        whole = false;
        break;
      }
      if (list.size() >= products_.size()) break;
      const size_t n = std::min(products_.size() - list.size(), kCopyChunk);
      auto from = products_.begin() + static_cast<ptrdiff_t>(list.size());
      list.insert(list.end(), from, from + static_cast<ptrdiff_t>(n));
    }
    if (whole) break;
  }
  // The records are immutable: encoding them outside the store lock is safe.
  uint64_t bytes = 0;
  Status st = replaceStoreFile(joinPath(dir_, "products.json"), bytes, true, [&](json::Writer& w) {
    w.beginArray();
    // The mapped pages read for the copy go back to the page cache a few
    // records at a time, as the decoders left them.
    const char* lo = nullptr;
    const char* hi = nullptr;
    size_t spans = 0;
    for (const ProductRef& p : list) {
      // Nothing kept decoded, so nothing changed: its bytes are its encoding.
      if (std::string_view bytes = p.undecodedBytes(); !bytes.empty()) {
        w.raw(bytes);
        if (!lo || bytes.data() < lo) lo = bytes.data();
        if (!hi || bytes.data() + bytes.size() > hi) hi = bytes.data() + bytes.size();
        if (++spans % kReleaseEvery == 0) {
          releaseMappedPages(std::string_view(lo, static_cast<size_t>(hi - lo)));
          lo = hi = nullptr;
        }
      } else if (std::shared_ptr<const RecordJson> kept = p->journaled.get()) {
        w.raw(kept->bytes);
      } else {
        json::encode(w, *p);
      }
    }
    if (lo) releaseMappedPages(std::string_view(lo, static_cast<size_t>(hi - lo)));
    w.endArray();
  });
  if (st.ok()) dropKeptJson(list);
  list.clear();
  noteResult("products.json", st);
  if (!st.ok()) {
    logf("【保存失败】products.json 落盘失败：{}", st.message());
    return st;
  }
  productsFileBytes_ = bytes;
  noteWrite("products.json");
  if (options_.afterSnapshotRename) options_.afterSnapshotRename("products.json");
  // The journal holds the snapshots' entries too: it restarts only once
  // "history.json" stands for the mark as well (copied after it was taken).
  {
    std::lock_guard<std::mutex> history(historySaveMu_);
    if (Status h = writeHistoryLocked(); !h.ok()) return h;
    if (legacyHistory_) {
      if (Status r = legacyHistory_->restartAfter(legacyHistory_->mark()); !r.ok()) {
        logf("【保存失败】history.journal 重写失败：{}", r.message());
        return Status::OK();
      }
      legacyHistory_.reset();
    }
  }
  if (productsJournal_)
    if (Status r = productsJournal_->restartAfter(mark); !r.ok())
      logf("【保存失败】products.journal 重写失败：{}", r.message());
  return Status::OK();
}

Status Store::persistHistory() {
  std::lock_guard<std::mutex> save(historySaveMu_);
  return writeHistoryLocked();
}

Status Store::writeHistoryLocked() {
  // A chunk per hold, resumed after the last id copied: the map stays sorted.
  // Replay applies the journal's snapshot entries over the file in order, so
  // a file newer than some of them is still read right.
  std::vector<ProductRef> list;
  for (bool first = true;; first = false) {
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = first ? history_.begin() : history_.upper_bound(list.back()->id);
    size_t n = 0;
    for (; it != history_.end() && n < kCopyChunk; ++it, ++n) list.push_back(it->second);
    if (it == history_.end()) break;
  }
  uint64_t bytes = 0;
  // The form of ProductHistory: id → a list of one snapshot, ids in byte order.
  Status st = replaceStoreFile(joinPath(dir_, "history.json"), bytes, false, [&](json::Writer& w) {
    w.beginObject();
    for (const ProductRef& p : list) {
      w.key(p.id());
      w.beginArray();
      // A snapshot left as its bytes stays so.
      std::shared_ptr<const RecordJson> kept;
      if (std::string_view bytes = storedEncoding(p, kept); !bytes.empty())
        w.raw(bytes);
      else
        json::encode(w, *p);
      w.endArray();
    }
    w.endObject();
  });
  if (st.ok()) dropKeptJson(list);
  list.clear();
  noteResult("history.json", st);
  if (!st.ok()) {
    logf("【保存失败】history.json 落盘失败：{}", st.message());
    return st;
  }
  historyFileBytes_ = bytes;
  noteWrite("history.json");
  if (options_.afterSnapshotRename) options_.afterSnapshotRename("history.json");
  return Status::OK();
}

bool Store::productsDue() const {
  return productsJournal_ && productsJournal_->bytes() > journalBound(productsFileBytes_ + historyFileBytes_, options_);
}

void Store::checkBounds() {
  if (productsDue()) writer_.signal();
}

Status Store::rewriteDue() { return productsDue() ? persist() : Status::OK(); }

}  // namespace kelo
