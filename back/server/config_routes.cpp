// GET and PUT "/api/v1/config".
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "back/server/frame_routes.h"

namespace kelo {
namespace {

// Filled by position from the braced list in handlePublicConfig, not by name. The five strings are
// interchangeable to the compiler, so a changed member order must be repeated there or, say, size
// would be shown as quality.
struct PublicAI {
  std::string baseUrl, model, size, quality, ratio;
  bool hasKey = false;
  std::vector<MaskedRelay> relays;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("baseUrl", s.baseUrl);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("hasKey", s.hasKey);
    f("relays", s.relays);
  }
};

struct PublicShopee {
  std::string apiBase;
  // Each flag tells only that the stored value is not empty; the value itself stays in
  // ServerConfig.
  bool hasPartner = false, hasShop = false, hasToken = false, hasRefresh = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("apiBase", s.apiBase);
    f("hasPartner", s.hasPartner);
    f("hasShop", s.hasShop);
    f("hasToken", s.hasToken);
    f("hasRefresh", s.hasRefresh);
  }
};

// No key or token is ever part of it.
struct PublicConfig {
  bool requireAuth = false;
  PublicAI ai;
  PublicShopee shopee;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("requireAuth", s.requireAuth);
    f("ai", s.ai);
    f("shopee", s.shopee);
  }
};

void handlePublicConfig(FrameContext& c, http::Request&, http::ResponseWriter& w) {
  PublicConfig out;
  // Before cfgMu: the user store's lock is never taken under it.
  out.requireAuth = c.users->Count() > 0;
  {
    // The lock covers only the copying into out. The reply is built from that copy once the block
    // has ended, so no response is written with cfgMu held.
    std::lock_guard<std::mutex> lock(c.cfgMu);
    const ServerConfig& cfg = c.cfg;
    out.ai = {cfg.baseUrl,
              cfg.model,
              cfg.size,
              cfg.quality,
              cfg.ratio,
              !cfg.openaiKey.empty(),
              maskRelays(cfg.resolvedRelays())};
    // hasPartner needs both halves: an id without its key gives false.
    out.shopee = {cfg.shopeeApiBase, !cfg.shopeePartnerId.empty() && !cfg.shopeePartnerKey.empty(),
                  !cfg.shopeeShopId.empty(), !cfg.shopeeAccessToken.empty(), !cfg.shopeeRefreshToken.empty()};
  }
  writeJSON(w, 200, out);
}

void handlePutConfig(FrameContext& c, http::Request& r, http::ResponseWriter& w) {
  ConfigPatch patch;
  // On failure the helper has already sent the reply, so nothing more may be written here.
  if (!decodeBodyOrReply(r, w, patch)) return;
  ServerConfig snapshot;
  uint64_t number = 0;
  {
    // Patch, copy and number belong to one critical section. If two requests overlap, the later
    // number goes with the snapshot that holds both patches. Write runs after the lock is
    // released, so the two may reach it in either order, each carrying its own number.
    std::lock_guard<std::mutex> lock(c.cfgMu);
    applyConfigPatch(c.cfg, patch);
    snapshot = c.cfg;
    number = c.cfgWriter->Stamp();
  }
  // The changed values stay in force in memory when the write fails.
  Status st = c.cfgWriter->Write(c.cfgPath, snapshot, number);
  if (!st.ok()) {
    errJSON(w, 500, "保存配置失败：" + st.message());
    return;
  }
  writeJSON(w, 200, OkBody{});
}

}  // namespace

std::vector<Route> configRoutes(FrameContext* c) {
  return {
      {"GET", "/api/v1/config", Access::kPublic, 0, true, bindRoute<handlePublicConfig>(c)},
      {"PUT", "/api/v1/config", Access::kAdmin, 8 * MiB, true, bindRoute<handlePutConfig>(c)},
  };
}

}  // namespace kelo
