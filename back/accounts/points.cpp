#include "back/accounts/points.h"

#include <algorithm>
#include <limits>

#include "common/base/files.h"
#include "common/json/jsonfile.h"

namespace kelo {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

namespace {

// The scalar part of a ledger, for putting it back after a failed write
// without copying chargedTasks, which grows with every task.
struct Totals {
  int64_t points, pointsPerImage, totalSpent, totalImages;

  static Totals of(const UserPoints& p) { return {p.points, p.pointsPerImage, p.totalSpent, p.totalImages}; }
  void restore(UserPoints& p) const {
    p.points = points;
    p.pointsPerImage = pointsPerImage;
    p.totalSpent = totalSpent;
    p.totalImages = totalImages;
  }
};

UserPoints withoutTasks(const UserPoints& p) {
  UserPoints out;
  Totals::of(p).restore(out);
  out.pointsPerImage = p.price();
  return out;
}

}  // namespace

Result<std::unique_ptr<UserPointsStore>> UserPointsStore::NewUserPointsStore(const std::string& dataDir) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<UserPointsStore> store(new UserPointsStore(joinPath(dataDir, "user_points.json")));
  if (!loadJSON(store->path_, store->byUser_).ok()) store->byUser_.clear();
  return store;
}

UserPoints UserPointsStore::Get(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return UserPoints{};
  return withoutTasks(it->second);
}

Result<UserPoints> UserPointsStore::Adjust(const std::string& user, int64_t add, int64_t perImage) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, created] = byUser_.try_emplace(user);
  UserPoints& p = it->second;
  const Totals before = Totals::of(p);
  p.points = std::max<int64_t>(0, saturatingAdd(p.points, add));
  if (perImage > 0) p.pointsPerImage = perImage;
  if (Status st = save(); !st.ok()) {
    if (created)
      byUser_.erase(it);
    else
      before.restore(p);
    return st;
  }
  return withoutTasks(p);
}

Status UserPointsStore::DeductOnce(const std::string& user, const std::string& taskID, int64_t count) {
  if (count <= 0) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, created] = byUser_.try_emplace(user);
  UserPoints& p = it->second;
  if (!taskID.empty() && p.chargedTasks.count(taskID)) return Status::OK();
  const Totals before = Totals::of(p);
  if (!taskID.empty()) p.chargedTasks.emplace(taskID, true);
  // An unpayable product saturates, so the member pays what is left.
  int64_t amount = std::min(p.points, saturatingMul(count, p.price()));
  p.points -= amount;
  p.totalSpent = saturatingAdd(p.totalSpent, amount);
  p.totalImages = saturatingAdd(p.totalImages, count);
  if (Status st = save(); !st.ok()) {
    if (created) {
      byUser_.erase(it);
    } else {
      if (!taskID.empty()) p.chargedTasks.erase(taskID);
      before.restore(p);
    }
    return st;
  }
  return Status::OK();
}

void UserPointsStore::Delete(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  if (byUser_.erase(user) == 0) return;
  (void)save();
}

Status UserPointsStore::save() const {
  Result<std::string> bytes = json::marshalIndent(byUser_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

}  // namespace kelo
