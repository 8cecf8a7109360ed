/*
 * Keeps pairings in a JSON file and their claim codes in memory, and draws the random codes and
 * ids. A PairingStore change locks mu_, edits byUser_ and has save() rewrite the whole file before
 * unlocking. A code passes through PairCodeStore in order: create() stores it, allowClaim() gates
 * an attempt, claim() takes it out. Wrong guesses that claim() records in failures_ are what
 * allowClaim() reads before it admits another attempt. The two stores do not call each other; the
 * caller carries the pairing id from a claimed entry to PairingStore::Update.
 */
#include "back/upload/pairing.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/timeparse.h"
#include "common/json/jsonfile.h"
#include "fmt/format.h"

namespace kelo {

bool systemRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a larger request is split into pieces of at most
    // INT_MAX bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      ssize_t got = ::getrandom(p, static_cast<size_t>(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      // getrandom may deliver fewer bytes than asked for; advancing by the real count lets the
      // loop fill the rest.
      chunk = static_cast<int>(got);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

PairingState pairingStatus(const Pairing& p, SysTime now) {
  if (p.claimedAt.empty()) return {"pending", 0};
  std::optional<SysTime> seen = p.lastSeen.empty() ? std::nullopt : parseRFC3339(p.lastSeen);
  int64_t age = 0;
  // A lastSeen ahead of now keeps age 0, and its negative difference is not offline below. Exactly
  // 600 seconds is not offline yet either; 601 is.
  if (seen && now > *seen) age = std::chrono::duration_cast<std::chrono::seconds>(now - *seen).count();
  if (!seen || now - *seen > kPairingOfflineAfter) return {"offline", age};
  return {p.loggedIn ? "online" : "logged_out", age};
}

// ---- PairingStore ----

Result<std::unique_ptr<PairingStore>> PairingStore::NewPairingStore(const std::string& dataDir) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<PairingStore> store(new PairingStore(joinPath(dataDir, "pairings.json")));
  // Whatever a failed load may have left in the map is discarded, so the store starts from nothing
  // rather than from part of a file.
  if (!loadJSON(store->path_, store->byUser_).ok()) store->byUser_.clear();
  // A member holding an empty list or null is not the documented form.
  std::erase_if(store->byUser_, [](const auto& kv) { return kv.second.empty(); });
  return store;
}

std::vector<Pairing> PairingStore::List(const std::string& username, bool all) const {
  std::vector<Pairing> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (all) {
      for (const auto& [user, list] : byUser_) out.insert(out.end(), list.begin(), list.end());
    } else if (auto it = byUser_.find(username); it != byUser_.end()) {
      out = it->second;
    }
  }
  // Sorts the copy after the lock is released. createdAt is compared as text, and equal times keep
  // the order of user name, then of adding.
  std::stable_sort(out.begin(), out.end(),
                   [](const Pairing& a, const Pairing& b) { return a.createdAt > b.createdAt; });
  return out;
}

std::optional<Pairing> PairingStore::Get(const std::string& username, std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(username);
  if (it == byUser_.end()) return std::nullopt;
  for (const Pairing& p : it->second)
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<std::string> PairingStore::OwnerOf(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [user, list] : byUser_)
    for (const Pairing& p : list)
      if (p.id == id) return user;
  return std::nullopt;
}

// The pointer leads into the user's vector, so it holds only until that list changes or mu_ is
// released.
Pairing* PairingStore::findLocked(const std::string& username, std::string_view id) {
  auto it = byUser_.find(username);
  if (it == byUser_.end()) return nullptr;
  for (Pairing& p : it->second)
    if (p.id == id) return &p;
  return nullptr;
}

namespace {

Status notSaved(const Status& st) { return NotSaved("店铺绑定", "pairings.json", st); }

}  // namespace

Status PairingStore::Add(Pairing p) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string user = p.username;
  byUser_[user].push_back(std::move(p));
  return notSaved(save());
}

