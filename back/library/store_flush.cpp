// The store's writes: waiting for the journals, batches, the folder file, the
// failure record and shutdown.
#include <algorithm>

#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// The batches the calling thread has open, innermost last (a store may appear
// more than once), each with the last journal entry its changes queued: the
// batch waits for its own changes (and any a failed write left behind), not
// for those other threads queued since, which would cost it the next group's
// flush.
struct OpenBatch {
  const Store* store;
  uint64_t entry;
};
thread_local std::vector<OpenBatch> tOpenBatches;

OpenBatch* innermostBatch(const Store* s) {
  for (auto it = tOpenBatches.rbegin(); it != tOpenBatches.rend(); ++it)
    if (it->store == s) return &*it;
  return nullptr;
}

// What the answer of a change names for each store file.
constexpr std::string_view kProductsWhat = "商品";
constexpr std::string_view kFoldersWhat = "文件夹";
// Only a folder change writes the folder file again.
constexpr std::string_view kFoldersRetry = "下次修改文件夹时";

}  // namespace

void Store::startWriter() { writer_.start(); }

bool Store::batchOpenOnThisThread() const { return innermostBatch(this) != nullptr; }

void Store::noteWrite(std::string_view file) {
  if (file == "products.json") productWrites_.fetch_add(1);
  if (file == "history.json") historyWrites_.fetch_add(1);
  if (file == "folders.json") folderWrites_.fetch_add(1);
  if (options_.onWrite) options_.onWrite(file);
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

Status Store::waitEntry(Journal& j, uint64_t seq, std::string_view file) {
  Status st = j.wait(seq);
  noteResult(file, st);
  if (!st.ok()) {
    logf("【保存失败】{} 落盘失败：{}", file, st.message());
    return st;
  }
  noteWrite(file);
  checkBounds();
  return st;
}

Status Store::writeQueued(const LockedStore::Queued& q, bool everything) {
  Status folders = q.folders > 0 ? writeSlot(foldersFile_, q.folders) : Status::OK();
  // Entries are written in order, so waiting for the last one a failed write
  // left behind covers every earlier one.
  const uint64_t entry =
      q.productsEntry > 0 || !everything || !productsJournal_ ? q.productsEntry : productsJournal_->unsynced();
  Status products;
  if (OpenBatch* b = innermostBatch(this))
    b->entry = std::max(b->entry, entry);
  else if (entry > 0)
    products = waitEntry(*productsJournal_, entry, "products.journal");
  if (!products.ok()) return NotSaved(kProductsWhat, "products.journal", products);
  return NotSaved(kFoldersWhat, foldersFile_.name, folders, kFoldersRetry);
}

void Store::Close() {
  stopDecoders();
  writer_.stop();
  if (productsJournal_) (void)waitEntry(*productsJournal_, productsJournal_->appended(), "products.journal");
}

void Store::WriteAndEndHolding(const std::function<void()>& end) {
  std::lock_guard<std::mutex> save(saveMu_);
  std::lock_guard<std::mutex> lock(mu_);
  // Waited for under the store lock on purpose: nothing may change after it.
  // The journals' writers never take the store lock.
  if (productsJournal_) {
    Status st = productsJournal_->wait(productsJournal_->appended());
    if (!st.ok()) logf("【保存失败】products.journal 落盘失败：{}", st.message());
  }
  end();
}

Store::~Store() {
  stopDecoders();
  writer_.stop();
}

void Store::BeginBatch() { tOpenBatches.push_back({this, 0}); }

Status Store::endBatch() {
  OpenBatch* b = innermostBatch(this);
  if (!b) return Status::OK();
  const uint64_t entry = b->entry;
  tOpenBatches.erase(tOpenBatches.begin() + (b - tOpenBatches.data()));
  if (OpenBatch* outer = innermostBatch(this)) {
    outer->entry = std::max(outer->entry, entry);
    return Status::OK();
  }
  if (!productsJournal_) return Status::OK();
  // A change a failed write left behind is carried by any later answer.
  const uint64_t upTo = std::max(entry, productsJournal_->unsynced());
  if (upTo == 0) return Status::OK();
  Status products = waitEntry(*productsJournal_, upTo, "products.journal");
  return NotSaved(kProductsWhat, "products.journal", products);
}

}  // namespace kelo
