// Per-member AI settings: the administrator's overrides of the server's relays
// and image values for one account, kept in "user_ai.json", and the merge that
// gives an account its effective settings.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "back/frame/config.h"
#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// One member's override. Every key is left out when empty. Thread-compatible
// value type.
struct UserAIConfig {
  std::vector<RelayConfig> relays;  // when present they replace the server's relays entirely
  std::string model;
  std::string size;
  std::string quality;
  std::string ratio;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("relays", s.relays, json::kOmitEmpty);
    f("model", s.model, json::kOmitEmpty);
    f("size", s.size, json::kOmitEmpty);
    f("quality", s.quality, json::kOmitEmpty);
    f("ratio", s.ratio, json::kOmitEmpty);
  }

  // No relays, and the four values blank after trimming. Never stored.
  bool IsEmpty() const;
};

// Same values byte for byte and the same relays in the same order.
bool sameAIConfig(const UserAIConfig& a, const UserAIConfig& b);

// Thread-safe: every member is guarded by mu_, and the file is written under
// it, so writes land in the order of the calls.
class UserAIStore {
 public:
  // Creates dataDir (0700) when missing; that is the only failure. The file is
  // read leniently: a missing or unreadable file gives an empty store; of one
  // that does not decode the store keeps every member that did, and the bytes
  // are copied to ".bak" (logged "【数据损坏】") before anything overwrites them.
  static Result<std::unique_ptr<UserAIStore>> NewUserAIStore(const std::string& dataDir);

  std::optional<UserAIConfig> Get(const std::string& user) const;

  // An empty override removes the entry, any other replaces it; the file is
  // written either way. A failed write is Code::kNotSaved and the change stays
  // in memory.
  Status Set(const std::string& user, UserAIConfig c);

  // Removes the entry, if any, and writes the file; a failed write is only
  // logged (by writeFileAtomic).
  void Delete(const std::string& user);

 private:
  explicit UserAIStore(std::string path) : path_(std::move(path)) {}
  Status save() const;  // REQUIRES: mu_ held

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, UserAIConfig> byUser_;  // GUARDED_BY(mu_)
};

// A copy of c with the override applied: its relays (when it has any) replace
// `relays` and clear the legacy key and address; each of the four values that
// is not blank replaces the server's, trimmed.
ServerConfig withUserAI(const ServerConfig& c, const UserAIConfig& o);

// Where a user's effective AI settings come from: the server's configuration
// and the overrides. Refers to the server's members, so a store opened after
// it is built is the one read. Thread-safe: cfg is read under cfgMu, the store
// guards itself.
struct AIConfigSource {
  std::mutex& cfgMu;
  const ServerConfig& cfg;  // GUARDED_BY(cfgMu)
  const std::shared_ptr<UserAIStore>& userAI;
};

// The server's configuration (copied under cfgMu, which is then released)
// merged with the user's override when there is one.
ServerConfig aiConfigFor(const AIConfigSource& s, const std::string& user);

// The user's own relays when the override has any, else the server's relays in
// force (legacy relay included). The keys a member uses at this moment.
std::vector<RelayConfig> effectiveRelaysFor(const AIConfigSource& s, const std::string& user);

}  // namespace kelo
