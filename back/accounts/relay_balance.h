// The balance of an image relay, read from its usage endpoint, and what the
// points views and the pre-generation check make of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "back/accounts/user_ai.h"
#include "back/frame/config.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"
#include "common/json/json.h"

namespace kelo {

class LedgerRelayCache;
class UserPointsStore;  // points.h

// Points shown per unit of relay balance.
inline constexpr int64_t kPointsPerUnit = 1000;
// How long the administrator's view of a member reuses the last relay answer.
inline constexpr std::chrono::seconds kLedgerRelayTTL{15};

struct RelayDailyUsage {
  std::string date;
  int64_t requests = 0;
  double cost = 0;
  double actual_cost = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("date", s.date);
    f("requests", s.requests);
    f("cost", s.cost);
    f("actual_cost", s.actual_cost);
  }
};

struct RelayModelStat {
  std::string model;
  int64_t requests = 0;
  double cost = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("model", s.model);
    f("requests", s.requests);
    f("cost", s.cost);
  }
};

// What this system reads of a usage answer; other keys are ignored.
// Thread-compatible value type.
struct RelayUsage {
  double balance = 0;
  double remaining = 0;
  std::string unit;
  std::string planName;
  bool isValid = false;  // read, not used
  std::string mode;      // read, not used
  std::optional<std::vector<RelayDailyUsage>> daily_usage;
  std::optional<std::vector<RelayModelStat>> model_stats;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("balance", s.balance);
    f("remaining", s.remaining);
    f("unit", s.unit);
    f("planName", s.planName);
    f("isValid", s.isValid);
    f("mode", s.mode);
    f("daily_usage", s.daily_usage);
    f("model_stats", s.model_stats);
  }

  // `remaining`, or `balance` when `remaining` is exactly 0.
  double amount() const { return remaining == 0 ? balance : remaining; }
};

// The base trimmed of blanks and trailing "/" (empty: the default image
// address), then "/usage" after a "/v1" ending, else "/v1/usage".
std::string usageEndpoint(std::string_view base);

// GET of the usage endpoint with the trimmed key as bearer token. Errors:
// "该账号未配置中转站 API Key", "查询中转站余额失败：…", "查询余额 HTTP %d：<200 bytes>",
// "解析余额返回失败：…".
Result<RelayUsage> fetchRelayUsageTimeout(const RelayConfig& relay, std::chrono::milliseconds timeout);

// What the balance helpers below read. Refers to the server's members, so
// stores opened after it is built are the ones read. Thread-safe as its parts:
// the stores guard themselves, the rest is constant once serving begins.
struct BalanceSource {
  AIConfigSource ai;
  const std::shared_ptr<UserPointsStore>& userPoints;
  const std::shared_ptr<LedgerRelayCache>& ledgerRelays;
  const Clock* const& clock;
  const std::chrono::milliseconds& relayTimeout;        // the usage query (20 s)
  const std::chrono::milliseconds& ledgerRelayTimeout;  // the ledger view's query (4 s)
};

// The first relay of the user's effective settings, or "该账号未配置生图中转站".
Result<RelayConfig> userRelay(const AIConfigSource& s, const std::string& user);

// userRelay, then its usage with the server's relay time-out (20 s).
Result<RelayUsage> remainingFor(const BalanceSource& s, const std::string& user);

// The last good relay answer per user, for the administrator's ledger view.
// Thread-safe; internal mutex, never held during a relay query.
class LedgerRelayCache {
 public:
  struct Entry {
    RelayUsage usage;
    SysTime at;
  };
  std::optional<Entry> find(const std::string& user) const;
  void put(const std::string& user, Entry e);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> byUser_;  // GUARDED_BY(mu_); never shrinks
};

// remainingFor with the short ledger time-out (4 s) and the 15 s cache: a
// fresh entry is answered as it is; a failed query answers the last entry,
// however old (userRelay's error excepted).
Result<RelayUsage> remainingForLedger(const BalanceSource& s, const std::string& user);

// The pre-generation check (a count of 0 or less is one image). An
// administrator needs 0.01 of relay balance per image, and passes when the
// relay cannot be asked; a member needs count × price points, and an
// unpayable product never passes.
Status checkBalance(const BalanceSource& s, const std::string& user, bool isAdmin, int64_t count);

// The administrator's view of a member's ledger; the relay keys are there only
// when remainingForLedger succeeded.
struct AdminPointsView {
  bool ok = true;
  std::string username;
  bool isLedger = true;
  int64_t points = 0;
  int64_t pointsPerImage = 0;
  int64_t totalSpent = 0;
  int64_t totalImages = 0;
  std::optional<double> relayRemaining;
  std::optional<std::string> unit;
  std::optional<std::string> planName;
  // Outer: present or left out; inner: the relay's list, or null as it sent none.
  std::optional<std::optional<std::vector<RelayDailyUsage>>> dailyUsage;
  std::optional<std::optional<std::vector<RelayModelStat>>> modelStats;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("username", s.username);
    f("isLedger", s.isLedger);
    f("points", s.points);
    f("pointsPerImage", s.pointsPerImage);
    f("totalSpent", s.totalSpent);
    f("totalImages", s.totalImages);
    f("relayRemaining", s.relayRemaining, json::kOmitEmpty);
    f("unit", s.unit, json::kOmitEmpty);
    f("planName", s.planName, json::kOmitEmpty);
    f("dailyUsage", s.dailyUsage, json::kOmitEmpty);
    f("modelStats", s.modelStats, json::kOmitEmpty);
  }
};

AdminPointsView adminPointsFor(const BalanceSource& s, const std::string& member);

}  // namespace kelo
