/*
 * Keeps one session record per user in a map and mirrors the whole map to a JSON file. Cookie
 * members are reduced to markers when the file is loaded and again in Put, so what Get copies out
 * and what save writes holds no cookie value. Put and Delete change the map first and then write
 * it out under the same lock.
 */
#include "back/accounts/shopee_session.h"

#include "common/base/files.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

// Applying this twice gives the same text, so a file that already holds markers counts as
// unchanged at open and is not rewritten.
void toMarker(std::string& secret) { secret = secret.empty() ? "" : kSessionSecretSet; }

// Returns whether any member changed.
bool reduceSecrets(ShopeeSession& s) {
  const ShopeeSession before = s;
  for (std::string* m : {&s.spc, &s.scFeSession, &s.scListingSign, &s.scListingSignT, &s.afAcEncSzToken}) toMarker(*m);
  return s.spc != before.spc || s.scFeSession != before.scFeSession || s.scListingSign != before.scListingSign ||
         s.scListingSignT != before.scListingSignT || s.afAcEncSzToken != before.afAcEncSzToken;
}

}  // namespace

Result<std::unique_ptr<ShopeeSessionStore>> ShopeeSessionStore::NewShopeeSessionStore(const std::string& dataDir) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<ShopeeSessionStore> store(new ShopeeSessionStore(joinPath(dataDir, "shopee_session.json")));
  if (!loadJSON(store->path_, store->byUser_).ok()) store->byUser_.clear();
  bool scrubbed = false;
  // reduceSecrets stands left of the ||, since the other order would skip it for each record after
  // the first changed one.
  for (auto& [user, s] : store->byUser_) scrubbed = reduceSecrets(s) || scrubbed;
  if (scrubbed) {
    // Cookies of an older version must not stay on disk. A failure is logged
    // by writeFileAtomic; the next Put tries again.
    std::lock_guard<std::mutex> lock(store->mu_);
    (void)store->save();
  }
  return store;
}

std::optional<ShopeeSession> ShopeeSessionStore::Get(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

Status ShopeeSessionStore::Put(const std::string& user, ShopeeSession s) {
  reduceSecrets(s);
  std::lock_guard<std::mutex> lock(mu_);
  byUser_.insert_or_assign(user, std::move(s));
  return NotSaved("会话", "shopee_session.json", save());
}

void ShopeeSessionStore::Delete(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  if (byUser_.erase(user) == 0) return;
  (void)save();
}

Status ShopeeSessionStore::save() const {
  Result<std::string> bytes = json::marshalIndent(byUser_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

}  // namespace kelo
