/*
 * Keeps the collection jobs in one ordered map and mirrors the whole map to one JSON file. Opening
 * loads the file and upgrades old keys; afterwards reads copy from memory, while a change edits
 * the map and rewrites the complete file before the mutex is released.
 */
#include "back/collect/collect_tasks.h"

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"

namespace kelo {

std::string collectTaskKey(const std::string& user, const std::string& platform) {
  return user + "|" + (platform.empty() ? std::string("shopee") : platform);
}

Result<std::unique_ptr<CollectTaskStore>> CollectTaskStore::NewCollectTaskStore(const std::string& dataDir) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<CollectTaskStore> store(new CollectTaskStore(joinPath(dataDir, "collect_tasks.json")));
  std::lock_guard<std::mutex> lock(store->mu_);
  if (!loadJSON(store->path_, store->byKey_).ok()) store->byKey_.clear();
  // A failed rewrite is logged by writeFileAtomic; the next Put tries again.
  if (store->migrateLegacyKeys()) (void)store->save();
  return store;
}

bool CollectTaskStore::migrateLegacyKeys() {
  std::vector<std::string> legacy;
  // Keys are gathered first because the loop below erases from and inserts into byKey_, which
  // would upset this walk.
  for (const auto& [key, tasks] : byKey_)
    if (key.find('|') == std::string::npos) legacy.push_back(key);
  for (const std::string& key : legacy) {
    std::vector<CollectTask> pdd, shopee;
    // Only "pdd" is singled out; a job with another or no platform goes to "shopee".
    for (CollectTask& t : byKey_[key]) (t.platform == "pdd" ? pdd : shopee).push_back(std::move(t));
    byKey_.erase(key);
    if (!pdd.empty()) byKey_[key + "|pdd"] = std::move(pdd);
    if (!shopee.empty()) byKey_[key + "|shopee"] = std::move(shopee);
  }
  return !legacy.empty();
}

std::vector<CollectTask> CollectTaskStore::Get(const std::string& user, const std::string& platform) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byKey_.find(collectTaskKey(user, platform));
  return it == byKey_.end() ? std::vector<CollectTask>{} : it->second;
}

Status CollectTaskStore::Put(const std::string& user, const std::string& platform, std::vector<CollectTask> tasks) {
  std::lock_guard<std::mutex> lock(mu_);
  byKey_.insert_or_assign(collectTaskKey(user, platform), std::move(tasks));
  return NotSaved("采集任务", "collect_tasks.json", save());
}

void CollectTaskStore::Delete(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every platform goes, not only "shopee" and "pdd": the lists are the user's.
  size_t removed = byKey_.erase(user);
  // The closing "|" keeps "bob" from matching "bobby|shopee".
  const std::string prefix = user + "|";
  // The map is sorted, so keys sharing the prefix are neighbours and the walk ends at the first
  // one without it.
  for (auto it = byKey_.lower_bound(prefix); it != byKey_.end() && hasPrefix(it->first, prefix);) {
    it = byKey_.erase(it);
    ++removed;
  }
  if (removed > 0) (void)save();
}

Status CollectTaskStore::save() const {
  Result<std::string> bytes = json::marshalIndent(byKey_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

}  // namespace kelo
