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
    return bytes.status();
  }
  if (Status st = writeFileAtomic(joinPath(dir_, "products.json"), *bytes); !st.ok()) {
    logf("【保存失败】products.json 落盘失败：{}", st.message());
    return st;
  }
  noteWrite("products.json");
  return Status::OK();
}

Status Store::saveHistoryLocked() {
  if (batchDepth_ > 0) return Status::OK();
  Result<std::string> bytes = encodeHistoryFile(history_);
  if (!bytes.ok()) return bytes.status();
  if (Status st = writeFileAtomic(joinPath(dir_, "history.json"), *bytes); !st.ok()) return st;
  noteWrite("history.json");
  return Status::OK();
}

Status Store::saveFoldersLocked() {
  Result<std::string> bytes = encodeFoldersFile(folders_);
  if (!bytes.ok()) return bytes.status();
  if (Status st = writeFileAtomic(joinPath(dir_, "folders.json"), *bytes); !st.ok()) return st;
  noteWrite("folders.json");
  return Status::OK();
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
  Status history;
  {
    std::lock_guard<std::mutex> lock(mu_);
    history = saveHistoryLocked();
  }
  return written.ok() ? history : written;
}

}  // namespace kelo
