/*
 * Works out the address a request is counted under. hostOf strips the port from the peer's
 * address, isLoopback judges the result, and clientAddress reads the forwarding header only if
 * that peer is loopback and the proxy setting is on.
 */
#include "back/frame/client_address.h"

#include <arpa/inet.h>

#include <string_view>

#include "common/base/text.h"

namespace kelo {
namespace {

// The host of "host:port", "[v6]:port" or a bare address.
std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return addr.substr(0, colon);
  return addr;  // no port, or a bare IPv6 address
}

// Only numeric addresses are recognised; a name such as "localhost" parses as neither family and
// gives false.
bool isLoopback(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

std::string clientAddress(const http::Request& r, bool trustProxy) {
  std::string host(hostOf(r.remoteAddr));
  if (!trustProxy || !isLoopback(host)) return host;
  // Repeated header lines read as one list, in order.
  std::string last;
  for (const auto& [name, value] : r.headers.all()) {
    if (!iequalsASCII(name, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string entry = trim(rest.substr(0, comma));
      // Later entries overwrite earlier ones and empty ones are skipped, so "a, b, " gives "b".
      if (!entry.empty()) last = std::move(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return last.empty() ? host : last;
}

}  // namespace kelo
