#include "back/accounts/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include "back/accounts/key_cost.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

constexpr size_t kMinPassword = 6;

std::atomic<uint64_t> derivations{0};

// Key derivations at once: half the cores, so a burst of logins queues here
// instead of taking every core from the requests already being served.
std::counting_semaphore<>& derivationSlots() {
  static std::counting_semaphore<> slots(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency() / 2));
  return slots;
}

// The salt and hash of no account, derived once per process: checked in place
// of a missing account, an unknown name costs what a known one costs.
const User& decoyAccount() {
  static const User decoy = [] {
    User u;
    u.salt = randomHex(16);
    u.passwordHash = hashPassword(randomHex(16), u.salt);
    return u;
  }();
  return decoy;
}

// Code points that a new name may not hold: control and format characters
// (line breaks, direction overrides, zero-width joiners) and the path
// separators, which would let a name pose as another or as a path.
bool allowedNameChar(UChar32 c) {
  if (c == '/' || c == '\\') return false;
  int8_t type = u_charType(c);
  return type != U_CONTROL_CHAR && type != U_FORMAT_CHAR;
}

// ICU's default case folding: "Alice", "ALICE" and "alice" fold alike.
std::string foldedName(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

Status checkNewName(const std::string& name) {
  if (name.empty()) return Invalid("用户名不能为空");
  if (name == "." || name == ".." || !validUTF8(name)) return Invalid(kErrBadUserName);
  for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    if (c < 0 || !allowedNameChar(c)) return Invalid(kErrBadUserName);
  }
  return Status::OK();
}

}  // namespace

uint64_t keyDerivations() { return derivations.load(std::memory_order_relaxed); }

std::string randomHex(size_t n) {
  std::string b(n, '\0');
  randomBytes(b.data(), n);
  return hexLower(b);
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, int keyLen) {
  std::string key(static_cast<size_t>(keyLen), '\0');
  derivationSlots().acquire();
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), keyLen, reinterpret_cast<unsigned char*>(key.data()));
  derivationSlots().release();
  derivations.fetch_add(1, std::memory_order_relaxed);
  return key;
}

std::string hashPassword(std::string_view password, std::string_view saltHex) {
  std::string salt;
  if (!fromHex(saltHex, salt)) salt.clear();
  return hexLower(pbkdf2(password, salt, keyIterations(), kPbkdf2Len));
}

bool checkPassword(std::string_view password, std::string_view saltHex, std::string_view hashHex) {
  std::string want, salt;
  if (!fromHex(hashHex, want) || !fromHex(saltHex, salt)) return false;
  std::string got = pbkdf2(password, salt, keyIterations(), kPbkdf2Len);
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

Result<std::unique_ptr<UserStore>> UserStore::Open(const std::string& dataDir, const Clock& clock) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  // Its hash takes tens of milliseconds: made beside the start, so neither
  // the start nor a login pays for it (a login that comes first waits).
  static std::once_flag decoyStarted;
  std::call_once(decoyStarted, [] { std::thread([] { (void)decoyAccount(); }).detach(); });
  std::unique_ptr<UserStore> s(new UserStore(joinPath(dataDir, "users.json"), clock));
  Result<std::string> bytes = readFile(s->path_);
  if (!bytes.ok()) {
    if (bytes.status().code() == Code::kNotFound) return s;
    return bytes.status();
  }
  std::vector<User> loaded;
  Status st = json::unmarshal(*bytes, loaded);
  if (!st.ok()) {
    // Starting empty would reopen first-run setup to whoever comes first, and
    // the next write would destroy the only copy: keep setup closed, and refuse
    // to start when the copy cannot be made.
    if (!backupDamaged(s->path_, *bytes, st)) return st.wrap("解析 " + s->path_ + " 失败且备份失败：");
    s->sealed_ = true;
    return s;
  }
  std::lock_guard<std::mutex> lock(s->mu_);
  s->users_ = std::move(loaded);
  s->reindexLocked();
  return s;
}

void UserStore::reindexLocked() {
  byTokenHash_.clear();
  for (size_t i = 0; i < users_.size(); ++i)
    if (!users_[i].token.empty()) byTokenHash_.emplace(sha256(users_[i].token), i);
}

