/*
 * Stores each user's own image settings and lays them over the server's. The store keeps a map
 * behind a mutex and rewrites its file on each change, while the free functions at the end combine
 * a user's entry with a copy of the server configuration taken under its own lock. A user without
 * an entry gets the server's settings as they stand.
 */
#include "back/accounts/user_ai.h"

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"

namespace kelo {

bool UserAIConfig::IsEmpty() const {
  // A relay entry counts even if its members are blank, while text members of blanks count as
  // empty, which matches the overlay in withUserAI.
  return relays.empty() && trimView(model).empty() && trimView(size).empty() && trimView(quality).empty() &&
         trimView(ratio).empty();
}

// Relays are compared by position, so the same relays in another order make a different
// configuration.
bool sameAIConfig(const UserAIConfig& a, const UserAIConfig& b) {
  if (a.model != b.model || a.size != b.size || a.quality != b.quality || a.ratio != b.ratio) return false;
  if (a.relays.size() != b.relays.size()) return false;
  for (size_t i = 0; i < a.relays.size(); ++i) {
    const RelayConfig& x = a.relays[i];
    const RelayConfig& y = b.relays[i];
    if (x.name != y.name || x.baseUrl != y.baseUrl || x.apiKey != y.apiKey) return false;
  }
  return true;
}

Result<std::unique_ptr<UserAIStore>> UserAIStore::NewUserAIStore(const std::string& dataDir) {
  if (Status st = makeDirs(dataDir, 0700); !st.ok()) return st;
  std::unique_ptr<UserAIStore> store(new UserAIStore(joinPath(dataDir, "user_ai.json")));
  Result<std::string> bytes = readFile(store->path_);
  if (bytes.ok()) {
    // Whatever members decode are kept; the damaged bytes are saved first,
    // since the next Set rewrites the file from what was kept.
    Status st = decodeEachMember(*bytes, store->byUser_);
    if (!st.ok()) backupDamaged(store->path_, *bytes, st);
  }
  return store;
}

std::optional<UserAIConfig> UserAIStore::Get(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

Status UserAIStore::Set(const std::string& user, UserAIConfig c) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty configuration is kept as no entry at all, so Get answers nullopt and the server's
  // settings apply again.
  if (c.IsEmpty())
    byUser_.erase(user);
  else
    byUser_.insert_or_assign(user, std::move(c));
  return NotSaved("AI 配置", "user_ai.json", save());
}

void UserAIStore::Delete(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  if (byUser_.erase(user) == 0) return;
  (void)save();
}

Status UserAIStore::save() const {
  Result<std::string> bytes = json::marshalIndent(byUser_);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

ServerConfig withUserAI(const ServerConfig& c, const UserAIConfig& o) {
  ServerConfig out = c;
  // Relays are replaced as a whole list, never merged, and the server's own key and address are
  // dropped with them.
  if (!o.relays.empty()) {
    out.relays = o.relays;
    out.openaiKey.clear();
    out.baseUrl.clear();
  }
  // A blank value leaves the server's in place: " " for size changes nothing, " x " sets "x".
  auto overlay = [](std::string& dst, const std::string& v) {
    std::string t = trim(v);
    if (!t.empty()) dst = std::move(t);
  };
  overlay(out.model, o.model);
  overlay(out.size, o.size);
  overlay(out.quality, o.quality);
  overlay(out.ratio, o.ratio);
  return out;
}

namespace {

// Returns a copy, so callers work on it after cfgMu is released and never hold it together with
// the store's mutex.
ServerConfig serverConfig(const AIConfigSource& s) {
  std::lock_guard<std::mutex> lock(s.cfgMu);
  return s.cfg;
}

}  // namespace

ServerConfig aiConfigFor(const AIConfigSource& s, const std::string& user) {
  ServerConfig c = serverConfig(s);
  if (std::optional<UserAIConfig> o = s.userAI->Get(user)) return withUserAI(c, *o);
  return c;
}

std::vector<RelayConfig> effectiveRelaysFor(const AIConfigSource& s, const std::string& user) {
  std::optional<UserAIConfig> o = s.userAI->Get(user);
  if (o && !o->relays.empty()) return o->relays;
  return serverConfig(s).resolvedRelays();
}

}  // namespace kelo
