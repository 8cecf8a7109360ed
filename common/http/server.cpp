// DESIGN: serve() runs the accept loop on its caller's thread and starts one
// thread per accepted connection (connection.cpp runs it). Live connections sit
// in a registry under mu_; a finishing connection thread moves its own
// std::thread into `finished` and signals cv, and whoever comes next (the
// accept loop or shutdown()) joins it. shutdown() wakes the blocked accept and
// every blocked connection by shutting their sockets down (::shutdown, safe
// while another thread sits in the call), waits for serve() to return and for
// the registry to empty, then joins every thread.
//
// Limits: at most `cap` connections are served at once (maxConnections,
// lowered to what the descriptor limit leaves). A connection past the cap
// closes the served connection that has waited longest for a request (a
// ConnectionState moves from waiting to closed only once, so none is closed
// while a handler has its request); when every one is busy, the new one gets
// a thread of its own that answers 503 and ends, up to kMaxRefusals at once.
#include "common/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/base/log.h"
#include "common/http/connection.h"

namespace kelo::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Go's wording: "address already in use", not strerror's capital.
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

struct ParsedAddress {
  std::string host;
  unsigned short port = 0;
};

Result<ParsedAddress> parseAddress(const std::string& address) {
  auto bad = [&](const char* why) {
    return Result<ParsedAddress>(Invalid("listen tcp: address " + address + ": " + why));
  };
  std::string_view a = address;
  ParsedAddress out;
  std::string_view portText;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    out.host = std::string(a.substr(1, close - 1));
    if (close + 1 >= a.size() || a[close + 1] != ':') return bad("missing port in address");
    portText = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host = std::string(a.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    portText = a.substr(colon + 1);
  }
  if (portText.empty() || portText.size() > 5) return bad("invalid port");
  unsigned long port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return bad("invalid port");
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return bad("invalid port");
  out.port = static_cast<unsigned short>(port);
  return out;
}

// Descriptors kept for everything but served connections: store files,
// outbound calls, the image cache, refusals and the logs.
constexpr size_t kReservedDescriptors = 128;
// Refusals answered at once; past them a connection is closed unanswered, so a
// flood of connections cannot make threads without end.
constexpr size_t kMaxRefusals = 64;

// maxConnections, or less when the descriptor limit leaves less room.
size_t connectionCap(size_t configured) {
  rlimit rl{};
  size_t cap = configured;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t files = static_cast<size_t>(rl.rlim_cur);
    cap = std::min(cap, files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2);
  }
  return std::max<size_t>(cap, 1);
}

// Accept failures that pass: the process ran out of something for a moment.
bool temporaryAcceptError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EINTR || v == ECONNABORTED || v == EPROTO ||
          v == EPERM);
}

}  // namespace

// Thread-safe: every member below mu_ is guarded by it; acceptor is touched
// by listen(), serve() and, once serve() returned, shutdown().
struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o), cap(connectionCap(o.maxConnections)) {}

  struct Live {
    std::thread thread;
    int fd = -1;                 // stays open until the entry is gone, so shutdown() never hits a reused number
    bool refusal = false;        // answered 503, not served
    bool closedForRoom = false;  // shut down to make room; no longer counted in `served`
    detail::ConnectionState state;
  };

  const Handler handler;
  const ServerOptions options;
  const size_t cap;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;  // as given to listen(), for error texts
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  uint64_t nextId = 0;
  std::unordered_map<uint64_t, Live> live;  // nodes stay put: threads hold their state
  size_t served = 0;                        // entries neither refusals nor closed for room
  size_t refusals = 0;                      // refusal entries
  std::vector<std::thread> finished;        // threads that ended, not yet joined

  void runConnection(uint64_t id, tcp::socket& sock, const std::string& remote, Live& entry) {
    if (entry.refusal)
      detail::refuseConnection(sock, options);
    else
      detail::serveConnection(sock, handler, options, remote, entry.state);
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = live.find(id);
      if (it != live.end()) {
        forget(it->second);
        finished.push_back(std::move(it->second.thread));
        live.erase(it);
      }
      cv.notify_all();
    }
    // Out of the registry: now the descriptor may go.
    error_code ec;
    sock.close(ec);
  }

  // REQUIRES: mu held. Undoes the entry's count.
  void forget(const Live& e) {
    if (e.refusal)
      --refusals;
    else if (!e.closedForRoom)
      --served;
  }

  // REQUIRES: mu held. Closes the served connection that has waited longest
  // for a request; false when every one is busy.
  bool makeRoom() {
    // A few tries: the chosen one may begin serving under our hands.
    for (int attempt = 0; attempt < 4; ++attempt) {
      Live* oldest = nullptr;
      for (auto& [id, e] : live) {
        if (e.refusal || e.closedForRoom || !e.state.waiting()) continue;
        if (!oldest || e.state.waitingSince() < oldest->state.waitingSince()) oldest = &e;
      }
      if (!oldest) return false;
      if (oldest->state.closeIfWaiting()) {
        ::shutdown(oldest->fd, SHUT_RDWR);
        oldest->closedForRoom = true;
        --served;
        return true;
      }
    }
    return false;
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      done.swap(finished);
    }
    for (std::thread& t : done)
      if (t.joinable()) t.join();
  }
};

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { shutdown(); }

