// "shopee_session.json": per account, what the browser extension last reported
// of the seller-centre login.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// The text a secret member holds when a value was reported.
inline constexpr const char* kSessionSecretSet = "set";

// A plain value; thread-compatible. The key order is the file's.
//
// The cookie members (spc, scFeSession, scListingSign, scListingSignT,
// afAcEncSzToken) are never read back by anything, so the store keeps only a
// presence marker in them: kSessionSecretSet, or "" when nothing was reported.
struct ShopeeSession {
  std::string base;  // seller-centre address, no trailing "/"
  std::string spc;
  std::string scFeSession;
  std::string scFeVer;
  std::string scListingSign;
  std::string scListingSignT;
  std::string afAcEncSzToken;
  std::string shopId;
  std::string updatedAt;  // RFC 3339

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("base", s.base);
    f("spc", s.spc);
    f("scFeSession", s.scFeSession);
    f("scFeVer", s.scFeVer);
    f("scListingSign", s.scListingSign);
    f("scListingSignT", s.scListingSignT);
    f("afAcEncSzToken", s.afAcEncSzToken);
    f("shopId", s.shopId);
    f("updatedAt", s.updatedAt);
  }

  // Both login cookies were reported.
  bool ready() const { return !spc.empty() && !scFeSession.empty(); }
};

// Thread-safe: every member is guarded by mu_; the file is written under it, so
// writes land in the order of the calls.
class ShopeeSessionStore {
 public:
  // Creates dataDir (0700) when missing; that is the only failure. A missing or
  // damaged file (backed up by loadJSON) gives an empty store. Cookie values
  // found in an older file are reduced to markers and the file rewritten.
  static Result<std::unique_ptr<ShopeeSessionStore>> NewShopeeSessionStore(const std::string& dataDir);

  std::optional<ShopeeSession> Get(const std::string& user) const;

  // Replaces the user's record, its secrets reduced to markers, and writes the
  // file. The record stays in force in memory when the write fails, answered as
  // Code::kNotSaved.
  Status Put(const std::string& user, ShopeeSession s);

  // Removes the user's record, if any, and writes the file; a failed write is
  // only logged (by writeFileAtomic).
  void Delete(const std::string& user);

 private:
  explicit ShopeeSessionStore(std::string path) : path_(std::move(path)) {}

  // REQUIRES: mu_ held.
  Status save() const;

  mutable std::mutex mu_;
  const std::string path_;
  std::map<std::string, ShopeeSession> byUser_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
