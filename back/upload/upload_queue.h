// The upload queue: four values of a product's status ("ready", "uploading",
// "uploaded", "failed") that the seller's queue actions and the extension's
// claims and reports move products through, and the listing check that blocks
// queueing and claiming. The store moves (enqueueChecked, claimIfReady,
// saveUploadOutcome, resetIfUploading) are in upload_queue.cpp, the routes in
// upload_queue_routes.cpp.
//
// Lock order: every store operation here takes the store lock itself; the
// upload runner's items are updated only after it has been released, so the
// two locks are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/store.h"
#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

class UploadRunner;

// Kept byte for byte: the web front end shows these texts.
inline constexpr std::string_view kEnqueueNoProduct = "商品不存在或无权读取，请刷新后重试";
inline constexpr std::string_view kEnqueueChanged = "商品已变动，请重新检测";

// "ready", "uploading", "uploaded" or "failed".
bool isUploadStatus(std::string_view status);

// The first listing finding of level "error" as "商品「name」未通过检测：message";
// OK when there is none. Pure; takes no lock.
Status uploadBlock(const Product& p);
// uploadBlock of a stored record, made once and kept on the record (records
// are immutable), so a claim after an enqueue of the same record does not
// screen it again. Takes no lock.
Status storedUploadBlock(const Product& stored);

// One outcome the extension reports. "uploaded" in exactly this case is a
// success; any other status is a failure. Thread-compatible value type.
struct UploadReportItem {
  std::string id;
  std::string status;
  std::string itemId;
  std::string error;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("status", s.status);
    f("itemId", s.itemId);
    f("error", s.error);
  }
};

// What a claim did: claimed, or not; the stored record as the claim left it
// ("uploading", or "failed" when its listing check just failed), null when the
// claim changed nothing. Thread-compatible value type.
struct UploadClaim {
  bool claimed = false;
  ProductRef product;
};

// The upload queue's moves. All or nothing: checks every id without the lock,
// then re-checks and moves them to "ready" under one hold of it; answers how
// many moved.
Result<int64_t> enqueueChecked(Store& s, const std::vector<std::string>& ids, const std::string& owner, bool isAdmin);
// A "ready" product in scope that passes its listing check becomes
// "uploading"; one that fails it becomes "failed" (with a "claim-check"
// record, appended after the lock is released; a failed append is only
// logged). Anything else changes nothing. The check runs without the store
// lock on the stored record, and the move commits only if that record is still
// the stored one.
UploadClaim claimIfReady(Store& s, std::string_view id, const std::string& owner, bool isAdmin);
// One reported outcome for an "uploading" product in scope; false when it is
// not accepted. A failure is first recorded without the lock held (one hold
// to read the product, one to move it if it is still "uploading"); a record
// that cannot be written changes nothing and is the error.
Result<bool> saveUploadOutcome(Store& s, const UploadReportItem& item, const std::string& owner, bool isAdmin);
// Puts a live product that is "uploading" back to "ready" (uploadError
// cleared, updatedAt now) after its claim went stale; false when it is not
// live or not "uploading"; kNotSaved when the change's write failed. One hold
// of the store lock.
Result<bool> resetIfUploading(Store& s, std::string_view id);

// The two phases of enqueueChecked, apart so a test can change the
// store between them.
// Phase 1, without holding the store lock across products: every id once, in
// order, its stored record checked unless "uploaded" or "uploading". Answers
// the checked records, or the first refusal.
Result<std::vector<ProductRef>> checkForEnqueue(Store& s, const std::vector<std::string>& ids, const Scope& scope);
// Phase 2, under one hold of the store lock: every checked record must still
// be the stored one (records are replaced whole on every write, so this is a
// pointer comparison; undo snapshots do not count), else kEnqueueChanged and
// nothing moves; then those not yet queued become "ready", keeping the check's
// verdict (the move changes nothing it reads). Answers how many, or kNotSaved
// when their write failed.
Result<int64_t> commitEnqueue(Store& s, const std::vector<ProductRef>& checked);

// Where a failure goes besides the stores: the remote debug report
// (images/gen_services.h) in the program, passed in by the wiring; null: only
// the stores hear of it.
using FailureReport = std::function<void(std::string account, std::string message)>;

// Reported outcomes applied in order inside one store batch, which ends
// before this returns. Each accepted one updates the caller's run item; a
// failure also goes to `report`. The first failure record that cannot be
// written stops the loop: the outcomes before it stay applied.
struct UploadTally {
  int64_t uploaded = 0;
  int64_t failed = 0;
};
Result<UploadTally> applyUploadResults(Store& store, UploadRunner& runs, const std::vector<UploadReportItem>& results,
                                       const std::string& owner, bool isAdmin, const FailureReport& report);

// The folder ids of rootID's subtree among the folders in scope (rootID
// itself included even when no such folder exists); none for an empty rootID,
// which stands for every folder.
std::optional<std::set<std::string>> folderSubtreeIDs(Store& s, const std::string& owner, bool isAdmin,
                                                      std::string_view rootID);

}  // namespace kelo