Status HttpServer::listen(const std::string& address) {
  auto parsed = parseAddress(address);
  if (!parsed.ok()) return parsed.status();
  const std::string prefix = "listen tcp " + address + ": ";

  error_code ec;
  tcp::endpoint ep;
  bool anyHost = parsed->host.empty();
  if (anyHost) {
    ep = tcp::endpoint(tcp::v6(), parsed->port);
  } else if (parsed->host == "localhost") {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), parsed->port);
  } else {
    asio::ip::address ip = asio::ip::make_address(parsed->host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec || results.empty())
        return Status(Code::kNetwork, prefix + "lookup " + parsed->host + ": " + errorText(ec));
      ep = results.begin()->endpoint();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
    } else {
      ep = tcp::endpoint(ip, parsed->port);
    }
  }

  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->stopping) return Invalid(prefix + "server is shut down");
  tcp::acceptor& acc = impl_->acceptor;
  if (acc.is_open()) return Invalid(prefix + "already listening");
  acc.open(ep.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this host: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), parsed->port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Status(Code::kIO, prefix + "socket: " + errorText(ec));
  auto fail = [&](const char* op) {
    error_code ignored;
    acc.close(ignored);
    return Status(Code::kIO, prefix + op + ": " + errorText(ec));
  };
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (ep.protocol() == tcp::v6() && anyHost) {
    acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname");
  impl_->port = local.port();
  impl_->address = address;
  return Status::OK();
}

int HttpServer::port() const { return impl_->port.load(); }

Status HttpServer::serve() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.stopping) return Status::OK();
    if (!m.acceptor.is_open()) return Invalid("http: serve() before listen()");
    if (m.serving) return Invalid("http: serve() is running already");
    m.serving = true;
  }
  Status result;
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    tcp::socket sock(m.io);
    tcp::endpoint peer;
    error_code ec;
    m.acceptor.accept(sock, peer, ec);
    if (ec) {
      std::unique_lock<std::mutex> lock(m.mu);
      if (m.stopping) break;
      if (!temporaryAcceptError(ec)) {
        result = Status(Code::kIO, "accept tcp " + m.address + ": accept: " + errorText(ec));
        break;
      }
      // Out of descriptors and the like: wait a little, as shutdown() allows.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      if (ec.value() != EINTR && ec.value() != ECONNABORTED) m.cv.wait_for(lock, backoff, [&] { return m.stopping; });
      if (m.stopping) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);  // answers are written whole; no need to wait for more
    std::string remote = detail::endpointText(peer);
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (m.stopping) {
        sock.close(ec);
        break;
      }
      bool refuse = m.served >= m.cap && !m.makeRoom();
      if (refuse && m.refusals >= kMaxRefusals) {
        sock.close(ec);
        continue;
      }
      uint64_t id = m.nextId++;
      Impl::Live& entry = m.live[id];
      entry.fd = sock.native_handle();
      entry.refusal = refuse;
      entry.state.startWaiting(detail::steadyNanos());
      ++(refuse ? m.refusals : m.served);
      try {
        // Started under mu: the thread cannot leave the registry before it is in it.
        entry.thread = std::thread([&m, &entry, id, s = std::move(sock), remote = std::move(remote)]() mutable {
          m.runConnection(id, s, remote, entry);
        });
      } catch (const std::exception& e) {
        logf("http: no thread for a connection: {}", e.what());
        m.forget(entry);
        m.live.erase(id);
        // The socket moved into the lambda that was never run: it closed with it.
      }
    }
    m.joinFinished();
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.serving = false;
    m.cv.notify_all();
  }
  return result;
}

// Waits for running handlers, so a handler must not call it on its own thread.
void HttpServer::shutdown() {
  Impl& m = *impl_;
  {
    std::unique_lock<std::mutex> lock(m.mu);
    m.stopping = true;
    // Wakes accept() in serve() (EINVAL on Linux) and every read or write.
    if (m.acceptor.is_open()) ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    for (auto& [id, c] : m.live) ::shutdown(c.fd, SHUT_RDWR);
    m.cv.wait(lock, [&] { return !m.serving; });
    error_code ec;
    if (m.acceptor.is_open()) m.acceptor.close(ec);
    m.cv.wait(lock, [&] { return m.live.empty(); });
  }
  m.joinFinished();
}

}  // namespace kelo::http
