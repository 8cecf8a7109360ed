/*
 * Judges the addresses behind outside URLs and carries out HTTP fetches whose targets pass that
 * judgement. Text addresses become host-order IPv4 numbers or in6_addr values and are matched
 * against blocked ranges; names go through lookupHost first. The fetch loop in chain parses the
 * URL, looks up and judges the host, pins the answers, sends one request with libcurl's own
 * redirects off, then repeats for the Location it gets. The socket hook judges again at connect
 * time and leaves the refused address in a string that chain reads after the transfer. The only
 * process-wide state is the seams, guarded by a mutex.
 */
#include "common/net/addr_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

struct V4Range {
  uint32_t base;
  int bits;
};

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// Loopback, private, link-local, multicast (link-local multicast within it)
// and the reserved ranges; 0/8 covers the unspecified address.
constexpr std::array<V4Range, 14> kBlockedV4 = {{
    {v4(127, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 168, 0, 0), 16},
    {v4(169, 254, 0, 0), 16},
    {v4(224, 0, 0, 0), 4},
    {v4(0, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},
}};

bool inRange(uint32_t ip, V4Range r) {
  uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
  return (ip & mask) == (r.base & mask);
}

// An address in host order when it is IPv4 or IPv4-mapped IPv6.
std::optional<uint32_t> asV4(std::string_view text, bool* parsed) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  // Only the full dotted form parses. A short form such as "127.1" is no literal here, so
  // lookupHost passes it to the resolver and its answers are judged instead.
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    *parsed = true;
    return ntohl(a4.s_addr);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    *parsed = true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return v4(a6.s6_addr[12], a6.s6_addr[13], a6.s6_addr[14], a6.s6_addr[15]);
    // parsed is true with no value for a plain IPv6 address; callers must read both to tell it
    // from text that is no address.
    return std::nullopt;
  }
  *parsed = false;
  return std::nullopt;
}

bool blockedV4(uint32_t ip) {
  return std::any_of(kBlockedV4.begin(), kBlockedV4.end(), [&](V4Range r) { return inRange(ip, r); });
}

// The four bytes of a from byte `at` on, as an IPv4 address in host order.
uint32_t v4At(const in6_addr& a, size_t at) {
  return v4(a.s6_addr[at], a.s6_addr[at + 1], a.s6_addr[at + 2], a.s6_addr[at + 3]);
}

bool inPrefix(const in6_addr& a, std::initializer_list<uint8_t> bytes) {
  // Compares as many leading bytes as the list holds, so the list must not exceed the 16 bytes of
  // an address.
  return std::equal(bytes.begin(), bytes.end(), a.s6_addr);
}

