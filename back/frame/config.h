// The backend's "config.json": server-wide image defaults and marketplace keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"
#include "common/relay/relay_config.h"

namespace kelo {

// Endpoint settings whose values this system supplies.
inline constexpr const char* kDefaultImageBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kDefaultShopeeAPIBase = "https://partner.shopeemobile.com";
inline constexpr const char* kDefaultSize = "1024x1024";
inline constexpr const char* kDefaultQuality = "auto";
inline constexpr const char* kDefaultRatio = "1:1";

// What clients other than the cloud link see of a relay.
struct MaskedRelay {
  std::string name;
  std::string baseUrl;
  bool hasKey = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("baseUrl", s.baseUrl);
    f("hasKey", s.hasKey);
  }
};

// Keys are held as plain text: the file is written with mode 0600. Every key is
// always written, in this order.
struct ServerConfig {
  std::string token;  // kept and written back; nothing reads it
  std::string addr;
  std::string port;
  std::string frontendDir;  // kept and written back; the folder comes from -frontend
  std::string openaiKey;    // legacy single key: the key of the legacy relay
  std::string baseUrl;      // legacy base address
  std::optional<std::vector<RelayConfig>> relays;
  std::string model;
  std::string size;
  std::string quality;
  std::string ratio;
  std::string genProxy;  // set only by editing the file
  std::string shopeePartnerId;
  std::string shopeePartnerKey;
  std::string shopeeShopId;
  std::string shopeeAccessToken;
  std::string shopeeRefreshToken;
  std::string shopeeApiBase;
  // The backend sits behind a reverse proxy on this machine, so the brakes may
  // count a loopback peer by its "X-Forwarded-For". Set only by editing the
  // file, read at start; off, a header cannot give a client a fresh count.
  bool trustProxy = false;
  // Host names (any port) the backend answers when it listens on an address
  // other than loopback; empty: any. Set only by editing the file.
  std::vector<std::string> allowedHosts;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
    f("addr", s.addr);
    f("port", s.port);
    f("frontendDir", s.frontendDir);
    f("openaiKey", s.openaiKey);
    f("baseUrl", s.baseUrl);
    f("relays", s.relays);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("genProxy", s.genProxy);
    f("shopeePartnerId", s.shopeePartnerId);
    f("shopeePartnerKey", s.shopeePartnerKey);
    f("shopeeShopId", s.shopeeShopId);
    f("shopeeAccessToken", s.shopeeAccessToken);
    f("shopeeRefreshToken", s.shopeeRefreshToken);
    f("shopeeApiBase", s.shopeeApiBase);
    f("trustProxy", s.trustProxy);
    f("allowedHosts", s.allowedHosts);
  }

  // The relays in force: `relays` when it has entries, else the legacy relay
  // "默认" when openaiKey or baseUrl is set, else none.
  std::vector<RelayConfig> resolvedRelays() const;
};

// Read once at start. Never fails: a missing file gives the defaults; a file
// that does not decode is copied to ".bak" (logged "【数据损坏】") so the next
// write cannot destroy the only copy, and whatever decodes of it is kept.
ServerConfig loadServerConfig(const std::string& path);

// Writes c to path (two-space indent, atomic). An empty path writes nothing.
// Not thread-safe for c: the caller holds what guards it.
Status saveConfig(const std::string& path, const ServerConfig& c);

// Writes "config.json" from snapshots taken under the mutex that guards the
// configuration, after that mutex is released, so a slow or stuck disk never
// holds up a reader of the configuration. Each snapshot carries the number
// Stamp gave it; one older than the newest already written is dropped, since
// that one holds its changes too. Thread-safe; internal mutex, which is never
// held together with the configuration's.
class ConfigWriter {
 public:
  // The next snapshot's number. REQUIRES: the configuration's mutex held,
  // from the change through the copy, so numbers follow the snapshots' order.
  uint64_t Stamp() { return ++stamped_; }

  // saveConfig of snapshot unless a newer one is on disk (then OK). A failed
  // write leaves the newest on disk as it was, so an older snapshot may still
  // replace an even older file.
  Status Write(const std::string& path, const ServerConfig& snapshot, uint64_t number);

 private:
  std::atomic<uint64_t> stamped_{0};
  std::mutex mu_;
  uint64_t written_ = 0;  // GUARDED_BY(mu_) number of the snapshot on disk
};

// Refills the empty addr, port, baseUrl, model, size and quality.
void applyConfigDefaults(ServerConfig& c);

std::vector<MaskedRelay> maskRelays(const std::vector<RelayConfig>& relays);

// A PUT body: every key optional; absent or null leaves its field alone.
struct ConfigPatch {
  std::optional<std::string> openaiKey, baseUrl, model, size, quality, ratio;
  std::optional<std::vector<RelayConfig>> relays;
  std::optional<std::string> shopeePartnerId, shopeePartnerKey, shopeeShopId, shopeeAccessToken, shopeeRefreshToken,
      shopeeApiBase;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("openaiKey", s.openaiKey);
    f("baseUrl", s.baseUrl);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("relays", s.relays);
    f("shopeePartnerId", s.shopeePartnerId);
    f("shopeePartnerKey", s.shopeePartnerKey);
    f("shopeeShopId", s.shopeeShopId);
    f("shopeeAccessToken", s.shopeeAccessToken);
    f("shopeeRefreshToken", s.shopeeRefreshToken);
    f("shopeeApiBase", s.shopeeApiBase);
  }
};

// Applies the present keys in their fixed order.
void applyConfigPatch(ServerConfig& c, const ConfigPatch& p);

}  // namespace kelo
