/*
 * Picks a proxy from the configured text, then the system's setting and, in server(), a detection
 * whose answer is cached. The App's methods take the configured text from a new configSnapshot on
 * each call and ask the App's own resolver or, without one, the process-wide one.
 */
#include "desk/backend/proxy.h"

#include "common/base/text.h"
#include "common/net/client.h"
#include "desk/app/app.h"
#include "desk/backend/util.h"

namespace kelo::desk {

std::string normalizeProxy(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || containsText(t, "://")) return t;
  return "http://" + t;
}

ProxyResolver::ProxyResolver(Options options) : options_(std::move(options)) {}

std::string ProxyResolver::fast(const std::string& configured) const {
  std::string p = normalizeProxy(configured);
  return p.empty() ? normalizeProxy(systemProxy(options_.system)) : p;
}

std::string ProxyResolver::server(const std::string& configured) {
  std::string p = fast(configured);
  if (!p.empty()) return p;
  std::lock_guard<std::mutex> lock(cacheMu_);
  // detected_ tells "looked and found none" from "never looked", since lastDetected_ is "" in both
  // cases.
  if (detected_ && options_.now() - detectedAt_ < kProxyDetectionTtl) return lastDetected_;
  lastDetected_ = options_.detector(options_.detect);
  // Read again after the detection, so a slow one does not use up its own lifetime.
  detectedAt_ = options_.now();
  detected_ = true;
  return lastDetected_;
}

ProxyResolver& processProxyResolver() {
  // Never destroyed: a download may still ask while the process exits.
  static ProxyResolver* r = new ProxyResolver();
  return *r;
}

namespace {

std::string configuredProxy(const App& app) { return app.configSnapshot().proxy; }

}  // namespace

ProxyResolver& App::proxyResolver() const { return proxyResolver_ ? *proxyResolver_ : processProxyResolver(); }

std::string App::resolveFastProxy() const { return proxyResolver().fast(configuredProxy(*this)); }

std::string App::resolveProxyServer() const { return proxyResolver().server(configuredProxy(*this)); }

net::Client App::proxyDownloadClient(std::chrono::milliseconds timeout) const {
  return newProxyDownloadClient(resolveFastProxy(), timeout);
}

}  // namespace kelo::desk