// The IPv4 addresses an IPv6 form hands to a translator or tunnel, which then
// connects to them: IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4
// 2002::/16, and both ends of Teredo 2001::/32 (the client inverted in the last
// 32 bits). IPv4-mapped addresses are judged as IPv4 before this.
std::vector<uint32_t> embeddedV4(const in6_addr& a) {
  if (inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return {v4At(a, 12)};
  if (inPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return {v4At(a, 12)};
  // 2002:a00:1:: carries 0a 00 00 01 in bytes 2 to 5, which is 10.0.0.1.
  if (inPrefix(a, {0x20, 0x02})) return {v4At(a, 2)};
  if (inPrefix(a, {0x20, 0x01, 0x00, 0x00})) return {v4At(a, 4), ~v4At(a, 12)};
  return {};
}

bool blockedV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  // Masking off the lowest bit makes fc and fd both match.
  if ((a.s6_addr[0] & 0xfe) == 0xfc) return true;                          // fc00::/7
  // The top two bits of the second byte are fixed, so this covers fe80 through febf.
  if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (a.s6_addr[0] == 0xff) return true;                                   // multicast
  // Local-use NAT64 64:ff9b:1::/48 is a site's own translator; where the IPv4
  // address sits is the site's choice, so it cannot be judged.
  if (inPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
  // One blocked address is enough: a Teredo address with a public server and a private client is
  // refused.
  std::vector<uint32_t> inner = embeddedV4(a);
  return std::any_of(inner.begin(), inner.end(), blockedV4);
}

std::mutex g_seamsMu;
GuardSeams g_seams;  // GUARDED_BY(g_seamsMu)

// Returns a copy so that the lock is not held while a seam's function runs.
GuardSeams seams() {
  std::lock_guard<std::mutex> lock(g_seamsMu);
  return g_seams;
}

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Status(Code::kNetwork, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (p->ai_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
      // Gives the same IPv4 text the socket hook reports for a mapped address, so comparing the
      // two as strings works.
      if (IN6_IS_ADDR_V4MAPPED(&a))
        inet_ntop(AF_INET, &a.s6_addr[12], ip, sizeof ip);
      else
        inet_ntop(AF_INET6, &a, ip, sizeof ip);
    }
    // An address of another family leaves ip empty and is skipped. Duplicates are dropped while
    // the resolver's order stays.
    if (ip[0] != '\0' && std::find(out.begin(), out.end(), ip) == out.end()) out.emplace_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent and a failed read both give "", so callers test for empty. libcurl
// allocates the text, hence the copy and curl_free.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

// libcurl hands out IPv6 hosts as "[::1]", but inet_pton and the resolver take them bare.
std::string unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Host and port of a proxy text with a scheme and a host; libcurl's default
// port when none is given.
std::optional<std::pair<std::string, int>> proxyEndpoint(const std::string& text) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string host = unbracket(urlPart(u.get(), CURLUPART_HOST));
  if (host.empty()) return std::nullopt;
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  int p = port.empty() ? (scheme == "https" ? 443 : 1080) : std::atoi(port.c_str());
  return std::make_pair(host, p);
}

// The proxy the fallback uses for a scheme: the given text when it parses,
// else the environment's; "" for none.
std::string effectiveProxy(const std::string& given, const std::string& scheme) {
  std::string p = trim(given);
  if (!p.empty() && proxyEndpoint(p)) return p;
  const char* names[2] = {"HTTP_PROXY", "http_proxy"};
  if (scheme == "https") names[0] = "HTTPS_PROXY", names[1] = "https_proxy";
  // The upper-case name wins; a value that is unset, blank or unparsable passes the turn to the
  // next name.
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string env = trim(v);
    if (!env.empty() && proxyEndpoint(env)) return env;
  }
  return "";
}

bool isRedirect(const net::Response& r) {
  long s = r.status;
  // A redirect status without a Location cannot be followed, so it counts as a final answer.
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !r.headers.get("Location").empty();
}

Result<std::string> resolveReference(const std::string& base, std::string_view ref) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Status(Code::kNetwork, "重定向地址无效：" + std::string(ref));
  return urlPart(u.get(), CURLUPART_URL);
}

// A refusal of the guard; a proxy-tool address alone leaves the fallback open.
Status refusal(const std::string& host, const std::string& ip, bool onlyProxyTool) {
  return Status(onlyProxyTool ? Code::kNetwork : Code::kPermission, fmt::format("拒绝访问内网地址：{} ({})", host, ip));
}

}  // namespace

bool isBlockedProxyIP(std::string_view ip) {
  bool parsed = false;
  std::optional<uint32_t> a = asV4(ip, &parsed);
  // Text that cannot be read as an address cannot be judged, so it counts as blocked.
  if (!parsed) return true;
  if (a) return blockedV4(*a);
  in6_addr a6{};
  // asV4 has already parsed this text as IPv6, so the result needs no check.
  inet_pton(AF_INET6, std::string(ip).c_str(), &a6);
  return blockedV6(a6);
}

bool isProxyFakeIP(std::string_view ip) {
  bool parsed = false;
  std::optional<uint32_t> a = asV4(ip, &parsed);
  // This range is also in kBlockedV4, so such an address is both blocked and fake; callers that
  // want to let it through must test both.
  return a && inRange(*a, {v4(198, 18, 0, 0), 15});
}

bool isIPLiteral(std::string_view host) {
  bool parsed = false;
  asV4(host, &parsed);
  return parsed;
}

void setGuardSeams(GuardSeams s) {
  std::lock_guard<std::mutex> lock(g_seamsMu);
  g_seams = std::move(s);
}

Result<std::vector<std::string>> systemLookupHost(const std::string& host) { return systemLookup(host); }

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  if (isIPLiteral(host)) {
    bool parsed = false;
    if (std::optional<uint32_t> a = asV4(host, &parsed)) {
      in_addr a4{htonl(*a)};
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a4, ip, sizeof ip);
      return std::vector<std::string>{ip};
    }
    return std::vector<std::string>{host};
  }
  GuardSeams s = seams();
  Result<std::vector<std::string>> r = s.lookup ? s.lookup(host) : systemLookup(host);
  // An empty list would hold no blocked address and so pass chain's loop; making it an error stops
  // the hop instead.
  if (r.ok() && r->empty()) return Status(Code::kNetwork, "no address");
  return r;
}

