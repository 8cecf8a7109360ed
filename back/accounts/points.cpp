#include "back/accounts/points.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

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

bool validTaskId(std::string_view id) {
  if (id.size() > kMaxTaskIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

void toJson(json::Writer& w, const ChargedAt& c) { w.integer(c.unixSeconds); }

Status fromJson(const json::Value& j, ChargedAt& c, const json::DecodeOptions& options) {
  if (j.is_boolean()) {
    c.unixSeconds = 0;
    return Status::OK();
  }
  return json::decode(j, c.unixSeconds, options);
}

namespace {

// Drops the ids charged before the keeping time, then the oldest beyond the
// per-member count.
void pruneCharged(UserPoints& p, int64_t nowSeconds) {
  const int64_t oldest = nowSeconds - std::chrono::duration_cast<std::chrono::seconds>(kChargedTaskKeep).count();
  std::erase_if(p.chargedTasks, [&](const auto& kv) { return kv.second.unixSeconds < oldest; });
  if (p.chargedTasks.size() <= kMaxChargedTasksPerUser) return;
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(p.chargedTasks.size());
  for (const auto& [id, at] : p.chargedTasks) byAge.emplace_back(at.unixSeconds, id);
  const size_t drop = byAge.size() - kMaxChargedTasksPerUser;
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
  for (size_t i = 0; i < drop; ++i) p.chargedTasks.erase(byAge[i].second);
}

int64_t unixSeconds(const Clock& clock) { return unixMillis(clock.now()) / 1000; }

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

Result<std::unique_ptr<UserPointsStore>> UserPointsStore::NewUserPointsStore(const std::string& dataDir,
                                                                             const Clock& clock) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<UserPointsStore> store(new UserPointsStore(joinPath(dataDir, "user_points.json"), clock));
  if (!loadJSON(store->path_, store->byUser_).ok()) store->byUser_.clear();
  const int64_t now = unixSeconds(clock);
  for (auto& [user, p] : store->byUser_) {
    for (auto& [id, at] : p.chargedTasks)
      if (at.unixSeconds == 0) at.unixSeconds = now;
    pruneCharged(p, now);
  }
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
  if (!validTaskId(taskID)) return Invalid(std::string(kBadTaskId));
  if (count <= 0) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, created] = byUser_.try_emplace(user);
  UserPoints& p = it->second;
  const int64_t now = unixSeconds(clock_);
  pruneCharged(p, now);
  if (!taskID.empty() && p.chargedTasks.count(taskID)) return Status::OK();
  const Totals before = Totals::of(p);
  if (!taskID.empty()) {
    p.chargedTasks.emplace(taskID, ChargedAt{now});
    pruneCharged(p, now);
  }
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
