// An append-only journal of a store kept in memory: one line per change,
// "<crc32 of the value, 8 lower-case hex digits> <one compact JSON value>\n".
//
// DESIGN: callers append entries in order under their own lock (cheap: an
// entry is a function that encodes itself later), then wait outside any lock
// until their entry is on disk. Group commit, leader/follower: the first waiter
// that finds no write running becomes the leader, takes every pending entry,
// encodes and writes them with one flush, and wakes the others; a waiter whose
// entry came after the leader's group waits for the next leader (often itself).
// A failed write answers its error to every waiter of that group; its entries
// stay pending at the front, so the next write carries them again and the
// order on disk is the order of append(). restartAfter() (the store's snapshot
// writer) rewrites the file keeping only the entries after a mark: it copies
// them while leaders go on appending, and holds leaders off only for what
// they appended meanwhile, the flush, the rename and the reopening. Lock
// order: the caller's lock, then mu_; no file is touched while mu_ is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/status.h"

namespace kelo {

// The line form, for the journal and its tests. Pure.
std::string journalLine(std::string_view value);

// Thread-safe; internal mutex.
class Journal {
 public:
  // Appends one entry to `out` as a compact JSON value (no line break), so
  // the value is written straight into the group's buffer; runs on the
  // leader's thread with no lock of the caller held.
  using Encode = std::function<Status(std::string& out)>;
  // Applies one replayed value to the caller's state; a failure counts as damage.
  using Apply = std::function<Status(std::string_view value)>;

  // Opens path (a missing file is an empty journal) and replays its lines in
  // order through apply. The first line that is torn (no line break), whose
  // checksum fails or that apply refuses ends the replay: "【数据损坏】" is
  // logged with the file and the line number, and the file is cut there, so
  // the journal goes on after the good prefix.
  static Result<std::unique_ptr<Journal>> open(const std::string& path, const Apply& apply);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues an entry and answers its number (1, 2, …). Never touches the disk.
  uint64_t append(Encode encode);
  // The number of the last entry appended (0: none).
  uint64_t appended() const;
  // The last entry a failed write left unwritten (0: none; untried entries are
  // their callers'): a wait for it leaves no kept change behind a success.
  uint64_t unsynced() const;
  // Blocks until entry `seq` is on disk (OK) or a write of a group holding it
  // failed (that error). REQUIRES: no lock of the caller held.
  Status wait(uint64_t seq);
  // The file's size as last written.
  uint64_t bytes() const;
  // Successful group writes since open (one flush each).
  uint64_t groups() const;

  // Notes the last appended entry as the point a snapshot of the caller's
  // state stands for. REQUIRES: called under the caller's lock, in the same
  // hold that takes the snapshot. One mark at a time.
  uint64_t mark();
  // Waits for the marked entry, then replaces the file with only the entries
  // after it, appends going on meanwhile (see above); the old file is freed a
  // few stretches at a time afterwards. A failure leaves the old file (still
  // correct: replay is idempotent for the caller) and the journal usable.
  Status restartAfter(uint64_t mark);

 private:
  Journal(std::string path, std::unique_ptr<AppendFile> file);

  struct Pending {
    uint64_t seq;
    Encode encode;
  };

  // REQUIRES: no lock held; this thread set writing_. Writes the group with
  // one flush and answers its result; `ends` gets each entry's end offset.
  Status writeGroup(const std::vector<Pending>& group, std::vector<uint64_t>& ends);

  const std::string path_;

  mutable std::mutex mu_;
  std::condition_variable changed_;     // with mu_: a write ended
  std::unique_ptr<AppendFile> file_;    // used only by the thread that set writing_; null: reopen owed
  std::deque<Pending> pending_;         // GUARDED_BY(mu_): appended, not on disk yet
  uint64_t appended_ = 0;               // GUARDED_BY(mu_)
  uint64_t synced_ = 0;                 // GUARDED_BY(mu_): every entry up to it is on disk
  bool writing_ = false;                // GUARDED_BY(mu_): a leader or a restart runs
  uint64_t failures_ = 0;               // GUARDED_BY(mu_): failed writes so far
  uint64_t failedUpTo_ = 0;             // GUARDED_BY(mu_): last entry of the last failed group
  Status failure_;                      // GUARDED_BY(mu_): that group's error
  uint64_t size_ = 0;                   // GUARDED_BY(mu_): file size as last written
  uint64_t groups_ = 0;                 // GUARDED_BY(mu_): successful group writes
  uint64_t markSeq_ = 0;                // GUARDED_BY(mu_)
  std::optional<uint64_t> markOffset_;  // GUARDED_BY(mu_): end of the marked entry in the file
};

}  // namespace kelo
