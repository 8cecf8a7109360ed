// GET and PUT "/api/v1/users/{username}/ai": the administrator's view and edit
// of a member's AI settings. Relays are only ever answered masked.
#include <map>

#include "back/accounts/accounts_routes.h"
#include "back/accounts/user_ai.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// The "ai" object of both answers: the merged settings, so a value looks the same whether it comes
// from the server or the override. Relays are held as MaskedRelay, which tells whether there is a
// key without giving it.
struct EffectiveAI {
  std::string model, size, quality, ratio;
  std::vector<MaskedRelay> relays;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("relays", s.relays);
  }
};

struct UserAIAnswer {
  bool configured = false;
  EffectiveAI ai;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("configured", s.configured);
    f("ai", s.ai);
  }
};

struct UserAISaved {
  bool ok = true;
  bool configured = false;
  EffectiveAI ai;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("configured", s.configured);
    f("ai", s.ai);
  }
};

// Absent or null leaves that part of the override alone.
struct UserAIPatch {
  std::optional<std::vector<RelayConfig>> relays;
  std::optional<std::string> model, size, quality, ratio;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("relays", s.relays);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
  }
};

EffectiveAI effectiveView(const AIConfigSource& s, const std::string& user) {
  ServerConfig c = aiConfigFor(s, user);
  return {c.model, c.size, c.quality, c.ratio, maskRelays(c.resolvedRelays())};
}

void handleGetUserAI(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  if (!c.users->ByName(name)) return errJSON(w, 404, "用户不存在");
  // Reported apart from the settings, because the merged view alone cannot show whether the member
  // has an override.
  bool configured = c.balance.ai.userAI->Get(name).has_value();
  writeJSON(w, 200, UserAIAnswer{configured, effectiveView(c.balance.ai, name)});
}

void handlePutUserAI(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  if (!c.users->ByName(name)) return errJSON(w, 404, "用户不存在");
  UserAIPatch p;
  // On failure the reply is already written, so nothing more may go to w.
  if (!decodeBodyOrReply(r, w, p)) return;

  // The keys the member uses now, the server's included, so relays sent back
  // without keys (as the page was shown them) keep theirs.
  std::map<std::string, std::string> keyByBase;
  // Collected before Set changes the store. Addresses match as exact strings, and of two relays
  // with one address the later key wins.
  for (const RelayConfig& relay : effectiveRelaysFor(c.balance.ai, name))
    if (!relay.baseUrl.empty()) keyByBase[relay.baseUrl] = relay.apiKey;

  // Set replaces the whole entry, so the edit starts from the stored override; otherwise a PUT of
  // only the model would drop the relays.
  UserAIConfig o = c.balance.ai.userAI->Get(name).value_or(UserAIConfig{});
  // An empty list enters here and clears the relays; null or an absent key skips the block and
  // keeps them.
  if (p.relays) {
    o.relays.clear();
    for (const RelayConfig& sent : *p.relays) {
      RelayConfig t{trim(sent.name), trim(sent.baseUrl), trim(sent.apiKey)};
      if (t.baseUrl.empty()) continue;
      // A blank key means "unchanged" for a known address: " " trims to "" and the key in use is
      // copied in. For an unknown address it stays empty.
      if (t.apiKey.empty())
        if (auto it = keyByBase.find(t.baseUrl); it != keyByBase.end()) t.apiKey = it->second;
      o.relays.push_back(std::move(t));
    }
  }
  // Sending "" stores a blank, which the merge skips, so the member is back on the server's model.
  if (p.model) o.model = trim(*p.model);
  if (p.size) o.size = trim(*p.size);
  if (p.quality) o.quality = trim(*p.quality);
  if (p.ratio) o.ratio = trim(*p.ratio);

  // After a failed write the reply is a 500, yet the store keeps the change in memory.
  if (Status st = c.balance.ai.userAI->Set(name, std::move(o)); writeFailedReply(st, w, 500, "保存 AI 配置失败："))
    return;
  // Read back because Set removes an override that ended up empty: configured is then false
  // although the PUT succeeded.
  bool configured = c.balance.ai.userAI->Get(name).has_value();
  writeJSON(w, 200, UserAISaved{true, configured, effectiveView(c.balance.ai, name)});
}

}  // namespace

// Both routes ask for Access::kAdmin, so the handlers check no role themselves.
std::vector<Route> userAIRoutes(AccountsContext* c) {
  return {
      {"GET", "/api/v1/users/{username}/ai", Access::kAdmin, 0, true, bindRoute<handleGetUserAI>(c)},
      {"PUT", "/api/v1/users/{username}/ai", Access::kAdmin, 8 * MiB, true, bindRoute<handlePutUserAI>(c)},
  };
}

}  // namespace kelo
