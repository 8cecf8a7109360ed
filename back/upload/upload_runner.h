// Upload runs: the seller's instruction to list a set of queued products now,
// in one paired shop. One run per user, in memory only; a restart forgets the
// runs while the products keep their queue statuses.
//
// Lock order: the runner's lock is never held together with the product
// store's lock: callers update items only after their store operation for that
// product has returned.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/timeutil.h"
#include "common/json/json.h"

namespace kelo {

// The values of UploadRunItem::status. Kept byte for byte: the extension and
// the web front end read them.
inline constexpr std::string_view kItemQueued = "queued";
inline constexpr std::string_view kItemUploading = "uploading";
inline constexpr std::string_view kItemUploaded = "uploaded";
inline constexpr std::string_view kItemFailed = "failed";
inline constexpr std::string_view kItemRemoved = "removed";

// The values of UploadRunState::status, as above.
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunPaused = "paused";
inline constexpr std::string_view kRunDone = "done";

// One product of a run. Thread-compatible value type.
struct UploadRunItem {
  std::string id;
  std::string name;    // the product's name when the run started
  std::string status;  // "queued", "uploading", "uploaded", "failed" or "removed"
  std::string itemId;
  std::string error;
  std::optional<SysTime> claimedAt;  // not written; set while "uploading"

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("status", s.status);
    f("itemId", s.itemId, json::kOmitEmpty);
    f("error", s.error, json::kOmitEmpty);
  }
};

// One user's run. The stored run keeps status "running" and zero counts; the
// copies Snapshot answers carry the computed members. Thread-compatible value type.
struct UploadRunState {
  std::string username;
  std::string targetPairingId;
  std::string targetShopName;
  bool uploadVideo = false;
  std::string status = std::string(kRunRunning);  // "running", "paused" or "done" in snapshots
  int64_t total = 0;
  int64_t done = 0;
  int64_t failed = 0;
  std::vector<UploadRunItem> items;
  std::string startedAt;
  int64_t elapsedSeconds = 0;
  bool paused = false;
  SysTime startInstant{};  // not written

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("targetPairingId", s.targetPairingId, json::kOmitEmpty);
    f("targetShopName", s.targetShopName, json::kOmitEmpty);
    f("uploadVideo", s.uploadVideo, json::kOmitEmpty);
    f("status", s.status);
    f("total", s.total);
    f("done", s.done);
    f("failed", s.failed);
    f("items", s.items);
    f("startedAt", s.startedAt);
    f("elapsedSeconds", s.elapsedSeconds, json::kOmitEmpty);
    f("paused", s.paused, json::kOmitEmpty);
  }
};

// Thread-safe: one lock guards the map and every run and item, held for each
// operation from start to end. User names are compared exactly. An item is
// found by id in constant time, whatever the size of the run.
class UploadRunner {
 public:
  explicit UploadRunner(const Clock* clock = &systemClock()) : clock_(clock) {}

  // Refuses with "已有上传任务正在执行，请等待完成后再开始" (kConflict) while the
  // user's run is not paused and has an item "queued" or "uploading";
  // otherwise replaces the user's run with a new running one.
  Status Start(const std::string& user, const std::string& pairingId, const std::string& shopName, bool uploadVideo,
               std::vector<UploadRunItem> items);
  // The "queued" item ids in run order when the run exists, is not paused and
  // its pairing is empty or equals pairingId; otherwise none.
  std::vector<std::string> PendingIDs(const std::string& user, std::string_view pairingId) const;
  bool UploadVideo(const std::string& user) const;
  // False when the user has no run.
  bool SetPaused(const std::string& user, bool paused);
  // The first item with that id takes status, item id and error (empty ones
  // clear); "uploading" stamps the claim instant, "queued" clears it. Nothing
  // without a run or such an item.
  void SetItem(const std::string& user, std::string_view id, std::string_view status, std::string_view itemId,
               std::string_view error);
  // Items "uploading" with a claim instant more than `limit` ago go back to
  // "queued" (item id, error and claim cleared); answers their ids in run order.
  std::vector<std::string> ReclaimStaleUploads(const std::string& user, std::chrono::seconds limit);
  void RemoveItem(const std::string& user, std::string_view id);
  void Clear(const std::string& user);
  // A copy with the computed members; none without a run.
  std::optional<UploadRunState> Snapshot(const std::string& user) const;

 private:
  // A run with the position of each id's first item; items are neither added
  // nor moved after Start, so the positions stay valid for the run's life.
  struct Run {
    UploadRunState state;
    std::unordered_map<std::string, size_t> firstItem;
  };
  // The first item with that id; null when there is none. REQUIRES: mu_ held.
  static UploadRunItem* findItem(Run& run, std::string_view id);

  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Run, std::less<>> runs_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
