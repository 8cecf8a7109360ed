#include "back/accounts/points.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"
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
  // A charge at the cap puts one id over it: drop the oldest without sorting.
  if (p.chargedTasks.size() == kMaxChargedTasksPerUser + 1) {
    auto oldestIt = std::min_element(p.chargedTasks.begin(), p.chargedTasks.end(), [](const auto& a, const auto& b) {
      return a.second.unixSeconds < b.second.unixSeconds;
    });
    p.chargedTasks.erase(oldestIt);
    return;
  }
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(p.chargedTasks.size());
  for (const auto& [id, at] : p.chargedTasks) byAge.emplace_back(at.unixSeconds, id);
  const size_t drop = byAge.size() - kMaxChargedTasksPerUser;
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
  for (size_t i = 0; i < drop; ++i) p.chargedTasks.erase(byAge[i].second);
}

int64_t unixSeconds(const Clock& clock) { return unixMillis(clock.now()) / 1000; }

// The scalar part of a ledger, for answers without copying chargedTasks,
// which grows with every task.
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

// The journal may grow to the file's size (at least this much) before the file
// is rewritten: replaying it at start then costs about one more read of the
// file, and a rewrite happens once per that many bytes of changes.
constexpr uint64_t kMinJournalBound = 1 << 20;

// What the answer of a change whose line was not written names.
constexpr std::string_view kPointsWhat = "积分";
constexpr std::string_view kJournalName = "user_points.journal";

// One journal line: the member's totals as they are after the change, and the
// task id the change charged ("charge") or took back ("uncharge") if any, or
// {"del": user}. Totals are absolute, so replaying a line twice changes nothing.
struct LedgerEntry {
  std::string user;
  int64_t points = 0;
  int64_t pointsPerImage = 0;
  int64_t totalSpent = 0;
  int64_t totalImages = 0;
  std::string charge;
  int64_t at = 0;  // Unix seconds of the charge
  std::string uncharge;
  std::string del;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("user", s.user, json::kOmitEmpty);
    f("points", s.points, json::kOmitEmpty);
    f("pointsPerImage", s.pointsPerImage, json::kOmitEmpty);
    f("totalSpent", s.totalSpent, json::kOmitEmpty);
    f("totalImages", s.totalImages, json::kOmitEmpty);
    f("charge", s.charge, json::kOmitEmpty);
    f("at", s.at, json::kOmitEmpty);
    f("uncharge", s.uncharge, json::kOmitEmpty);
    f("del", s.del, json::kOmitEmpty);
  }
};

// Only texts and integers: the encoding cannot fail.
std::string entryOf(LedgerEntry e) {
  Result<std::string> r = json::marshal(e);
  return r.ok() ? std::move(*r) : std::string();
}

std::string entryOf(const std::string& user, const UserPoints& p) {
  LedgerEntry e;
  e.user = user;
  e.points = p.points;
  e.pointsPerImage = p.pointsPerImage;
  e.totalSpent = p.totalSpent;
  e.totalImages = p.totalImages;
  return entryOf(std::move(e));
}

