// The store's writes: the delayed writer, persist, batches and the history and
// folder files.
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/json.h"

namespace kelo {

void Store::startWriter() { writer_.start(); }

void Store::signalLocked() {
  if (batchDepth_ > 0) return;
  writer_.signal();
}

void Store::noteWrite(std::string_view file) {
  if (file == "products.json") productWrites_.fetch_add(1);
  if (file == "history.json") historyWrites_.fetch_add(1);
  if (file == "folders.json") folderWrites_.fetch_add(1);
  if (options_.onWrite) options_.onWrite(file);
}

Status Store::persist() {
  std::lock_guard<std::mutex> save(saveMu_);
  std::vector<ProductRef> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    list = products_;
  }
  // The records are immutable: encoding them outside the store lock is safe.
  Result<std::string> bytes = json::marshal(list);
  if (!bytes.ok()) {
    logf("【保存失败】序列化 products.json 失败：{}", bytes.status().message());
    noteResult("products.json", bytes.status());
    return bytes.status();
  }
  if (Status st = writeFileAtomic(joinPath(dir_, "products.json"), *bytes); !st.ok()) {
    logf("【保存失败】products.json 落盘失败：{}", st.message());
    noteResult("products.json", st);
    return st;
  }
  noteResult("products.json", Status::OK());
  noteWrite("products.json");
  return Status::OK();
}

void Store::noteResult(std::string_view file, const Status& st) {
  std::lock_guard<std::mutex> lock(errorsMu_);
  std::string name(file);
  if (st.ok()) {
    failing_.erase(name);
    failingOrder_.erase(name);
    return;
  }
  failing_[name] = WriteError{name, st.message(), nowText()};
  failingOrder_[name] = ++failures_;
}

std::optional<WriteError> Store::lastWriteError() const {
  std::lock_guard<std::mutex> lock(errorsMu_);
  const WriteError* latest = nullptr;
  uint64_t order = 0;
  for (const auto& [file, e] : failing_) {
    uint64_t o = failingOrder_.at(file);
    if (!latest || o > order) latest = &e, order = o;
  }
  if (!latest) return std::nullopt;
  return *latest;
}

Result<uint64_t> Store::saveHistoryLocked() {
  if (batchDepth_ > 0) return uint64_t{0};
  Result<std::string> bytes = encodeHistoryFile(history_);
  if (!bytes.ok()) return bytes.status();
  historyFile_.bytes = std::move(*bytes);
  return ++historyFile_.queued;
}

Result<uint64_t> Store::saveFoldersLocked() {
  Result<std::string> bytes = encodeFoldersFile(folders_);
  if (!bytes.ok()) return bytes.status();
  foldersFile_.bytes = std::move(*bytes);
  return ++foldersFile_.queued;
}

Status Store::writeSlot(FileSlot& f, uint64_t upTo) {
  std::lock_guard<std::mutex> write(f.writeMu);
  // A write that started after this change was queued already carried it.
  if (f.written >= upTo) return f.lastStatus;
  uint64_t seq;
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = f.queued;
    bytes = std::move(f.bytes);
    f.bytes.clear();
  }
  Status st = writeFileAtomic(joinPath(dir_, f.name), bytes);
  f.written = seq;
  f.lastStatus = st;
  noteResult(f.name, st);
  if (st.ok()) noteWrite(f.name);
  return st;
}

Status Store::writeQueued(const LockedStore::Queued& q) {
  Status history = q.history > 0 ? writeSlot(historyFile_, q.history) : Status::OK();
  Status folders = q.folders > 0 ? writeSlot(foldersFile_, q.folders) : Status::OK();
  return history.ok() ? folders : history;
}

void Store::Close() { (void)writer_.close(); }

void Store::WriteAndEndHolding(const std::function<void()>& end) {
  std::lock_guard<std::mutex> save(saveMu_);
  std::lock_guard<std::mutex> lock(mu_);
  // The write happens under the store lock on purpose: nothing may change after it.
  Result<std::string> bytes = json::marshal(products_);
  if (!bytes.ok()) {
    logf("【保存失败】序列化 products.json 失败：{}", bytes.status().message());
  } else if (Status st = writeFileAtomic(joinPath(dir_, "products.json"), *bytes); !st.ok()) {
    logf("【保存失败】products.json 落盘失败：{}", st.message());
  }
  end();
}

Store::~Store() { writer_.stop(); }

void Store::BeginBatch() {
  std::lock_guard<std::mutex> lock(mu_);
  ++batchDepth_;
}

Status Store::endBatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (batchDepth_ > 0) --batchDepth_;
  }
  Status written = persist();
  Status historyWrite;
  Status history = WithLockWritten([](LockedStore& l) { return l.saveHistory(); }, historyWrite);
  if (history.ok()) history = historyWrite;
  return written.ok() ? history : written;
}

}  // namespace kelo
