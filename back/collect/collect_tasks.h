// "collect_tasks.json": the browser extension's collection jobs, per user and
// marketplace, stored whole and never interpreted here. kelo-desktop reads the
// "shopee" list to feed its collection driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// One job as the clients send it. Thread-compatible value type.
struct CollectTask {
  std::string id;
  std::string platform;
  std::string sourceId;
  std::string shopId;
  std::string url;
  bool autoRun = false;    // "auto"
  int64_t status = 0;      // 0 pending, 1 done, -1 failed (the clients' values)
  int64_t createTime = 0;  // Unix milliseconds
  int64_t updateTime = 0;  // Unix milliseconds

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("platform", s.platform);
    f("sourceId", s.sourceId);
    f("shopId", s.shopId);
    f("url", s.url);
    f("auto", s.autoRun);
    f("status", s.status);
    f("createTime", s.createTime);
    f("updateTime", s.updateTime);
  }
};

// The key of a user's list: user + "|" + platform ("shopee" when empty).
std::string collectTaskKey(const std::string& user, const std::string& platform);

// Thread-safe: the map is guarded by mu_ and the file is written under it, so
// writes land in the order of the calls.
class CollectTaskStore {
 public:
  // Creates dataDir (0700) when missing; that is the only failure. A missing,
  // damaged (backed up by loadJSON) or null file gives an empty store. Keys of
  // the time before platforms were kept apart (a bare user name) are split
  // into "|pdd" and "|shopee" and the file is rewritten once.
  static Result<std::unique_ptr<CollectTaskStore>> NewCollectTaskStore(const std::string& dataDir);

  // A copy of the list; empty when there is none.
  std::vector<CollectTask> Get(const std::string& user, const std::string& platform) const;

  // Replaces the list and writes the file. The new list stays in memory when
  // the write fails, answered as Code::kNotSaved; the next write carries it.
  Status Put(const std::string& user, const std::string& platform, std::vector<CollectTask> tasks);

  // Removes every list of the user (all platforms, and a bare legacy key) and
  // writes the file when any existed; a failed write is only logged.
  void Delete(const std::string& user);

 private:
  explicit CollectTaskStore(std::string path) : path_(std::move(path)) {}

  // Returns whether a legacy key was found. REQUIRES: mu_ held.
  bool migrateLegacyKeys();
  // REQUIRES: mu_ held.
  Status save() const;

  mutable std::mutex mu_;
  const std::string path_;
  std::map<std::string, std::vector<CollectTask>> byKey_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
