// The accounts of one backend instance, kept in "users.json". Passwords are
// salted PBKDF2-HMAC-SHA256 hashes; each account carries one static API token.
// Thread-safe; internal mutex. PBKDF2 never runs under the mutex, so logins
// cannot stall the bearer check of every other request.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "back/accounts/user.h"
#include "common/base/status.h"
#include "common/base/timeutil.h"

namespace kelo {

inline constexpr int kPbkdf2Iter = 100000;
inline constexpr int kPbkdf2Len = 32;
inline constexpr int kAdminMaxConcurrency = 80;
inline constexpr int kMaxUserConcurrency = 30;

inline constexpr const char* kErrUserExists = "用户名已存在";
inline constexpr const char* kErrInitialized = "系统已初始化，请直接登录";
inline constexpr const char* kErrBadUserName = "用户名不能含控制字符、格式字符、“/”或“\\”，也不能是“.”或“..”";

// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(size_t n);
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, int keyLen);
std::string hashPassword(std::string_view password, std::string_view saltHex);
// Constant time over the whole key; text that is not hexadecimal fails.
bool checkPassword(std::string_view password, std::string_view saltHex, std::string_view hashHex);
// PBKDF2 derivations run by this process so far.
uint64_t keyDerivations();

class UserStore : public AccountDirectory {
 public:
  // Creates the folder (mode 0700) and reads "users.json". A missing file gives
  // an empty store. A file that cannot be read is an error (start-up stops). A
  // file that does not parse is backed up to ".bak" and the store starts empty
  // but sealed: first-run setup stays closed until an operator restores the
  // file; when even the backup cannot be written, opening fails.
  static Result<std::unique_ptr<UserStore>> Open(const std::string& dataDir, const Clock& clock = systemClock());

  size_t Count() const override;
  // True while no account exists and the store is not sealed.
  bool NeedsSetup() const;
  std::optional<User> ByToken(std::string_view token) const override;
  std::optional<User> ByName(std::string_view name) const;
  // An unknown name is checked against a decoy, so it costs one derivation too.
  std::optional<User> VerifyPassword(std::string_view name, std::string_view password) const;
  // Copies with passwordHash, salt and token emptied.
  std::vector<User> List() const;

  // Trims the name; "用户名不能为空", kErrBadUserName (control or format
  // characters, "/", "\\", "." or ".."), "密码至少 6 位", kErrUserExists (also
  // for a name that differs from a stored one only in letter case), or
  // Code::kNotSaved when the write failed (the account is kept in memory). Stored names are never
  // checked: accounts made before keep working under their exact names. firstRun: refused with
  // kErrInitialized (Code::kConflict) unless the store needs setup, tested under
  // the same hold of the lock as the insert.
  Result<User> Create(std::string_view name, std::string_view password, bool isAdmin, bool firstRun = false);

  // The setters below keep their change in memory when the file write fails
  // and answer Code::kNotSaved, naming the file; the next write of the file
  // carries the change. Not found is Code::kNotFound.
  Status Delete(std::string_view name);
  // Code::kInvalid for a password shorter than 6 bytes.
  Status SetPassword(std::string_view name, std::string_view password);
  Result<std::string> RegenerateToken(std::string_view name);
  Status SetMaxConc(std::string_view name, int value);
  // A name that no account has changes nothing and answers OK.
  Status SetWorkerBase(std::string_view name, std::string_view base);
  // Writes only when the flag changes; false when the name does not exist. A
  // failed write keeps the new flag (the write logs it).
  bool SetAdmin(std::string_view name, bool isAdmin);
  // Adopts an account that the cloud accepted (or updates its token, flag and
  // limit); its password hash is kept.
  Status SetToken(std::string_view name, std::string_view token, bool isAdmin, int maxConc);

 private:
  UserStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Status saveLocked();  // REQUIRES: mu_ held
  // Reindexes and saves; a failed save is kNotSaved, the change kept.
  Status commitLocked();                                // REQUIRES: mu_ held
  void reindexLocked();                                 // REQUIRES: mu_ held
  const User* findLocked(std::string_view name) const;  // REQUIRES: mu_ held
  User* findLocked(std::string_view name);              // REQUIRES: mu_ held

  // Constant after construction.
  const std::string path_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::vector<User> users_;  // GUARDED_BY(mu_), store order
  // SHA-256 of a token → index into users_; the first account holding it.
  std::unordered_map<std::string, size_t> byTokenHash_;  // GUARDED_BY(mu_)
  bool sealed_ = false;                                  // GUARDED_BY(mu_): the file was damaged at open
};

// Generation concurrency of an account: kAdminMaxConcurrency for an
// administrator, its maxConc when above 0, else kMaxUserConcurrency (also for
// an unknown name).
int effectiveMaxConc(const UserStore& users, const std::string& username);

}  // namespace kelo
