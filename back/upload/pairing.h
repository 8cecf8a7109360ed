// Extension pairing: a browser extension exchanges a six-digit code, made for
// one user and one shop, for that user's API token and the backend address.
// PairingStore keeps the pairings in "pairings.json"; PairCodeStore keeps the
// live codes and the claim attempts in memory only. The two have separate
// locks; no operation holds both, nor either with the product store's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // and return that failure.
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
};

// Six decimal digits, leading zeros kept, from 4 random bytes (big-endian,
// modulo 1,000,000). Code::kInternal when the source fails: a code guessable
// from the clock would hand out the account token.
Result<std::string> randomPairCode(const RandomSource& random);
// 8 random bytes as 16 lower-case hexadecimal characters; kInternal on failure.
Result<std::string> randomID(const RandomSource& random);

// The address the claim brake counts: the peer's host; for a loopback peer
// the rightmost non-empty "X-Forwarded-For" entry, which the local proxy
// added (the entries left of it are whatever the client wrote).
std::string clientIP(const http::Request& r);

// Live pairing codes and claim attempts, in memory only. Thread-safe; one
// internal mutex over both tables.
class PairCodeStore {
 public:
  PairCodeStore(const Clock& clock, RandomSource random);

  // Drops expired codes and stores a fresh one. Fails (and stores nothing)
  // when the random source fails or 100 draws all hit live codes.
  Result<std::string> create(const std::string& username, const std::string& backendURL, const std::string& pairingID);
  // Removes the code (also an expired one); the entry only while it was live.
  std::optional<PairEntry> claim(std::string_view code);
  // Records an attempt of the address unless it already has kClaimAttempts in
  // the window; a refused attempt is not recorded. Addresses without an
  // attempt left in the window are forgotten.
  bool allowClaim(const std::string& address);
  // A new pairing id from this store's random source.
  Result<std::string> newPairingID() const { return randomID(random_); }

  size_t trackedAddresses() const;

 private:
  struct Attempts {
    std::deque<int64_t> times;               // Unix seconds, oldest first
    std::list<std::string>::iterator order;  // its place in byLastAttempt_
  };
  void pruneAddressesLocked(int64_t cutoff);  // REQUIRES: mu_ held

  // Constant after construction.
  const Clock& clock_;
  const RandomSource random_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, PairEntry> codes_;  // GUARDED_BY(mu_)
  std::unordered_map<std::string, Attempts> seen_;    // GUARDED_BY(mu_)
  // Addresses by their last recorded attempt, oldest first, so pruning stops
  // at the first address still inside the window.
  std::list<std::string> byLastAttempt_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
