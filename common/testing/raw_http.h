// A blocking HTTP/1.x client on a plain socket to 127.0.0.1, for tests that
// need every byte under control: pipelining, malformed requests, chunked
// bodies, HTTP/1.0, seeing the server close. Answers are parsed with Beast's
// parser, independent of the server under test. Reads give up after a receive
// time-out, so a faulty server fails a test instead of hanging it. Header-only
// so that any test binary can use it without linking kelo_testing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Beast 1.74's parser trips -Wmaybe-uninitialized on a boost::optional once
// inlined with optimisation; the value is set before it is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/base/headers.h"

namespace kelo::testing {

struct RawReply {
  bool ok = false;    // a whole answer was parsed
  std::string error;  // why not, when !ok
  int status = 0;
  unsigned version = 0;  // 10 or 11
  Headers headers;
  std::string body;  // de-chunked
};

// Thread-compatible: one test thread uses it.
class RawHttpClient {
 public:
  explicit RawHttpClient(int port, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
  }
  ~RawHttpClient() { close(); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  int localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (fd_ < 0) return false;
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer. headRequest: it answers a HEAD, so it has no body whatever its
  // header says.
  RawReply read(bool headRequest = false) {
    namespace bhttp = boost::beast::http;
    RawReply r;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(headRequest);
    Stream s{fd_};
    boost::system::error_code ec;
    bhttp::read(s, buf_, parser, ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    const auto& msg = parser.get();
    r.ok = true;
    r.status = static_cast<int>(msg.result_int());
    r.version = msg.version();
    for (const auto& f : msg)
      r.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
    r.body = msg.body();
    return r;
  }

  // Everything until the server closes (bytes already read ahead included).
  std::string readToEnd() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char tmp[65536];
    while (fd_ >= 0) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      out.append(tmp, static_cast<size_t>(n));
    }
    return out;
  }

  // Up to n bytes as they come (bytes read ahead first); fewer only when the
  // server closes or the time-out comes.
  std::string readSome(size_t n) {
    std::string out(static_cast<const char*>(buf_.data().data()), std::min(n, buf_.size()));
    buf_.consume(out.size());
    char tmp[65536];
    while (fd_ >= 0 && out.size() < n) {
      ssize_t got = ::recv(fd_, tmp, std::min(sizeof tmp, n - out.size()), 0);
      if (got <= 0) break;
      out.append(tmp, static_cast<size_t>(got));
    }
    return out;
  }

  // True when the server ended the connection: nothing is left to read and the
  // next read sees the end or a reset. False when bytes or the time-out come.
  bool closedByPeer() {
    if (buf_.size() > 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    buf_.commit(boost::asio::buffer_copy(buf_.prepare(1), boost::asio::buffer(&c, 1)));
    return false;
  }

  void shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // The least Beast needs of a synchronous stream.
  struct Stream {
    int fd;
    template <class Buffers>
    size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      auto b = *boost::asio::buffer_sequence_begin(buffers);
      ssize_t n = fd < 0 ? -1 : ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0)
        ec = boost::asio::error::eof;
      else
        ec = boost::system::error_code(fd < 0 ? EBADF : errno, boost::system::system_category());
      return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
      boost::system::error_code ec;
      return read_some(buffers, ec);  // errors show in the next read; tests use the overload above
    }
  };

  int fd_ = -1;
  boost::beast::flat_buffer buf_;
};

}  // namespace kelo::testing
