// The address guard of every outside fetch made on a caller's behalf: a cloud
// instance must never be made to reach its own loopback, its private network
// or reserved ranges. Names are looked up once, the answers judged and pinned
// for the connection, and the socket's address is judged again when libcurl
// opens it; every redirect hop is fetched by hand so its host is judged before
// it is followed.
//
// Thread-safe: pure functions, and clients that are immutable values.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/net/client.h"

namespace kelo {

// Missing or unparsable, loopback, private (10/8, 172.16/12, 192.168/16,
// fc00::/7), link-local unicast or multicast, multicast, unspecified, or one of
// 0/8, 100.64/10, 192.0.0/24, 192.0.2/24, 198.18/15, 198.51.100/24,
// 203.0.113/24, 240/4. IPv4-mapped IPv6 counts as its IPv4 address, and so do
// the IPv6 forms that carry one to a translator or tunnel (IPv4-compatible,
// NAT64, 6to4, Teredo); local-use NAT64 64:ff9b:1::/48 is blocked whole.
bool isBlockedProxyIP(std::string_view ip);

// 198.18.0.0/15 (also IPv4-mapped): the fake answers local proxy tools give to
// name lookups.
bool isProxyFakeIP(std::string_view ip);

// True for an IPv4 or IPv6 literal (without brackets).
bool isIPLiteral(std::string_view host);

// What tests replace: the name lookup, and where a judged address really
// connects (so a public-looking address can lead to a loopback fake).
struct GuardSeams {
  // Empty: the system resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup;
  // Empty: the judged address itself.
  std::function<void(std::string& ip, int& port)> retarget;
};

// Process-wide; tests set it before any fetch and reset it with {} after.
void setGuardSeams(GuardSeams seams);

// The system resolver's answers, whatever the seams say: a seam that maps only
// some names sends the others here.
Result<std::vector<std::string>> systemLookupHost(const std::string& host);

// The addresses of a host in lookup order, IPv4-mapped ones in IPv4 form; an
// IP literal is its own answer. No answer is an error.
Result<std::vector<std::string>> lookupHost(const std::string& host);

// Empty host → true; a literal → its blocked rule; a name → true when any of
// its answers is blocked (a failed lookup → false).
bool proxyHostBlocked(const std::string& host);

// Called once when a name resolves internal: the host and all its answers.
using InternalAnswerReport = std::function<void(const std::string& host, const std::vector<std::string>& answers)>;

// Empty host → true; a failed lookup → false; an answer that is blocked and not
// a proxy-tool address → report (when set) and true.
bool resolvedInternal(const std::string& host, const InternalAnswerReport& report);

// An outside address split as the guard needs it.
struct OutsideURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;        // the scheme's default when none is given
};

// Parses an absolute http or https URL with a host; anything else is an error.
Result<OutsideURL> parseOutsideURL(const std::string& url);

// Requests of one redirect chain, the first included: the fifth redirect is refused.
inline constexpr int kMaxChainRequests = 5;

// An HTTP client whose connections and redirects go through the guard.
// Refusals of the guard are Code::kPermission ("拒绝访问内网地址：host (ip)",
// "重定向到内网地址被拒绝"), except a refusal caused by proxy-tool addresses
// alone, which is Code::kNetwork so the proxy fallback may try it.
// Thread-safe: immutable after construction.
class GuardedClient {
 public:
  // Direct connections only; every address judged.
  static GuardedClient safe(std::chrono::milliseconds timeout);
  // Through the proxy text when it parses as a URL, else the environment's
  // proxy for the scheme; connections made without a proxy are judged, with
  // proxy-tool addresses let through.
  static GuardedClient proxyAware(const std::string& proxy, std::chrono::milliseconds timeout);

  Result<net::Response> send(net::Request request, size_t maxBody = 32u << 20) const;
  // As net::Client::stream, over the same redirect policy; redirect answers
  // never reach onHead.
  Result<net::Response> stream(net::Request request, const std::function<bool(const net::Response& head)>& onHead,
                               const std::function<bool(std::string_view chunk)>& onData) const;

 private:
  GuardedClient(bool viaProxy, std::string proxy, std::chrono::milliseconds timeout)
      : viaProxy_(viaProxy), proxy_(std::move(proxy)), timeout_(timeout) {}

  using Hop = std::function<Result<net::Response>(const net::Client&, const net::Request&)>;
  Result<net::Response> chain(net::Request request, const Hop& hop) const;

  bool viaProxy_;      // the fallback client
  std::string proxy_;  // the fallback's proxy text as given
  std::chrono::milliseconds timeout_;
};

// A GET over the guarded client: "HTTP %d" outside 2xx; a body over
// net::kDownloadCap is an error.
Result<net::Downloaded> guardedDownload(const std::string& url, const GuardedClient& client);

}  // namespace kelo