Status applyEntry(std::map<std::string, UserPoints>& byUser, std::string_view line) {
  LedgerEntry e;
  if (Status st = json::unmarshal(line, e); !st.ok()) return st;
  if (!e.del.empty()) {
    byUser.erase(e.del);
    return Status::OK();
  }
  if (e.user.empty()) return Invalid("账本记录缺少用户");
  UserPoints& p = byUser[e.user];
  p.points = e.points;
  p.pointsPerImage = e.pointsPerImage;
  p.totalSpent = e.totalSpent;
  p.totalImages = e.totalImages;
  if (!e.uncharge.empty()) p.chargedTasks.erase(e.uncharge);
  if (!e.charge.empty()) {
    p.chargedTasks.emplace(e.charge, ChargedAt{e.at});
    pruneCharged(p, e.at);
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<UserPointsStore>> UserPointsStore::NewUserPointsStore(const std::string& dataDir,
                                                                             const Clock& clock) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<UserPointsStore> store(new UserPointsStore(dataDir, clock));
  if (!loadJSON(store->path_, store->byUser_).ok()) store->byUser_.clear();
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(store->path_, ec);
  store->snapshotBytes_ = ec ? 0 : size;
  // Untimed ids are timed before the journal's charges prune by age.
  const int64_t now = unixSeconds(clock);
  for (auto& [user, p] : store->byUser_)
    for (auto& [id, at] : p.chargedTasks)
      if (at.unixSeconds == 0) at.unixSeconds = now;
  Result<std::unique_ptr<Journal>> journal =
      Journal::open(store->journalPath_, [&](std::string_view line) { return applyEntry(store->byUser_, line); });
  if (!journal.ok()) return journal.status();
  store->journal_ = std::move(*journal);
  for (auto& [user, p] : store->byUser_) pruneCharged(p, now);
  return store;
}

UserPoints UserPointsStore::Get(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return UserPoints{};
  return withoutTasks(it->second);
}

Result<UserPoints> UserPointsStore::Adjust(const std::string& user, int64_t add, int64_t perImage) {
  std::unique_lock<std::mutex> lock(mu_);
  UserPoints& p = byUser_[user];
  p.points = std::max<int64_t>(0, saturatingAdd(p.points, add));
  if (perImage > 0) p.pointsPerImage = perImage;
  // The failed line stays queued, so the journal's next write carries it.
  if (Status st = record(entryOf(user, p)); !st.ok()) return NotSaved(kPointsWhat, kJournalName, st);
  UserPoints out = withoutTasks(p);
  lock.unlock();
  compactIfDue();
  return out;
}

Status UserPointsStore::DeductOnce(const std::string& user, const std::string& taskID, int64_t count) {
  if (!validTaskId(taskID)) return Invalid(std::string(kBadTaskId));
  if (count <= 0) return Status::OK();
  std::unique_lock<std::mutex> lock(mu_);
  UserPoints& p = byUser_[user];
  const int64_t now = unixSeconds(clock_);
  pruneCharged(p, now);
  // Charged already, perhaps by a call whose line is still unwritten: that
  // line must reach the disk before this answers.
  if (!taskID.empty() && p.chargedTasks.count(taskID))
    return NotSaved(kPointsWhat, kJournalName, journal_->wait(journal_->unsynced()));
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
  LedgerEntry e{.user = user,
                .points = p.points,
                .pointsPerImage = p.pointsPerImage,
                .totalSpent = p.totalSpent,
                .totalImages = p.totalImages,
                .charge = taskID,
                .at = now};
  if (Status st = record(entryOf(std::move(e))); !st.ok()) {
    // Taken back, so a retry of the task is charged. The failed line stays
    // queued; the line behind it undoes it when the journal next writes both.
    before.restore(p);
    if (!taskID.empty()) p.chargedTasks.erase(taskID);
    journal_->append([line = entryOf(LedgerEntry{.user = user,
                                                 .points = p.points,
                                                 .pointsPerImage = p.pointsPerImage,
                                                 .totalSpent = p.totalSpent,
                                                 .totalImages = p.totalImages,
                                                 .uncharge = taskID})](std::string& out) {
      out += line;
      return Status::OK();
    });
    return st;
  }
  lock.unlock();
  compactIfDue();
  return Status::OK();
}

void UserPointsStore::Delete(const std::string& user) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (byUser_.erase(user) == 0) return;
    if (Status st = record(entryOf(LedgerEntry{.del = user})); !st.ok())
      logf("【保存失败】写入 {} 失败：{}", journalPath_, st.message());
  }
  compactIfDue();
}

Status UserPointsStore::record(std::string line) {
  uint64_t seq = journal_->append([line = std::move(line)](std::string& out) {
    out += line;
    return Status::OK();
  });
  return journal_->wait(seq);
}

void UserPointsStore::compactIfDue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (journal_->bytes() < std::max(kMinJournalBound, snapshotBytes_)) return;
  }
  (void)Compact();
}

Status UserPointsStore::Compact() {
  std::lock_guard<std::mutex> one(compactMu_);
  Result<std::string> bytes = Status::OK();
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bytes = json::marshalIndent(byUser_);
    mark = journal_->mark();
  }
  if (!bytes.ok()) return bytes.status();
  // Replaying the whole journal over the new file is harmless (its lines are
  // absolute), so a crash between the two steps loses nothing.
  if (Status st = writeFileAtomic(path_, *bytes); !st.ok()) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshotBytes_ = bytes->size();
  }
  Status st = journal_->restartAfter(mark);
  if (!st.ok()) logf("【保存失败】重写 {} 失败：{}", journalPath_, st.message());
  return st;
}

UserPointsStore::~UserPointsStore() {
  if (journal_) (void)Compact();
}

}  // namespace kelo
