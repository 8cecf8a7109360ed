// Extension pairing: a browser extension exchanges a six-digit code, made for
// one user and one shop, for that user's API token and the backend address.
// PairingStore keeps the pairings in "pairings.json"; PairCodeStore keeps the
// live codes and the claim attempts in memory only. The two have separate
// locks; no operation holds both, nor either with the product store's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "back/frame/attempt_window.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"
#include "common/http/http.h"
#include "common/json/json.h"

namespace kelo {

inline constexpr const char* kErrPairingNotFound = "店铺绑定不存在";

// How long a code can be claimed, and the claim brake: at most
// kClaimAttempts per address in any kClaimWindow.
inline constexpr std::chrono::seconds kPairCodeTTL{600};
inline constexpr int64_t kClaimWindowSeconds = 300;
inline constexpr size_t kClaimAttempts = 30;
// Brakes that no number of addresses gets around. Wrong codes from everyone
// together: past kClaimFailuresGlobal in one window every claim waits, so a
// code's life allows at most 2 × 100 guesses of the million. A live code that
// has seen kClaimFailuresPerCode wrong guesses (of any code) is burnt, so no
// code is ever exposed to more than 50 of them; a member's few typos stay far
// below both.
inline constexpr size_t kClaimFailuresGlobal = 100;
inline constexpr size_t kClaimFailuresPerCode = 50;
// A pairing whose last heartbeat is older than this is "offline".
inline constexpr std::chrono::seconds kPairingOfflineAfter{600};

// Fills n bytes from a cryptographic source; false when the source fails.
// Must be safe for concurrent use.
using RandomSource = std::function<bool(void* buf, size_t n)>;
// The system's source (OpenSSL, then the kernel).
bool systemRandom(void* buf, size_t n);

// One extension bound to one shop of one user. A plain value; the member order
// is the file's.
struct Pairing {
  std::string id;  // 16 lower-case hexadecimal characters
  std::string username;
  std::string shopName;
  std::string account;
  std::string shopId;
  std::string tag;
  std::string note;
  int uploadConc = 0;  // 0: the default (3), else 1..5
  std::string version;
  bool loggedIn = false;
  std::string claimedAt;  // first successful claim; "" while unclaimed
  std::string lastSeen;   // last claim or heartbeat
  std::string createdAt;
  std::string updatedAt;
  std::string debug;  // stored, never listed

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("username", s.username);
    f("shopName", s.shopName);
    f("account", s.account);
    f("shopId", s.shopId);
    f("tag", s.tag, json::kOmitEmpty);
    f("note", s.note, json::kOmitEmpty);
    f("uploadConc", s.uploadConc, json::kOmitEmpty);
    f("version", s.version, json::kOmitEmpty);
    f("loggedIn", s.loggedIn);
    f("claimedAt", s.claimedAt);
    f("lastSeen", s.lastSeen);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
    f("debug", s.debug, json::kOmitEmpty);
  }
};

struct PairingState {
  std::string status;  // "pending", "offline", "online", "logged_out"
  int64_t ageSeconds = 0;
};

// Status and age (whole seconds since lastSeen, 0 when negative or unreadable).
// A lastSeen that does not read as a time counts as offline. Pure.
PairingState pairingStatus(const Pairing& p, SysTime now);

// Thread-safe: every operation holds mu_ for its whole run, including the file
// write, so writes land in the order of the calls.
class PairingStore {
 public:
  // Creates dataDir (0700); that is the only failure. A missing, unreadable or
  // damaged file (backed up by loadJSON), or a null document, starts empty.
  static Result<std::unique_ptr<PairingStore>> NewPairingStore(const std::string& dataDir);

  // Copies of the user's pairings, or of everyone's with all set; newest
  // createdAt first.
  std::vector<Pairing> List(const std::string& username, bool all) const;
  std::optional<Pairing> Get(const std::string& username, std::string_view id) const;
  // Scans every user's list: only the rename and delete routes call it.
  std::optional<std::string> OwnerOf(std::string_view id) const;

  // The changing operations keep the change in memory when the write fails
  // and answer Code::kNotSaved; the next write carries the change.
  Status Add(Pairing p);
  // Code::kNotFound (kErrPairingNotFound) when the user has no such pairing.
  Status Update(const std::string& username, std::string_view id, const std::function<void(Pairing&)>& change);
  Status Delete(const std::string& username, std::string_view id);
  // A write failure is only logged (by writeFileAtomic).
  void DeleteUser(const std::string& username);
  // Keeps only the user's claimed pairings; always writes the file.
  void DropPending(const std::string& username);

 private:
  explicit PairingStore(std::string path) : path_(std::move(path)) {}
  Status save() const;                                                    // REQUIRES: mu_ held
  Pairing* findLocked(const std::string& username, std::string_view id);  // REQUIRES: mu_ held

  const std::string path_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Pairing>> byUser_;  // GUARDED_BY(mu_), lists in order added
};

// What a live code stands for.
struct PairEntry {
  std::string username;
  std::string pairingID;
  std::string backendURL;
  SysTime expiresAt;
  size_t failuresSeen = 0;  // wrong guesses since it was made
};

// Six decimal digits, leading zeros kept, from 4 random bytes (big-endian,
// modulo 1,000,000). Code::kInternal when the source fails: a code guessable
// from the clock would hand out the account token.
Result<std::string> randomPairCode(const RandomSource& random);
// 8 random bytes as 16 lower-case hexadecimal characters; kInternal on failure.
Result<std::string> randomID(const RandomSource& random);

// Live pairing codes and claim attempts, in memory only. Thread-safe; one
// internal mutex over both tables.
class PairCodeStore {
 public:
  PairCodeStore(const Clock& clock, RandomSource random);

  // Drops expired codes and stores a fresh one. Fails (and stores nothing)
  // when the random source fails or 100 draws all hit live codes.
  Result<std::string> create(const std::string& username, const std::string& backendURL, const std::string& pairingID);
  // Removes the code (also an expired one); the entry only while it was live.
  // Anything else is a wrong guess: it counts against the global brake and
  // against every live code, burning those that reach kClaimFailuresPerCode.
  std::optional<PairEntry> claim(std::string_view code);
  // Refuses while the wrong guesses of the window reach kClaimFailuresGlobal;
  // otherwise records an attempt of the address unless it already has
  // kClaimAttempts in the window. A refused attempt is not recorded. Addresses
  // without an attempt left in the window are forgotten.
  bool allowClaim(const std::string& address);
  // A new pairing id from this store's random source.
  Result<std::string> newPairingID() const { return randomID(random_); }

  size_t trackedAddresses() const;

 private:
  int64_t nowSeconds() const;
  void wrongGuessLocked(int64_t now);  // REQUIRES: mu_ held

  // Constant after construction.
  const Clock& clock_;
  const RandomSource random_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, PairEntry> codes_;              // GUARDED_BY(mu_)
  AttemptWindow byAddress_{kClaimAttempts, kClaimWindowSeconds};  // GUARDED_BY(mu_)
  // One key: the wrong guesses of everyone.
  AttemptWindow failures_{kClaimFailuresGlobal, kClaimWindowSeconds};  // GUARDED_BY(mu_)
};

}  // namespace kelo
