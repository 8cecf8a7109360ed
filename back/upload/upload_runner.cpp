/*
 * Keeps one upload run per user name in a map and moves its items between statuses. Start builds a
 * run with an index from id to position; SetItem and RemoveItem go through that index, while
 * PendingIDs, ReclaimStaleUploads and Snapshot walk the items in order. Each public operation
 * takes the lock itself, so none of them may call another. Counts, elapsed time and run status are
 * worked out in Snapshot on a copy and are never stored back.
 */
#include "back/upload/upload_runner.h"

#include <algorithm>

namespace kelo {

namespace {

// Kept byte for byte: the web front end shows this text.
constexpr std::string_view kRunnerBusy = "已有上传任务正在执行，请等待完成后再开始";

// Start and Snapshot share this test, so a run that blocks a new start is also one that a snapshot
// shows as "running".
bool pending(const UploadRunItem& it) { return it.status == kItemQueued || it.status == kItemUploading; }

bool anyPending(const UploadRunState& run) { return std::any_of(run.items.begin(), run.items.end(), pending); }

}  // namespace

Status UploadRunner::Start(const std::string& user, const std::string& pairingId, const std::string& shopName,
                           bool uploadVideo, std::vector<UploadRunItem> items) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  // A paused run may be replaced even while it has open items; a run without items has nothing
  // open and never blocks.
  if (it != runs_.end() && !it->second.state.paused && anyPending(it->second.state))
    return Status(Code::kConflict, std::string(kRunnerBusy));
  SysTime now = clock_->now();
  UploadRunState run;
  run.username = user;
  run.targetPairingId = pairingId;
  run.targetShopName = shopName;
  run.uploadVideo = uploadVideo;
  run.total = static_cast<int64_t>(items.size());
  run.items = std::move(items);
  run.startedAt = formatRFC3339(now);
  run.startInstant = now;
  Run stored{std::move(run), {}};
  stored.firstItem.reserve(stored.state.items.size());
  // try_emplace leaves an existing key alone, so the first position wins: ids c, b, b give c at 0
  // and b at 1.
  for (size_t i = 0; i < stored.state.items.size(); ++i) stored.firstItem.try_emplace(stored.state.items[i].id, i);
  // Items and index are replaced together, so positions from the old run cannot be applied to the
  // new items.
  runs_.insert_or_assign(user, std::move(stored));
  return Status::OK();
}

UploadRunItem* UploadRunner::findItem(Run& run, std::string_view id) {
  auto it = run.firstItem.find(std::string(id));
  return it == run.firstItem.end() ? nullptr : &run.state.items[it->second];
}

std::vector<std::string> UploadRunner::PendingIDs(const std::string& user, std::string_view pairingId) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  auto it = runs_.find(user);
  if (it == runs_.end()) return ids;
  const UploadRunState& run = it->second.state;
  if (run.paused) return ids;
  // A run without a pairing serves any caller; a run that names one does not match an empty
  // pairingId.
  if (!run.targetPairingId.empty() && run.targetPairingId != pairingId) return ids;
  for (const UploadRunItem& item : run.items)
    if (item.status == kItemQueued) ids.push_back(item.id);
  return ids;
}

bool UploadRunner::UploadVideo(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  return it != runs_.end() && it->second.state.uploadVideo;
}

bool UploadRunner::SetPaused(const std::string& user, bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  if (it == runs_.end()) return false;
  it->second.state.paused = paused;
  return true;
}

void UploadRunner::SetItem(const std::string& user, std::string_view id, std::string_view status,
                           std::string_view itemId, std::string_view error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  if (it == runs_.end()) return;
  UploadRunItem* found = findItem(it->second, id);
  if (!found) return;
  found->status = status;
  found->itemId = itemId;
  found->error = error;
  // Other statuses leave the claim instant in place, which is why reclaiming tests the status as
  // well.
  if (status == kItemUploading) found->claimedAt = clock_->now();
  if (status == kItemQueued) found->claimedAt.reset();
}

std::vector<std::string> UploadRunner::ReclaimStaleUploads(const std::string& user, std::chrono::seconds limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  auto it = runs_.find(user);
  if (it == runs_.end()) return ids;
  SysTime now = clock_->now();
  for (UploadRunItem& item : it->second.state.items) {
    // The limit itself is not stale: with 300 s, a claim aged 300 s stays and one aged 300.001 s
    // goes back. An "uploading" item without an instant has no age and is skipped.
    if (item.status != kItemUploading || !item.claimedAt || now - *item.claimedAt <= limit) continue;
    item.status = kItemQueued;
    item.itemId.clear();
    item.error.clear();
    item.claimedAt.reset();
    ids.push_back(item.id);
  }
  return ids;
}

void UploadRunner::RemoveItem(const std::string& user, std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  if (it == runs_.end()) return;
  // The item is marked, not erased, because erasing would shift the positions the index holds.
  if (UploadRunItem* found = findItem(it->second, id)) found->status = kItemRemoved;
}

void UploadRunner::Clear(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  runs_.erase(user);
}

std::optional<UploadRunState> UploadRunner::Snapshot(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(user);
  if (it == runs_.end()) return std::nullopt;
  UploadRunState run = it->second.state;
  // A clock set back reads as a run that has just started.
  run.elapsedSeconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - run.startInstant).count());
  run.done = 0;
  run.failed = 0;
  bool open = false;
  for (const UploadRunItem& item : run.items) {
    if (item.status == kItemUploaded) ++run.done;
    // A failure is finished work too and counts in both: one uploaded and one failed give done 2
    // and failed 1.
    if (item.status == kItemFailed) ++run.done, ++run.failed;
    if (pending(item)) open = true;
  }
  // Open items are tested first, so a paused run with nothing left to do reads "done".
  run.status = !open ? kRunDone : run.paused ? kRunPaused : kRunRunning;
  return run;
}

}  // namespace kelo