Status PairingStore::Update(const std::string& username, std::string_view id,
                            const std::function<void(Pairing&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  Pairing* p = findLocked(username, id);
  if (!p) return NotFound(kErrPairingNotFound);
  // Runs with mu_ held: a callback that calls back into this store would lock the same
  // non-recursive mutex twice.
  change(*p);
  return notSaved(save());
}

Status PairingStore::Delete(const std::string& username, std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(username);
  if (it == byUser_.end()) return NotFound(kErrPairingNotFound);
  std::vector<Pairing>& list = it->second;
  auto hit = std::find_if(list.begin(), list.end(), [&](const Pairing& p) { return p.id == id; });
  if (hit == list.end()) return NotFound(kErrPairingNotFound);
  list.erase(hit);
  // A user without pairings has no key at all, the same rule the load applies to the file. The
  // list reference is dead after this.
  if (list.empty()) byUser_.erase(it);
  return notSaved(save());
}

void PairingStore::DeleteUser(const std::string& username) {
  std::lock_guard<std::mutex> lock(mu_);
  // A user who had no pairings costs no file write.
  if (byUser_.erase(username) == 0) return;
  (void)save();
}

void PairingStore::DropPending(const std::string& username) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = byUser_.find(username); it != byUser_.end()) {
    std::erase_if(it->second, [](const Pairing& p) { return p.claimedAt.empty(); });
    if (it->second.empty()) byUser_.erase(it);
  }
  (void)save();
}

Status PairingStore::save() const {
  Result<std::string> bytes = json::marshalIndent(byUser_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

// ---- Codes and ids ----

Result<std::string> randomPairCode(const RandomSource& random) {
  unsigned char b[4];
  if (!random(b, sizeof b)) return Internal("随机数生成失败");
  // Widening to uint32_t first keeps a high b[0] from being shifted into the sign bit of an int.
  // Bytes 00 0F 42 47 give 1000007, modulo 1000000 is 7, printed as "000007".
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return fmt::format("{:06d}", n % 1000000);
}

Result<std::string> randomID(const RandomSource& random) {
  char b[8];
  if (!random(b, sizeof b)) return Internal("随机数生成失败");
  return hexLower(std::string_view(b, sizeof b));
}

// ---- PairCodeStore ----

PairCodeStore::PairCodeStore(const Clock& clock, RandomSource random)
    : clock_(clock), random_(random ? std::move(random) : RandomSource(systemRandom)) {}

Result<std::string> PairCodeStore::create(const std::string& username, const std::string& backendURL,
                                          const std::string& pairingID) {
  std::lock_guard<std::mutex> lock(mu_);
  SysTime now = clock_.now();
  // A code expiring exactly now stays, matching the comparison in claim(). Clearing first also
  // frees expired codes for the draws below.
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expiresAt < now; });
  for (int i = 0; i < 100; ++i) {
    Result<std::string> code = randomPairCode(random_);
    if (!code.ok()) return code.status();
    // Redrawing on a hit keeps another user's live code from being replaced by this one.
    if (codes_.count(*code)) continue;
    codes_.emplace(*code, PairEntry{username, pairingID, backendURL, now + kPairCodeTTL, 0});
    return code;
  }
  // A code that was never stored would be refused at its claim: say so now.
  return Internal("配对码已满");
}

int64_t PairCodeStore::nowSeconds() const { return unixMillis(clock_.now()) / 1000; }

// One wrong guess counts once in the shared window and once against each code in the table, since
// it could have been aimed at any of them.
void PairCodeStore::wrongGuessLocked(int64_t now) {
  failures_.record("", now);
  for (auto it = codes_.begin(); it != codes_.end();) {
    // Counted before the test, so the 50th wrong guess since the code was made removes it.
    if (++it->second.failuresSeen >= kClaimFailuresPerCode) {
      it = codes_.erase(it);  // burnt: its owner asks for a new one
    } else {
      ++it;
    }
  }
}

std::optional<PairEntry> PairCodeStore::claim(std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = codes_.find(std::string(code));
  if (it == codes_.end() || it->second.expiresAt < clock_.now()) {
    // The expired entry goes before wrongGuessLocked walks the table; the iterator is not used
    // again.
    if (it != codes_.end()) codes_.erase(it);
    wrongGuessLocked(nowSeconds());
    return std::nullopt;
  }
  // Moved out before the erase destroys it. Lookup and removal share one lock, so of two
  // simultaneous claims of a code just one gets the entry.
  PairEntry e = std::move(it->second);
  codes_.erase(it);
  return e;
}

bool PairCodeStore::allowClaim(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = nowSeconds();
  // Tested first, so an address is not charged for attempts made while the shared brake is on.
  if (failures_.full("", now)) return false;
  return byAddress_.tryRecord(address, now);
}

size_t PairCodeStore::trackedAddresses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byAddress_.trackedKeys();
}

}  // namespace kelo
