/*
 * Probes TCP ports without blocking on any single one, and sets up download clients with or
 * without a proxy. portsOpen has startConnects begin the connects of every address, then polls all
 * unfinished sockets against one shared deadline. The sockets and the index of the address each
 * belongs to sit in two parallel vectors, which must grow together. portsOpen owns the sockets put
 * there and closes each of them.
 */
#include "desk/backend/util.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/text.h"

namespace kelo::desk {
namespace {

// "host:port" or "[v6]:port" split; false when there is no port.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon, because an IPv6 address has colons of its own: "[::1]:8099" splits into
  // "[::1]" and "8099", and the brackets are then removed for getaddrinfo.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// Starts a non-blocking connect to every address the name has ("localhost"
// may be ::1 and 127.0.0.1); sockets still connecting go to waiting, and the
// answer is true when one connected at once.
bool startConnects(const std::string& address, size_t index, std::vector<pollfd>& waiting, std::vector<size_t>& owner) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool open = false;
  for (addrinfo* a = found; a != nullptr && !open; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      waiting.push_back(pollfd{fd, POLLOUT, 0});
      owner.push_back(index);
      // Skips the close below: the descriptor now belongs to the waiting list.
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

// A finished non-blocking connect shows up in poll whether it succeeded or failed; only SO_ERROR
// tells which, 0 meaning connected.
bool connected(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::vector<bool> portsOpen(const std::vector<std::string>& addresses, std::chrono::milliseconds timeout) {
  std::vector<bool> open(addresses.size(), false);
  std::vector<pollfd> waiting;
  std::vector<size_t> owner;  // the address of each waiting socket
  for (size_t i = 0; i < addresses.size(); ++i) open[i] = startConnects(addresses[i], i, waiting, owner);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t pending = waiting.size();
  while (pending > 0) {
    // Worked out anew each round, so interrupted or partly answered polls do not extend the total
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t k = 0; k < waiting.size(); ++k) {
      pollfd& p = waiting[k];
      if (p.fd < 0 || p.revents == 0) continue;
      if (connected(p.fd)) open[owner[k]] = true;
      ::close(p.fd);
      p.fd = -1;  // poll skips negative descriptors
      --pending;
    }
  }
  // Sockets still undecided at the deadline; their addresses keep the answer they had.
  for (const pollfd& p : waiting)
    if (p.fd >= 0) ::close(p.fd);
  return open;
}

bool portOpen(const std::string& address, std::chrono::milliseconds timeout) {
  return portsOpen({address}, timeout)[0];
}

net::ClientOptions proxyDownloadOptions(const std::string& proxy, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.connectTimeout = kDownloadConnectTimeout;
  std::string p = trim(proxy);
  if (!p.empty() && net::parsesAsUrl(p)) {
    o.proxy = p;
    o.directAfterProxyFailure = true;
  } else {
    // An empty proxy alone would let the environment's proxy in, so direct is set explicitly.
    o.direct = true;
  }
  return o;
}

net::Client newProxyDownloadClient(const std::string& proxy, std::chrono::milliseconds timeout) {
  return net::Client(proxyDownloadOptions(proxy, timeout));
}

}  // namespace kelo::desk
