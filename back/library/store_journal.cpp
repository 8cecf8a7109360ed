// The store's journals: the entries of each change, their replay at open, and
// the rewrites of the snapshot files that restart them.
#include <algorithm>
#include <chrono>
#include <thread>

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

uint64_t journalBound(uint64_t snapshotBytes, const StoreOptions& o) {
  return std::max(o.journalBoundFloor ? o.journalBoundFloor : kJournalBoundFloor, snapshotBytes / 4);
}

Journal::Encode putEntry(ProductRef p) {
  return [p = std::move(p)]() -> Result<std::string> {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("put");
    json::encode(w, *p);
    w.endObject();
    w.flush();
    if (!w.status().ok()) return w.status();
    return out;
  };
}

Journal::Encode delEntry(std::string id) {
  return [id = std::move(id)]() -> Result<std::string> {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("del");
    w.string(id);
    w.endObject();
    w.flush();
    return out;
  };
}

// One replayed entry: the record of a put (with `isPut` true) or the id of a del.
Status decodeEntry(std::string_view value, bool& isPut, Product& record, std::string& id) {
  Result<json::Value> v = json::parse(value);
  if (!v.ok()) return v.status();
  if (v->is_object() && v->contains("put")) {
    isPut = true;
    if (Status st = json::decode((*v)["put"], record); !st.ok()) return st;
    record.hasSnapshot = false;
    if (record.id.empty()) return Invalid("记录缺少 id");
    return Status::OK();
  }
  if (v->is_object() && v->contains("del") && (*v)["del"].is_string()) {
    isPut = false;
    id = (*v)["del"].get<std::string>();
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

// The store files' replace (as writeFileAtomic), streamed.
Status replaceStoreFile(const std::string& path, uint64_t& bytes, const std::function<void(json::Writer& w)>& encode) {
  ReplaceOptions o;
  o.flush = Flush::kRequired;
  o.keepTempAfterFailedRename = true;
  o.logFailures = true;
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

}  // namespace

// ---- entries, under the store lock ----

// Every change passes here, so the change log sees each one.
void LockedStore::journalPut(const ProductRef& p) {
  queued_.productsEntry = s_.productsJournal_->append(putEntry(p));
  s_.changes_.note(p->id, p->owner);
}

void LockedStore::journalDel(const std::string& id) {
  s_.noteChangeLocked(id);  // before the record leaves the index
  queued_.productsEntry = s_.productsJournal_->append(delEntry(id));
}

void LockedStore::historyPut(const ProductRef& snapshot) {
  queued_.historyEntry = s_.historyJournal_->append(putEntry(snapshot));
  s_.noteChangeLocked(snapshot->id);
}

void LockedStore::historyDel(const std::string& id) {
  queued_.historyEntry = s_.historyJournal_->append(delEntry(id));
  s_.noteChangeLocked(id);
}

// ---- replay ----

Status Store::replayJournals() {
  // Not shared yet: no lock. Removed records are left as holes and dropped at
  // the end, so a journal of many removals stays linear.
  bool holes = false;
  Result<std::unique_ptr<Journal>> products =
      Journal::open(joinPath(dir_, "products.journal"), [&](std::string_view value) -> Status {
        bool isPut = false;
        Product record;
        std::string id;
        if (Status st = decodeEntry(value, isPut, record, id); !st.ok()) return st;
        if (!isPut) {
          auto it = idIndex_.find(id);
          if (it != idIndex_.end()) {
            products_[it->second] = nullptr;
            idIndex_.erase(it);
            holes = true;
          }
          return Status::OK();
        }
        auto ref = std::make_shared<const Product>(std::move(record));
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

  Result<std::unique_ptr<Journal>> history =
      Journal::open(joinPath(dir_, "history.journal"), [&](std::string_view value) -> Status {
        bool isPut = false;
        Product record;
        std::string id;
        if (Status st = decodeEntry(value, isPut, record, id); !st.ok()) return st;
        if (isPut) {
          auto ref = std::make_shared<const Product>(std::move(record));
          history_[ref->id] = ref;
        } else {
          history_.erase(id);
        }
        return Status::OK();
      });
  if (!history.ok()) return history.status();
  historyJournal_ = std::move(*history);
  return Status::OK();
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
  Status st = replaceStoreFile(joinPath(dir_, "products.json"), bytes, [&](json::Writer& w) {
    w.beginArray();
    for (const ProductRef& p : list) json::encode(w, *p);
    w.endArray();
  });
  list.clear();
  noteResult("products.json", st);
  if (!st.ok()) {
    logf("【保存失败】products.json 落盘失败：{}", st.message());
    return st;
  }
  productsFileBytes_ = bytes;
  noteWrite("products.json");
  if (options_.afterSnapshotRename) options_.afterSnapshotRename("products.json");
  if (productsJournal_)
    if (Status r = productsJournal_->restartAfter(mark); !r.ok())
      logf("【保存失败】products.journal 重写失败：{}", r.message());
  return Status::OK();
}

Status Store::persistHistory() {
  std::lock_guard<std::mutex> save(historySaveMu_);
  // A chunk per hold, resumed after the last id copied: the map stays sorted,
  // and what changes meanwhile is in the journal after the mark.
  std::vector<ProductRef> list;
  uint64_t mark = 0;
  for (bool first = true;; first = false) {
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mu_);
    if (first && historyJournal_) mark = historyJournal_->mark();
    auto it = first ? history_.begin() : history_.upper_bound(list.back()->id);
    size_t n = 0;
    for (; it != history_.end() && n < kCopyChunk; ++it, ++n) list.push_back(it->second);
    if (it == history_.end()) break;
  }
  uint64_t bytes = 0;
  // The form of ProductHistory: id → a list of one snapshot, ids in byte order.
  Status st = replaceStoreFile(joinPath(dir_, "history.json"), bytes, [&](json::Writer& w) {
    w.beginObject();
    for (const ProductRef& p : list) {
      w.key(p->id);
      w.beginArray();
      json::encode(w, *p);
      w.endArray();
    }
    w.endObject();
  });
  list.clear();
  noteResult("history.json", st);
  if (!st.ok()) {
    logf("【保存失败】history.json 落盘失败：{}", st.message());
    return st;
  }
  historyFileBytes_ = bytes;
  noteWrite("history.json");
  if (options_.afterSnapshotRename) options_.afterSnapshotRename("history.json");
  if (historyJournal_)
    if (Status r = historyJournal_->restartAfter(mark); !r.ok())
      logf("【保存失败】history.journal 重写失败：{}", r.message());
  return Status::OK();
}

bool Store::productsDue() const {
  return productsJournal_ && productsJournal_->bytes() > journalBound(productsFileBytes_, options_);
}

bool Store::historyDue() const {
  return historyJournal_ && historyJournal_->bytes() > journalBound(historyFileBytes_, options_);
}

void Store::checkBounds() {
  if (productsDue() || historyDue()) writer_.signal();
}

Status Store::rewriteDue() {
  Status products = productsDue() ? persist() : Status::OK();
  Status history = historyDue() ? persistHistory() : Status::OK();
  return products.ok() ? history : products;
}

}  // namespace kelo
