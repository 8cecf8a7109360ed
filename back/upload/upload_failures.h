// The upload failure log: the reason sanitiser (over the masks of
// common/base/secret_masks.h), the legacy failure tag in product names, and
// the append-only log in the folder "upload-failures" of the data folder (one
// file per UTC month, plus the one-time "existing-queue.jsonl"). The program
// never reads these files back.
//
// Pure functions are thread-safe; the patterns are compiled once and read-only.
#pragma once

#include <string>
#include <string_view>

#include "back/library/product.h"
#include "common/base/secret_masks.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"

namespace kelo {

class LockedStore;  // store.h

// Trimmed, masked and cut to 4096 code points (4095 + "…"); a blank reason
// becomes "上传失败，未收到具体原因". Used for every stored upload error.
std::string uploadFailureReason(std::string_view reason);

// The name without one trailing "【上传失败：…】" tag, trimmed. A tag inside the
// name stays.
std::string stripFailSuffix(std::string_view name);

// The values of UploadFailureRecord::stage: where the attempt failed. Kept byte
// for byte: people read and filter the log by them.
inline constexpr std::string_view kStageClaimCheck = "claim-check";        // the listing check at a claim
inline constexpr std::string_view kStageListing = "listing";               // reported by the extension
inline constexpr std::string_view kStageExistingQueue = "existing-queue";  // the one-time archive

// One line of the log. Thread-compatible value type.
struct UploadFailureRecord {
  std::string time;   // UTC RFC 3339, trimmed fraction, "Z"; or updatedAt as stored
  std::string stage;  // "claim-check", "listing" or "existing-queue"
  std::string owner;
  std::string productId;
  std::string product;  // the name at that moment
  std::string category;
  std::string categoryId;
  std::string reason;  // through uploadFailureReason

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("time", s.time);
    f("stage", s.stage);
    f("owner", s.owner);
    f("productId", s.productId);
    f("product", s.product);
    f("category", s.category, json::kOmitEmpty);
    f("categoryId", s.categoryId, json::kOmitEmpty);
    f("reason", s.reason);
  }
};

UploadFailureRecord failureRecord(const Product& p, std::string_view stage, std::string_view reason,
                                  std::string_view timeText);

// "YYYY-MM.jsonl" of the UTC month of t.
std::string failureLogFileName(SysTime t);

// One attempt's line, made while the product is read under the store lock and
// written after the lock is released, so the flush never stalls the store.
// Thread-compatible value type.
struct FailedAttemptLine {
  std::string folder;  // "upload-failures" of the data folder
  std::string path;    // the UTC month's file in it
  std::string line;    // one compact record and a line feed
};

// The line for p failing at `stage` at `time`, to go under dataDir. Pure.
Result<FailedAttemptLine> failedAttemptLine(const std::string& dataDir, const Product& p, std::string_view stage,
                                            std::string_view reason, SysTime time);

// Creates the folder (0700), appends the line (file 0600) and flushes it.
// Appends of all callers pass one lock of their own, never held with the
// store lock, so lines never interleave.
Status writeFailedAttempt(const FailedAttemptLine& a);

// The failed-queue archive that start-up hands the store
// (StoreOptions::archiveFailedQueue): writes "upload-failures/existing-queue.jsonl"
// once.
Status importFailedQueue(LockedStore& s, const std::string& dir);

}  // namespace kelo
