// The upload queue's store moves and the listing check. Each move holds the
// store lock for its whole read-check-write. A failure record is made under
// the lock but appended and flushed after it, so a slow disk never stalls the
// store: a failed listing becomes "failed" only once its record is on disk;
// a failed claim check shows at once and its record follows.
#include "back/upload/upload_queue.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>

#include "back/library/folders.h"
#include "back/library/product_status.h"
#include "back/upload/upload_failures.h"
#include "back/upload/upload_runner.h"
#include "back/upload/upload_validate.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {

namespace {

bool skipsCheck(const std::string& status) { return status == kStatusUploaded || status == kStatusUploading; }

// Checks of a claim made outside the store lock before the last one is made
// under it: a record edited again and again while being checked must not keep
// its claim waiting for ever.
constexpr int kClaimCheckTries = 3;

}  // namespace

bool isUploadStatus(std::string_view status) { return inUploadQueue(status); }

Status uploadBlock(const Product& p) {
  for (const UploadIssue& i : validateProduct(p))
    if (i.level == kLevelError) return Invalid(fmt::format("商品「{}」未通过检测：{}", p.name, i.message));
  return Status::OK();
}

// The check reads none of the members a queue move changes (status,
// uploadError, updatedAt), nor hasSnapshot.
Status storedUploadBlock(const Product& stored) {
  return stored.listingBlock.get([&] { return uploadBlock(stored); });
}

Result<std::vector<ProductRef>> checkForEnqueue(Store& s, const std::vector<std::string>& ids, const Scope& scope) {
  std::unordered_set<std::string_view> seen;
  std::vector<ProductRef> checked;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    ProductEntry e = s.Find(id, scope, Reach::kLive);
    if (!e.product) return NotFound(std::string(kEnqueueNoProduct));
    if (skipsCheck(e.product->status)) continue;
    if (Status st = storedUploadBlock(*e.product); !st.ok()) return st;
    checked.push_back(std::move(e.product));
  }
  return checked;
}

Result<int64_t> commitEnqueue(Store& s, const std::vector<ProductRef>& checked) {
  Status written;
  Result<int64_t> moved = s.WithLockWritten(
      [&](LockedStore& l) -> Result<int64_t> {
        const std::vector<ProductRef>& stored = checked;
        for (const ProductRef& p : checked)
          if (l.find(p->id) != p) return Status(Code::kConflict, std::string(kEnqueueChanged));
        int64_t moved = 0;
        const std::string stamp = l.now();
        for (const ProductRef& p : stored) {
          if (skipsCheck(p->status) || p->status == kStatusReady) continue;
          Product next = *p;
          next.status = kStatusReady;
          next.uploadError.clear();
          next.updatedAt = stamp;
          next.listingBlock.keepFrom(p->listingBlock);
          l.put(std::move(next));
          ++moved;
        }
        return moved;
      },
      written);
  if (!written.ok()) return written;
  return moved;
}

Result<int64_t> enqueueChecked(Store& s, const std::vector<std::string>& ids, const std::string& owner, bool isAdmin) {
  Result<std::vector<ProductRef>> checked = checkForEnqueue(s, ids, Scope{owner, isAdmin});
  if (!checked.ok()) return checked.status();
  return commitEnqueue(s, *checked);
}

UploadClaim claimIfReady(Store& s, std::string_view id, const std::string& owner, bool isAdmin) {
  const Scope scope{owner, isAdmin};
  // The listing check reads the record outside the lock (records are
  // immutable); the claim commits only over the very record it checked. A
  // record replaced meanwhile is checked again, the last time under the lock.
  ProductRef checked;
  Status block;
  std::string reason;  // of a failed check, as stored
  auto check = [&](const Product& p) {
    block = storedUploadBlock(p);
    reason = block.ok() ? std::string() : uploadFailureReason(block.message());
  };
  SysTime at{};
  std::optional<UploadClaim> out;
  for (int attempt = 1; !out; ++attempt) {
    out = s.WithLock([&](LockedStore& l) -> std::optional<UploadClaim> {
      ProductRef stored = l.findScoped(id, scope, Reach::kLive);
      // A record not read since the start is decoded by its first reader:
      // that is done outside the lock too, so other claims do not wait on it.
      if (stored && stored != checked && attempt < kClaimCheckTries) {
        checked = stored;
        return std::nullopt;
      }
      if (!stored || stored->status != kStatusReady) return UploadClaim{};
      if (stored != checked) {
        checked = stored;
        check(*stored);
      }
      at = l.clockNow();
      Product next = *stored;
      next.updatedAt = formatRFC3339(at);
      if (block.ok()) {
        next.status = kStatusUploading;
        next.uploadError.clear();
      } else {
        next.status = kStatusFailed;
        next.uploadError = reason;
      }
      l.putMembers(std::move(next), {"status", "uploadError", "updatedAt"});
      l.signal();
      return UploadClaim{block.ok(), l.find(id)};
    });
    if (!out && checked->status == kStatusReady) check(*checked);
  }
  if (!out->claimed && out->product && out->product->status == kStatusFailed) {
    Result<FailedAttemptLine> record =
        failedAttemptLine(s.dir(), *out->product, kStageClaimCheck, out->product->uploadError, at);
    Status st = record.ok() ? writeFailedAttempt(*record) : record.status();
    if (!st.ok()) logf("上传失败记录写入失败：{}", st.message());
  }
  return *out;
}