bool proxyHostBlocked(const std::string& host) {
  if (host.empty()) return true;
  if (isIPLiteral(host)) return isBlockedProxyIP(host);
  Result<std::vector<std::string>> addrs = lookupHost(host);
  if (!addrs.ok()) return false;
  // Proxy-tool addresses count as blocked here, unlike in resolvedInternal.
  return std::any_of(addrs->begin(), addrs->end(), [](const std::string& a) { return isBlockedProxyIP(a); });
}

bool resolvedInternal(const std::string& host, const InternalAnswerReport& report) {
  if (host.empty()) return true;
  Result<std::vector<std::string>> addrs = lookupHost(host);
  if (!addrs.ok()) return false;
  for (const std::string& a : *addrs) {
    if (isBlockedProxyIP(a) && !isProxyFakeIP(a)) {
      if (report) report(host, *addrs);
      return true;
    }
  }
  return false;
}

Result<OutsideURL> parseOutsideURL(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Invalid("url 非法");
  OutsideURL out;
  out.scheme = asciiLower(urlPart(u.get(), CURLUPART_SCHEME));
  out.host = unbracket(urlPart(u.get(), CURLUPART_HOST));
  if ((out.scheme != "http" && out.scheme != "https") || out.host.empty()) return Invalid("url 非法");
  // The flag makes libcurl fill in 80 or 443 when the URL names no port.
  out.port = std::atoi(urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return out;
}

GuardedClient GuardedClient::safe(std::chrono::milliseconds timeout) { return GuardedClient(false, "", timeout); }

GuardedClient GuardedClient::proxyAware(const std::string& proxy, std::chrono::milliseconds timeout) {
  return GuardedClient(true, proxy, timeout);
}

// Sends one request per turn until an answer is no redirect. req is the chain's own copy, and its
// URL, method, body and pins are rewritten between hops.
Result<net::Response> GuardedClient::chain(net::Request req, const Hop& hop) const {
  const GuardSeams s = seams();
  for (int made = 0;;) {
    Result<OutsideURL> u = parseOutsideURL(req.url);
    // A bad first URL is the caller's mistake and keeps its own status; a bad later one came from
    // the peer and is a network error.
    if (!u.ok()) return made == 0 ? u.status() : Status(Code::kNetwork, "不支持的重定向地址：" + req.url);
    // Runs for redirect targets with or without a proxy; the address loop below runs only for
    // direct hops.
    if (made > 0 && proxyHostBlocked(u->host)) return Status(Code::kPermission, "重定向到内网地址被拒绝");

    net::ClientOptions o;
    o.timeout = timeout_;
    o.connectTimeout = std::chrono::seconds(15);
    // libcurl must not follow by itself, or the next host would skip the checks and pinning of
    // this loop.
    o.followRedirects = false;
    o.retarget = s.retarget;
    // The address the socket hook refused last, for the error text.
    auto refused = std::make_shared<std::string>();
    const bool letProxyTool = viaProxy_;
    std::string proxy = viaProxy_ ? effectiveProxy(proxy_, u->scheme) : "";
    // Pins belong to one host and port, so those of the previous hop must go.
    req.resolve.clear();
    if (proxy.empty()) {
      // Makes the client set an empty proxy, which also keeps libcurl from using one named in the
      // environment.
      o.direct = true;
      Result<std::vector<std::string>> addrs = lookupHost(u->host);
      if (!addrs.ok()) return Status(Code::kNetwork, "域名解析失败：" + u->host);
      bool onlyProxyTool = true;
      const std::string* firstBlocked = nullptr;
      for (const std::string& a : *addrs) {
        if (!isBlockedProxyIP(a) || (letProxyTool && isProxyFakeIP(a))) continue;
        if (!firstBlocked) firstBlocked = &a;
        if (!isProxyFakeIP(a)) onlyProxyTool = false;
      }
      if (firstBlocked) return refusal(u->host, *firstBlocked, onlyProxyTool);
      if (!isIPLiteral(u->host)) {
        std::string pin = u->host + ":" + std::to_string(u->port) + ":";
        for (size_t i = 0; i < addrs->size(); ++i) {
          const std::string& a = (*addrs)[i];
          if (i > 0) pin.push_back(',');
          pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        req.resolve.push_back(std::move(pin));
      }
      o.allowAddress = [refused, letProxyTool](const std::string& ip, int) {
        if (!isBlockedProxyIP(ip) || (letProxyTool && isProxyFakeIP(ip))) return true;
        *refused = ip;
        return false;
      };
    } else {
      o.proxy = proxy;
      std::vector<std::string> proxyAddrs;
      int proxyPort = 0;
      if (auto ep = proxyEndpoint(proxy)) {
        proxyPort = ep->second;
        // If this lookup fails, the list stays empty and the proxy's address is judged like the
        // rest.
        if (Result<std::vector<std::string>> a = lookupHost(ep->first); a.ok()) proxyAddrs = std::move(*a);
      }
      // The proxy itself may be local; anything else this transfer dials
      // directly is judged like the fallback's direct connections.
      o.allowAddress = [refused, proxyAddrs, proxyPort](const std::string& ip, int port) {
        if (port == proxyPort && std::find(proxyAddrs.begin(), proxyAddrs.end(), ip) != proxyAddrs.end()) return true;
        if (!isBlockedProxyIP(ip) || isProxyFakeIP(ip)) return true;
        *refused = ip;
        return false;
      };
    }

    net::Client client(std::move(o));
    Result<net::Response> res = hop(client, req);
    ++made;
    if (!res.ok()) {
      // The client reports a vetoed socket as a plain network error; the noted address restores
      // the guard's own text and code.
      if (!refused->empty()) return refusal(u->host, *refused, isProxyFakeIP(*refused));
      return res.status();
    }
    if (!isRedirect(*res)) return res;
    // made already counts the request just answered, so at most four redirects are followed.
    if (made >= kMaxChainRequests) return Status(Code::kNetwork, "重定向次数过多");
    Result<std::string> next = resolveReference(req.url, res->headers.get("Location"));
    if (!next.ok()) return next.status();
    req.url = std::move(*next);
    long st = res->status;
    // A POST answered by 302 goes on as a GET with its body cleared; 307 and 308 keep method and
    // body.
    if (st == 303 || ((st == 301 || st == 302) && req.method != "GET" && req.method != "HEAD")) {
      req.method = "GET";
      req.body.clear();
    }
  }
}

Result<net::Response> GuardedClient::send(net::Request request, size_t maxBody) const {
  // maxBody applies to each hop's answer separately, not to their sum.
  return chain(std::move(request),
               [maxBody](const net::Client& c, const net::Request& r) { return c.send(r, maxBody); });
}

Result<net::Response> GuardedClient::stream(net::Request request,
                                            const std::function<bool(const net::Response& head)>& onHead,
                                            const std::function<bool(std::string_view chunk)>& onData) const {
  return chain(std::move(request), [&](const net::Client& c, const net::Request& r) {
    // The lambda runs once per hop, so each answer starts with skipping false.
    bool skipping = false;  // a redirect's body is never the caller's
    return c.stream(
        r,
        [&](const net::Response& head) {
          if (isRedirect(head)) {
            skipping = true;
            // Stopping at the head is not an error to the client: it returns the response with its
            // headers, from which chain reads Location.
            return false;
          }
          return onHead(head);
        },
        [&](std::string_view chunk) { return skipping || onData(chunk); });
  });
}

Result<net::Downloaded> guardedDownload(const std::string& url, const GuardedClient& client) {
  net::Request req;
  req.url = url;
  // One byte past the cap tells a body at the cap from a longer one.
  Result<net::Response> res = client.send(std::move(req), net::kDownloadCap + 1);
  if (!res.ok()) return res.status();
  net::Response& r = res.value();
  // Followed redirects never get here, but a 304 or a 3xx without a Location does and is an error.
  if (r.status < 200 || r.status > 299) return Status(Code::kNetwork, "HTTP " + std::to_string(r.status));
  // The size test catches a body of exactly one byte over the cap, which fits the limit passed
  // above; truncated catches longer ones.
  if (r.truncated || r.body.size() > net::kDownloadCap)
    return Status(Code::kTooLarge, "响应体超过 " + std::to_string(net::kDownloadCap) + " 字节上限");
  net::Downloaded d;
  d.contentType = std::string(r.contentType());
  d.bytes = std::move(r.body);
  return d;
}

}  // namespace kelo