Status UserStore::saveLocked() {
  Result<std::string> bytes = json::marshalIndent(users_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

Status UserStore::commitLocked() {
  reindexLocked();
  // The file is written whole, so the next change's write carries this one.
  return NotSaved("用户", "users.json", saveLocked());
}

const User* UserStore::findLocked(std::string_view name) const {
  for (const User& u : users_)
    if (u.username == name) return &u;
  return nullptr;
}

User* UserStore::findLocked(std::string_view name) {
  return const_cast<User*>(static_cast<const UserStore*>(this)->findLocked(name));
}

size_t UserStore::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

bool UserStore::NeedsSetup() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.empty() && !sealed_;
}

std::optional<User> UserStore::ByToken(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::string key = sha256(token);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byTokenHash_.find(key);
  if (it == byTokenHash_.end()) return std::nullopt;
  const User& u = users_[it->second];
  if (u.token.size() != token.size() || CRYPTO_memcmp(u.token.data(), token.data(), token.size()) != 0)
    return std::nullopt;
  return u;
}

std::optional<User> UserStore::ByName(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const User* u = findLocked(name);
  if (!u) return std::nullopt;
  return *u;
}

std::optional<User> UserStore::VerifyPassword(std::string_view name, std::string_view password) const {
  std::optional<User> u = ByName(name);
  const User& against = u ? *u : decoyAccount();
  if (!checkPassword(password, against.salt, against.passwordHash) || !u) return std::nullopt;
  return u;
}

std::vector<User> UserStore::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<User> out = users_;
  for (User& u : out) u.passwordHash = u.salt = u.token = "";
  return out;
}

Result<User> UserStore::Create(std::string_view name, std::string_view password, bool isAdmin, bool firstRun) {
  User u;
  u.username = trim(name);
  if (Status st = checkNewName(u.username); !st.ok()) return st;
  if (password.size() < kMinPassword) return Invalid("密码至少 6 位");
  u.salt = randomHex(16);
  u.passwordHash = hashPassword(password, u.salt);  // outside the lock: 100000 rounds
  u.isAdmin = isAdmin;
  u.token = randomHex(32);
  u.createdAt = formatRFC3339(clock_.now());

  std::lock_guard<std::mutex> lock(mu_);
  if (firstRun && (!users_.empty() || sealed_)) return Status(Code::kConflict, kErrInitialized);
  // Stored names that fold alike stay as they are; a new one may not join them.
  const std::string folded = foldedName(u.username);
  for (const User& other : users_)
    if (foldedName(other.username) == folded) return Status(Code::kConflict, kErrUserExists);
  users_.push_back(u);
  if (Status st = commitLocked(); !st.ok()) return st;
  return u;
}

Status UserStore::Delete(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (it->username != name) continue;
    users_.erase(it);
    return commitLocked();
  }
  return NotFound("用户不存在");
}

Status UserStore::SetPassword(std::string_view name, std::string_view password) {
  if (password.size() < kMinPassword) return Invalid("密码至少 6 位");
  std::string salt = randomHex(16);
  std::string hash = hashPassword(password, salt);
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) return NotFound("用户不存在");
  u->salt = std::move(salt);
  u->passwordHash = std::move(hash);
  return commitLocked();
}

Result<std::string> UserStore::RegenerateToken(std::string_view name) {
  std::string token = randomHex(32);
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) return NotFound("用户不存在");
  u->token = token;
  if (Status st = commitLocked(); !st.ok()) return st;
  return token;
}

Status UserStore::SetMaxConc(std::string_view name, int value) {
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) return NotFound("用户不存在");
  u->maxConc = value;
  return commitLocked();
}

Status UserStore::SetWorkerBase(std::string_view name, std::string_view base) {
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) return Status::OK();
  u->workerBase = std::string(base);
  u->workerSeen = unixMillis(clock_.now());
  return commitLocked();
}

bool UserStore::SetAdmin(std::string_view name, bool isAdmin) {
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) return false;
  if (u->isAdmin != isAdmin) {
    u->isAdmin = isAdmin;
    (void)commitLocked();  // logged by the write; the next write carries it
  }
  return true;
}

Status UserStore::SetToken(std::string_view name, std::string_view token, bool isAdmin, int maxConc) {
  std::lock_guard<std::mutex> lock(mu_);
  User* u = findLocked(name);
  if (!u) {
    users_.push_back(User{.username = std::string(name), .createdAt = formatRFC3339(clock_.now())});
    u = &users_.back();
  }
  u->token = std::string(token);
  u->isAdmin = isAdmin;
  u->maxConc = maxConc;
  return commitLocked();
}

int effectiveMaxConc(const UserStore& users, const std::string& username) {
  std::optional<User> u = users.ByName(username);
  if (!u) return kMaxUserConcurrency;
  if (u->isAdmin) return kAdminMaxConcurrency;
  return u->maxConc > 0 ? u->maxConc : kMaxUserConcurrency;
}

}  // namespace kelo
