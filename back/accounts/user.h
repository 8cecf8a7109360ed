// The account record. Stored in "users.json" and attached (as a copy) to every
// authenticated request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace kelo {

struct User {
  std::string username;
  std::string passwordHash;  // hex PBKDF2-HMAC-SHA256; empty for an account adopted from the cloud
  std::string salt;
  bool isAdmin = false;
  std::string token;  // 64 hex; authorises every API call
  std::string createdAt;
  std::string workerBase;  // base address of the member's image worker
  int64_t workerSeen = 0;  // Unix ms of the worker's registration
  int maxConc = 0;         // generation concurrency; 0 = the default

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("passwordHash", s.passwordHash);
    f("salt", s.salt);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
    f("createdAt", s.createdAt);
    f("workerBase", s.workerBase, json::kOmitEmpty);
    f("workerSeen", s.workerSeen, json::kOmitEmpty);
    f("maxConc", s.maxConc, json::kOmitEmpty);
  }
};

// What the HTTP frame needs of the accounts store. Implementations are thread-safe.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // The account whose non-empty token equals `token`; an empty token never matches.
  virtual std::optional<User> ByToken(std::string_view token) const = 0;
  virtual size_t Count() const = 0;
};

// No accounts at all: every protected route answers 401. Thread-safe.
class NoAccounts : public AccountDirectory {
 public:
  std::optional<User> ByToken(std::string_view) const override { return std::nullopt; }
  size_t Count() const override { return 0; }
};

}  // namespace kelo
