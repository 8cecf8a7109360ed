/*
 * Reduces an origin to its bare host by cutting away scheme, path, credentials and port in turn,
 * then compares that host with the local names.
 */
#include "common/http/local_origin.h"

#include <string>

#include "common/base/text.h"

namespace kelo {

bool isLocalOrigin(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view rest = origin.substr(scheme + 3);
  // Cut before looking for "@", so one in a path or query can't pass as the end of credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // Brackets hold an IPv6 host whose own colons must not be taken for the port.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string h = asciiLower(host);
  return h == "localhost" || h == "127.0.0.1" || hasSuffix(h, ".localhost") || h == kDesktopPageHost;
}

}  // namespace kelo