Result<bool> saveUploadOutcome(Store& s, const UploadReportItem& item, const std::string& owner, bool isAdmin) {
  const bool success = item.status == kStatusUploaded;
  const Scope scope{owner, isAdmin};
  const std::string reason = success ? std::string() : uploadFailureReason(item.error);
  std::string refusedStatus;  // of a report that was not accepted
  // REQUIRES: the store lock held (through l). The reported product when it is
  // live, in scope and "uploading"; null (refusedStatus set) otherwise.
  auto uploading = [&](LockedStore& l) -> ProductRef {
    ProductRef stored = l.findScoped(item.id, scope, Reach::kLive);
    if (stored && stored->status == kStatusUploading) return stored;
    refusedStatus =
        stored ? (stored->status.empty() ? std::string(kStatusCollected) : stored->status) : "不存在或无权访问";
    return nullptr;
  };
  if (!success) {
    // The record is made from the product as read, encoded and written
    // outside the lock; the product moves below only if it is still
    // "uploading".
    SysTime at{};
    ProductRef read = s.WithLock([&](LockedStore& l) {
      ProductRef stored = uploading(l);
      if (stored) at = l.clockNow();
      return stored;
    });
    if (!read) return false;
    Result<FailedAttemptLine> record = failedAttemptLine(s.dir(), *read, kStageListing, item.error, at);
    if (!record.ok()) return record.status();
    if (Status st = writeFailedAttempt(*record); !st.ok()) return st;
  }
  const bool done = s.WithLock([&](LockedStore& l) {
    ProductRef stored = uploading(l);
    if (!stored) return false;
    Product next = *stored;
    if (success) {
      next.status = kStatusUploaded;
      next.uploadedItemId = item.itemId;
      next.uploadError.clear();
      next.name = stripFailSuffix(next.name);
    } else {
      next.status = kStatusFailed;
      next.uploadError = reason;
    }
    l.replaceCollected(std::move(next), std::nullopt, {"status", "uploadedItemId", "uploadError", "name"});
    return true;
  });
  // The listing exists on the marketplace: keep its id where a person can find
  // it, since the product no longer carries it.
  if (!done && success)
    logf("上传成功回报未被接受：商品 {} 当前状态 {}，虾皮商品ID={}", item.id, refusedStatus, item.itemId);
  return done;
}

Result<bool> resetIfUploading(Store& s, std::string_view id) {
  Status written;
  bool reset = s.WithLockWritten(
      [&](LockedStore& l) {
        ProductRef stored = l.find(id);
        if (!stored || !stored->deletedAt.empty() || stored->status != kStatusUploading) return false;
        Product next = *stored;
        next.status = kStatusReady;
        next.uploadError.clear();
        next.updatedAt = l.now();
        l.put(std::move(next));
        return true;
      },
      written);
  if (!written.ok()) return written;
  return reset;
}

Result<UploadTally> applyUploadResults(Store& store, UploadRunner& runs, const std::vector<UploadReportItem>& results,
                                       const std::string& owner, bool isAdmin, const FailureReport& report) {
  Store::Batch batch(store);
  UploadTally tally;
  for (const UploadReportItem& item : results) {
    Result<bool> accepted = saveUploadOutcome(store, item, owner, isAdmin);
    if (!accepted.ok()) return accepted.status();
    if (!*accepted) continue;
    if (item.status == kStatusUploaded) {
      runs.SetItem(owner, item.id, kItemUploaded, item.itemId, "");
      ++tally.uploaded;
      continue;
    }
    std::string reason = uploadFailureReason(item.error);
    runs.SetItem(owner, item.id, kItemFailed, "", reason);
    if (report) report(owner, fmt::format("【上传失败】商品 {}：{}", item.id, firstCodePoints(reason, 300)));
    ++tally.failed;
  }
  if (Status st = batch.close(); !st.ok()) return st;
  return tally;
}

std::optional<std::set<std::string>> folderSubtreeIDs(Store& s, const std::string& owner, bool isAdmin,
                                                      std::string_view rootID) {
  if (rootID.empty()) return std::nullopt;
  std::set<std::string> ids{std::string(rootID)};
  std::vector<Folder> folders = ListFoldersScoped(s, Scope{owner, isAdmin});
  for (bool grew = true; grew;) {
    grew = false;
    for (const Folder& f : folders)
      if (ids.count(f.parentId) && ids.insert(f.id).second) grew = true;
  }
  return ids;
}

}  // namespace kelo
