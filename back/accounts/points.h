// The points ledger, kept in "user_points.json": what each member has left,
// what one image costs, and the generation tasks already charged. A change is
// one synced line in "user_points.journal" beside it; the file is rewritten
// from memory once the journal outgrows it, and when the store closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/journal.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"
#include "common/json/json.h"

namespace kelo {

// The bodies of POST "/api/v1/gen/points/check" and ".../deduct": what a local
// backend sends its cloud instance and what the cloud's routes read. Thread-
// compatible value types.
struct GenPointsCheckBody {
  int64_t count = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("count", s.count);
  }
};

struct GenPointsChargeBody {
  int64_t count = 0;
  std::string taskId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("count", s.count);
    f("taskId", s.taskId);
  }
};

inline constexpr int64_t kDefaultPointsPerImage = 10;

// Task ids a charge accepts: generation names its tasks by UUID (36 bytes), the
// rest is headroom. Every member can send ids to the cloud's charge route and
// each one is kept in the ledger file, so longer ones are refused.
inline constexpr size_t kMaxTaskIdBytes = 128;

// How long a charged id is kept: a task settles within hours of its creation
// (tasks without progress are dropped after an hour), so a month covers every
// retry of its charge, one from a backend that was offline for days included.
inline constexpr std::chrono::hours kChargedTaskKeep{24 * 30};

// At most this many charged ids per member, the newest kept: far above one
// member's month of generation, and a bound on the file however fast ids come.
inline constexpr size_t kMaxChargedTasksPerUser = 10000;

// The answer to a malformed task id.
inline constexpr std::string_view kBadTaskId = "任务 ID 无效";

// "" (charged on every call, never recorded), or 1 to kMaxTaskIdBytes of
// A-Z a-z 0-9 and "-_.:".
bool validTaskId(std::string_view id);

// When a task was charged, in Unix seconds. Files from before charges were
// timed hold true instead, read as 0 and timed when the store opens.
// Thread-compatible value type.
struct ChargedAt {
  int64_t unixSeconds = 0;
};
void toJson(json::Writer& w, const ChargedAt& c);
Status fromJson(const json::Value& j, ChargedAt& c, const json::DecodeOptions& options);

// Points arithmetic never wraps: sums and products stop at the int64 limits.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMul(int64_t a, int64_t b);

// One member's ledger. Thread-compatible value type; the key order is the file's.
struct UserPoints {
  std::map<std::string, ChargedAt> chargedTasks;  // pruned by age and count
  int64_t points = 0;                             // never below 0
  int64_t pointsPerImage = kDefaultPointsPerImage;
  int64_t totalSpent = 0;
  int64_t totalImages = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("chargedTasks", s.chargedTasks, json::kOmitEmpty);
    f("points", s.points);
    f("pointsPerImage", s.pointsPerImage);
    f("totalSpent", s.totalSpent);
    f("totalImages", s.totalImages);
  }

  // The price in force: a stored price of 0 or less counts as the default.
  int64_t price() const { return pointsPerImage > 0 ? pointsPerImage : kDefaultPointsPerImage; }
};

// Thread-safe: every member is guarded by mu_, which is held across each whole
// operation including its journal append, so one task id is charged at most
// once. The file's
// rewrite encodes under mu_ and writes after releasing it.
class UserPointsStore {
 public:
  // Creates dataDir (0700) when missing; that is the only failure. A missing
  // file, or one that does not parse (backed up by loadJSON), gives an empty
  // store. Charges are timed by clock, which must outlive the store.
  static Result<std::unique_ptr<UserPointsStore>> NewUserPointsStore(const std::string& dataDir,
                                                                     const Clock& clock = systemClock());

  // The ledger without chargedTasks, its price as price(); a user without one
  // gets 0 points at the default price. Creates nothing.
  UserPoints Get(const std::string& user) const;

  // Adds `add` (the result raised to 0 when negative) and, when perImage is
  // above 0, sets the price; creates the ledger when missing. A failed write
  // keeps the change and answers Code::kNotSaved: the journal's next write
  // carries it, so a grant answered so must not be sent again.
  Result<UserPoints> Adjust(const std::string& user, int64_t add, int64_t perImage);

  // Charges count images once per non-empty task id (an empty id is charged on
  // every call) while the id is kept (kChargedTaskKeep, kMaxChargedTasksPerUser).
  // A user who cannot pay in full pays what is left; the images count in full.
  // A malformed id is Code::kInvalid (kBadTaskId) and charges nothing. A failed
  // write takes the charge back (ledger and task id) and answers the write's
  // error, so a retry of the same task is charged.
  Status DeductOnce(const std::string& user, const std::string& taskID, int64_t count);

  // Removes the ledger, if any; a failed append is only logged, and the
  // removal reaches the disk with the next change that is written.
  void Delete(const std::string& user);

  // Rewrites "user_points.json" from memory and restarts the journal; a
  // failure is logged and leaves the journal to carry every change.
  Status Compact();
  // Compacts.
  ~UserPointsStore();

 private:
  UserPointsStore(const std::string& dataDir, const Clock& clock)
      : path_(dataDir + "/user_points.json"), journalPath_(dataDir + "/user_points.journal"), clock_(clock) {}
  // REQUIRES: mu_ held. Appends one line and waits for it to be synced.
  Status record(std::string line);
  // REQUIRES: mu_ not held. Compacts when the journal has outgrown the file.
  void compactIfDue();

  const std::string path_;
  const std::string journalPath_;
  const Clock& clock_;
  std::unique_ptr<Journal> journal_;  // constant after construction
  std::mutex compactMu_;              // one rewrite at a time; taken before mu_
  mutable std::mutex mu_;
  std::map<std::string, UserPoints> byUser_;  // GUARDED_BY(mu_)
  uint64_t snapshotBytes_ = 0;                // GUARDED_BY(mu_): size of the file as last written
};

}  // namespace kelo
