// Opening the store: the three files, the failed-queue archive and the load
// migrations, then the decoder threads and the delayed writer.
#include <malloc.h>
#include <sys/stat.h>

#include "back/library/snapshot_reader.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

// A missing file leaves `out` empty (false); one that does not parse is backed
// up to ".bak" and leaves it empty (false). Any other read failure is returned:
// the file is there but unusable, so the store must not start over it.
Result<bool> readStoreFile(const std::string& path, auto& out) {
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok()) {
    if (bytes.status().code() == Code::kNotFound) return false;
    return bytes.status();
  }
  Status st = json::unmarshal(*bytes, out);
  if (st.ok()) return true;
  backupDamaged(path, *bytes, st);
  out = {};
  return false;
}

// 0 for a missing file: the journal bounds start from the floor.
uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Status Store::load() {
  Result<LazySnapshot> read = readProductsLazy(joinPath(dir_, "products.json"));
  if (!read.ok()) return read.status();
  source_ = std::move(read->source);
  sourceBytes_ = read->bytes;
  productsFileBytes_ = sizeOf(joinPath(dir_, "products.json"));

  // The index keeps each id's last position. A duplicated id (a hand-edited
  // file) leaves it shorter than the list: the later position wins
  // everywhere, so the earlier copies are unreachable and dropped.
  products_ = std::move(read->records);
  rebuildIndexLocked();
  const bool dropped = idIndex_.size() != products_.size();
  if (dropped) {
    std::vector<ProductRef> kept;
    kept.reserve(idIndex_.size());
    for (size_t i = 0; i < products_.size(); ++i)
      if (idIndex_.find(products_[i].id())->second == i) kept.push_back(std::move(products_[i]));
    products_ = std::move(kept);
    rebuildIndexLocked();
  }

  historyFileBytes_ = sizeOf(joinPath(dir_, "history.json"));
  ProductHistory history;
  Result<bool> r = readStoreFile(joinPath(dir_, "history.json"), history);
  if (!r.ok()) return r.status();
  bool cut = false;
  for (auto& [id, snaps] : history) {
    if (snaps.size() != 1) cut = true;
    if (!snaps.empty()) history_[id] = std::make_shared<const Product>(std::move(snaps.back()));
  }
  history.clear();
  if (cut) (void)persistHistory();

  r = readStoreFile(joinPath(dir_, "folders.json"), folders_);
  if (!r.ok()) return r.status();

  if (dropped) {
    logf("【数据修复】products.json 中有重复的商品 id，已保留靠后的一条");
    (void)persist();
  }
  return Status::OK();
}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& dir, StoreOptions options) {
  if (Status st = makeDirs(dir, 0700); !st.ok()) return st;
  std::shared_ptr<Store> s(new Store(dir, std::move(options)));
  // Not shared yet, so loading takes no lock (persist takes its own).
  if (Status st = s->load(); !st.ok()) return st;
  if (Status st = s->replayJournals(); !st.ok()) return st;

  if (s->options_.archiveFailedQueue) {
    Status st = s->WithLock([&](LockedStore& l) { return s->options_.archiveFailedQueue(l, s->dir_); });
    if (!st.ok()) logf("上传失败队列归档未完成：{}", st.message());
  }

  s->beginMigrations();
  // With every record decoded at open, the file's bytes and the decoding's
  // scratch are free now; hand them back rather than keep them in the
  // allocator's pools for the process's life. glibc's allocator stays: with
  // the records read one at a time, jemalloc and mimalloc left no less
  // resident after opening 10,000 or 50,000 products
  // (bench/bench_store_load.cpp).
  if (!s->source_) ::malloc_trim(0);
  s->startDecoders();
  s->startWriter();
  s->checkBounds();
  return s;
}

}  // namespace kelo
