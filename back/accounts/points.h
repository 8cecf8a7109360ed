// The points ledger, kept in "user_points.json": what each member has left,
// what one image costs, and the generation tasks already charged. Every change
// rewrites the whole file through the atomic writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/status.h"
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

// Points arithmetic never wraps: sums and products stop at the int64 limits.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMul(int64_t a, int64_t b);

// One member's ledger. Thread-compatible value type; the key order is the file's.
struct UserPoints {
  std::map<std::string, bool> chargedTasks;  // only grows
  int64_t points = 0;                        // never below 0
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
// operation including its file write, so one task id is charged at most once.
class UserPointsStore {
 public:
  // Creates dataDir (0700) when missing; that is the only failure. A missing
  // file, or one that does not parse (backed up by loadJSON), gives an empty
  // store.
  static Result<std::unique_ptr<UserPointsStore>> NewUserPointsStore(const std::string& dataDir);

  // The ledger without chargedTasks, its price as price(); a user without one
  // gets 0 points at the default price. Creates nothing.
  UserPoints Get(const std::string& user) const;

  // Adds `add` (the result raised to 0 when negative) and, when perImage is
  // above 0, sets the price; creates the ledger when missing. A failed write
  // puts the ledger back as it was and is returned, so a retried grant counts once.
  Result<UserPoints> Adjust(const std::string& user, int64_t add, int64_t perImage);

  // Charges count images once per non-empty task id (an empty id is charged on
  // every call). A user who cannot pay in full pays what is left; the images
  // count in full. A failed write puts the ledger back and is returned, so a
  // retry of the same task is charged.
  Status DeductOnce(const std::string& user, const std::string& taskID, int64_t count);

  // Removes the ledger, if any, and writes the file; a failed write is only
  // logged (by writeFileAtomic).
  void Delete(const std::string& user);

 private:
  explicit UserPointsStore(std::string path) : path_(std::move(path)) {}
  Status save() const;  // REQUIRES: mu_ held

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, UserPoints> byUser_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
