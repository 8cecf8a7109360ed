// The HTTP/1.1 server. DESIGN: the thread that calls serve() accepts; every
// accepted connection gets a thread of its own that reads a request header,
// runs the handler, writes the answer and loops while the connection is kept
// alive. shutdown() closes the listener and every open connection and joins
// their threads. The handler is shared by all threads and must be thread-safe.
// A client that stops moving is cut by the time-outs of ServerOptions, and the
// cap on open connections keeps threads and descriptors for new clients.
//
// Framing of answers: when the handler sets Content-Length it is used; when the
// handler ends within the first buffer and no Content-Encoding is set, a
// Content-Length is added; otherwise the answer is sent chunked (HTTP/1.1) or
// ended by closing the connection (HTTP/1.0). HEAD, 204 and 304 send no body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/base/status.h"
#include "common/http/http.h"

namespace kelo::http {

// A whole header is a few hundred bytes; even a 1 MiB header over a slow
// mobile link arrives within this. A client that trickles one holds a thread
// for no longer.
inline constexpr std::chrono::milliseconds kHeaderTimeout{20000};
// Longer than the desktop's and the extension's polls, so their connections
// stay open between calls; short enough that an abandoned one soon goes.
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};
// A wait for the next bytes of a body or for room to write an answer: a
// client that moves nothing for a minute is gone or stuck.
inline constexpr std::chrono::milliseconds kStallTimeout{60000};
// A thread each: far more than a team's members, extensions and workers open,
// and more than a flood of idle sockets usually holds, so such a flood waits
// out its header time-out instead of evicting (and reconnecting) at the accept
// loop's pace; well below the kernel's thread limit.
inline constexpr size_t kMaxConnections = 4096;

struct ServerOptions {
  // Largest request header accepted; larger answers 431 and closes.
  size_t maxHeaderBytes = 1 << 20;
  // A declared body larger than this is refused with 413 before any handler runs.
  size_t maxBodyBytes = 64u << 20;
  // Body bytes left unread by a handler are drained up to this many to keep the
  // connection; a longer rest closes it after the answer.
  size_t drainLimit = 256u << 10;
  // Answers shorter than this that end with the handler get a Content-Length.
  size_t bufferBytes = 8 * 1024;
  // A request's header must arrive whole within this, counted from its first
  // byte (from the accept for a connection's first request); slower closes.
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  // How long a kept-alive connection waits for the next request.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  // While a handler reads the body, the longest wait for more bytes. Measured
  // per wait, so a slow upload that keeps moving is never cut.
  std::chrono::milliseconds bodyReadTimeout = kStallTimeout;
  // The longest wait for the client to take more answer bytes; the handler's
  // own time between writes does not count, so long streams are never cut.
  std::chrono::milliseconds writeTimeout = kStallTimeout;
  // Connections open at once, lowered to what the descriptor limit leaves. A
  // new connection past it closes the one that has waited longest for a
  // request; when every connection is busy it is answered 503 and closed.
  size_t maxConnections = kMaxConnections;
};

// Thread-safe: serve() on one thread, shutdown() from any.
class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();  // shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" or "[v6host]:port"; port "0" picks a free one.
  // Error text like "listen tcp 127.0.0.1:8099: bind: address already in use".
  Status listen(const std::string& address);
  int port() const;  // the bound port, after listen()

  // Accepts until shutdown(); returns OK after shutdown, an error when accepting fails.
  Status serve();
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::http
