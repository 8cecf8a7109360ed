/*
 * Loads, patches and saves the backend's configuration and decides which relays are in force.
 * Loading and patching both put defaults in place of empty settings. Nothing here locks the
 * configuration itself, so callers guard it; ConfigWriter's mutex only puts the file writes in
 * order.
 */
#include "back/frame/config.h"

#include <map>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"

namespace kelo {

std::vector<RelayConfig> ServerConfig::resolvedRelays() const {
  if (relays && !relays->empty()) return *relays;
  // applyConfigDefaults fills baseUrl, so a freshly loaded configuration without relays still
  // yields this one, possibly with an empty key.
  if (!trimView(openaiKey).empty() || !trimView(baseUrl).empty()) return {RelayConfig{"默认", baseUrl, openaiKey}};
  return {};
}

void applyConfigDefaults(ServerConfig& c) {
  if (c.addr.empty()) c.addr = "0.0.0.0";
  if (c.port.empty()) c.port = "8080";
  if (c.baseUrl.empty()) c.baseUrl = kDefaultImageBaseURL;
  if (c.model.empty()) c.model = kDefaultModel;
  if (c.size.empty()) c.size = kDefaultSize;
  if (c.quality.empty()) c.quality = kDefaultQuality;
}

ServerConfig loadServerConfig(const std::string& path) {
  ServerConfig c;
  Result<std::string> bytes = readFile(path);
  if (bytes.ok()) {
    Status st = decodeEachMember(*bytes, c);
    if (!st.ok()) backupDamaged(path, *bytes, st);
  }
  applyConfigDefaults(c);
  return c;
}

Status saveConfig(const std::string& path, const ServerConfig& c) {
  if (path.empty()) return Status::OK();
  Result<std::string> bytes = json::marshalIndent(c);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path, *bytes);
}

Status ConfigWriter::Write(const std::string& path, const ServerConfig& snapshot, uint64_t number) {
  // Held through the file write, so two snapshots are never written at once.
  std::lock_guard<std::mutex> lock(mu_);
  // If snapshot 2 reaches the disk before 1, then 1 is dropped here and reported as OK.
  if (number <= written_) return Status::OK();
  Status st = saveConfig(path, snapshot);
  if (st.ok()) written_ = number;
  return st;
}

std::vector<MaskedRelay> maskRelays(const std::vector<RelayConfig>& relays) {
  std::vector<MaskedRelay> out;
  out.reserve(relays.size());
  // A key made only of blanks counts as no key.
  for (const RelayConfig& r : relays) out.push_back({r.name, r.baseUrl, !trimView(r.apiKey).empty()});
  return out;
}

namespace {

// Trimmed; empty becomes the default.
std::string orDefault(const std::string& v, const char* def) {
  std::string t = trim(v);
  return t.empty() ? std::string(def) : t;
}

}  // namespace

void applyConfigPatch(ServerConfig& c, const ConfigPatch& p) {
  // Stored as sent, and an empty text clears it; the settings below are trimmed and fall back to
  // defaults instead.
  if (p.openaiKey) c.openaiKey = *p.openaiKey;
  if (p.baseUrl) c.baseUrl = orDefault(*p.baseUrl, kDefaultImageBaseURL);
  if (p.model) c.model = orDefault(*p.model, kDefaultModel);
  if (p.size) c.size = orDefault(*p.size, kDefaultSize);
  if (p.quality) c.quality = orDefault(*p.quality, kDefaultQuality);
  if (p.ratio) c.ratio = orDefault(*p.ratio, kDefaultRatio);
  if (p.relays) {
    // A relay sent without a key keeps the key in force for its base address,
    // so the page can edit names without ever seeing keys.
    std::map<std::string, std::string> keyByBase;
    // Read before c.relays is replaced, so a legacy key carries over to a listed relay with the
    // same base address. An openaiKey or baseUrl in this same patch is already in effect. If two
    // relays share an address, the later one's key wins.
    for (const RelayConfig& r : c.resolvedRelays())
      if (!r.baseUrl.empty()) keyByBase[r.baseUrl] = r.apiKey;
    std::vector<RelayConfig> next;
    for (const RelayConfig& r : *p.relays) {
      RelayConfig t{trim(r.name), trim(r.baseUrl), trim(r.apiKey)};
      if (t.baseUrl.empty()) continue;
      if (t.apiKey.empty()) {
        // The address must match exactly: a relay moved to a new address without a key is stored
        // without one.
        auto it = keyByBase.find(t.baseUrl);
        if (it != keyByBase.end()) t.apiKey = it->second;
      }
      next.push_back(std::move(t));
    }
    c.relays = std::move(next);
    // With the legacy pair cleared, an empty list really means no relays; otherwise resolvedRelays
    // would fall back to the old one.
    c.openaiKey.clear();
    c.baseUrl.clear();
  }
  // Here an empty text clears the field; of the Shopee settings only the API base has a default.
  if (p.shopeePartnerId) c.shopeePartnerId = trim(*p.shopeePartnerId);
  if (p.shopeePartnerKey) c.shopeePartnerKey = trim(*p.shopeePartnerKey);
  if (p.shopeeShopId) c.shopeeShopId = trim(*p.shopeeShopId);
  if (p.shopeeAccessToken) c.shopeeAccessToken = trim(*p.shopeeAccessToken);
  if (p.shopeeRefreshToken) c.shopeeRefreshToken = trim(*p.shopeeRefreshToken);
  if (p.shopeeApiBase) c.shopeeApiBase = orDefault(*p.shopeeApiBase, kDefaultShopeeAPIBase);
}

}  // namespace kelo
