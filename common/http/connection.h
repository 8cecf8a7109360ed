// One HTTP/1.x connection, served on the calling thread: the keep-alive loop of
// HttpServer. Internal to common/http.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "common/http/http.h"
#include "common/http/server.h"

namespace kelo::http::detail {

// What the server sees of a connection, to choose one to close when too many
// are open. Thread-safe: atomics only.
class ConnectionState {
 public:
  // The connection: it waits for a request (again). False once the server has
  // closed it.
  bool startWaiting(int64_t now);
  // The connection: a whole header arrived and goes to a handler. False once
  // the server has closed it.
  bool startServing() { return moveFrom(kWaiting, kServing); }
  // The server: closes it when it waits for a request, so no handler loses
  // one; false when it is serving.
  bool closeIfWaiting() { return moveFrom(kWaiting, kClosed); }
  bool waiting() const { return phase_.load() == kWaiting; }
  // Since when it waits, in steady-clock nanoseconds; meaningful while waiting.
  int64_t waitingSince() const { return since_.load(std::memory_order_relaxed); }

 private:
  enum Phase { kWaiting, kServing, kClosed };
  bool moveFrom(int from, int to) { return phase_.compare_exchange_strong(from, to); }

  std::atomic<int> phase_{kWaiting};
  std::atomic<int64_t> since_{0};
};

// Steady-clock nanoseconds, as ConnectionState counts them.
int64_t steadyNanos();

// Reads requests from sock and answers them until either side ends the
// connection or a time-out of options passes. Shuts the socket down but leaves
// closing it to the caller, which must keep the descriptor alive while another
// thread may still shut it down. Never throws; the handler is shared and must
// be thread-safe.
void serveConnection(boost::asio::ip::tcp::socket& sock, const Handler& handler, const ServerOptions& options,
                     const std::string& remoteAddr, ConnectionState& state);

// Answers 503 {"error":…} at once, whatever was sent, and ends the connection:
// the server has no room for it.
void refuseConnection(boost::asio::ip::tcp::socket& sock, const ServerOptions& options);

// "127.0.0.1:5555" or "[::1]:5555"; an IPv4-mapped IPv6 address as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kelo::http::detail
